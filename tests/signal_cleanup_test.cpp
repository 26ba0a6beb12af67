// The signal cleanup's handler, in a child process that arms a file and then takes SIGTERM: it
// removes the armed file, and only while the path still names that very file.
#include "signal_cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support.h"

namespace linemorph {
namespace {

using testing::TempDir;

// How the child narrows what the handler takes for the armed file.
enum class Narrowing { None, SameFile, OtherSize, OtherTime };

TEST(SignalCleanup, RemovesOnlyTheArmedFile) {
    struct Row {
        const char* name;
        Narrowing narrowing;
        bool removed;
    };
    const Row rows[] = {
        {"by device and inode", Narrowing::None, true},
        {"by size and time too", Narrowing::SameFile, true},
        // A file on the inode the armed one freed, of another size or time, is another run's.
        {"another size", Narrowing::OtherSize, false},
        {"another time", Narrowing::OtherTime, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string path = dir / "f.tmp";
        testing::write_file(path, "new content\n", 0600);
        const struct stat status = testing::status_of(path);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (install_signal_cleanup() != 0) {
                ::_exit(2);
            }
            {
                const CleanupSignalsHeld held;
                ArmedFile* armed = arm_signal_cleanup(path.c_str(), status.st_dev, status.st_ino);
                struct timespec mtime = status.st_mtim;
                off_t size = status.st_size;
                if (row.narrowing == Narrowing::OtherSize) {
                    size += 1;
                } else if (row.narrowing == Narrowing::OtherTime) {
                    mtime.tv_nsec = (mtime.tv_nsec + 1) % 1000000000;
                }
                if (row.narrowing != Narrowing::None) {
                    narrow_signal_cleanup(armed, size, mtime);
                }
            }
            ::raise(SIGTERM);
            ::_exit(3);  // not reached: the handler ends the process
        }
        int wait = 0;
        ASSERT_EQ(::waitpid(child, &wait, 0), child);
        ASSERT_TRUE(WIFEXITED(wait));
        EXPECT_EQ(WEXITSTATUS(wait), 128 + SIGTERM);
        EXPECT_EQ(::access(path.c_str(), F_OK) != 0, row.removed);
    }
}

}  // namespace
}  // namespace linemorph
