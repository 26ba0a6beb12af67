#include "list_prepare.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <set>
#include <unordered_set>
#include <utility>

#include "parallel.h"
#include "stream_rewrite.h"

namespace linemorph {

namespace {

// Gives true when the parts of `output`, one after another, are exactly `line`'s bytes.
bool same_bytes(std::string_view line, const LineOutput& output) {
    for (std::size_t i = 0; i < output.count; ++i) {
        const std::string_view part = output.parts[i];
        if (line.substr(0, part.size()) != part) {
            return false;
        }
        line.remove_prefix(part.size());
    }
    return line.empty();
}

// Receives a rewritten stream only to learn whether any line's bytes change: it stops the read at
// the first line that does. A line rewritten into its own bytes (a replacement equal to the
// search string) is no change.
class ChangeProbe final : public RewriteSink {
  public:
    int keep(std::string_view /*lines*/) override { return 0; }
    int change(std::string_view line, const LineOutput& output) override {
        if (same_bytes(line, output)) {
            return 0;
        }
        changed_ = true;
        return ECANCELED;  // not an error: ends the read
    }
    int release() override { return 0; }
    int finish() override { return 0; }
    bool changed() const { return changed_; }

  private:
    bool changed_ = false;
};

}  // namespace

std::optional<Failure> probe_file(const std::string& path, const Rule& rule, LinkHandling links,
                                  InputFile& input, Probe& result) {
    if (auto failure = open_input(path, input)) {
        return failure;
    }
    ChangeProbe probe;
    const auto failed = scan_lines(input.fd.get(), rule, kDefaultBlockSize, probe);
    if (failed && !probe.changed()) {
        return Failure{FailureKind::ReadInput, failed->error, path, {}};
    }
    result = probe.changed() ? Probe::Changes : Probe::Unchanged;
    if (result == Probe::Changes && links == LinkHandling::Replace) {
        struct stat entry {};
        if (::lstat(path.c_str(), &entry) != 0) {
            return Failure{FailureKind::StatInput, errno, path, {}};
        }
        if (S_ISLNK(entry.st_mode)) {
            return Failure{FailureKind::LinkInList, 0, path, {}};
        }
    }
    return std::nullopt;
}

ListTargets::ListTargets(const std::vector<std::string>& given, LinkHandling links, unsigned jobs)
    : given_(given), links_(links) {
    if (links == LinkHandling::Follow) {
        located_.resize(given.size());
        failures_.resize(given.size());
        run_in_parallel(given.size(), jobs, [&](std::size_t i) {
            failures_[i] = locate_input(given[i], links, located_[i]);
        });
        paths_.reserve(given.size());
        for (std::size_t i = 0; i < given.size(); ++i) {
            paths_.push_back(failures_[i] ? given[i] : located_[i].path);
        }
    }
    EntryKeys keys;
    order_ = distinct_entries(paths(), keys);
    find_unreplaceable(keys);
}

void ListTargets::find_unreplaceable(EntryKeys& keys) {
    const std::vector<std::string>& edited = paths();
    std::unordered_set<std::string> listed;
    std::set<std::pair<dev_t, ino_t>> chain_links;
    for (std::size_t i = 0; i < given_.size(); ++i) {
        if (!given_[i].empty()) {
            listed.insert(keys.key(given_[i]));
        }
        if (!located_.empty() && !failures_[i]) {
            listed.insert(keys.key(edited[i]));
            chain_links.insert(located_[i].links.begin(), located_[i].links.end());
        }
    }
    unreplaceable_.resize(given_.size());
    for (const std::size_t i : order_) {
        if (edited[i].empty()) {
            continue;
        }
        std::string temp = temporary_path(edited[i]);
        struct stat found {};
        if (listed.count(keys.key(temp)) != 0) {
            unreplaceable_[i] = Failure{FailureKind::TempIsListed, 0, std::move(temp), edited[i]};
        } else if (!chain_links.empty() && ::lstat(temp.c_str(), &found) == 0 &&
                   S_ISLNK(found.st_mode) && chain_links.count({found.st_dev, found.st_ino}) != 0) {
            unreplaceable_[i] = Failure{FailureKind::OpenTemp, EEXIST, std::move(temp), {}};
        }
    }
}

std::vector<Failure> in_list_order(std::vector<ListedFailure> listed) {
    std::sort(listed.begin(), listed.end(),
              [](const ListedFailure& a, const ListedFailure& b) { return a.index < b.index; });
    std::vector<Failure> failures(listed.size());
    std::transform(listed.begin(), listed.end(), failures.begin(),
                   [](ListedFailure& one) { return std::move(one.failure); });
    return failures;
}

std::vector<ListedFailure> prepare_listed_files(const ListTargets& targets, const Rule& rule,
                                                SyncStep sync, unsigned jobs,
                                                std::vector<ListedRewrite>& prepared) {
    const std::vector<std::string>& paths = targets.paths();
    const std::vector<std::size_t>& order = targets.order();
    std::mutex mutex;
    std::vector<ListedFailure> failures;
    run_in_parallel(order.size(), jobs, [&](std::size_t k) {
        const std::size_t index = order[k];
        const std::string& path = paths[index];
        std::optional<Failure> failure;
        std::unique_ptr<PreparedRewrite> rewrite;
        try {
            Probe probe = Probe::Unchanged;
            InputFile input;
            failure = targets.failure(index);
            if (!failure) {
                failure = probe_file(path, rule, targets.links(), input, probe);
            }
            if (!failure && probe == Probe::Changes) {
                failure = targets.unreplaceable(index);
            }
            if (!failure && probe == Probe::Changes) {
                // The file stays open and locked from its first read to the end of the run.
                rewrite = std::make_unique<PreparedRewrite>(path);
                rewrite->input = std::move(input);
                failure = prepare_rewrite(path, *rewrite, rule, sync);
            }
        } catch (const std::bad_alloc&) {
            failure = Failure{FailureKind::ReadInput, ENOMEM, path, {}};
        }
        if (failure) {
            rewrite.reset();  // removes its temporary file
            const std::lock_guard<std::mutex> lock(mutex);
            failures.push_back({index, std::move(*failure)});
        } else if (rewrite) {
            const std::lock_guard<std::mutex> lock(mutex);
            prepared.push_back({index, std::move(rewrite)});
        }
    });
    std::sort(prepared.begin(), prepared.end(),
              [](const ListedRewrite& a, const ListedRewrite& b) { return a.index < b.index; });
    return failures;
}

}  // namespace linemorph
