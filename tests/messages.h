// The tool's messages on standard error, as the tests expect them: each is built from the tool's
// own table (failure_message, and the command line's messages), from the path and the error
// number, so that a message is spelled once, in src/. tests/failure_test.cpp and
// tests/cli_test.cpp check those tables' texts word for word.
#ifndef LINEMORPH_TESTS_MESSAGES_H
#define LINEMORPH_TESTS_MESSAGES_H

#include <cstring>
#include <string>

#include "cli.h"
#include "failure.h"

namespace linemorph::testing {

// The system's description of `error`, as the messages quote it.
inline std::string system_text(int error) {
    return std::strerror(error);
}

// Gives the message of a failure of `kind` with `error` about `path` (and `target`).
inline std::string message_of(FailureKind kind, const std::string& path, int error = 0,
                              const std::string& target = {}, const std::string& kept = {}) {
    return failure_message(Failure{kind, error, path, target, kept});
}

inline std::string stat_message(const std::string& path, int error) {
    return message_of(FailureKind::StatInput, path, error);
}

// Ends without a line feed, as the tool has always written it.
inline std::string open_message(const std::string& path, int error) {
    return message_of(FailureKind::OpenInput, path, error);
}

inline std::string read_message(const std::string& path, int error) {
    return message_of(FailureKind::ReadInput, path, error);
}

inline std::string write_message(const std::string& path, int error) {
    return message_of(FailureKind::WriteTemp, path, error);
}

inline std::string not_regular_message(const std::string& path) {
    return message_of(FailureKind::NotRegular, path);
}

inline std::string temp_replaced_message(const std::string& temp) {
    return message_of(FailureKind::TempReplaced, temp);
}

inline std::string temp_is_input_message(const std::string& temp) {
    return message_of(FailureKind::TempIsInput, temp);
}

inline std::string rename_message(const std::string& temp, const std::string& target, int error) {
    return message_of(FailureKind::Rename, temp, error, target);
}

inline std::string mode_message(int error) {
    return message_of(FailureKind::SetMode, {}, error);
}

inline std::string output_write_message(int error) {
    return message_of(FailureKind::WriteOutput, {}, error);
}

inline std::string output_is_input_message(const std::string& path) {
    return message_of(FailureKind::WriteToInput, path);
}

inline std::string standard_descriptors_message(int error) {
    return message_of(FailureKind::StandardDescriptors, {}, error);
}

inline std::string signals_message(int error) {
    return message_of(FailureKind::SignalSetup, {}, error);
}

// A file list that cannot be opened or read; `name` is its path, or "standard input".
inline std::string list_read_message(const std::string& name, int error) {
    return message_of(FailureKind::ReadList, name, error);
}

inline std::string link_in_list_message(const std::string& path) {
    return message_of(FailureKind::LinkInList, path);
}

// A list run whose entry `target` would be replaced through `temp`, which is listed too.
inline std::string listed_temporary_message(const std::string& temp, const std::string& target) {
    return message_of(FailureKind::TempIsListed, temp, 0, target);
}

// A list run that finds a file held by another run.
inline std::string edited_elsewhere_message(const std::string& path) {
    return message_of(FailureKind::EditedElsewhere, path);
}

inline std::string nul_in_list_message(const std::string& list) {
    return message_of(FailureKind::NulInList, list);
}

// The command line's refusals, as the line below the usage text says them.
inline const std::string kEmptySearchMessage(problem_message(CommandLineProblem::EmptySearch));
inline const std::string kListAndInputMessage(problem_message(CommandLineProblem::ListAndInput));
inline const std::string kTwoListsMessage(problem_message(CommandLineProblem::TwoLists));
inline const std::string kBadJobsMessage(problem_message(CommandLineProblem::BadJobs));
inline const std::string kBadColorMessage(problem_message(CommandLineProblem::BadColor));

inline std::string misplaced_option_message(const std::string& arg) {
    return linemorph::misplaced_option_message(MisplacedOption{arg});
}

}  // namespace linemorph::testing

#endif
