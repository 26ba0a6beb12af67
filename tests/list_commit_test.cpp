// The commit of a list run, in process, through calls to the system that a test can fail, or act
// between, at any point: another writer at a held rename, a second fault while undoing, an old
// file that cannot be removed.
#include "list_commit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "failure.h"
#include "platform.h"
#include "support.h"
#include "tree_edit.h"

namespace linemorph {
namespace {

using testing::TempDir;

// The system's calls, but for one call of one kind, counted from 1, which fails with `error`, or
// before which `before` runs (another writer acting at that moment).
class ScriptedCalls final : public FileCalls {
  public:
    struct Step {
        std::string call;  // "rename", "exchange", "link", "unlink", "status", "sync", ...
        int when = 1;
        int error = 0;                 // 0: the call is made
        std::function<void()> before;  // run just before the call
    };

    explicit ScriptedCalls(std::vector<Step> steps = {}, bool can_exchange = true)
        : steps_(std::move(steps)), can_exchange_(can_exchange) {}

    int rename(const std::string& from, const std::string& to) override {
        return step("rename", [&] { return system().rename(from, to); });
    }
    int exchange(const std::string& a, const std::string& b) override {
        return step("exchange", [&] { return can_exchange_ ? system().exchange(a, b) : ENOSYS; });
    }
    int link(const std::string& from, const std::string& to) override {
        return step("link", [&] { return system().link(from, to); });
    }
    int unlink(const std::string& path) override {
        return step("unlink", [&] { return system().unlink(path); });
    }
    int status(const std::string& path, struct stat& found) override {
        return step("status", [&] { return system().status(path, found); });
    }
    int sync(int fd) override {
        return step("sync", [&] { return system().sync(fd); });
    }
    int sync_file_system(int fd) override {
        return step("sync_file_system", [&] { return system().sync_file_system(fd); });
    }
    int open_folder(const std::string& path, UniqueFd& fd) override {
        return step("open_folder", [&] { return system().open_folder(path, fd); });
    }

    // Gives how many calls of `call` were made (or failed).
    int count(const std::string& call) const {
        const auto found = counts_.find(call);
        return found == counts_.end() ? 0 : found->second;
    }

  private:
    static FileCalls& system() { return system_file_calls(); }

    template <typename Call>
    int step(const std::string& call, Call make) {
        const int n = ++counts_[call];
        for (const Step& one : steps_) {
            if (one.call == call && one.when == n) {
                if (one.before) {
                    one.before();
                }
                if (one.error != 0) {
                    return one.error;
                }
            }
        }
        return make();
    }

    std::vector<Step> steps_;
    bool can_exchange_;
    std::map<std::string, int> counts_;
};

// Five files that all change, and the list run over them.
struct Five {
    TempDir dir;
    std::vector<std::string> paths;

    Five() {
        for (int i = 1; i <= 5; ++i) {
            paths.push_back(dir / ("f" + std::to_string(i)));
            testing::write_file(paths.back(), old_of(i));
        }
    }
    static std::string old_of(int i) { return "OLD f" + std::to_string(i) + "\n"; }
    static std::string new_of(int i) { return "NEW f" + std::to_string(i) + "\n"; }
    std::string path(int i) const { return paths[static_cast<std::size_t>(i - 1)]; }

    std::vector<Failure> run(FileCalls& calls, unsigned jobs = 1) const {
        ListRunOptions options;
        options.jobs = jobs;
        options.calls = &calls;
        const Rule rule{"OLD", "NEW", {}, LineMode::Partial};
        return edit_listed_files(paths, rule, options);
    }

    // Gives the names in the folder besides f1..f5.
    std::set<std::string> extra_names() const {
        std::set<std::string> names = dir.names();
        for (int i = 1; i <= 5; ++i) {
            names.erase("f" + std::to_string(i));
        }
        return names;
    }
};

std::vector<std::string> messages(const std::vector<Failure>& failures) {
    std::vector<std::string> all;
    for (const Failure& failure : failures) {
        all.push_back(failure_message(failure));
    }
    return all;
}

// Another writer's work, done while the first rename is held: whatever it did to a listed file
// is found before that file's exchange, everything is put back, and its work stays.
TEST(ListCommitWriters, AnotherWritersWorkIsKept) {
    struct Row {
        const char* name;
        int file;                                     // the file the writer touches
        std::function<void(const Five&)> act;         // what it does
        std::function<void(const Five&)> check_kept;  // its work, found afterwards
    };
    const std::vector<Row> rows = {
        {"append", 3,
         [](const Five& five) {
             FILE* file = std::fopen(five.path(3).c_str(), "a");
             ASSERT_NE(file, nullptr);
             std::fputs("appended\n", file);
             std::fclose(file);
         },
         [](const Five& five) {
             EXPECT_EQ(testing::read_file(five.path(3)), Five::old_of(3) + "appended\n");
         }},
        {"atomic replace", 4,
         [](const Five& five) {
             testing::write_file(five.path(4) + ".new", "theirs\n");
             ASSERT_EQ(::rename((five.path(4) + ".new").c_str(), five.path(4).c_str()), 0);
         },
         [](const Five& five) { EXPECT_EQ(testing::read_file(five.path(4)), "theirs\n"); }},
        {"folder", 5,
         [](const Five& five) {
             ASSERT_EQ(::rename(five.path(5).c_str(), (five.path(5) + ".moved").c_str()), 0);
             ASSERT_EQ(::mkdir(five.path(5).c_str(), 0755), 0);
             testing::write_file(five.path(5) + "/inside", "theirs\n");
         },
         [](const Five& five) {
             EXPECT_TRUE(std::filesystem::is_directory(five.path(5)));
             EXPECT_EQ(testing::read_file(five.path(5) + "/inside"), "theirs\n");
         }},
    };
    for (const Row& row : rows) {
        for (const bool can_exchange : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (can_exchange ? "" : ", no exchange"));
            Five five;
            const char* renaming = can_exchange ? "exchange" : "link";
            ScriptedCalls calls({{renaming, 1, 0, [&] { row.act(five); }}}, can_exchange);
            const std::vector<Failure> failures = five.run(calls);
            EXPECT_EQ(messages(failures),
                      std::vector<std::string>{"Error: " + five.path(row.file) +
                                               " changed while it was being edited; nothing was "
                                               "changed\n"});
            ASSERT_FALSE(failures.empty());
            EXPECT_EQ(exit_status(failures.front().kind), ExitStatus::RenameFailed);
            row.check_kept(five);
            for (int i = 1; i <= 5; ++i) {
                if (i != row.file) {
                    EXPECT_EQ(testing::read_file(five.path(i)), Five::old_of(i)) << i;
                }
            }
            std::set<std::string> left = five.extra_names();
            left.erase("f5.moved");
            EXPECT_EQ(left, std::set<std::string>{});
        }
    }
}

// The same writers, acting at the very moment of the exchange (between the check before it and
// the exchange itself): what the exchange hands back is checked too, and put back at once.
TEST(ListCommitWriters, ChangeInTheExchangeItselfIsPutBack) {
    for (const bool can_exchange : {true, false}) {
        SCOPED_TRACE(can_exchange ? "exchange" : "no exchange");
        Five five;
        const auto append = [&] {
            FILE* file = std::fopen(five.path(2).c_str(), "a");
            ASSERT_NE(file, nullptr);
            std::fputs("appended\n", file);
            std::fclose(file);
        };
        // The second file's exchange (or, without one, its link) is the second of its kind.
        ScriptedCalls calls({{can_exchange ? "exchange" : "link", 2, 0, append}}, can_exchange);
        const std::vector<Failure> failures = five.run(calls);
        ASSERT_FALSE(failures.empty());
        EXPECT_EQ(
            failure_message(failures.front()),
            "Error: " + five.path(2) + " changed while it was being edited; nothing was changed\n");
        EXPECT_EQ(testing::read_file(five.path(2)), Five::old_of(2) + "appended\n");
        EXPECT_EQ(testing::read_file(five.path(1)), Five::old_of(1));
        EXPECT_EQ(five.extra_names(), std::set<std::string>{});
    }
}

// A rename fails, then putting back one of the files already replaced fails too: the run names
// that file and where its old content is, by name, never in a copy; every other file is old.
TEST(ListCommitUndo, DoubleFaultNamesWhatIsLeftNew) {
    for (const bool can_exchange : {true, false}) {
        SCOPED_TRACE(can_exchange ? "exchange" : "no exchange");
        Five five;
        // f1 and f2 are replaced, f3's fails; putting f2 back fails, f1's succeeds.
        std::vector<ScriptedCalls::Step> steps;
        if (can_exchange) {
            steps = {{"exchange", 3, EIO, {}}, {"exchange", 4, EIO, {}}};
        } else {
            steps = {{"rename", 3, EIO, {}}, {"rename", 4, EIO, {}}};
        }
        ScriptedCalls calls(steps, can_exchange);
        const std::vector<Failure> failures = five.run(calls);
        const std::string old2 = can_exchange ? five.path(2) + ".tmp" : five.path(2) + ".tmp.old";
        ASSERT_EQ(failures.size(), 2U) << ::testing::PrintToString(messages(failures));
        EXPECT_EQ(failures[0].kind, FailureKind::Rename);
        EXPECT_EQ(failures[1].kind, FailureKind::LeftNew);
        EXPECT_EQ(failure_message(failures[1]),
                  "Error: " + five.path(2) +
                      " was left with its new content; its old content is at " + old2 +
                      " (linemorph --recover puts it back)\n");
        EXPECT_EQ(testing::read_file(five.path(2)), Five::new_of(2));
        EXPECT_EQ(testing::read_file(old2), Five::old_of(2));
        for (const int i : {1, 3, 4, 5}) {
            EXPECT_EQ(testing::read_file(five.path(i)), Five::old_of(i)) << i;
        }
    }
}

// An old file that cannot be removed once the edit is complete is reported, and the run is still
// a success.
TEST(ListCommitRemoval, FailedRemovalIsReported) {
    for (const bool can_exchange : {true, false}) {
        SCOPED_TRACE(can_exchange ? "exchange" : "no exchange");
        Five five;
        ScriptedCalls calls({{"unlink", 1, EACCES, {}}}, can_exchange);
        const std::vector<Failure> failures = five.run(calls);
        ASSERT_EQ(failures.size(), 1U) << ::testing::PrintToString(messages(failures));
        EXPECT_EQ(failures[0].kind, FailureKind::OldKept);
        EXPECT_EQ(exit_status(failures[0].kind), ExitStatus::Success);
        const std::string old1 = can_exchange ? five.path(1) + ".tmp" : five.path(1) + ".tmp.old";
        EXPECT_EQ(failure_message(failures[0]),
                  "Warning: Cannot remove " + old1 + ", the old content of " + five.path(1) + " (" +
                      std::strerror(EACCES) + "); the edit is complete\n");
        for (int i = 1; i <= 5; ++i) {
            EXPECT_EQ(testing::read_file(five.path(i)), Five::new_of(i)) << i;
        }
        EXPECT_EQ(five.extra_names(),
                  std::set<std::string>{old1.substr(five.dir.path().size() + 1)});
    }
}

// Each call of the commit failing in turn: the tree is all old, or all new with at most a
// reported old file left; never half and half, never silently.
TEST(ListCommitSweep, EachCallFailingInTurn) {
    for (const bool can_exchange : {true, false}) {
        for (const std::string call : {"exchange", "link", "rename", "unlink", "status", "sync",
                                       "sync_file_system", "open_folder"}) {
            for (int when = 1; when <= 12; ++when) {
                SCOPED_TRACE(call + " #" + std::to_string(when) +
                             (can_exchange ? "" : ", no exchange"));
                Five five;
                ScriptedCalls calls({{call, when, EIO, {}}}, can_exchange);
                const std::vector<Failure> failures = five.run(calls);
                if (calls.count(call) < when) {
                    EXPECT_TRUE(failures.empty());
                }
                int old_count = 0;
                int new_count = 0;
                for (int i = 1; i <= 5; ++i) {
                    const std::string now = testing::read_file(five.path(i));
                    old_count += now == Five::old_of(i);
                    new_count += now == Five::new_of(i);
                }
                bool failed = false;
                for (const Failure& failure : failures) {
                    failed = failed || !is_notice(failure.kind);
                }
                if (failed) {
                    EXPECT_EQ(old_count, 5) << ::testing::PrintToString(messages(failures));
                    EXPECT_EQ(five.extra_names(), std::set<std::string>{});
                } else {
                    EXPECT_EQ(new_count, 5);
                    EXPECT_EQ(five.extra_names().size(), failures.size());
                }
            }
        }
    }
}

}  // namespace
}  // namespace linemorph
