// The journal of a list run's commit: a file that names every file of the commit, with its old
// and new content told apart by identity, written and made durable before the first rename and
// marked once every rename is durable; and the recovery that reads one left by a run that never
// finished, and puts the files back (not marked) or completes the edit (marked).
//
// Calling sequence of a commit:
//   Journal journal(path, calls);
//   journal.begin(entries)   // created exclusively, written, synced with its folder
//   ... the renames, made durable ...
//   journal.mark()           // the commit mark, synced: from here on the edit is complete
//   ... the old files removed ...
//   journal.end()            // removed
#ifndef LINEMORPH_JOURNAL_H
#define LINEMORPH_JOURNAL_H

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "failure.h"
#include "fd_io.h"
#include "platform.h"

namespace linemorph {

// The name of the journal in the folder a run starts in.
inline constexpr const char* kJournalName = ".linemorph-journal";

// Gives the journal path a run uses: `given` (made absolute) when not empty, else kJournalName
// in the current folder.
std::string journal_path(const std::string& given);

// Gives `path` made absolute against the current folder (unchanged when it is already).
std::string absolute_path(const std::string& path);

// Gives the current folder's absolute path, ending in '/'; empty when it has none to give.
std::string current_folder();

// Gives `path` made absolute against `folder`, as current_folder() gave it (unchanged when it is
// absolute already, or when `folder` is empty).
std::string absolute_path(const std::string& path, const std::string& folder);

// A file as a journal knows it: its device and inode, and its size and modification time, since
// an inode number freed after a crash may pass to another file (no rename moves those two).
struct JournalFile {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;  // -1: not known (a journal of the first format), only device and inode tell
    struct timespec mtime {};
};

// Gives the JournalFile of the file whose status is `status`.
JournalFile journal_file(const struct stat& status);

// One file of a commit: its path and the two temporary paths (all absolute), and the identities
// of its old file (the one read) and of its new one (the one written).
struct JournalEntry {
    std::string target;
    std::string new_path;  // where the new file is written; after an exchange, the old file
    std::string old_path;  // the old file's second name, where it needs one
    JournalFile old_file;
    JournalFile new_file;
};

// What became of a commit mark.
enum class Mark { Made, NotMade, Unknown };

// This run's journal: created exclusively (never through a link), mode 0600, and locked for as
// long as it lives, so that no other run takes it for one to recover.
class Journal {
  public:
    Journal(std::string path, FileCalls& calls);
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Creates the journal, writes `entries` and makes it durable, file and folder; gives nothing
    // on success. On failure nothing is left at the path that this run made.
    std::optional<Failure> begin(const std::vector<JournalEntry>& entries);
    // Appends the commit mark and makes it durable: Mark::Made. On failure, sets `failure` and
    // takes the mark back: Mark::NotMade when the journal is sure to say unmarked (the edit may
    // be undone), Mark::Unknown when it cannot be (the edit is to be left for recovery, which
    // then completes it or puts it back, whichever the disk holds).
    Mark mark(std::optional<Failure>& failure);
    // Removes the journal (the commit is over: done, or all undone); gives nothing on success.
    std::optional<Failure> end();

    const std::string& path() const { return path_; }

  private:
    std::string path_;
    FileCalls& calls_;
    UniqueFd fd_;
    off_t unmarked_size_ = 0;
};

// Gives the bytes of a journal holding `entries` (unmarked): a magic first line, the entries, and
// a last line with their length and checksum, so that a torn write shows.
std::string journal_bytes(const std::vector<JournalEntry>& entries);

// The bytes of the commit mark, appended to a journal.
inline constexpr const char* kCommitMark = "committed\n";

// What a journal found on disk says.
enum class JournalState {
    Torn,     // incomplete: its renames never started
    Written,  // complete, not marked: the renames may have begun
    Marked,   // marked: every rename was made durable
};

// Reads `bytes` as a journal; gives false when they are not one of this tool's (a wrong magic
// line), else sets `state` and the `entries` (those complete, when torn).
bool parse_journal(const std::string& bytes, JournalState& state,
                   std::vector<JournalEntry>& entries);

// What a run does with a journal it finds before its own work.
enum class Pending {
    Recover,  // put back or complete the edit it names
    Report,   // a dry run: only say that an edit awaits recovery
};

// Looks for a journal at `path` left by a run that is no longer alive, and recovers the edit it
// names (or, with Pending::Report, only reports it). Gives what happened as notices and failures:
// nothing when there is no journal; a JournalHeld failure when a living run holds it.
std::vector<Failure> recover_pending(const std::string& path, Pending what,
                                     FileCalls& calls = system_file_calls());

}  // namespace linemorph

#endif
