// Many files in one run, as one all-or-nothing edit: every listed file is read and every one that
// changes is prepared (written beside itself, given its owner and mode, made durable) before any
// is replaced; then all are put in place, and a failure on the way puts back those already
// replaced. This is the command's glue: the work is done by list_prepare, list_commit and
// list_preview.
#ifndef LINEMORPH_LIST_RUN_H
#define LINEMORPH_LIST_RUN_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "failure.h"
#include "line_rewriter.h"
#include "list_commit.h"
#include "list_prepare.h"
#include "list_preview.h"
#include "symlink_resolution.h"

namespace linemorph {

// How a list run works.
struct ListRunOptions {
    unsigned jobs = 1;  // threads that read and prepare files, the calling one included
    Durability durability = Durability::FileSystem;
    LinkHandling links = LinkHandling::Replace;  // Follow: edit the file at the end of each link
    FileCalls* calls = nullptr;  // the commit's calls to the system; null: the system's own
    std::string journal;         // where the commit's journal goes; empty: see journal_path()
    BinaryFiles binary = BinaryFiles::Edit;  // Skip: leave the files that look binary
    ListTally* tally = nullptr;              // set: counts what the run met
    // How many prepared files stay open until the commit; unset: as many as the descriptor
    // limit leaves room for (see open_prepared_budget).
    std::optional<std::size_t> keep_open;
};

// Edits the files at the paths `given` under `rule`, each as a one-file run would edit it, except
// that a file in which no line changes is only read, and a symbolic link whose file would change is
// a failure unless links are followed; a directory entry reached twice (with links followed: the
// entry at the end of the chain) is edited once (see distinct_entries). All or nothing: no file is
// replaced until every file is read and every changed one prepared; when that fails for any file,
// every prepared temporary file is removed and no file changes. When a rename fails, the files
// already replaced are put back. Gives the failures in list order (a rename failure, and any
// failure to put a file back, after them); none: every file was edited.
std::vector<Failure> edit_listed_files(const std::vector<std::string>& given, const Rule& rule,
                                       const ListRunOptions& options);

// Runs `command`, whose list is set: reads the list, then edits or previews its files with
// `command.jobs` threads (0: one per online processor), the diff going to `out_fd` coloured by
// `color`, counting in `tally` what it met. Gives the failures in list order; none: success.
std::vector<Failure> run_file_list(const Command& command, int out_fd, DiffColor color,
                                   ListTally& tally);

}  // namespace linemorph

#endif
