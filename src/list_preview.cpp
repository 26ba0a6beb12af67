#include "list_preview.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <optional>
#include <utility>

#include "dry_run.h"
#include "file_list.h"
#include "input_file.h"
#include "list_prepare.h"
#include "parallel.h"
#include "platform.h"
#include "stream_rewrite.h"

namespace linemorph {

namespace {

// The most bytes of first blocks a window keeps for the diffs that follow its probes; a file
// whose first block does not fit is read again from its descriptor.
constexpr std::size_t kHeadBytesKept = std::size_t{64} * 1024 * 1024;

// A listed file as its probe left it: the failure to read it, or, when a line changes, the file
// still open with the first block read (when kept).
struct ProbedFile {
    std::optional<Failure> failure;
    InputFile input;
    FileHead head;
};

}  // namespace

std::vector<Failure> preview_listed_files(const std::vector<std::string>& given, const Rule& rule,
                                          int out_fd, unsigned jobs, LinkHandling links,
                                          BinaryFiles binary, ListTally* tally, DiffColor color) {
    const ListTargets targets(given, links, jobs);
    const std::vector<std::string>& paths = targets.paths();
    const std::vector<std::size_t>& order = targets.order();
    if (tally != nullptr) {
        tally->files = order.size();
    }
    // A diff written into a file the run reads would be read back, or land in the middle of the
    // user's file: before anything is read or written, no listed file may be standard output.
    struct stat output {};
    if (::fstat(out_fd, &output) == 0 && S_ISREG(output.st_mode)) {
        std::vector<Failure> failures;
        for (const std::size_t index : order) {
            struct stat listed {};
            if (::stat(given[index].c_str(), &listed) == 0 && same_file(listed, output)) {
                failures.push_back({FailureKind::WriteToInput, 0, given[index], {}});
            }
        }
        if (!failures.empty()) {
            return failures;
        }
    }
    // The files are taken a window at a time: each window's files are read in parallel first,
    // learning which change, each that does kept open with the first block its probe read; their
    // diffs are then written one file after another, in list order, from those very descriptors,
    // so that each file is opened once and its diff is of the file probed. The window bounds the
    // descriptors held as a real run's prepared files are bounded.
    const std::size_t window = std::max<std::size_t>(
        open_prepared_budget(raise_descriptor_limit(), jobs), std::max(jobs, 1U));
    std::vector<Failure> failures;
    bool output_lost = false;
    LockPatience patience;
    for (std::size_t first = 0; first < order.size(); first += window) {
        const std::size_t count = std::min(window, order.size() - first);
        std::vector<ProbedFile> probed(count);
        std::atomic<std::size_t> head_bytes{0};
        const bool diffs_wanted = !output_lost;
        run_in_parallel(count, jobs, [&](std::size_t j) {
            const std::size_t k = first + j;
            ProbedFile& file = probed[j];
            Probe probe = Probe::Unchanged;
            try {
                file.failure = targets.failure(order[k]);
                if (!file.failure) {
                    file.failure = probe_file(paths[order[k]], targets.look(order[k]), rule, links,
                                              binary, patience, file.input, file.head, probe);
                }
                if (!file.failure && probe == Probe::Changes) {
                    file.failure = targets.unreplaceable(order[k], file.input.status);
                }
            } catch (const std::bad_alloc&) {
                file.failure = Failure{FailureKind::ReadInput, ENOMEM, paths[order[k]], {}};
            }
            if (probe == Probe::Binary && tally != nullptr) {
                tally->binary_skipped.fetch_add(1);
            }
            if (file.failure || probe != Probe::Changes || !diffs_wanted) {
                file.input = InputFile{};  // closed at once
                file.head = FileHead{};
                return;
            }
            // A head is kept only when it holds the whole file, and while the window's heads
            // stay within kHeadBytesKept; a file without one is read again from its start.
            if (!file.head.whole ||
                head_bytes.fetch_add(file.head.size) + file.head.size > kHeadBytesKept) {
                file.head = FileHead{};
            }
        });
        for (std::size_t j = 0; j < count && !output_lost; ++j) {
            const std::size_t k = first + j;
            ProbedFile& file = probed[j];
            if (file.failure) {
                failures.push_back(as_listed(std::move(*file.failure), paths[order[k]]));
                continue;
            }
            if (!file.input.fd) {
                continue;  // no line changes
            }
            // The headers name the path as listed, as a one-file dry run names the path given; a
            // followed link is named by the path of its file, which patch edits in place as the
            // real run does (patch itself would replace the link by a file, or refuse it).
            const std::string& path = paths[order[k]];
            const ReadAhead ahead{std::string_view(file.head.bytes.get(), file.head.size),
                                  file.head.whole};
            if (auto failure = preview_open_file(file.input, path, path, rule, out_fd, ahead,
                                                 kDefaultBlockSize, color,
                                                 tally != nullptr ? &tally->changes : nullptr)) {
                output_lost = failure->kind == FailureKind::WriteOutput;
                failures.push_back(std::move(*failure));
                // No later diff can be written either; the later files are still read, for
                // the count of those that look binary.
            }
            file.input = InputFile{};
            file.head = FileHead{};
        }
    }
    return failures;
}

}  // namespace linemorph
