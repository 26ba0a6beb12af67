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
// each take the next k in turn. Where a thread cannot be started, the others do its share.
template <typename Work>
void run_in_parallel(std::size_t count, unsigned jobs, Work work) {
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        for (std::size_t k; (k = next.fetch_add(1)) < count;) {
            work(k);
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
