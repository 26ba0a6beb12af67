// Failures as values: what went wrong in a run, the message it is reported with and the exit
// status it ends the run with. Every layer returns a Failure; only main prints one.
#ifndef LINEMORPH_FAILURE_H
#define LINEMORPH_FAILURE_H

#include <string>

namespace linemorph {

// The process's exit statuses.
enum class ExitStatus : int {
    Success = 0,
    Usage = 1,               // an option not recognised, or a command line turned away
    RenameFailed = 2,        // the temporary file could not take the input's place (it is kept)
    StatFailed = 3,          // the input's status could not be taken (missing, path too long, ...)
    InputFailed = 4,         // the input could not be opened or read, or is not a regular file
    ModeFailed = 5,          // the new file's owner, mode, ACL or attributes could not be set
    OutputFailed = 6,        // the temporary file could not be created, written, synced or closed,
                             // or a dry run's diff could not be written or would go into its input,
                             // or a list run's journal could not be written
    NothingChanged = 7,      // --must-change, and no line's bytes changed (or would change)
    RecoveryIncomplete = 8,  // an interrupted edit could not be recovered whole (or its journal
                             // is not one): what is left is reported
};

// What went wrong in a rewrite.
enum class FailureKind {
    StatInput,     // stat of the input failed
    OpenInput,     // open of the input failed
    NotRegular,    // the input is a directory, FIFO, device or socket
    ReadInput,     // reading the input failed
    OpenTemp,      // the temporary file could not be created (or another run holds it)
    WriteTemp,     // writing, syncing or closing the temporary file failed
    TempReplaced,  // the temporary path no longer names the file this run wrote
    TempIsInput,   // the temporary path names the input itself (a link to it, or the input a link)
    Rename,        // renaming the temporary file onto the input failed
    SetMode,       // giving the new file the input's owner, mode, ACL or attributes failed
    WriteOutput,   // writing standard output failed (a dry run's diff)
    WriteToInput,  // a dry run's standard output is the input itself
    StandardDescriptors,  // a closed standard descriptor could not be filled with /dev/null
    SignalSetup,          // the signal handlers could not be set up
    ReadList,             // a file list could not be opened or read (`path`: the list's name)
    LinkInList,           // a listed symbolic link whose file would change
    TempIsListed,         // a list run's entry would be replaced through a path that is listed too
    EditedElsewhere,      // a list run finds a listed file held by another run
    KeepOld,              // the old file could not be given a second name (`target`)
    Changed,              // a listed file changed while the run edited it: all undone
    LeftNew,              // an undo failed: `path` holds its new content, the old is at `target`
    OldKept,              // the old file at `path` could not be removed (the edit is complete)
    SignalInCommit,       // signal `error` came while the commit went on, and it completed
    SignalInUndo,         // signal `error` came while a failed commit was undone, and the undo
                          // left files for recovery: the run ends by its failures, not the signal
    ReplacedSince,        // `path` holds another process's file since this run replaced it: left
                          // as it is, its old content kept at `target`
    UndoNotDurable,       // the files were put back, but the folder `path` could not be synced:
                          // the journal `target` stays
    JournalCreate,        // the journal at `path` could not be created
    JournalWrite,         // the journal at `path` could not be written or synced
    JournalKept,          // the journal at `path` could not be removed (the next run does)
    JournalHeld,          // the journal at `path` belongs to a run still alive
    JournalPending,       // the journal at `path`, found as this run would create its own, is
                          // an interrupted edit's: nothing was changed
    JournalInvalid,       // the file at `path` is not a journal this tool wrote
    RecoverChanged,       // `path` is neither old nor new since the interrupted edit: left alone
    RecoverFailed,        // recovery could not move or remove `path`
    Recovered,            // `error` files recovered; `target`: "put back" or "completed"
    MarkUnknown,  // the journal at `path` may or may not hold its commit mark: left for recovery
    RecoveryPending,  // a dry run found the journal at `path` awaiting recovery
    NulInList,        // a line-separated file list holds a NUL byte (`path`: the list's name)
};

// Gives true for a kind that only informs: it leaves the run's status at 0.
bool is_notice(FailureKind kind);

// A failed rewrite: its kind, the system's error number (0 when none applies), and the paths the
// message names.
struct Failure {
    FailureKind kind;
    int error = 0;
    std::string path;
    std::string target;     // the rename's target (FailureKind::Rename), or the entry that would be
                            // replaced through `path` (FailureKind::TempIsListed)
    std::string kept = {};  // where an old content is kept (FailureKind::RecoverChanged), if known
};

// Gives the exit status a failure of `kind` ends the run with.
ExitStatus exit_status(FailureKind kind);

// Gives the message a failure is reported with on standard error.
std::string failure_message(const Failure& failure);

}  // namespace linemorph

#endif
