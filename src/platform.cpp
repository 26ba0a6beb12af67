#include "platform.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace linemorph {

namespace {

#if defined(__linux__) && defined(RENAME_EXCHANGE)
constexpr bool kCanExchange = true;
int exchange(const std::string& a, const std::string& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}
#else
constexpr bool kCanExchange = false;
int exchange(const std::string&, const std::string&) {
    return ENOSYS;
}
#endif

// Gives true when an exchange failed only because the system or the file system cannot make one,
// or because nothing stands at the target: a plain rename then does what is asked.
bool rename_instead(int error) {
    return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP ||
           error == ENOENT;
}

}  // namespace

int put_in_place(const std::string& from, const std::string& to, Swap& how) {
    if (kCanExchange) {
        const int error = exchange(from, to);
        if (error == 0) {
            how = Swap::Exchanged;
            return 0;
        }
        if (!rename_instead(error)) {
            return error;
        }
    }
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        return errno;
    }
    how = Swap::Renamed;
    return 0;
}

int exchange_names(const std::string& a, const std::string& b) {
    return exchange(a, b);
}

int sync_file_system(int fd) {
#if defined(__linux__)
    return ::syncfs(fd) == 0 ? 0 : errno;
#else
    (void)fd;
    return ENOSYS;
#endif
}

unsigned online_processors() {
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    return count < 1 ? 1U : static_cast<unsigned>(count);
}

pid_t lock_holder(int fd) {
#if defined(__linux__)
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return 0;
    }
    // Each line: "N: FLOCK  ADVISORY  WRITE PID MAJOR:MINOR:INODE START END", the device numbers
    // in hexadecimal; a process waiting for a lock has a line of its own, "N: -> FLOCK ...".
    FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) {
        return 0;
    }
    pid_t holder = 0;
    char line[256];
    while (holder == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
        char* words[6] = {};
        int count = 0;
        char* rest = nullptr;
        for (char* word = ::strtok_r(line, " \t\n", &rest); word != nullptr && count < 6;
             word = ::strtok_r(nullptr, " \t\n", &rest)) {
            words[count++] = word;
        }
        if (count < 6 || std::strcmp(words[1], "FLOCK") != 0) {
            continue;
        }
        char* end = nullptr;
        const unsigned long major_number = std::strtoul(words[5], &end, 16);
        if (*end != ':') {
            continue;
        }
        const unsigned long minor_number = std::strtoul(end + 1, &end, 16);
        if (*end != ':') {
            continue;
        }
        const unsigned long long inode = std::strtoull(end + 1, &end, 10);
        if (major_number == major(status.st_dev) && minor_number == minor(status.st_dev) &&
            inode == status.st_ino) {
            holder = static_cast<pid_t>(std::strtol(words[4], nullptr, 10));
        }
    }
    (void)std::fclose(locks);
    return holder;
#else
    (void)fd;
    return 0;
#endif
}

rlim_t raise_descriptor_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        const rlim_t old = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return old;  // the run goes on within the old limit; a file past it fails as usual
        }
    }
    return limit.rlim_cur;
}

}  // namespace linemorph
