/*
 * Maps each FailureKind to the exit status that ends the run and to the text reported on standard
 * error. exit_status sorts the kinds into groups by status, and is_notice builds on it: a kind
 * whose status is Success only informs. failure_message reads the Failure's path, target, kept and
 * error fields. The error field is turned into the system's text through strerror, or into a
 * signal number and name for the signal kinds, and it is a count of files for Recovered.
 */
#include "failure.h"

#include <cstring>
#include <string>

namespace linemorph {

namespace {

// Turns an errno value held in Failure::error into strerror's text as a std::string, so that it
// can be joined with + to the other parts of a message.
std::string system_text(int error) {
    return std::strerror(error);
}

}  // namespace

// A kind is a notice exactly when exit_status gives Success for it, so moving a kind into that
// case group below also makes it a notice, with no change needed here.
bool is_notice(FailureKind kind) {
    return exit_status(kind) == ExitStatus::Success;
}

ExitStatus exit_status(FailureKind kind) {
    // Several statuses are reached from more than one case group: RenameFailed from Rename and
    // from KeepOld to UndoNotDurable, and OutputFailed and InputFailed from the journal kinds as
    // well.
    switch (kind) {
        case FailureKind::StatInput:
            return ExitStatus::StatFailed;
        case FailureKind::OpenInput:
        case FailureKind::NotRegular:
        case FailureKind::ReadInput:
        case FailureKind::ReadList:
        case FailureKind::LinkInList:
        case FailureKind::EditedElsewhere:
        case FailureKind::NulInList:
            return ExitStatus::InputFailed;
        case FailureKind::OpenTemp:
        case FailureKind::WriteTemp:
        case FailureKind::TempReplaced:
        case FailureKind::TempIsInput:
        case FailureKind::TempIsListed:
        case FailureKind::WriteOutput:
        case FailureKind::WriteToInput:
        case FailureKind::StandardDescriptors:
        case FailureKind::SignalSetup:
            return ExitStatus::OutputFailed;
        case FailureKind::Rename:
            return ExitStatus::RenameFailed;
        case FailureKind::SetMode:
            return ExitStatus::ModeFailed;
        case FailureKind::KeepOld:
        case FailureKind::Changed:
        case FailureKind::LeftNew:
        case FailureKind::ReplacedSince:
        case FailureKind::UndoNotDurable:
            return ExitStatus::RenameFailed;
        // These six kinds leave the status at 0, so is_notice is true for them; for SignalInUndo
        // the header says the run ends by its other failures, not by the signal.
        case FailureKind::OldKept:
        case FailureKind::SignalInCommit:
        case FailureKind::SignalInUndo:
        case FailureKind::JournalKept:
        case FailureKind::Recovered:
        case FailureKind::RecoveryPending:
            return ExitStatus::Success;
        case FailureKind::JournalCreate:
        case FailureKind::JournalWrite:
        case FailureKind::MarkUnknown:
            return ExitStatus::OutputFailed;
        case FailureKind::JournalHeld:
        case FailureKind::JournalPending:
            return ExitStatus::InputFailed;
        case FailureKind::JournalInvalid:
        case FailureKind::RecoverChanged:
        case FailureKind::RecoverFailed:
            return ExitStatus::RecoveryIncomplete;
    }
    // Reached only by a value outside the enumerators, such as a cast integer, which is then
    // reported as an output failure.
    return ExitStatus::OutputFailed;
}

std::string failure_message(const Failure& failure) {
    const std::string& path = failure.path;
    switch (failure.kind) {
        case FailureKind::StatInput:
            // Only this message and those of Rename and SetMode use the "ERROR:" form with the
            // system text in quotes; the other kinds use "Error:".
            return "ERROR: Whilst attempting to get information of '" + path +
                   "', system reported: '" + system_text(failure.error) + "'\n";
        case FailureKind::OpenInput:
        case FailureKind::OpenTemp:
            // One text serves both the input and the temporary file: path names whichever of them
            // could not be opened.
            return "Error: Cannot open " + path + " (" + system_text(failure.error) + ")";
        case FailureKind::NotRegular:
            return "Error: " + path + " is not a regular file\n";
        case FailureKind::ReadInput:
            return "Error: Cannot read " + path + " (" + system_text(failure.error) + ")\n";
        case FailureKind::WriteTemp:
            return "Error: Cannot write " + path + " (" + system_text(failure.error) + ")\n";
        case FailureKind::WriteOutput:
            // The path field is not used here; the message always names standard output.
            return "Error: Cannot write standard output (" + system_text(failure.error) + ")\n";
        case FailureKind::WriteToInput:
            return "Error: standard output is " + path + " itself\n";
        case FailureKind::StandardDescriptors:
            return "Error: Cannot open /dev/null on a closed standard descriptor (" +
                   system_text(failure.error) + ")\n";
        case FailureKind::SignalSetup:
            return "Error: Cannot handle signals (" + system_text(failure.error) + ")\n";
        case FailureKind::TempReplaced:
            return "Error: " + path + " was replaced by another process; the input is unchanged\n";
        case FailureKind::TempIsInput:
            return "Error: " + path + " is the input itself; the input is unchanged\n";
        case FailureKind::Rename:
            // The path field is the temporary file and target is the file it was to replace, so
            // both paths appear in the message.
            return "ERROR: While attempting to rename temp file '" + path + "' to '" +
                   failure.target + "', system reported: '" + system_text(failure.error) + "'\n";
        case FailureKind::ReadList:
            return "Error: Cannot read file list " + path + " (" + system_text(failure.error) +
                   ")\n";
        case FailureKind::NulInList:
            return "Error: Cannot read file list " + path +
                   " (it holds a NUL byte; --files0-from= reads such lists)\n";
        case FailureKind::LinkInList:
            return "Error: " + path +
                   " is a symbolic link; --follow-symlinks edits the file it names\n";
        case FailureKind::TempIsListed:
            return "Error: " + path + " is listed and is also the temporary path of " +
                   failure.target + "\n";
        case FailureKind::EditedElsewhere:
            return "Error: " + path + " is being edited by another run\n";
        case FailureKind::SetMode:
            // No path is named; only the system text tells what failed.
            return "ERROR: While attempting to set permissions on new file, system reported: '" +
                   system_text(failure.error) + "'\n";
        case FailureKind::KeepOld:
            return "Error: Cannot keep the old content of " + path + " at " + failure.target +
                   " (" + system_text(failure.error) + ")\n";
        case FailureKind::Changed:
            return "Error: " + path + " changed while it was being edited; nothing was changed\n";
        case FailureKind::LeftNew:
            return "Error: " + path + " was left with its new content; its old content is at " +
                   failure.target + " (linemorph --recover puts it back)\n";
        case FailureKind::OldKept:
            return "Warning: Cannot remove " + path + ", the old content of " + failure.target +
                   " (" + system_text(failure.error) + "); the edit is complete\n";
        case FailureKind::SignalInCommit:
            // Here error holds a signal number, not an errno: it is printed as a number and named
            // through strsignal rather than system_text.
            return "Note: signal " + std::to_string(failure.error) + " (" +
                   std::string(strsignal(failure.error)) +
                   ") came during the commit; the edit is complete\n";
        case FailureKind::SignalInUndo:
            return "Note: signal " + std::to_string(failure.error) + " (" +
                   std::string(strsignal(failure.error)) +
                   ") came during the commit; the files are left as said above\n";
        case FailureKind::ReplacedSince:
            // The target field is where the old content of path was kept, so the user can find it
            // after another process replaced the file.
            return "Error: " + path +
                   " was replaced by another process during the commit; left as it is, its old "
                   "content at " +
                   failure.target + "\n";
        case FailureKind::UndoNotDurable:
            return "Error: the files are put back, but " + path + " cannot be synced (" +
                   system_text(failure.error) + "); the journal " + failure.target +
                   " stays for linemorph --recover\n";
        case FailureKind::JournalCreate:
            return "Error: Cannot create the journal " + path + " (" + system_text(failure.error) +
                   "); nothing was changed\n";
        case FailureKind::JournalWrite:
            return "Error: Cannot write the journal " + path + " (" + system_text(failure.error) +
                   ")\n";
        case FailureKind::JournalKept:
            return "Warning: Cannot remove the journal " + path + " (" +
                   system_text(failure.error) + "); the next run removes it\n";
        case FailureKind::JournalHeld:
            return "Error: " + path + " is the journal of a run that is still editing files\n";
        case FailureKind::JournalPending:
            return "Error: " + path +
                   " is the journal of an interrupted edit, which linemorph --recover finishes; "
                   "nothing was changed\n";
        case FailureKind::JournalInvalid:
            return "Error: " + path + " is not a journal of linemorph; left as it is\n";
        case FailureKind::RecoverChanged:
            return "Error: " + path + " (journal " + failure.target +
                   ") changed since the interrupted edit; left as it is" +
                   (failure.kept.empty() ? "" : ", its old content at " + failure.kept) + "\n";
        case FailureKind::RecoverFailed:
            return "Error: Cannot recover " + path + " (journal " + failure.target + ": " +
                   system_text(failure.error) + ")\n";
        case FailureKind::Recovered:
            // Here error is a count of files and target is a word such as "put back" or
            // "completed". For example, error 3 and target "completed" give "Recovered an
            // interrupted edit of 3 files: completed".
            return "Recovered an interrupted edit of " + std::to_string(failure.error) +
                   " files: " + failure.target + "\n";
        case FailureKind::MarkUnknown:
            return "Error: every file is edited, but the journal " + path +
                   " may not say so; linemorph --recover completes the edit or puts it back\n";
        case FailureKind::RecoveryPending:
            return "Note: an interrupted edit awaits linemorph --recover (journal " + path +
                   "); the files are shown as they stand\n";
    }
    // Reached only for a value outside the enumerators, which gives an empty message.
    return {};
}

}  // namespace linemorph
