// What a run changed, counted as its streams end: the lines whose bytes change and the files that
// hold at least one, for --stats and --must-change. The counts are the whole process's, shared by
// the threads of a list run.
#ifndef LINEMORPH_RUN_STATS_H
#define LINEMORPH_RUN_STATS_H

#include <cstdint>

namespace linemorph {

struct RunCounts {
    std::uint64_t lines = 0;  // lines whose new bytes differ from their old ones
    std::uint64_t files = 0;  // files with at least one such line
};

// Adds one stream that ran to its end with `changed_lines` lines changed. A stream cut short (a
// list run's probe stops at the first changed line) is not recorded: the same file's full stream
// is, when it is written or shown.
void record_stream(std::uint64_t changed_lines);

// Gives the counts recorded so far.
RunCounts run_counts();

}  // namespace linemorph

#endif
