#include "list_preview.h"

#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <optional>
#include <utility>

#include "dry_run.h"
#include "file_list.h"
#include "input_file.h"
#include "list_prepare.h"
#include "parallel.h"
#include "stream_rewrite.h"

namespace linemorph {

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
    // Every file is read in parallel first, learning which change; the diffs are then written one
    // file after another, in list order.
    std::vector<char> changes(order.size(), 0);
    std::vector<std::optional<Failure>> probe_failures(order.size());
    LockPatience patience;
    run_in_parallel(order.size(), jobs, [&](std::size_t k) {
        Probe probe = Probe::Unchanged;
        try {
            InputFile input;
            FileHead head;
            probe_failures[k] = targets.failure(order[k]);
            if (!probe_failures[k]) {
                probe_failures[k] =
                    probe_file(paths[order[k]], rule, links, binary, patience, input, head, probe);
            }
            if (!probe_failures[k] && probe == Probe::Changes) {
                probe_failures[k] = targets.unreplaceable(order[k], input.status);
            }
        } catch (const std::bad_alloc&) {
            probe_failures[k] = Failure{FailureKind::ReadInput, ENOMEM, paths[order[k]], {}};
        }
        changes[k] = probe == Probe::Changes ? 1 : 0;
        if (probe == Probe::Binary && tally != nullptr) {
            tally->binary_skipped.fetch_add(1);
        }
    });
    std::vector<Failure> failures;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (probe_failures[k]) {
            failures.push_back(as_listed(std::move(*probe_failures[k]), paths[order[k]]));
            continue;
        }
        if (changes[k] == 0) {
            continue;
        }
        // The headers name the path as listed, as a one-file dry run names the path given; a
        // followed link is named by the path of its file, which patch edits in place as the real
        // run does (patch itself would replace the link by a file, or refuse it).
        if (auto failure = preview_file(paths[order[k]], rule, out_fd, kDefaultBlockSize, links,
                                        color, tally != nullptr ? &tally->changes : nullptr)) {
            const bool output_lost = failure->kind == FailureKind::WriteOutput;
            failures.push_back(std::move(*failure));
            if (output_lost) {
                break;  // no later diff can be written either
            }
        }
    }
    return failures;
}

}  // namespace linemorph
