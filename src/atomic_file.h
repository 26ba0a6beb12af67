// The atomic (temporary) file: the new content of a file is written beside it under a temporary
// name and only takes the file's place, whole and durable, once everything else has succeeded.
#ifndef LINEMORPH_ATOMIC_FILE_H
#define LINEMORPH_ATOMIC_FILE_H

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "failure.h"
#include "fd_io.h"
#include "platform.h"

namespace linemorph {

struct ArmedFile;

// The suffix that makes a temporary path of the path it stands beside.
inline constexpr std::string_view kTemporarySuffix = ".tmp";

// Which temporary path beside a file.
enum class TemporaryName {
    New,  // where its new content is written
    Old,  // where its old content is kept by a second name, where names cannot be exchanged
};

// Gives the temporary path of `which` beside `target`: `target` + ".tmp" for the new content,
// `target` + ".tmp.old" for the old.
std::string temporary_path(const std::string& target, TemporaryName which = TemporaryName::New);

// Whether prepare() makes the file durable itself, or leaves that to the caller, who makes many
// files durable at once (one sync of their file system) before renaming any of them.
enum class SyncStep { Now, Deferred };

// How commit() puts the file in the target's place.
enum class Replacement {
    Rename,   // a plain rename, and the folder's sync: the old file is gone
    KeepOld,  // the old file stays reachable by name, for undo(); the caller syncs the folder
};

// Where commit() with Replacement::KeepOld left the old file.
enum class KeptBy {
    Exchange,         // the names were exchanged: the old file stands at path()
    Link,             // it was given a second name, old_path(), before a plain rename
    LinkAndExchange,  // a released file: the second name old_path(), then the exchange, which
                      // left the old file at path() too
};

// The temporary file that replaces `target`: temporary_path(target), created exclusively (never
// through a link), private (mode 0600, and no ACL a folder's default ACL would give it) until
// prepared, and locked for its whole life, so that two runs never
// write one file and a run never clears another live run's file.
//
// Its life: create(), then the content written to fd(), then prepare() (owner, mode, sync: the
// file is complete and durable, but nothing visible has changed), perhaps release() (the file
// let go of, to be known by its path and identity alone), then commit() (the file takes the
// target's place), and, with the old file kept, perhaps undo(). Destroyed before commit() (or
// after undo()) it removes itself, but only while its path still names this file; a failed rename
// keeps it, holding the whole result. While it exists and is not committed, a signal that ends the
// run removes it the same way.
class AtomicFile {
  public:
    explicit AtomicFile(std::string target);
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    // Creates the temporary file, clearing what an earlier run left at its path but never the
    // file `input` describes (the input reached through a link, or a second name of it), nor one
    // never_clear() names; gives nothing on success.
    std::optional<Failure> create(const struct stat& input);

    // Before create(): the identities, sorted, of files and links that must never be cleared as
    // leftovers (those a list names or reaches); one found at the path fails the creation with
    // EEXIST. `kept` must outlive create().
    void never_clear(const std::vector<std::pair<dev_t, ino_t>>* kept) { never_clear_ = kept; }

    // Gives the written file the owner and group, the extended attributes and access ACL, and
    // the whole mode of the file open at `original_fd`, whose status is `original`, and, with
    // SyncStep::Now, makes it durable; gives nothing on success. A failure leaves the target
    // untouched. With SyncStep::Deferred the caller syncs fd() (or its whole file system) before
    // the file takes the target's place.
    std::optional<Failure> prepare(int original_fd, const struct stat& original,
                                   SyncStep sync = SyncStep::Now);

    // Before prepare(): asks it to end as release() does, the file closed (that close checked)
    // with no second descriptor made to keep its lock meanwhile.
    void release_when_prepared() { release_when_prepared_ = true; }

    // After prepare(), closes the file and so lets go of its lock, for a run that prepares more
    // files than it may keep open: from here on the file is known by its path and identity (its
    // device and inode, and its size and modification time, since a closed file's inode number
    // may pass to another), which commit() checks, and a later open_again() reopens it without
    // following links. Should the status not be taken, the file stays open.
    void release();

    // Opens the prepared file again for reading, never through a link, into `fd` (the descriptor
    // it holds when it was not released); gives 0 or the error number, ESTALE when its path no
    // longer names the file created.
    int open_again(UniqueFd& fd) const;

    // Puts the prepared file in the target's place as `how` says, through `calls`; gives nothing
    // on success. With Replacement::Rename the rename is made durable; after a failed rename the
    // file is kept, holding the whole result. With Replacement::KeepOld the names are exchanged
    // (a released file's old file first getting the second name old_path(), which no run
    // clears), or, where they cannot be, the old file gets that second name, made durable,
    // before a plain rename; where neither can be done nothing changes and the failure is given;
    // after any failure the file is still this run's, removed when destroyed.
    std::optional<Failure> commit(Replacement how = Replacement::Rename,
                                  FileCalls& calls = system_file_calls());

    // After commit() with Replacement::KeepOld, puts back at the target what stood there before
    // (the old file, whose status as read is `old_file`, or whatever the exchange handed back);
    // gives nothing on success. The new content is then gone again (back at path(), to be removed
    // with this object, or replaced by the old file); on failure nothing moved.
    std::optional<Failure> undo(const struct stat& old_file,
                                FileCalls& calls = system_file_calls());

    // After commit() made an exchange: the status of what it handed back to path(), taken at
    // once (nullptr when it was not taken, or when the old file stands at path() alone).
    const struct stat* handed_back() const {
        return kept_by_ == KeptBy::LinkAndExchange && handed_back_known_ ? &handed_back_ : nullptr;
    }

    // After commit() with Replacement::KeepOld: how, and where, the old file stands (by the name
    // no run clears, where it has two).
    KeptBy kept_by() const { return kept_by_; }
    const std::string& old_path() const { return kept_by_ == KeptBy::Exchange ? path_ : old_; }

    const std::string& path() const { return path_; }
    const std::string& target() const { return target_; }
    bool released() const { return released_; }
    // The descriptor to write the new content to, until prepare(); after it, one that holds the
    // lock (to sync, not to write), until release().
    int fd() const { return fd_.get(); }
    // The created file's status, taken at its creation: its device and inode name it.
    const struct stat& identity() const { return identity_; }
    // After prepare(): the file's status as written, with its final size and modification time.
    struct stat written_status() const;

  private:
    int create_exclusive();
    // Closes the prepared file, its identity taken again first; gives 0 or the error number.
    int let_go();
    // Gives true when `found`, a status taken by path, is of this object's file.
    bool is_this_file(const struct stat& found) const;

    std::string target_;
    std::string path_;
    std::string old_;
    UniqueFd fd_;
    struct stat identity_ {};
    ArmedFile* armed_ = nullptr;  // the signal cleanup's handle for this file
    bool created_ = false;        // the file at path_ is this object's (until committed_)
    bool released_ = false;       // closed by release(): identity_ holds its size and time too
    bool release_when_prepared_ = false;
    const std::vector<std::pair<dev_t, ino_t>>* never_clear_ = nullptr;
    bool committed_ = false;
    bool kept_ = false;
    KeptBy kept_by_ = KeptBy::Exchange;
    struct stat handed_back_ {};
    bool handed_back_known_ = false;
};

}  // namespace linemorph

#endif
