// File lists: the paths a run edits when given --files0-from= or --files-from= instead of
// --input=, and which of them name the same directory entry.
#ifndef LINEMORPH_FILE_LIST_H
#define LINEMORPH_FILE_LIST_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "failure.h"

namespace linemorph {

// How the paths in a list are separated: by NUL bytes (find -print0, git grep -lz, rg -l0) or by
// line feeds (grep -rl).
enum class ListForm { NulSeparated, LineSeparated };

// Where a list comes from: a file's path, or "-" for standard input.
struct ListSource {
    std::string path;
    ListForm form = ListForm::NulSeparated;
};

// Splits a list's bytes into paths, byte for byte: a separator ends each path, the last one may
// lack it, and two separators in a row give the empty path. Empty bytes give no path.
std::vector<std::string> split_file_list(std::string_view bytes, ListForm form);

// Reads the whole list `source` names and splits it; gives nothing on success, with `paths`
// holding the paths, else a FailureKind::ReadList naming the list ("standard input" for "-").
std::optional<Failure> read_file_list(const ListSource& source, std::vector<std::string>& paths);

// A directory entry: its folder, by a number that every spelling of that folder shares, and its
// name in that folder. The name is a view into the path it was taken from.
struct EntryName {
    std::uint32_t folder = 0;
    std::string_view name;

    bool operator==(const EntryName& other) const {
        return folder == other.folder && name == other.name;
    }
};

struct EntryNameHash {
    std::size_t operator()(const EntryName& entry) const noexcept {
        return std::hash<std::string_view>{}(entry.name) ^
               (std::size_t{entry.folder} * 0x9E3779B97F4A7C15U);
    }
};

// Names directory entries: two paths that reach one entry (the same folder, by device and inode,
// and the same name in it) get one EntryName. Each folder spelling is looked up once; a folder that
// cannot be looked up is compared as written.
class EntryKeys {
  public:
    // Gives the entry `path` reaches; its name views `path`.
    EntryName entry(std::string_view path);

    // Every folder looked up so far that could be, as first spelled, with its device: in the
    // order met.
    const std::vector<std::pair<dev_t, std::string>>& folders() const { return folders_found_; }

  private:
    std::unordered_map<std::string, std::uint32_t> by_spelling_;
    std::map<std::pair<dev_t, ino_t>, std::uint32_t> by_identity_;
    std::vector<std::pair<dev_t, std::string>> folders_found_;
    std::uint32_t folders_ = 0;
    std::string spelling_;  // the lookup's key, reused
    std::string last_spelling_;
    std::uint32_t last_folder_ = 0;
    bool has_last_ = false;
};

// The set of entries a list names.
using EntrySet = std::unordered_set<EntryName, EntryNameHash>;

// Gives the positions in `paths` of the first path to reach each directory entry, in list order:
// a later path that reaches an entry reached before (the same path, or another spelling of it such
// as "a", "./a" or "d/../a") is left out. Two names of one file (hard links) are distinct entries.
// A path whose folder cannot be looked up is kept and compared as written.
std::vector<std::size_t> distinct_entries(const std::vector<std::string>& paths);
// The same, adding each entry met to `seen`, whose names view `paths`.
std::vector<std::size_t> distinct_entries(const std::vector<std::string>& paths, EntryKeys& keys,
                                          EntrySet& seen);

}  // namespace linemorph

#endif
