#include "atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "file_metadata.h"
#include "signal_cleanup.h"

namespace linemorph {

namespace {

int lock_exclusive(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// Removes whatever an earlier run left at `path`, unless it is the input (a link to the input's
// file, or the file the input path leads to), one of the sorted identities `kept` (when given),
// or a regular file that a live run still holds locked; gives nothing when the path is free to
// create (or changed meanwhile: try again). Nothing found there is ever opened for writing, and
// a link is removed, never followed.
std::optional<Failure> clear_leftover(const std::string& path, const struct stat& input,
                                      const std::vector<std::pair<dev_t, ino_t>>* kept) {
    const auto failed = [&](int error) { return Failure{FailureKind::OpenTemp, error, path, {}}; };
    struct stat found {};
    if (::lstat(path.c_str(), &found) != 0) {
        return errno == ENOENT ? std::nullopt : std::optional(failed(errno));
    }
    // Removing the input's own file would lose it: the run's result would then be made from the
    // run's own empty temporary file.
    if (same_file(found, input)) {
        return Failure{FailureKind::TempIsInput, 0, path, {}};
    }
    if (kept != nullptr && std::binary_search(kept->begin(), kept->end(),
                                              std::make_pair(found.st_dev, found.st_ino))) {
        return failed(EEXIST);
    }
    UniqueFd leftover;
    if (S_ISREG(found.st_mode)) {
        // A regular file may belong to a live run: only its lock tells. Holding the lock while
        // removing it keeps any other cooperating run from replacing what the path names.
        const int fd =
            ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            // Gone, or swapped for a symbolic link (ELOOP; EMLINK on FreeBSD): look again.
            return errno == ENOENT || errno == ELOOP || errno == EMLINK
                       ? std::nullopt
                       : std::optional(failed(errno));
        }
        leftover.reset(fd);
        struct stat opened {};
        if (::fstat(leftover.get(), &opened) != 0) {
            return failed(errno);
        }
        if (!same_file(opened, found)) {
            return std::nullopt;
        }
        if (::flock(leftover.get(), LOCK_EX | LOCK_NB) != 0) {
            return failed(errno);  // EWOULDBLOCK: another run is editing this file right now
        }
        if (!path_names(path, opened)) {
            return std::nullopt;
        }
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return failed(errno);
    }
    return std::nullopt;
}

// Makes the names in the directory of `path` durable; gives 0 or the error number.
int sync_directory_of(const std::string& path, FileCalls& calls) {
    const std::size_t slash = path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    UniqueFd fd;
    const int error = calls.open_folder(dir, fd);
    return error != 0 ? error : calls.sync(fd.get());
}

// Gives true when `a` and `b` name one file, each looked at itself through `calls`.
bool name_one_file(FileCalls& calls, const std::string& a, const std::string& b) {
    struct stat at_a {};
    struct stat at_b {};
    return calls.status(a, at_a) == 0 && calls.status(b, at_b) == 0 && same_file(at_a, at_b);
}

// Gives true when an exchange failed only because the system or the file system cannot make one.
bool cannot_exchange(int error) {
    return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

}  // namespace

std::string temporary_path(const std::string& target, TemporaryName which) {
    std::string path = target;
    path += kTemporarySuffix;
    if (which == TemporaryName::Old) {
        path += ".old";
    }
    return path;
}

AtomicFile::AtomicFile(std::string target)
    : target_(std::move(target)), path_(temporary_path(target_)) {}

AtomicFile::~AtomicFile() {
    // While the file is held locked no other run can have taken the path; once released, the
    // identity decides: a file another run put there is never removed.
    struct stat found {};
    if (created_ && !committed_ && !kept_ && ::lstat(path_.c_str(), &found) == 0 &&
        is_this_file(found)) {
        (void)::unlink(path_.c_str());
    }
    // Disarmed only once removed: a signal before the removal removes the file itself, and one
    // after it finds the path empty, or naming another file, and leaves it.
    disarm_signal_cleanup(std::exchange(armed_, nullptr));
}

std::optional<Failure> AtomicFile::create(const struct stat& input) {
    constexpr int kAttempts = 16;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (const int error = create_exclusive()) {
            if (error != EEXIST) {
                return Failure{FailureKind::OpenTemp, error, path_, {}};
            }
            if (auto failure = clear_leftover(path_, input, never_clear_)) {
                return failure;
            }
            continue;
        }
        if (const int error = lock_exclusive(fd_.get())) {
            return Failure{FailureKind::OpenTemp, error, path_, {}};
        }
        // Another run may have taken the new file for a leftover and removed it before the lock
        // was ours; then start again.
        if (path_names(path_, identity_)) {
            // An ACL that the folder's default ACL gave the new file at its creation is private
            // for now (the mode 0600 emptied its mask) but would open up with the mode set by
            // prepare(): it goes before any content is written.
            if (const int error = make_private(fd_.get())) {
                return Failure{FailureKind::SetMode, error, path_, {}};
            }
            return std::nullopt;
        }
        disarm_signal_cleanup(std::exchange(armed_, nullptr));
        created_ = false;
        fd_.reset();
    }
    return Failure{FailureKind::OpenTemp, EEXIST, path_, {}};
}

std::optional<Failure> AtomicFile::prepare(int original_fd, const struct stat& original,
                                           SyncStep sync) {
    // Owner first: a change of owner (like the writes before it) may clear set-user-ID bits.
    // Giving a file away is a privilege; where it is refused, keep at least the group. A file
    // created with the old one's owner and group already needs no change.
    const bool same_owner =
        identity_.st_uid == original.st_uid && identity_.st_gid == original.st_gid;
    if (!same_owner && ::fchown(fd_.get(), original.st_uid, original.st_gid) != 0) {
        if (errno != EPERM ||
            (::fchown(fd_.get(), static_cast<uid_t>(-1), original.st_gid) != 0 && errno != EPERM)) {
            return Failure{FailureKind::SetMode, errno, path_, {}};
        }
    }
    // Then the old file's rights, which the mode below completes: never wider before it.
    // Made private at its creation, the file's own ACL is its mode's.
    if (const int error =
            copy_metadata(original_fd, fd_.get(), original.st_mode, TargetAcl::ModeOnly)) {
        return Failure{FailureKind::SetMode, error, path_, {}};
    }
    if (::fchmod(fd_.get(), original.st_mode & 07777) != 0) {
        return Failure{FailureKind::SetMode, errno, path_, {}};
    }
    if (sync == SyncStep::Now && ::fsync(fd_.get()) != 0) {
        return Failure{FailureKind::WriteTemp, errno, path_, {}};
    }
    // Some file systems report deferred write errors only at close, so close is checked before
    // the rename.
    if (release_when_prepared_) {
        if (const int error = let_go()) {
            return Failure{FailureKind::WriteTemp, error, path_, {}};
        }
        return std::nullopt;
    }
    // The lock lasts while any descriptor of the file is open: a duplicate keeps it until the
    // rename is done, so no other run can take the path meanwhile.
    const int duplicate = ::dup(fd_.get());
    if (duplicate < 0) {
        return Failure{FailureKind::WriteTemp, errno, path_, {}};
    }
    const int written = fd_.release();
    fd_.reset(duplicate);
    if (::close(written) != 0) {
        return Failure{FailureKind::WriteTemp, errno, path_, {}};
    }
    return std::nullopt;
}

void AtomicFile::release() {
    if (fd_) {
        (void)let_go();  // a close error here comes after the one prepare() checked
    }
}

// Once closed, the file's inode number may be given to another file made after this one is
// removed: its size and modification time, taken first, tell the two apart. Should the status
// not be taken, the file stays open.
int AtomicFile::let_go() {
    struct stat status {};
    if (::fstat(fd_.get(), &status) != 0) {
        return errno;
    }
    if (!same_file(status, identity_)) {
        return ESTALE;
    }
    identity_ = status;
    released_ = true;
    narrow_signal_cleanup(armed_, status.st_size, status.st_mtim);
    return ::close(fd_.release()) == 0 ? 0 : errno;
}

struct stat AtomicFile::written_status() const {
    struct stat status {};
    if (!released_ && fd_ && ::fstat(fd_.get(), &status) == 0 && same_file(status, identity_)) {
        return status;
    }
    return identity_;  // released: taken then; or the status cannot be taken, and a recovery
                       // that cannot match the file leaves it alone
}

bool AtomicFile::is_this_file(const struct stat& found) const {
    return same_file(found, identity_) &&
           (!released_ || (found.st_size == identity_.st_size &&
                           found.st_mtim.tv_sec == identity_.st_mtim.tv_sec &&
                           found.st_mtim.tv_nsec == identity_.st_mtim.tv_nsec));
}

int AtomicFile::open_again(UniqueFd& fd) const {
    if (fd_) {
        const int duplicate = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
        if (duplicate < 0) {
            return errno;
        }
        fd.reset(duplicate);
        return 0;
    }
    // Whatever stands at the path now is looked at before it is opened: opening a device can
    // have effects of its own.
    struct stat before {};
    if (::lstat(path_.c_str(), &before) != 0) {
        return errno == ENOENT ? ESTALE : errno;
    }
    if (!S_ISREG(before.st_mode) || !is_this_file(before)) {
        return ESTALE;
    }
    const int opened =
        ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (opened < 0) {
        return errno == ENOENT || errno == ELOOP ? ESTALE : errno;
    }
    fd.reset(opened);
    struct stat found {};
    if (::fstat(fd.get(), &found) != 0) {
        return errno;
    }
    return is_this_file(found) ? 0 : ESTALE;
}

std::optional<Failure> AtomicFile::commit(Replacement how, FileCalls& calls) {
    struct stat found {};
    if (calls.status(path_, found) != 0 || !is_this_file(found)) {
        return Failure{FailureKind::TempReplaced, 0, path_, {}};
    }
    // Once renamed, or kept after a failed rename, the file is no longer this run's to remove: a
    // signal held back meanwhile ends the run only after the disarming.
    CleanupSignalsHeld held;
    if (how == Replacement::KeepOld) {
        // Exchanged, the old file would stand at the temporary path; once this file was released
        // nothing locks it there, and another run would take it for a leftover. A released file
        // first gives the old one its second name, which no run clears; the exchange still hands
        // back whatever stands at the target, for the caller to check.
        old_ = temporary_path(target_, TemporaryName::Old);
        if (released_) {
            if (const int link_error = calls.link(target_, old_)) {
                return Failure{FailureKind::KeepOld, link_error, target_, old_};
            }
        }
        const int error = calls.exchange(path_, target_);
        if (error == 0 && released_) {
            // Nothing locks a released file: another run may have taken its path for a leftover
            // and put its own file there since the check above. Only this run's file stays at the
            // target; anything else is exchanged back at once.
            struct stat placed {};
            if (calls.status(target_, placed) != 0 || !is_this_file(placed)) {
                if (const int back = calls.exchange(path_, target_)) {
                    // Neither way: the old file keeps its second name, which the message gives.
                    return Failure{FailureKind::KeepOld, back, target_, old_};
                }
                if (name_one_file(calls, old_, target_)) {
                    (void)calls.unlink(old_);
                }
                return Failure{FailureKind::TempReplaced, 0, path_, {}};
            }
            // What the exchange left at the temporary path is known by its status, so that an
            // undo puts back that file and no later one.
            handed_back_known_ = calls.status(path_, handed_back_) == 0;
        }
        if (error == 0) {
            kept_by_ = released_ ? KeptBy::LinkAndExchange : KeptBy::Exchange;
        } else if (!cannot_exchange(error)) {
            if (released_) {
                (void)calls.unlink(old_);
            }
            return Failure{FailureKind::Rename, error, path_, target_};
        } else {
            // No exchange here: the old file keeps a name of its own, made durable before the
            // rename, so that it is never held only by this run's open descriptor, nor lost with
            // a rename that reaches the disk before the link.
            int link_error = released_ ? 0 : calls.link(target_, old_);
            if (link_error == 0) {
                link_error = sync_directory_of(old_, calls);
                if (link_error != 0) {
                    (void)calls.unlink(old_);
                }
            }
            if (link_error != 0) {
                return Failure{FailureKind::KeepOld, link_error, target_, old_};
            }
            if (const int rename_error = calls.rename(path_, target_)) {
                (void)calls.unlink(old_);
                return Failure{FailureKind::Rename, rename_error, path_, target_};
            }
            kept_by_ = KeptBy::Link;
        }
        committed_ = true;
        disarm_signal_cleanup(std::exchange(armed_, nullptr));
        return std::nullopt;
    }
    const int error = calls.rename(path_, target_);
    disarm_signal_cleanup(std::exchange(armed_, nullptr));
    if (error != 0) {
        kept_ = true;  // it holds the whole result: leave it for the user
        return Failure{FailureKind::Rename, error, path_, target_};
    }
    committed_ = true;
    // The file is the target now, and its exclusive lock would turn away the next run that opens
    // the target for reading: let it go at once, before the folder's sync.
    fd_.reset();
    (void)sync_directory_of(target_, calls);  // a failure loses durability, never data
    return std::nullopt;
}

std::optional<Failure> AtomicFile::undo(const struct stat& old_file, FileCalls& calls) {
    const CleanupSignalsHeld held;
    struct stat found {};
    // Only this run's new file is taken back from the target: a file another process put there
    // since stays, and so does the old file where it is kept, named for the caller.
    if (const int error = calls.status(target_, found)) {
        return Failure{FailureKind::Rename, error, path_, target_};
    }
    if (!is_this_file(found)) {
        // The old file stands at the temporary path too, unless it is kept by a second name only:
        // it keeps the second name, which no run clears, and the temporary path, where another
        // run may take it for a leftover, goes.
        if (kept_by_ == KeptBy::Exchange && calls.link(path_, old_) == 0) {
            (void)calls.unlink(path_);
            return Failure{FailureKind::ReplacedSince, 0, target_, old_};
        }
        if (kept_by_ == KeptBy::LinkAndExchange && name_one_file(calls, path_, old_)) {
            (void)calls.unlink(path_);
        }
        return Failure{FailureKind::ReplacedSince, 0, target_, old_path()};
    }
    // The new content, back at the temporary path, is removed with this object, or by a signal
    // that ends the run before.
    const auto rearm = [this] {
        committed_ = false;
        if (armed_ == nullptr) {
            armed_ = arm_signal_cleanup(path_.c_str(), identity_.st_dev, identity_.st_ino);
            if (released_) {
                narrow_signal_cleanup(armed_, identity_.st_size, identity_.st_mtim);
            }
        }
    };
    if (kept_by_ == KeptBy::LinkAndExchange && handed_back_known_ &&
        calls.status(path_, found) == 0 && same_file(found, handed_back_)) {
        // The temporary path still holds what the exchange handed back (the old file, or another
        // writer's that took its place): exchanged again, every name is as it was. The second
        // name this run gave goes when it names what the target holds again; else the target
        // holds another process's file, and the old file stays by that name.
        if (const int error = calls.exchange(path_, target_)) {
            return Failure{FailureKind::Rename, error, path_, target_};
        }
        rearm();
        if (!name_one_file(calls, target_, old_)) {
            return Failure{FailureKind::ReplacedSince, 0, target_, old_};
        }
        (void)calls.unlink(old_);
        return std::nullopt;
    }
    if (kept_by_ == KeptBy::Exchange) {
        if (const int error = calls.exchange(path_, target_)) {
            return Failure{FailureKind::Rename, error, path_, target_};
        }
        rearm();
        return std::nullopt;
    }
    // The old file's second name takes the target back; the new file goes with the rename.
    if (const int error = calls.rename(old_, target_)) {
        return Failure{FailureKind::Rename, error, old_, target_};
    }
    committed_ = false;
    // After a link and an exchange, the temporary path may still be a third name of the old
    // file, which goes too; another run's file there stays.
    if (kept_by_ == KeptBy::LinkAndExchange && calls.status(path_, found) == 0 &&
        same_file(found, old_file)) {
        (void)calls.unlink(path_);
    }
    return std::nullopt;
}

// Creates the file exclusively, learns its identity and arms the signal cleanup for it; gives 0
// or the error number (EEXIST: something is in the way).
int AtomicFile::create_exclusive() {
    // A signal between the creation and the arming would leave the file behind.
    const CleanupSignalsHeld held;
    const int created = ::open(
        path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (created < 0) {
        return errno;
    }
    fd_.reset(created);
    created_ = true;
    if (::fstat(fd_.get(), &identity_) != 0) {
        // Created exclusively a moment ago, the path names this file; were it already taken
        // for a leftover and another run's file put there, that run finds its own file gone
        // before any rename and fails without loss. A file left here would linger.
        const int error = errno;
        (void)::unlink(path_.c_str());
        created_ = false;
        fd_.reset();
        return error;
    }
    armed_ = arm_signal_cleanup(path_.c_str(), identity_.st_dev, identity_.st_ino);
    return 0;
}

}  // namespace linemorph
