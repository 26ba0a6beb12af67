// The parallel loop of a list run: a count of independent steps shared among a few threads.
#ifndef LINEMORPH_PARALLEL_H
#define LINEMORPH_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace linemorph {

// Calls `work(k)` for every k in [0, count), on `jobs` threads (the calling one among them) that
// each take the next run of consecutive k in turn: one k at a time for a short count, up to 64
// for a long one, so that threads over a list sorted by folder mostly work in folders of their
// own (two threads making or renaming files in one folder wait for each other's lock on it).
// Where a thread cannot be started, the others do its share.
template <typename Work>
void run_in_parallel(std::size_t count, unsigned jobs, Work work) {
    std::atomic<std::size_t> next{0};
    constexpr std::size_t kLongestRun = 64;
    const std::size_t run =
        std::clamp<std::size_t>(count / (std::max(jobs, 1U) * std::size_t{16}), 1, kLongestRun);
    const auto worker = [&] {
        for (std::size_t first; (first = next.fetch_add(run)) < count;) {
            const std::size_t end = std::min(count, first + run);
            for (std::size_t k = first; k < end; ++k) {
                work(k);
            }
        }
    };
    std::vector<std::thread> threads;
    const std::size_t extra = std::min<std::size_t>(jobs > 0 ? jobs - 1 : 0, count);
    for (std::size_t t = 0; t < extra; ++t) {
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: fewer do the work
        }
    }
    worker();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

}  // namespace linemorph

#endif
