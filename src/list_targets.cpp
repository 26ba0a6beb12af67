#include "list_targets.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "atomic_file.h"
#include "fd_io.h"
#include "parallel.h"

namespace linemorph {

namespace {

// Gives the last component of `path` (empty for a path ending in '/').
std::string_view last_component(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

ListTargets::ListTargets(const std::vector<std::string>& given, LinkHandling links, unsigned jobs)
    : given_(given), links_(links), looks_(given.size(), PathLook::Unknown) {
    const std::size_t count = given.size();
    const bool follow = links == LinkHandling::Follow;
    // Every path is looked at once, in parallel. Most are no link: their look is kept, to spare
    // the open a second one. A link's whole chain is followed, followed or not by the run: a
    // listed link that is not followed is still read through, and the files and links it reaches
    // are the user's as much as the listed ones.
    std::vector<std::pair<dev_t, ino_t>> files(count);
    std::vector<std::unique_ptr<ResolvedPath>> chains(count);
    std::vector<int> errors(count, 0);
    run_in_parallel(count, jobs, [&](std::size_t i) {
        struct stat status {};
        if (::lstat(given[i].c_str(), &status) != 0) {
            errors[i] = errno;
            return;
        }
        if (!S_ISLNK(status.st_mode)) {
            files[i] = {status.st_dev, status.st_ino};
            if (S_ISREG(status.st_mode)) {
                looks_[i] = PathLook::RegularFile;
            }
            return;
        }
        chains[i] = std::make_unique<ResolvedPath>(resolve_symlinks(given[i]));
    });
    for (std::size_t i = 0; i < count; ++i) {
        const ResolvedPath* chain = chains[i].get();
        if (errors[i] != 0) {
            if (follow) {
                failures_.emplace_back(i, Failure{FailureKind::StatInput, errors[i], given[i], {}});
            }
            continue;
        }
        if (chain == nullptr) {
            kept_.push_back(files[i]);
            continue;
        }
        kept_.insert(kept_.end(), chain->links.begin(), chain->links.end());
        if (chain->error == 0) {
            kept_.push_back(chain->file);
        } else if (follow) {
            failures_.emplace_back(i, Failure{FailureKind::StatInput, chain->error, given[i], {}});
        }
    }
    std::sort(kept_.begin(), kept_.end());
    kept_.erase(std::unique(kept_.begin(), kept_.end()), kept_.end());
    files = {};
    if (follow) {
        for (std::size_t i = 0; i < count && !followed_; ++i) {
            followed_ = chains[i] && chains[i]->error == 0 && chains[i]->path != given[i];
        }
    }
    if (followed_) {
        paths_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const bool resolved = chains[i] && chains[i]->error == 0;
            paths_.push_back(resolved ? chains[i]->path : given[i]);
            if (resolved) {
                looks_[i] = PathLook::Unknown;  // the chain's end was looked at, not opened as such
            }
        }
    }
    // The entries: the distinct ones to edit, in list order, and the listed ones (the same where
    // no link is followed; a followed link's own entry too).
    EntryKeys keys;
    order_ = distinct_entries(paths(), keys, listed_);
    folder_numbers_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!paths()[i].empty()) {
            folder_numbers_[i] = keys.entry(paths()[i]).folder;
        }
    }
    folders_ = keys.folders();
    // The other entries the chains reach: the file at a chain's end, or where a chain breaks (a
    // dangling link's target, which a file made there would bring to life).
    for (std::size_t i = 0; i < count; ++i) {
        const ResolvedPath* chain = chains[i].get();
        if (chain == nullptr) {
            continue;
        }
        if (followed_ && !given[i].empty()) {
            listed_.insert(keys.entry(given[i]));
        }
        std::string end = chain->error == 0 ? chain->path : chain->stopped_at;
        if (!chain->links.empty() && !end.empty()) {
            chain_ends_.push_back(std::move(end));
            reached_.insert(keys.entry(chain_ends_.back()));
        }
    }
}

std::optional<Failure> ListTargets::failure(std::size_t i) const {
    const auto found = std::lower_bound(failures_.begin(), failures_.end(), i,
                                        [](const std::pair<std::size_t, Failure>& one,
                                           std::size_t place) { return one.first < place; });
    if (found == failures_.end() || found->first != i) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<Failure> ListTargets::listed_conflict(std::size_t i) const {
    const std::string& edited = paths()[i];
    if (edited.empty()) {
        return std::nullopt;
    }
    std::string temp_name(last_component(edited));
    temp_name += kTemporarySuffix;
    const EntryName temp{folder_numbers_[i], temp_name};
    if (listed_.count(temp) != 0) {
        return Failure{FailureKind::TempIsListed, 0, temporary_path(edited), edited};
    }
    if (reached_.count(temp) != 0) {
        return Failure{FailureKind::OpenTemp, EEXIST, temporary_path(edited), {}};
    }
    return std::nullopt;
}

std::optional<Failure> ListTargets::unreplaceable(std::size_t i, const struct stat& input) const {
    if (auto conflict = listed_conflict(i)) {
        return conflict;
    }
    // A link on a chain, or another name of a listed file, is found by its identity. The input's
    // own second name is left to the temporary file's creation, which reports it as the input.
    std::string temp = temporary_path(paths()[i]);
    struct stat found {};
    if (::lstat(temp.c_str(), &found) == 0 && !same_file(found, input) &&
        std::binary_search(kept_.begin(), kept_.end(),
                           std::make_pair(found.st_dev, found.st_ino))) {
        return Failure{FailureKind::OpenTemp, EEXIST, std::move(temp), {}};
    }
    return std::nullopt;
}

}  // namespace linemorph
