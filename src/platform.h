// The calls that only some systems have, each behind one function with a portable fallback:
// exchanging two names atomically, syncing a whole file system, counting processors, naming the
// holder of a lock, and raising the limit of open descriptors; and the calls that replace files,
// behind one small interface that tests put their own in place of, to fail any one of them at any
// point.
#ifndef LINEMORPH_PLATFORM_H
#define LINEMORPH_PLATFORM_H

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "fd_io.h"

namespace linemorph {

// Exchanges the names `a` and `b` atomically; gives 0 or the error number (ENOSYS where the
// system cannot).
int exchange_names(const std::string& a, const std::string& b);

// Makes everything written to the file system that holds `fd` durable, and reports write errors
// that the file system met since `fd` was opened: Linux's syncfs. Gives 0 or the error number;
// ENOSYS where the system has no such call (then each file must be synced on its own).
int sync_file_system(int fd);

// Gives the number of processors online, at least 1.
unsigned online_processors();

// Gives the process that holds the file open at `fd` under a flock() lock, where the system tells
// (Linux lists every lock in /proc/locks); 0 where it does not, or when no process holds one.
pid_t lock_holder(int fd);

// Raises the soft limit on open descriptors to the hard limit; gives the soft limit in force
// afterwards (the old one when it cannot be raised).
rlim_t raise_descriptor_limit();

// The calls that put files in place, keep old ones, undo and make it all durable. Each gives 0
// or the error number. A list run's commit and an atomic file make every such call through one
// of these, so that a test can make any call fail, or do something in between, at any point. A
// long list's commit makes them from several threads at once.
class FileCalls {
  public:
    virtual ~FileCalls() = default;

    // Renames `from` onto `to`, replacing what stands there.
    virtual int rename(const std::string& from, const std::string& to) = 0;
    // Exchanges the names `a` and `b` atomically (ENOSYS, EINVAL or ENOTSUP where it cannot).
    virtual int exchange(const std::string& a, const std::string& b) = 0;
    // Makes `to` a new name of the file at `from` (a hard link; a symbolic link is not followed).
    virtual int link(const std::string& from, const std::string& to) = 0;
    // Removes the name `path`.
    virtual int unlink(const std::string& path) = 0;
    // Takes the status of `path` itself (a symbolic link is not followed).
    virtual int status(const std::string& path, struct stat& found) = 0;
    // Makes the file open at `fd` durable.
    virtual int sync(int fd) = 0;
    // Makes the file system that holds `fd` durable (ENOSYS where the system cannot).
    virtual int sync_file_system(int fd) = 0;
    // Opens the folder `path` for reading into `fd`, to sync it.
    virtual int open_folder(const std::string& path, UniqueFd& fd) = 0;
};

// Gives the calls of the system this build runs on.
FileCalls& system_file_calls();

}  // namespace linemorph

#endif
