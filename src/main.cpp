// linemorph: edits text files in place, line by line. It edits one file (--input=), or every file
// a list names (--files0-from=, --files-from=) as one all-or-nothing edit with a journal; on each
// line that holds the search string and meets the conditions it replaces the first occurrence,
// every one (--all), counting none inside a longer word (--word), or the whole line (--wholeline).
// A dry run (--dryrun) prints the change as a unified diff instead; --recover finishes or undoes a
// list edit a crash interrupted. This file wires the rest: it makes the process safe to run in,
// reads the command line, runs, prints the failures and picks the exit status.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli.h"
#include "dry_run.h"
#include "failure.h"
#include "fd_io.h"
#include "file_rewrite.h"
#include "journal.h"
#include "list_run.h"
#include "signal_cleanup.h"
#include "unified_diff.h"

namespace {

// Writes a message to standard error. One that cannot be written has nowhere else to go: the exit
// status still tells what happened.
void say(std::string_view message) {
    (void)std::fwrite(message.data(), 1, message.size(), stderr);
}

// Makes the process safe to run in before anything else: no file the run opens can land on a
// closed standard descriptor, and a signal that ends the run removes its temporary file first.
std::optional<linemorph::Failure> set_up_process() {
    using namespace linemorph;
    if (const int error = open_closed_standard_descriptors()) {
        return Failure{FailureKind::StandardDescriptors, error, {}, {}};
    }
    if (const int error = install_signal_cleanup()) {
        return Failure{FailureKind::SignalSetup, error, {}, {}};
    }
    return std::nullopt;
}

// Reports the failures of a list run, each on a line of its own (a message that lacks its final
// line feed gets one, so that the next does not run on), the first 20 in full and the rest
// counted on one line, and gives the first one's status; a notice alone leaves the status at 0.
int report_list_failures(const std::vector<linemorph::Failure>& failures) {
    using namespace linemorph;
    constexpr std::size_t kShown = 20;
    for (std::size_t i = 0; i < failures.size() && i < kShown; ++i) {
        const std::string message = failure_message(failures[i]);
        say(message);
        if (!message.empty() && message.back() != '\n') {
            say("\n");
        }
    }
    if (failures.size() > kShown) {
        say("...and " + std::to_string(failures.size() - kShown) + " more files failed\n");
    }
    for (const Failure& failure : failures) {
        if (!is_notice(failure.kind)) {
            return static_cast<int>(exit_status(failure.kind));
        }
    }
    return static_cast<int>(ExitStatus::Success);
}

// What a run changed and met: the lines and files changed, the files it considered and the binary
// files it left.
struct RunScope {
    std::uint64_t lines_changed = 0;
    std::uint64_t files_changed = 0;
    std::size_t files = 1;
    std::size_t binary_skipped = 0;
};

// Gives the status of a run that ended with `status`, once --stats and --must-change have had
// their say: the counts on standard error, then status 7 and its message for a run in which no
// line changed. A run that failed keeps its status and reports no counts.
int finish_run(const linemorph::Command& command, int status, const RunScope& scope) {
    using namespace linemorph;
    if (status != static_cast<int>(ExitStatus::Success)) {
        return status;
    }
    if (command.stats) {
        std::string line = std::to_string(scope.lines_changed) +
                           (command.run_mode == RunMode::DryRun ? " lines would change in "
                                                                : " lines changed in ") +
                           std::to_string(scope.files_changed) + " of " +
                           std::to_string(scope.files) + " files";
        if (scope.binary_skipped > 0) {
            line += ", " + std::to_string(scope.binary_skipped) + " binary files skipped";
        }
        say(line + "\n");
    }
    if (command.must_change && scope.files_changed == 0) {
        say("Error: no line changed\n");
        return static_cast<int>(ExitStatus::NothingChanged);
    }
    return status;
}

// Gives true when the colour is to be used: always, or (auto) when standard output is a terminal
// and NO_COLOR is unset or empty.
bool use_color(linemorph::ColorChoice choice) {
    using linemorph::ColorChoice;
    if (choice != ColorChoice::Auto) {
        return choice == ColorChoice::Always;
    }
    const char* no_color = std::getenv("NO_COLOR");
    return ::isatty(STDOUT_FILENO) == 1 && (no_color == nullptr || *no_color == '\0');
}

}  // namespace

int main(int argc, char** argv) {
    using namespace linemorph;
    std::optional<Failure> failure = set_up_process();
    if (!failure) {
        const auto command_line = parse_command_line(argc, argv);
        if (const auto* problem = std::get_if<CommandLineProblem>(&command_line)) {
            const int status = print_usage();
            say(problem_message(*problem));
            return status;
        }
        if (const auto* misplaced = std::get_if<MisplacedOption>(&command_line)) {
            say(misplaced_option_message(*misplaced));
            return static_cast<int>(ExitStatus::Usage);
        }
        if (const auto* information = std::get_if<Information>(&command_line)) {
            const std::string_view text =
                *information == Information::Help ? help_text() : version_text();
            // Asked for, the text must arrive: a write that fails gives status 6, as a dry run's.
            const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
            return std::fflush(stdout) == 0 && written ? 0
                                                       : static_cast<int>(ExitStatus::OutputFailed);
        }
        const Command& command =
            *std::get_if<Command>(&command_line);  // not turned away: a command
        const DiffColor color = use_color(command.color) ? DiffColor::Terminal : DiffColor::Plain;
        // Every run looks first for a list edit that a run killed part way left: a real run
        // finishes it before its own work, a dry run says that it awaits recovery.
        std::vector<Failure> recovered = recover_pending(
            journal_path(command.journal),
            command.run_mode == RunMode::DryRun ? Pending::Report : Pending::Recover);
        const bool recovery_failed =
            std::any_of(recovered.begin(), recovered.end(),
                        [](const Failure& one) { return !is_notice(one.kind); });
        if (recovery_failed || command.run_mode == RunMode::Recover) {
            return report_list_failures(recovered);
        }
        (void)report_list_failures(recovered);
        if (command.list) {
            ListTally tally;
            const int status =
                report_list_failures(run_file_list(command, STDOUT_FILENO, color, tally));
            return finish_run(command, status,
                              {tally.changes.lines.load(), tally.changes.files.load(), tally.files,
                               tally.binary_skipped.load()});
        }
        if (command.must_change && command.run_mode == RunMode::InPlace) {
            // A file in which no line would change is left as it is, not rewritten. One that
            // cannot be read so is left to the rewrite, which reports why.
            FileChanges would_change = FileChanges::Some;
            if (!probe_changes(command.input_path, command.rule, would_change) &&
                would_change == FileChanges::None) {
                return finish_run(command, static_cast<int>(ExitStatus::Success), {0, 0, 1, 0});
            }
        }
        ChangeCounts changes;
        failure = command.run_mode == RunMode::DryRun
                      ? preview_file(command.input_path, command.rule, STDOUT_FILENO,
                                     kDefaultBlockSize, command.links, color, &changes)
                      : rewrite_file(command.input_path, command.rule, kDefaultBlockSize,
                                     command.links, &changes);
        if (!failure) {
            return finish_run(command, static_cast<int>(ExitStatus::Success),
                              {changes.lines.load(), changes.files.load(), 1, 0});
        }
    }
    if (failure) {
        say(failure_message(*failure));
        return static_cast<int>(exit_status(failure->kind));
    }
    return static_cast<int>(ExitStatus::Success);
}
