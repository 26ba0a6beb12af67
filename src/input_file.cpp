#include "input_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <ctime>

namespace linemorph {

namespace {

// Takes a shared lock on `fd` without blocking; gives 0 or the error number (EWOULDBLOCK while
// another process holds the file exclusively). A refusal is tried again while `patience` lasts.
int lock_shared(int fd, LockPatience& patience) {
    for (;;) {
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK || !patience.pause()) {
            return errno;
        }
    }
}

}  // namespace

bool LockPatience::pause() {
    if (pauses_left_.fetch_sub(1) <= 0) {
        return false;
    }
    constexpr struct timespec kPause = {0, 5L * 1000 * 1000};
    (void)::nanosleep(&kPause, nullptr);  // cut short by a signal: only a shorter wait
    return true;
}

std::optional<Failure> open_input(const std::string& path, InputFile& input) {
    LockPatience patience;
    return open_input(path, input, patience);
}

std::optional<Failure> open_input(const std::string& path, InputFile& input, LockPatience& patience,
                                  PathLook look) {
    struct stat& status = input.status;
    // Non-blocking, so that a FIFO swapped in after the look cannot hang the run.
    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = -1;
    if (look == PathLook::RegularFile) {
        // Looked at already: a link put there since is not followed, and whatever made the open
        // fail is looked at below, as if no look had been made.
        fd = ::open(path.c_str(), kFlags | O_NOFOLLOW);
        input.through_link = false;
    }
    if (fd < 0) {
        // The path itself first: most inputs are no link, and then one call serves both questions.
        if (::lstat(path.c_str(), &status) != 0) {
            return Failure{FailureKind::StatInput, errno, path, {}};
        }
        input.through_link = S_ISLNK(status.st_mode);
        if (input.through_link && ::stat(path.c_str(), &status) != 0) {
            return Failure{FailureKind::StatInput, errno, path, {}};
        }
        // Only regular files are edited; anything else is turned away before it is opened, since
        // opening a device can have effects of its own.
        if (!S_ISREG(status.st_mode)) {
            return Failure{FailureKind::NotRegular, 0, path, {}};
        }
        fd = ::open(path.c_str(), kFlags);
        if (fd < 0) {
            return Failure{FailureKind::OpenInput, errno, path, {}};
        }
    }
    input.fd.reset(fd);
    if (::fstat(input.fd.get(), &status) != 0) {
        return Failure{FailureKind::StatInput, errno, path, {}};
    }
    if (!S_ISREG(status.st_mode)) {
        return Failure{FailureKind::NotRegular, 0, path, {}};
    }
    // A file held under an exclusive lock is being written by another run (its temporary file):
    // reading it would take a half-written result for the input.
    if (const int error = lock_shared(input.fd.get(), patience)) {
        return Failure{FailureKind::OpenInput, error, path, {}};
    }
    return std::nullopt;
}

std::optional<Failure> locate_input(const std::string& given, LinkHandling links,
                                    ResolvedPath& located) {
    if (links == LinkHandling::Replace) {
        located = ResolvedPath{given, 0, {}, {}, {}};
        return std::nullopt;
    }
    located = resolve_symlinks(given);
    if (located.error != 0) {
        return Failure{FailureKind::StatInput, located.error, given, {}};
    }
    return std::nullopt;
}

}  // namespace linemorph
