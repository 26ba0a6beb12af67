/*
 * Keeps the whole process's counts of changed lines and files in two relaxed atomics, which
 * record_stream adds to from any thread and run_counts reads.
 */
#include "run_stats.h"

#include <atomic>

namespace linemorph {

namespace {

std::atomic<std::uint64_t> lines_changed{0};
std::atomic<std::uint64_t> files_changed{0};

}  // namespace

void record_stream(std::uint64_t changed_lines) {
    // A stream with no changed line is not counted, so files counts only streams with at least
    // one.
    if (changed_lines == 0) {
        return;
    }
    lines_changed.fetch_add(changed_lines, std::memory_order_relaxed);
    files_changed.fetch_add(1, std::memory_order_relaxed);
}

RunCounts run_counts() {
    return {lines_changed.load(std::memory_order_relaxed),
            files_changed.load(std::memory_order_relaxed)};
}

}  // namespace linemorph
