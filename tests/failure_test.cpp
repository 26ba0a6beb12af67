// Each failure's message and exit status: the texts scripts read and the statuses they test,
// written out in full here and nowhere else. The other tests build the messages they expect
// through the same table the tool prints from (tests/messages.h).
#include "failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <set>
#include <string>

namespace linemorph {
namespace {

// Drives one table through three functions at once. For each row, the formatted message must match
// text written out in full, the exit status of the row's kind must match, and the kind must count
// as a notice exactly when its status is Success. A mismatch in either of the last two checks
// names the row by its expected message.
TEST(Failures, MessageAndStatusOfEachKind) {
    // One expected outcome per row. Rows are aggregates, so each brace list fills failure, status
    // and message in that order.
    struct Row {
        // The failure as the tool would report it: a kind, a number, then one or two paths or
        // texts, with {} where a kind uses none. The number is an errno for most kinds.
        // SignalInCommit and SignalInUndo carry SIGTERM, printed as signal 15, and Recovered
        // carries the count 3, printed as 3 files. Kinds given 0 print no parenthesised reason.
        Failure failure;
        // Compared with exit_status of the kind alone, so every row sharing a kind must agree on
        // it.
        ExitStatus status;
        // Exact text, including any trailing newline. The parenthesised reasons are the usual C
        // library descriptions of each errno value, so these rows assume that wording.
        std::string message;
    };
    // StatInput, OpenInput and RecoverChanged each get a second row. RecoverChanged's second row
    // has a fifth field, which adds where the old content sits. The path a%s in the first row must
    // come out unchanged, so a conversion sequence inside a path is printed as plain text rather
    // than read as a format.
    const Row rows[] = {
        {{FailureKind::StatInput, ENOENT, "a%s", {}},
         ExitStatus::StatFailed,
         "ERROR: Whilst attempting to get information of 'a%s', system reported: 'No such file or "
         "directory'\n"},
        {{FailureKind::OpenInput, EACCES, "f", {}},
         ExitStatus::InputFailed,
         "Error: Cannot open f (Permission denied)"},
        {{FailureKind::NotRegular, 0, "d", {}},
         ExitStatus::InputFailed,
         "Error: d is not a regular file\n"},
        {{FailureKind::ReadInput, EIO, "f", {}},
         ExitStatus::InputFailed,
         "Error: Cannot read f (Input/output error)\n"},
        {{FailureKind::OpenTemp, EACCES, "f.tmp", {}},
         ExitStatus::OutputFailed,
         "Error: Cannot open f.tmp (Permission denied)"},
        {{FailureKind::WriteTemp, ENOSPC, "f.tmp", {}},
         ExitStatus::OutputFailed,
         "Error: Cannot write f.tmp (No space left on device)\n"},
        {{FailureKind::TempReplaced, 0, "f.tmp", {}},
         ExitStatus::OutputFailed,
         "Error: f.tmp was replaced by another process; the input is unchanged\n"},
        {{FailureKind::TempIsInput, 0, "f.tmp", {}},
         ExitStatus::OutputFailed,
         "Error: f.tmp is the input itself; the input is unchanged\n"},
        {{FailureKind::Rename, EXDEV, "f.tmp", "f"},
         ExitStatus::RenameFailed,
         "ERROR: While attempting to rename temp file 'f.tmp' to 'f', system reported: 'Invalid "
         "cross-device link'\n"},
        {{FailureKind::SetMode, EPERM, "f.tmp", {}},
         ExitStatus::ModeFailed,
         "ERROR: While attempting to set permissions on new file, system reported: 'Operation not "
         "permitted'\n"},
        {{FailureKind::WriteOutput, EPIPE, {}, {}},
         ExitStatus::OutputFailed,
         "Error: Cannot write standard output (Broken pipe)\n"},
        {{FailureKind::WriteToInput, 0, "f", {}},
         ExitStatus::OutputFailed,
         "Error: standard output is f itself\n"},
        {{FailureKind::StandardDescriptors, EMFILE, {}, {}},
         ExitStatus::OutputFailed,
         "Error: Cannot open /dev/null on a closed standard descriptor (Too many open files)\n"},
        {{FailureKind::SignalSetup, EINVAL, {}, {}},
         ExitStatus::OutputFailed,
         "Error: Cannot handle signals (Invalid argument)\n"},
        {{FailureKind::ReadList, ENOENT, "list", {}},
         ExitStatus::InputFailed,
         "Error: Cannot read file list list (No such file or directory)\n"},
        {{FailureKind::LinkInList, 0, "l", {}},
         ExitStatus::InputFailed,
         "Error: l is a symbolic link; --follow-symlinks edits the file it names\n"},
        {{FailureKind::TempIsListed, 0, "f.tmp", "f"},
         ExitStatus::OutputFailed,
         "Error: f.tmp is listed and is also the temporary path of f\n"},
        {{FailureKind::EditedElsewhere, 0, "f", {}},
         ExitStatus::InputFailed,
         "Error: f is being edited by another run\n"},
        {{FailureKind::KeepOld, EEXIST, "f", "f.old"},
         ExitStatus::RenameFailed,
         "Error: Cannot keep the old content of f at f.old (File exists)\n"},
        {{FailureKind::Changed, 0, "f", {}},
         ExitStatus::RenameFailed,
         "Error: f changed while it was being edited; nothing was changed\n"},
        {{FailureKind::LeftNew, 0, "f", "f.old"},
         ExitStatus::RenameFailed,
         "Error: f was left with its new content; its old content is at f.old (linemorph --recover "
         "puts it back)\n"},
        {{FailureKind::OldKept, EROFS, "f.old", "f"},
         ExitStatus::Success,
         "Warning: Cannot remove f.old, the old content of f (Read-only file system); the edit is "
         "complete\n"},
        {{FailureKind::SignalInCommit, SIGTERM, {}, {}},
         ExitStatus::Success,
         "Note: signal 15 (Terminated) came during the commit; the edit is complete\n"},
        {{FailureKind::SignalInUndo, SIGTERM, {}, {}},
         ExitStatus::Success,
         "Note: signal 15 (Terminated) came during the commit; the files are left as said "
         "above\n"},
        {{FailureKind::ReplacedSince, 0, "f", "f.tmp.old"},
         ExitStatus::RenameFailed,
         "Error: f was replaced by another process during the commit; left as it is, its old "
         "content at f.tmp.old\n"},
        {{FailureKind::UndoNotDurable, EIO, "d/", "j"},
         ExitStatus::RenameFailed,
         "Error: the files are put back, but d/ cannot be synced (Input/output error); the "
         "journal j stays for linemorph --recover\n"},
        {{FailureKind::JournalCreate, EACCES, "j", {}},
         ExitStatus::OutputFailed,
         "Error: Cannot create the journal j (Permission denied); nothing was changed\n"},
        {{FailureKind::JournalWrite, ENOSPC, "j", {}},
         ExitStatus::OutputFailed,
         "Error: Cannot write the journal j (No space left on device)\n"},
        {{FailureKind::JournalKept, EBUSY, "j", {}},
         ExitStatus::Success,
         "Warning: Cannot remove the journal j (Device or resource busy); the next run removes "
         "it\n"},
        {{FailureKind::JournalHeld, 0, "j", {}},
         ExitStatus::InputFailed,
         "Error: j is the journal of a run that is still editing files\n"},
        {{FailureKind::JournalPending, 0, "j", {}},
         ExitStatus::InputFailed,
         "Error: j is the journal of an interrupted edit, which linemorph --recover finishes; "
         "nothing was changed\n"},
        {{FailureKind::JournalInvalid, 0, "j", {}},
         ExitStatus::RecoveryIncomplete,
         "Error: j is not a journal of linemorph; left as it is\n"},
        {{FailureKind::RecoverChanged, 0, "f", "j"},
         ExitStatus::RecoveryIncomplete,
         "Error: f (journal j) changed since the interrupted edit; left as it is\n"},
        {{FailureKind::RecoverChanged, 0, "f", "j", "f.tmp.old"},
         ExitStatus::RecoveryIncomplete,
         "Error: f (journal j) changed since the interrupted edit; left as it is, its old content "
         "at f.tmp.old\n"},
        {{FailureKind::RecoverFailed, EIO, "f", "j"},
         ExitStatus::RecoveryIncomplete,
         "Error: Cannot recover f (journal j: Input/output error)\n"},
        {{FailureKind::Recovered, 3, {}, "put back"},
         ExitStatus::Success,
         "Recovered an interrupted edit of 3 files: put back\n"},
        {{FailureKind::MarkUnknown, EIO, "j", {}},
         ExitStatus::OutputFailed,
         "Error: every file is edited, but the journal j may not say so; linemorph --recover "
         "completes the edit or puts it back\n"},
        {{FailureKind::RecoveryPending, 0, "j", {}},
         ExitStatus::Success,
         "Note: an interrupted edit awaits linemorph --recover (journal j); the files are shown as "
         "they stand\n"},
        {{FailureKind::NulInList, 0, "l", {}},
         ExitStatus::InputFailed,
         "Error: Cannot read file list l (it holds a NUL byte; --files0-from= reads such lists)\n"},
        // An empty path, and the other error of a missing input.
        {{FailureKind::StatInput, ENOENT, "", {}},
         ExitStatus::StatFailed,
         "ERROR: Whilst attempting to get information of '', system reported: 'No such file or "
         "directory'\n"},
        {{FailureKind::OpenInput, ENOENT, "f", {}},
         ExitStatus::InputFailed,
         "Error: Cannot open f (No such file or directory)"},
    };
    // A set, so kinds with more than one row count once. The size check after the loop compares
    // the count of distinct kinds with one more than NulInList's value. It therefore holds only if
    // the enumerators run from zero without gaps up to NulInList and no kind lacks a row.
    std::set<FailureKind> covered;
    // Every row is checked even after an earlier one fails, because EXPECT_EQ records the failure
    // and carries on rather than ending the test.
    for (const Row& row : rows) {
        // Compares the whole text, so a dropped newline, a changed word or a different errno
        // description fails here.
        EXPECT_EQ(failure_message(row.failure), row.message);
        // The kind alone decides the status: the errno, signal or paths in the failure play no
        // part in this check.
        EXPECT_EQ(exit_status(row.failure.kind), row.status) << row.message;
        // The Warning, Note and Recovered rows have status Success and must be notices. Every
        // other row has a failure status and must not be one, so a kind cannot be a notice while
        // exiting as an error.
        EXPECT_EQ(is_notice(row.failure.kind), row.status == ExitStatus::Success) << row.message;
        // Recorded whether or not this row's checks passed, so coverage counts rows that exist,
        // not rows that succeeded.
        covered.insert(row.failure.kind);
    }
    // Every kind has a row: the last one declared is NulInList.
    EXPECT_EQ(covered.size(), static_cast<std::size_t>(FailureKind::NulInList) + 1);
}

}  // namespace
}  // namespace linemorph
