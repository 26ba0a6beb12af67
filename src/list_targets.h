// The targets of a list run: the file each listed path names, found for every path before any
// file is opened, the distinct entries among them, and which of them cannot be replaced.
#ifndef LINEMORPH_LIST_TARGETS_H
#define LINEMORPH_LIST_TARGETS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "failure.h"
#include "file_list.h"
#include "input_file.h"
#include "symlink_resolution.h"

namespace linemorph {

// The file each listed path names: the path itself or, where links are followed, the file at the
// end of its chain of links, found for every path before any is read. A path whose chain leads
// nowhere keeps its failure, to be reported in its place. Every listed path's chain is looked at,
// whether links are followed or not (unfollowed, a listed link is still read through), and every
// entry's temporary path is known before any file is opened, so that a run never clears, as a
// leftover, a listed file, a file a listed chain reaches, or a link on a listed chain. After
// construction every member is read-only, for the run's threads to share.
class ListTargets {
  public:
    ListTargets(const std::vector<std::string>& given, LinkHandling links, unsigned jobs);
    // Its sets view its own strings: never copied nor moved.
    ListTargets(const ListTargets&) = delete;
    ListTargets& operator=(const ListTargets&) = delete;

    LinkHandling links() const { return links_; }
    // Gives the paths of the files to edit, in list order.
    const std::vector<std::string>& paths() const { return followed_ ? paths_ : given_; }
    // Gives the positions of the paths to edit, one for each directory entry (see
    // distinct_entries), in list order.
    const std::vector<std::size_t>& order() const { return order_; }
    // Gives the failure to find the file of the listed path `i`, if any.
    std::optional<Failure> failure(std::size_t i) const;
    // Gives what the look before any open found at the path to edit `i`.
    PathLook look(std::size_t i) const { return looks_[i]; }
    // Gives why the file of listed path `i` cannot be replaced, as far as the list tells: its
    // temporary path is listed too (replacing through it would clear the user's file), or is an
    // entry that a listed chain reaches (the links stay links, the files stay). Looks at no file.
    std::optional<Failure> listed_conflict(std::size_t i) const;
    // Gives listed_conflict(i), or else, looking at what stands at the temporary path now, whether
    // it is a link on a chain, or another name of a listed file, than the file read as `input`.
    std::optional<Failure> unreplaceable(std::size_t i, const struct stat& input) const;
    // The identities of every listed file, every file a listed chain ends at and every link on a
    // listed chain (resolved or not), sorted: none is ever cleared as a leftover.
    const std::vector<std::pair<dev_t, ino_t>>& kept() const { return kept_; }
    // Every folder of the paths to edit, once, with its device (see EntryKeys::folders).
    const std::vector<std::pair<dev_t, std::string>>& folders() const { return folders_; }

  private:
    const std::vector<std::string>& given_;
    LinkHandling links_;
    bool followed_ = false;  // a link was followed: paths_ holds the paths to edit
    std::vector<std::string> paths_;
    std::vector<PathLook> looks_;
    std::vector<std::pair<std::size_t, Failure>> failures_;  // by place, sorted
    std::vector<std::size_t> order_;
    std::vector<std::uint32_t> folder_numbers_;  // the folder number of each path to edit
    std::deque<std::string> chain_ends_;         // where chains end or stop, viewed by reached_
    EntrySet listed_;   // the entries the list names and, followed, those it edits
    EntrySet reached_;  // the other entries the chains reach: their ends, or where they break
    std::vector<std::pair<dev_t, ino_t>> kept_;
    std::vector<std::pair<dev_t, std::string>> folders_;
};

}  // namespace linemorph

#endif
