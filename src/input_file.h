// The checked input: the file a run reads, opened only when it is a regular file and no other
// process is writing it under an exclusive lock.
#ifndef LINEMORPH_INPUT_FILE_H
#define LINEMORPH_INPUT_FILE_H

#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <string>

#include "failure.h"
#include "fd_io.h"
#include "symlink_resolution.h"

namespace linemorph {

// An open input: its descriptor, holding a shared lock for as long as it is open, and its status
// taken from that descriptor.
struct InputFile {
    UniqueFd fd;
    struct stat status {};
    bool through_link = false;  // the path named a symbolic link when it was opened
};

// How long the opens of one run wait, in all, for files that other runs hold under an exclusive
// lock: a run that has just renamed its finished file onto an input holds it so for the moment it
// takes to let it go, while a file that is being written stays locked far longer. One wait is
// shared by every open of a run, so that a run over many files another run holds fails fast
// rather than waiting for each.
class LockPatience {
  public:
    // Waits a moment and gives true while any of the run's wait is left; else gives false at once.
    bool pause();

  private:
    std::atomic<int> pauses_left_{40};  // of 5 ms: 200 ms in all
};

// What a run knows of a path before it opens it.
enum class PathLook : unsigned char {
    Unknown,      // nothing yet: the open looks at the path first
    RegularFile,  // a look moments ago found a regular file at the path itself, no link
};

// Opens the input at `path` for reading with every check, the same for a first open and any later
// one: takes its status (noting whether the path is a symbolic link), turns away anything but a
// regular file before opening it (opening a device can have effects of its own, which no flag of
// open() rules out), opens it without blocking, checks the opened file again,
// and takes a shared lock without waiting, refusing a file another process holds under an
// exclusive lock (another run's temporary file, half written) once `patience` runs out. Gives
// nothing on success, with `input` holding the file; else the failure. With PathLook::RegularFile
// the caller's look stands for the first one: the path is opened at once, never through a link,
// and looked at first after all should that open fail (something else stands there now).
std::optional<Failure> open_input(const std::string& path, InputFile& input, LockPatience& patience,
                                  PathLook look = PathLook::Unknown);
// The same with a wait of its own, for a run that opens one file.
std::optional<Failure> open_input(const std::string& path, InputFile& input);

// Gives in `located` the path of the file a run given `given` edits: `given` itself, or with
// LinkHandling::Follow the file at the end of its chain of symbolic links, with the links passed
// through. A dangling link or a loop fails as an input whose status cannot be taken.
std::optional<Failure> locate_input(const std::string& given, LinkHandling links,
                                    ResolvedPath& located);

}  // namespace linemorph

#endif
