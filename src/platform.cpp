/*
 * Thin wrappers over system calls that give 0 or the errno, with ENOSYS where the platform has no
 * such call, plus the processor count, the descriptor limit and the holder of a lock.
 * SystemFileCalls routes the FileCalls interface to these calls, and system_file_calls gives its
 * one shared instance.
 */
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
int exchange(const std::string& a, const std::string& b) {
    // Swaps the two names in one step; both names must exist.
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}
#else
int exchange(const std::string&, const std::string&) {
    // Without renameat2's exchange, the swap reports ENOSYS.
    return ENOSYS;
}
#endif

}  // namespace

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
    // sysconf gives -1 when the count is unknown; then one processor is assumed.
    return count < 1 ? 1U : static_cast<unsigned>(count);
}

// Gives the pid holding an flock on fd's file, read from /proc/locks; gives 0 when none is found
// or the table cannot be read, and always 0 off Linux.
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
        // Keeps the first six words. For "1: FLOCK ADVISORY WRITE 1234 08:01:5678 0 EOF", word 4
        // is the pid 1234 and word 5 the device and inode. A waiting line has "->" as word 1 and
        // is skipped.
        for (char* word = ::strtok_r(line, " \t\n", &rest); word != nullptr && count < 6;
             word = ::strtok_r(nullptr, " \t\n", &rest)) {
            words[count++] = word;
        }
        if (count < 6 || std::strcmp(words[1], "FLOCK") != 0) {
            continue;
        }
        char* end = nullptr;
        // Major and minor are hexadecimal and the inode is decimal: 08:01:5678 gives device 8,1
        // and inode 5678.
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
    // 0 means the limit could not be read.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    // Lifts the soft limit to the hard one.
    if (limit.rlim_cur < limit.rlim_max) {
        const rlim_t old = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return old;  // the run goes on within the old limit; a file past it fails as usual
        }
    }
    return limit.rlim_cur;
}

namespace {

class SystemFileCalls final : public FileCalls {
  public:
    // std::rename replaces an existing destination.
    int rename(const std::string& from, const std::string& to) override {
        return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }
    int exchange(const std::string& a, const std::string& b) override {
        return exchange_names(a, b);
    }
    int link(const std::string& from, const std::string& to) override {
        return ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0 ? 0 : errno;
    }
    int unlink(const std::string& path) override { return ::unlink(path.c_str()) == 0 ? 0 : errno; }
    int status(const std::string& path, struct stat& found) override {
        // lstat reports a link as itself, not as its target.
        return ::lstat(path.c_str(), &found) == 0 ? 0 : errno;
    }
    int sync(int fd) override { return ::fsync(fd) == 0 ? 0 : errno; }
    int sync_file_system(int fd) override { return linemorph::sync_file_system(fd); }
    int open_folder(const std::string& path, UniqueFd& fd) override {
        fd.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
        return fd ? 0 : errno;
    }
};

}  // namespace

FileCalls& system_file_calls() {
    // Built once, on the first call; the language makes that initialisation thread-safe.
    static SystemFileCalls calls;
    return calls;
}

}  // namespace linemorph
