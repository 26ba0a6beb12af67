#include "list_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "atomic_file.h"
#include "journal.h"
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
                                        const std::map<dev_t, UniqueFd>& handles,
                                        FileCalls& calls) {
    std::vector<ListedFailure> failures;
    // Syncs each file of `group` on its own (a released one opened again, never through a link,
    // and only while its path still names it); gives how many could not be synced.
    const auto sync_each = [&](const std::vector<const ListedRewrite*>& group) {
        std::size_t failed = 0;
        for (const ListedRewrite* one : group) {
            const AtomicFile& temp = one->rewrite->temp;
            UniqueFd fd;
            int error = temp.open_again(fd);
            if (error == ESTALE) {
                failures.push_back({one->index, {FailureKind::TempReplaced, 0, temp.path(), {}}});
                ++failed;
                continue;
            }
            if (error == 0) {
                error = calls.sync(fd.get());
            }
            if (error != 0) {
                failures.push_back({one->index, {FailureKind::WriteTemp, error, temp.path(), {}}});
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
        const int error =
            handle == handles.end() ? ENOSYS : calls.sync_file_system(handle->second.get());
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

// Makes the renames in the folders of `prepared` durable: one sync per file system where the
// system has it (through `handles`), else one per folder. Gives the failure of a folder that
// cannot be synced: the journal's mark, or its removal, must not outrun the renames it speaks of.
std::optional<Failure> sync_folders(const std::vector<ListedRewrite>& prepared,
                                    Durability durability, const std::map<dev_t, UniqueFd>& handles,
                                    FileCalls& calls) {
    std::set<dev_t> synced;
    std::set<dev_t> tried;
    std::set<std::string> folders;
    for (const ListedRewrite& one : prepared) {
        const AtomicFile& temp = one.rewrite->temp;
        const dev_t device = temp.identity().st_dev;
        if (durability != Durability::EachFile && tried.insert(device).second) {
            const auto handle = handles.find(device);
            if (handle != handles.end() && calls.sync_file_system(handle->second.get()) == 0) {
                synced.insert(device);
            }
        }
        if (synced.count(device) == 0) {
            folders.insert(folder_of(temp.target()));
        }
    }
    for (const std::string& folder : folders) {
        UniqueFd fd;
        int error = calls.open_folder(folder, fd);
        if (error == 0) {
            error = calls.sync(fd.get());
        }
        if (error != 0) {
            return Failure{FailureKind::WriteTemp, error, folder, {}};
        }
    }
    return std::nullopt;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether a check of a file's status may compare its change time: not once this run has renamed
// or linked it itself, which moves that time.
enum class ChangeTime { Compared, MovedByThisRun };

// Gives true when `found` is the status of the very file that was read as `read`: the same file,
// of the same type and size, with the same modification time (and change time, where `ctime`
// allows), so that no one wrote to it or replaced it since.
bool is_as_read(const struct stat& found, const struct stat& read, ChangeTime ctime) {
    return same_file(found, read) && found.st_mode == read.st_mode &&
           found.st_size == read.st_size && same_time(found.st_mtim, read.st_mtim) &&
           (ctime == ChangeTime::MovedByThisRun || same_time(found.st_ctim, read.st_ctim));
}

// Gives true when `path` names the very file that was read as `read` (see is_as_read()).
bool still_as_read(FileCalls& calls, const std::string& path, const struct stat& read,
                   ChangeTime ctime) {
    struct stat found {};
    return calls.status(path, found) == 0 && is_as_read(found, read, ctime);
}

}  // namespace

ListCommit::ListCommit(Durability durability, std::string journal_path, FileCalls& calls)
    : durability_(durability), journal_path_(std::move(journal_path)), calls_(calls) {}

void ListCommit::expect(CommitState wanted, const char* step) const {
    if (state_ != wanted) {
        (void)std::fprintf(stderr, "linemorph: bug: %s in the wrong state of a list commit\n",
                           step);
        std::abort();
    }
}

// One open folder on each file system that holds a listed path's folder, by device: the handle
// the file system's sync goes through. A sync reports the write errors met since its handle was
// opened, so the handles are opened before any temporary file is created (each lies in a listed
// folder, on that folder's file system). A folder that cannot be opened leaves its file system
// without a handle: its files are then synced one by one.
void ListCommit::watch(const std::vector<std::pair<dev_t, std::string>>& folders) {
    expect(CommitState::Open, "watch()");
    state_ = CommitState::Watching;
    if (durability_ == Durability::EachFile) {
        return;
    }
    for (const auto& [device, folder] : folders) {
        if (handles_.count(device) != 0) {
            continue;
        }
        UniqueFd fd;
        struct stat status {};
        if (calls_.open_folder(folder, fd) == 0 && ::fstat(fd.get(), &status) == 0 &&
            handles_.count(status.st_dev) == 0) {
            handles_.emplace(status.st_dev, std::move(fd));
        }
    }
}

std::vector<Failure> ListCommit::commit(std::vector<ListedRewrite>& prepared, unsigned jobs) {
    expect(CommitState::Watching, "commit()");
    std::vector<ListedFailure> unsynced = make_durable(prepared, durability_, handles_, calls_);
    if (!unsynced.empty()) {
        state_ = CommitState::Aborted;
        prepared.clear();  // removes every temporary file
        return in_list_order(std::move(unsynced));
    }
    state_ = CommitState::Committed;
    // No signal may end the run from the journal's creation to its removal: the files would be
    // left half old, half new, for the next run to recover. One that comes meanwhile waits; see
    // the end.
    const CleanupSignalsHeld held;
    // The journal names every file of the commit before the first rename, so that a run killed
    // (or a machine that stops) part way can be put back, or completed, by the next run.
    std::vector<JournalEntry> entries;
    entries.reserve(prepared.size());
    const std::string folder = current_folder();
    for (const ListedRewrite& one : prepared) {
        const PreparedRewrite& rewrite = *one.rewrite;
        const std::string target = absolute_path(rewrite.temp.target(), folder);
        entries.push_back(
            {target, temporary_path(target), temporary_path(target, TemporaryName::Old),
             journal_file(rewrite.input.status), journal_file(rewrite.temp.written_status())});
    }
    Journal journal(journal_path_, calls_);
    if (auto failure = journal.begin(entries)) {
        prepared.clear();  // removes every temporary file
        return {std::move(*failure)};
    }
    // The files are put in place on up to `jobs` threads, each file on its own, and the first
    // failure stops them all: every file placed by then is put back below, last to first. A
    // thread of its own pays only for many files; a short list is placed in list order.
    constexpr std::size_t kFilesPerPlacingThread = 256;
    const auto placing_jobs = static_cast<unsigned>(std::min<std::size_t>(
        jobs, std::max<std::size_t>(1, prepared.size() / kFilesPerPlacingThread)));
    // A file listed by more than one name is moved once per name: its change time is then this
    // run's doing for every name after the first moved. On one thread the first name in the list
    // is moved first, and compares it just before its exchange; on several, the first names of
    // such files compare it before any file is moved, and no name compares it afterwards.
    std::set<std::pair<dev_t, ino_t>> listed_twice;
    std::set<std::size_t> first_names;
    {
        std::map<std::pair<dev_t, ino_t>, std::size_t> first;
        for (std::size_t k = 0; k < prepared.size(); ++k) {
            const struct stat& read = prepared[k].rewrite->input.status;
            if (!first.emplace(std::make_pair(read.st_dev, read.st_ino), k).second) {
                listed_twice.emplace(read.st_dev, read.st_ino);
            }
        }
        for (const auto& [file, k] : first) {
            if (listed_twice.count(file) != 0) {
                first_names.insert(k);
            }
        }
    }
    std::vector<char> placed(prepared.size(), 0);  // 1: in place, for the undo to put back
    std::vector<Failure> failures;                 // in the order met
    std::mutex mutex;
    std::atomic<bool> stopped{false};
    if (placing_jobs > 1) {
        for (const std::size_t k : first_names) {
            const PreparedRewrite& rewrite = *prepared[k].rewrite;
            if (!still_as_read(calls_, rewrite.temp.target(), rewrite.input.status,
                               ChangeTime::Compared)) {
                failures.push_back({FailureKind::Changed, 0, rewrite.temp.target(), {}});
                stopped.store(true);
                break;
            }
        }
    }
    run_in_parallel(prepared.size(), placing_jobs, [&](std::size_t k) {
        if (stopped.load()) {
            return;
        }
        const auto fail = [&](Failure failure) {
            stopped.store(true);
            const std::lock_guard<std::mutex> lock(mutex);
            failures.push_back(std::move(failure));
        };
        PreparedRewrite& rewrite = *prepared[k].rewrite;
        AtomicFile& temp = rewrite.temp;
        const struct stat& read = rewrite.input.status;
        const bool compared = listed_twice.count({read.st_dev, read.st_ino}) == 0 ||
                              (placing_jobs == 1 && first_names.count(k) != 0);
        const ChangeTime ctime = compared ? ChangeTime::Compared : ChangeTime::MovedByThisRun;
        // Another writer may have replaced or written to the file since it was read: the name
        // must still hold the very file read, before the exchange and in what it hands back.
        if (!still_as_read(calls_, temp.target(), read, ctime)) {
            fail({FailureKind::Changed, 0, temp.target(), {}});
            return;
        }
        if (auto failure = temp.commit(Replacement::KeepOld, calls_)) {
            fail(std::move(*failure));
            return;
        }
        // What the exchange handed back must be the very file read (a released file's, whose
        // status was taken at once, or what stands at its old path; a second name made just
        // before it, of that same file then).
        const bool as_read =
            temp.kept_by() == KeptBy::LinkAndExchange
                ? temp.handed_back() != nullptr &&
                      is_as_read(*temp.handed_back(), read, ChangeTime::MovedByThisRun)
                : still_as_read(calls_, temp.old_path(), read, ChangeTime::MovedByThisRun);
        placed[k] = 1;  // the undo below puts it back, whether as read or not
        if (!as_read) {
            fail({FailureKind::Changed, 0, temp.target(), {}});
        }
    });
    Mark marked = Mark::NotMade;
    if (failures.empty()) {
        // Every rename durable, then the mark: from here on the edit is complete.
        std::optional<Failure> failure = sync_folders(prepared, durability_, handles_, calls_);
        if (!failure) {
            marked = journal.mark(failure);
        }
        if (failure) {
            failures.push_back(std::move(*failure));
        }
    }
    // A signal held through a commit that ends neither done nor undone would end the run with
    // 128 + its number, which promises everything undone, and without a word of what is left: the
    // run says so instead and ends by its failures.
    const auto keep_signal_from_hiding = [&failures] {
        if (const int signal_number = take_held_signal()) {
            failures.push_back({FailureKind::SignalInUndo, signal_number, {}, {}});
        }
    };
    if (marked == Mark::Unknown) {
        // Every file is new and every old one kept by name, but the journal may say either:
        // everything stays as it stands, for the recovery to settle one way or the other.
        failures.push_back({FailureKind::MarkUnknown, 0, journal.path(), {}});
        keep_signal_from_hiding();
        return failures;
    }
    if (!failures.empty()) {
        // Undone last to first; a file that cannot be put back is named with where its old
        // content stands.
        bool left_new = false;
        const bool moved_any = std::find(placed.begin(), placed.end(), 1) != placed.end();
        for (std::size_t k = prepared.size(); k-- > 0;) {
            if (placed[k] == 0) {
                continue;
            }
            PreparedRewrite& rewrite = *prepared[k].rewrite;
            AtomicFile& temp = rewrite.temp;
            if (auto failure = temp.undo(rewrite.input.status, calls_)) {
                // Another process's file at the target stays, and needs no recovery once the
                // old file has the second name that no run clears; anything else is left for
                // linemorph --recover.
                const bool settled =
                    failure->kind == FailureKind::ReplacedSince &&
                    failure->target == temporary_path(temp.target(), TemporaryName::Old);
                if (failure->kind == FailureKind::Rename) {
                    failures.push_back({FailureKind::LeftNew, 0, temp.target(), temp.old_path()});
                } else {
                    failures.push_back(std::move(*failure));
                }
                left_new = left_new || !settled;
            }
        }
        const std::optional<Failure> unsynced_undo =
            moved_any ? sync_folders(prepared, durability_, handles_, calls_) : std::nullopt;
        if (!left_new && !unsynced_undo) {
            // All undone, and durably; else the journal stays, for linemorph --recover.
            if (auto failure = journal.end()) {
                failures.push_back(std::move(*failure));
            }
            return failures;  // a signal held meanwhile ends the run: everything is undone
        }
        if (!left_new) {
            failures.push_back({FailureKind::UndoNotDurable, unsynced_undo->error,
                                unsynced_undo->path, journal.path()});
        }
        keep_signal_from_hiding();
        return failures;
    }
    // The old files, kept by name until the edit was durable, are no longer needed. Each removal
    // stands alone, so the threads share them; one that fails is reported, the edit complete.
    std::vector<std::vector<Failure>> kept(prepared.size());
    run_in_parallel(prepared.size(), jobs, [&](std::size_t i) {
        const PreparedRewrite& rewrite = *prepared[i].rewrite;
        const AtomicFile& temp = rewrite.temp;
        // A file given a second name as well as exchanged has its old file at both temporary
        // paths: the one another run may clear goes first, while the second name keeps the old
        // file's inode number from passing to a file of that run's.
        std::vector<const std::string*> names{&temp.old_path()};
        if (temp.kept_by() == KeptBy::LinkAndExchange) {
            names.insert(names.begin(), &temp.path());
        }
        for (const std::string* old_path : names) {
            struct stat found {};
            if (const int error = calls_.status(*old_path, found)) {
                // Gone already, or not to be looked at: then it may still be there, and is named.
                if (error != ENOENT) {
                    kept[i].push_back({FailureKind::OldKept, error, *old_path, temp.target()});
                }
            } else if (same_file(found, rewrite.input.status)) {
                if (const int error = calls_.unlink(*old_path)) {
                    kept[i].push_back({FailureKind::OldKept, error, *old_path, temp.target()});
                }
            }  // else not the old file (any more): not this run's to remove
        }
    });
    for (const std::vector<Failure>& one : kept) {
        failures.insert(failures.end(), one.begin(), one.end());
    }
    if (auto failure = journal.end()) {
        failures.push_back(std::move(*failure));
    }
    // A signal held through the commit would end the run with 128 + its number, telling the
    // caller the edit failed: the edit is complete, so the run says so and ends as a success.
    if (const int signal_number = take_held_signal()) {
        failures.push_back({FailureKind::SignalInCommit, signal_number, {}, {}});
    }
    return failures;
}

void ListCommit::abort(std::vector<ListedRewrite>& prepared) {
    expect(CommitState::Watching, "abort()");
    state_ = CommitState::Aborted;
    prepared.clear();  // removes every temporary file
}

}  // namespace linemorph
