/*
 * run_file_list reads the list, picks the thread count and hands a dry run to preview_listed_files
 * and a real run to edit_listed_files. That one resolves every target before any file is opened
 * and prepares every file that changes. It then either aborts all prepared files when any failure
 * occurred or commits them together.
 */
#include "list_run.h"

#include <utility>

#include "file_list.h"
#include "journal.h"
#include "list_prepare.h"
#include "platform.h"

namespace linemorph {

std::vector<Failure> edit_listed_files(const std::vector<std::string>& given, const Rule& rule,
                                       const ListRunOptions& options) {
    const ListTargets targets(given, options.links, options.jobs);
    const std::vector<std::size_t>& order = targets.order();
    // The tally counts distinct directory entries, not listed paths: a path listed twice counts
    // once.
    if (options.tally != nullptr) {
        options.tally->files = order.size();
    }
    // Room for the prepared files kept open: two descriptors each, the rest released.
    const rlim_t limit = raise_descriptor_limit();
    ListCommit commit(options.durability, journal_path(options.journal),
                      options.calls != nullptr ? *options.calls : system_file_calls());
    commit.watch(targets.folders());
    // With each-file durability every prepared file is synced as it is written; any other setting
    // defers the syncing.
    const SyncStep sync =
        options.durability == Durability::EachFile ? SyncStep::Now : SyncStep::Deferred;
    std::vector<ListedRewrite> prepared;
    // An explicit keep_open wins; otherwise the budget comes from the raised limit and the thread
    // count.
    const std::size_t keep_open =
        options.keep_open.value_or(open_prepared_budget(limit, options.jobs));
    std::vector<ListedFailure> failures = prepare_listed_files(
        targets, rule, sync, options.jobs, options.binary, keep_open, options.tally, prepared);
    // One failure in any file is enough: every prepared file is aborted and nothing is committed.
    if (!failures.empty()) {
        commit.abort(prepared);
        return in_list_order(std::move(failures));
    }
    return commit.commit(prepared, options.jobs);
}

std::vector<Failure> run_file_list(const Command& command, int out_fd, DiffColor color,
                                   ListTally& tally) {
    std::vector<std::string> paths;
    if (auto failure = read_file_list(*command.list, paths)) {
        return {std::move(*failure)};
    }
    const unsigned jobs = command.jobs > 0 ? command.jobs : online_processors();
    if (command.run_mode == RunMode::DryRun) {
        return preview_listed_files(paths, command.rule, out_fd, jobs, command.links,
                                    command.binary, &tally, color);
    }
    ListRunOptions options;
    options.jobs = jobs;
    options.links = command.links;
    options.journal = command.journal;
    options.binary = command.binary;
    options.tally = &tally;
    return edit_listed_files(paths, command.rule, options);
}

}  // namespace linemorph
