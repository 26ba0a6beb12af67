// The probe and preparation of listed files: each listed path is located (its chain of links
// followed where asked), read until a line changes, and every file that changes is prepared
// beside itself, ready for the commit.
#ifndef LINEMORPH_LIST_PREPARE_H
#define LINEMORPH_LIST_PREPARE_H

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atomic_file.h"
#include "cli.h"
#include "failure.h"
#include "file_list.h"
#include "file_rewrite.h"
#include "input_file.h"
#include "line_rewriter.h"
#include "list_targets.h"
#include "stream_rewrite.h"
#include "symlink_resolution.h"

namespace linemorph {

// What a list run met, for --stats: the distinct directory entries it considered and the files it
// left because they look binary. Counted by the run's threads as they go.
struct ListTally {
    std::size_t files = 0;
    std::atomic<std::size_t> binary_skipped{0};
    ChangeCounts changes;  // the lines and files the run changed (or would change)
};

// What reading a listed file showed.
enum class Probe { Unchanged, Changes, Binary };

// The first block of a file, read by its probe and kept for its preparation, so that a file
// that fits in it is read once.
struct FileHead {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    bool whole = false;  // the block holds the whole file, as large as it was when opened

    // Gives the whole file, when the block holds it.
    std::optional<std::string_view> whole_file() const {
        return whole ? std::optional<std::string_view>(std::string_view(bytes.get(), size))
                     : std::nullopt;
    }
};

// Opens the file at `path` into `input` with every check of a one-file run and reads it until a
// line changes under `rule`, setting `result`, its first block kept in `head`; gives nothing on
// success. `look` is what the run found at `path` before opening any file (see open_input). Where
// links are not followed, a symbolic link whose file would change is a failure: editing it as a
// one-file run does would silently turn it into a copy. With BinaryFiles::Skip, a file that looks
// binary (a NUL byte among its first kBinaryProbeSize bytes) is read no further than that first
// block, taken in one read of up to kDefaultBlockSize bytes: Probe::Binary.
std::optional<Failure> probe_file(const std::string& path, PathLook look, const Rule& rule,
                                  LinkHandling links, BinaryFiles binary, LockPatience& patience,
                                  InputFile& input, FileHead& head, Probe& result);

// Whether a line of a file would change.
enum class FileChanges { None, Some };

// Reads the file at `path` until a line changes under `rule` (to its end when none does) and sets
// `changes`; creates, changes and removes nothing. Gives nothing on success.
std::optional<Failure> probe_changes(const std::string& path, const Rule& rule,
                                     FileChanges& changes);

// Gives `failure` of the listed file at `path` as a list run reports it: a file another run holds
// is named as such.
Failure as_listed(Failure failure, const std::string& path);

// A listed file's failure, kept with its place in the list.
struct ListedFailure {
    std::size_t index;
    Failure failure;
};

// Gives the failures of `listed` sorted by their places in the list.
std::vector<Failure> in_list_order(std::vector<ListedFailure> listed);

// A changed file, prepared, with its place in the list.
struct ListedRewrite {
    std::size_t index;
    std::unique_ptr<PreparedRewrite> rewrite;
};

// The most prepared files a list run keeps open, whatever its descriptor limit: enough for every
// file of most edits, and few enough that a run over a whole tree leaves the system's
// descriptors to others.
inline constexpr std::size_t kMostOpenPrepared = 4096;

// Gives how many prepared files a list run on `jobs` threads may keep open (two descriptors
// each) when it may hold `limit` descriptors: what is left after each thread's own open files and
// the run's, at most kMostOpenPrepared.
std::size_t open_prepared_budget(rlim_t limit, unsigned jobs);

// Reads every distinct entry of `targets` (those at the places its order() gives) on `jobs` threads
// and prepares each that changes under `rule` (synced as `sync` says); gives the prepared files
// in list order in `prepared` and the failures, with their places, as the result. The first
// `keep_open` prepared files stay open and locked until they are committed or destroyed (which
// removes them); every later one is released once prepared (see PreparedRewrite::release), so
// that the run holds a bounded number of descriptors however many files change.
// Files that look binary are left with BinaryFiles::Skip; `tally`, when set, counts what was met.
std::vector<ListedFailure> prepare_listed_files(const ListTargets& targets, const Rule& rule,
                                                SyncStep sync, unsigned jobs, BinaryFiles binary,
                                                std::size_t keep_open, ListTally* tally,
                                                std::vector<ListedRewrite>& prepared);

}  // namespace linemorph

#endif
