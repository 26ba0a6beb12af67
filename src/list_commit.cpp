#include "list_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <utility>

#include "atomic_file.h"
#include "parallel.h"
#include "platform.h"
#include "signal_cleanup.h"

namespace linemorph {

namespace {

// Gives the folder that holds `path`'s last component, as the system resolves it.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// Makes the prepared files durable by `durability`, through `handles` for a file system's sync;
// gives the failures of those that cannot be (with their places in the list).
std::vector<ListedFailure> make_durable(const std::vector<ListedRewrite>& prepared,
                                        Durability durability,
                                        const std::map<dev_t, UniqueFd>& handles) {
    std::vector<ListedFailure> failures;
    // Syncs each file of `group` on its own; gives how many could not be synced.
    const auto sync_each = [&failures](const std::vector<const ListedRewrite*>& group) {
        std::size_t failed = 0;
        for (const ListedRewrite* one : group) {
            if (::fsync(one->rewrite->temp.fd()) != 0) {
                failures.push_back(
                    {one->index, {FailureKind::WriteTemp, errno, one->rewrite->temp.path(), {}}});
                ++failed;
            }
        }
        return failed;
    };
    if (durability == Durability::EachFile) {
        return failures;  // each was synced as it was prepared
    }
    std::map<dev_t, std::vector<const ListedRewrite*>> by_device;
    for (const ListedRewrite& one : prepared) {
        by_device[one.rewrite->temp.identity().st_dev].push_back(&one);
    }
    for (const auto& [device, group] : by_device) {
        const auto handle = handles.find(device);
        const int error = handle == handles.end() ? ENOSYS : sync_file_system(handle->second.get());
        if (error == 0 && durability == Durability::FileSystem) {
            continue;
        }
        // No file-system sync here, or it reports a write error: each file's own sync makes it
        // durable and tells which file the error is in.
        if (sync_each(group) == 0 && error != 0 && error != ENOSYS) {
            const ListedRewrite& first = *group.front();
            failures.push_back(
                {first.index, {FailureKind::WriteTemp, error, first.rewrite->temp.path(), {}}});
        }
    }
    return failures;
}

// Puts the old content of a file replaced by a plain rename back in its place, from the input
// still open: a new file, with the old owner, mode and content. Gives nothing on success.
std::optional<Failure> restore_copy(PreparedRewrite& rewrite) {
    AtomicFile back(rewrite.temp.target());
    if (auto failure = back.create(rewrite.input.status)) {
        return failure;
    }
    char block[64 * 1024];
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(rewrite.input.fd.get(), block, sizeof block, offset);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Failure{FailureKind::ReadInput, errno, back.target(), {}};
        }
        if (got == 0) {
            break;
        }
        if (const int error =
                write_all(back.fd(), std::string_view(block, static_cast<std::size_t>(got)))) {
            return Failure{FailureKind::WriteTemp, error, back.path(), {}};
        }
        offset += got;
    }
    if (auto failure = back.prepare(rewrite.input.fd.get(), rewrite.input.status)) {
        return failure;
    }
    return back.commit();
}

// Makes the renames in the folders of `prepared` durable: one sync per file system where the
// system has it, else one per folder. A failure only loses durability, never data, as after a
// one-file run's rename, so it is not reported.
void sync_folders(const std::vector<ListedRewrite>& prepared, Durability durability) {
    std::set<dev_t> synced;
    std::set<std::string> folders;
    for (const ListedRewrite& one : prepared) {
        const AtomicFile& temp = one.rewrite->temp;
        if (durability != Durability::EachFile && synced.count(temp.identity().st_dev) == 0 &&
            sync_file_system(temp.fd()) == 0) {
            synced.insert(temp.identity().st_dev);
        }
        if (synced.count(temp.identity().st_dev) == 0) {
            folders.insert(folder_of(temp.target()));
        }
    }
    for (const std::string& folder : folders) {
        const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
        if (fd) {
            (void)::fsync(fd.get());
        }
    }
}

// Puts every prepared file in its place, in list order, then removes the old files on `jobs`
// threads. On a failure, puts the files already replaced back and gives the failure first, then
// any failure to put one back; none: done.
std::vector<Failure> commit_all(std::vector<ListedRewrite>& prepared, unsigned jobs) {
    std::vector<Failure> failures;
    std::vector<Swap> swaps(prepared.size(), Swap::Renamed);
    // No signal may end the run between two renames: the files would be left half old, half new.
    const CleanupSignalsHeld held;
    std::size_t placed = 0;
    for (; placed < prepared.size(); ++placed) {
        AtomicFile& temp = prepared[placed].rewrite->temp;
        if (!path_names(temp.path(), temp.identity())) {
            failures.push_back({FailureKind::TempReplaced, 0, temp.path(), {}});
            break;
        }
        if (const int error = put_in_place(temp.path(), temp.target(), swaps[placed])) {
            failures.push_back({FailureKind::Rename, error, temp.path(), temp.target()});
            break;
        }
        temp.set_placement(Placement::InPlace);
    }
    if (failures.empty()) {
        // The old files, kept at the temporary paths by the exchanges, are no longer needed.
        // One that cannot be removed is left for the next run to clear as a leftover: the edit
        // itself is complete. Each removal stands alone, so the threads share them.
        run_in_parallel(placed, jobs, [&](std::size_t i) {
            const AtomicFile& temp = prepared[i].rewrite->temp;
            if (swaps[i] == Swap::Exchanged && !path_names(temp.path(), temp.identity())) {
                (void)::unlink(temp.path().c_str());
            }
        });
        return failures;
    }
    while (placed-- > 0) {
        PreparedRewrite& rewrite = *prepared[placed].rewrite;
        if (swaps[placed] == Swap::Exchanged) {
            AtomicFile& temp = rewrite.temp;
            if (const int error = exchange_names(temp.path(), temp.target())) {
                failures.push_back({FailureKind::Rename, error, temp.path(), temp.target()});
            } else {
                temp.set_placement(Placement::Temporary);  // the new content: removed with it
            }
        } else if (auto failure = restore_copy(rewrite)) {
            failures.push_back(std::move(*failure));
        }
    }
    return failures;
}

}  // namespace

ListCommit::ListCommit(Durability durability) : durability_(durability) {}

void ListCommit::expect(CommitState wanted, const char* step) const {
    if (state_ != wanted) {
        std::fprintf(stderr, "linemorph: bug: %s in the wrong state of a list commit\n", step);
        std::abort();
    }
}

// One open folder on each file system that holds a listed path's folder, by device: the handle
// the file system's sync goes through. A sync reports the write errors met since its handle was
// opened, so the handles are opened before any temporary file is created (each lies in a listed
// folder, on that folder's file system). A folder that cannot be opened leaves its file system
// without a handle: its files are then synced one by one.
void ListCommit::watch(const std::vector<std::string>& paths,
                       const std::vector<std::size_t>& order) {
    expect(CommitState::Open, "watch()");
    state_ = CommitState::Watching;
    if (durability_ == Durability::EachFile) {
        return;
    }
    std::set<std::string> folders;
    for (const std::size_t index : order) {
        std::string folder = folder_of(paths[index]);
        if (!folders.insert(folder).second) {
            continue;
        }
        UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
        struct stat status {};
        if (fd && ::fstat(fd.get(), &status) == 0 && handles_.count(status.st_dev) == 0) {
            handles_.emplace(status.st_dev, std::move(fd));
        }
    }
}

std::vector<Failure> ListCommit::commit(std::vector<ListedRewrite>& prepared, unsigned jobs) {
    expect(CommitState::Watching, "commit()");
    state_ = CommitState::Committed;
    std::vector<ListedFailure> failures = make_durable(prepared, durability_, handles_);
    if (!failures.empty()) {
        prepared.clear();  // removes every temporary file
        return in_list_order(std::move(failures));
    }
    std::vector<Failure> commit_failures = commit_all(prepared, jobs);
    sync_folders(prepared, durability_);
    return commit_failures;
}

void ListCommit::abort(std::vector<ListedRewrite>& prepared) {
    expect(CommitState::Watching, "abort()");
    state_ = CommitState::Aborted;
    prepared.clear();  // removes every temporary file
}

}  // namespace linemorph
