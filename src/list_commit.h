// The commit of a list run, as one transaction: the prepared files of a list take their inputs'
// places all together or not at all.
//
// Calling sequence:
//   ListCommit commit(durability, journal_path);
//   commit.watch(folders);              // before any temporary file is created
//   ... prepare the files ...
//   commit.commit(prepared, jobs)       // or commit.abort(prepared): nothing changes
// Each step is allowed only in the state the one before it leaves; anything else is a bug, which
// ends the process.
#ifndef LINEMORPH_LIST_COMMIT_H
#define LINEMORPH_LIST_COMMIT_H

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "failure.h"
#include "fd_io.h"
#include "list_prepare.h"
#include "platform.h"

namespace linemorph {

// How the prepared files are made durable before the first of them is renamed.
enum class Durability {
    EachFile,                // each worker syncs each file it prepared (fsync), as a one-file run
    FileSystem,              // one sync of each file system that holds prepared files (syncfs)
    FileSystemThenEachFile,  // the same, then each file's own sync, to learn its write errors
};

// Where a transaction stands.
enum class CommitState {
    Open,       // made; the folders may be watched and the files prepared
    Watching,   // the file systems' handles are open: the files are being prepared
    Committed,  // commit() ended (the edit done, or undone after a failure)
    Aborted,    // abort() ended: no file changed
};

class ListCommit {
  public:
    // A transaction whose journal is at `journal_path` (absolute) and whose calls to the system
    // go through `calls`.
    ListCommit(Durability durability, std::string journal_path,
               FileCalls& calls = system_file_calls());
    ListCommit(const ListCommit&) = delete;
    ListCommit& operator=(const ListCommit&) = delete;

    // Opens one of `folders` (the listed folders, each with its device: see ListTargets::folders)
    // on each file system that holds any, trying the next of that device's where one cannot be
    // opened, so that a later sync of that file system reports every write error met since: call
    // it before any temporary file is created.
    void watch(const std::vector<std::pair<dev_t, std::string>>& folders);

    // Makes `prepared` durable, writes the journal that names them all (a failure to create it
    // fails the commit, nothing changed), then puts every file in its place, in list order on one
    // thread or on up to `jobs` threads for a long list, each checked before and after to be still
    // the very file read (else it is another writer's: put back at once, and the run fails),
    // keeping each old file by name; then makes the renames durable, then marks the journal, then
    // removes the old files on `jobs` threads, then the journal. On a failure, puts the files
    // already replaced back and gives the failure first, then every file that could not be put back
    // (with where its old content is); a file that cannot be made durable fails the whole commit
    // before any rename (with its place in the list, in list order). On success gives only notices:
    // an old file that could not be removed, a signal that came during the commit (held, and
    // taken).
    std::vector<Failure> commit(std::vector<ListedRewrite>& prepared, unsigned jobs);

    // Ends the transaction without changing any file: every prepared file is removed.
    void abort(std::vector<ListedRewrite>& prepared);

    CommitState state() const { return state_; }

  private:
    void expect(CommitState wanted, const char* step) const;

    Durability durability_;
    std::string journal_path_;
    CommitState state_ = CommitState::Open;
    FileCalls& calls_;
    std::map<dev_t, UniqueFd> handles_;
};

}  // namespace linemorph

#endif
