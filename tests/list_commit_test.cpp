// The commit of a list run, in process, through calls to the system that a test can fail, or act
// between, at any point: another writer at a held rename, a second fault while undoing, an old
// file that cannot be removed.
#include "list_commit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "failure.h"
#include "journal.h"
#include "list_run.h"
#include "messages.h"
#include "platform.h"
#include "signal_cleanup.h"
#include "support.h"

namespace linemorph {
namespace {

using testing::TempDir;

// The status a run that ScriptedCalls::die_at() ended exits with.
constexpr int kDied = 137;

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

    // Ends the process at once, as SIGKILL would, at the `n`th call of any kind (from 1).
    void die_at(int n) { die_at_ = n; }
    // Sends the process SIGTERM just before the `n`th call of any kind (from 1).
    void terminate_at(int n) { terminate_at_ = n; }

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
    // The syncs are counted and may fail, but do nothing: no test here can see durability, and
    // each real sync costs a disk flush.
    int sync(int /*fd*/) override {
        return step("sync", [] { return 0; });
    }
    int sync_file_system(int /*fd*/) override {
        return step("sync_file_system", [] { return 0; });
    }
    int open_folder(const std::string& path, UniqueFd& fd) override {
        return step("open_folder", [&] { return system().open_folder(path, fd); });
    }

    // Gives how many calls of any kind were made (or failed).
    int total() const { return all_; }

    // Gives how many calls of `call` were made (or failed).
    int count(const std::string& call) const {
        const auto found = counts_.find(call);
        return found == counts_.end() ? 0 : found->second;
    }

  private:
    static FileCalls& system() { return system_file_calls(); }

    // A long list's commit makes its calls from several threads: one at a time here, in the
    // order they come.
    template <typename Call>
    int step(const std::string& call, Call make) {
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (++all_ == die_at_) {
            ::_exit(kDied);
        }
        if (all_ == terminate_at_) {
            ::raise(SIGTERM);
        }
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
    int all_ = 0;
    int die_at_ = 0;
    int terminate_at_ = 0;
    std::map<std::string, int> counts_;
    std::recursive_mutex mutex_;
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
    std::string journal() const { return dir / ".linemorph-journal"; }

    std::vector<Failure> run(FileCalls& calls, unsigned jobs = 1) const {
        ListRunOptions options;
        options.jobs = jobs;
        options.calls = &calls;
        options.journal = journal();
        options.keep_open = keep_open;
        options.durability = durability;
        const Rule rule{"OLD", "NEW", {}, LineMode::Partial};
        return edit_listed_files(paths, rule, options);
    }

    // How many prepared files stay open (unset: as the descriptor limit allows; 0: every one is
    // released and known only by path and identity), and how they are made durable.
    std::optional<std::size_t> keep_open;
    Durability durability = Durability::FileSystem;

    // Gives the names in the folder besides f1..f5.
    std::set<std::string> extra_names() const {
        std::set<std::string> names = dir.names();
        for (int i = 1; i <= 5; ++i) {
            names.erase("f" + std::to_string(i));
        }
        return names;
    }
};

// The prepared files kept open: as many as the limit allows, or none (each released once
// prepared, known by path and identity alone).
const std::optional<std::size_t> kKeptOpen[] = {std::nullopt, 0};

std::string kept_open_name(const std::optional<std::size_t>& keep_open) {
    return keep_open ? ", released" : "";
}

std::vector<std::string> messages(const std::vector<Failure>& failures) {
    std::vector<std::string> all;
    for (const Failure& failure : failures) {
        all.push_back(failure_message(failure));
    }
    return all;
}

// A listed folder that cannot be opened leaves its file system's sync to the next listed folder
// on it: the run still makes its files durable with one sync of the file system before the first
// rename and one after the last, not a sync of each file and folder.
TEST(ListCommitWatch, FolderThatCannotBeOpenedLeavesTheSyncToTheNext) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "a").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "b").c_str(), 0700), 0);
    const std::vector<std::string> paths = {dir / "a/f", dir / "b/f"};
    for (const std::string& path : paths) {
        testing::write_file(path, "OLD\n");
    }
    ScriptedCalls calls({{"open_folder", 1, EACCES, {}}});  // the first folder watched
    ListRunOptions options;
    options.jobs = 1;
    options.calls = &calls;
    options.journal = dir / ".linemorph-journal";
    const Rule rule{"OLD", "NEW", {}, LineMode::Partial};
    EXPECT_TRUE(edit_listed_files(paths, rule, options).empty());
    EXPECT_EQ(calls.count("sync_file_system"), 2);
    EXPECT_EQ(calls.count("sync"), 3);  // the journal, its folder, and the mark only
    for (const std::string& path : paths) {
        EXPECT_EQ(testing::read_file(path), "NEW\n");
    }
}

// A file listed by two names (hard links) in a list long enough to be placed by several threads:
// a write since it was read that kept its size and modification time (only its change time
// moved) is still found, before any file is moved, and the writer's content stays.
TEST(ListCommitWriters, HardLinkedFileRewrittenInALongList) {
    TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 600; ++i) {
        paths.push_back(dir / ("f" + std::to_string(i)));
        testing::write_file(paths.back(), "OLD\n");
    }
    ASSERT_EQ(::link(paths[300].c_str(), (dir / "twin").c_str()), 0);
    paths.push_back(dir / "twin");
    const auto rewrite_in_place = [&] {
        struct stat before {};
        ASSERT_EQ(::stat(paths[300].c_str(), &before), 0);
        testing::write_file(paths[300], "XLD\n");  // in place, the same size
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, paths[300].c_str(), times, 0), 0);
    };
    ScriptedCalls calls({{"sync_file_system", 1, 0, rewrite_in_place}});
    ListRunOptions options;
    options.jobs = 2;
    options.calls = &calls;
    options.journal = dir / ".linemorph-journal";
    const Rule rule{"OLD", "NEW", {}, LineMode::Partial};
    const std::vector<Failure> failures = edit_listed_files(paths, rule, options);
    ASSERT_EQ(failures.size(), 1U);
    EXPECT_EQ(failures[0].kind, FailureKind::Changed);
    EXPECT_EQ(failures[0].path, paths[300]);
    EXPECT_EQ(calls.count("exchange"), 0);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(testing::read_file(paths[i]), i == 300 || i == 600 ? "XLD\n" : "OLD\n");
    }
    EXPECT_EQ(dir.names().size(), paths.size());  // no temporary file left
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
            for (const auto& keep_open : kKeptOpen) {
                SCOPED_TRACE(std::string(row.name) + (can_exchange ? "" : ", no exchange") +
                             kept_open_name(keep_open));
                Five five;
                five.keep_open = keep_open;
                // A released file keeps its old one by a second name, never by an exchange.
                const char* renaming = can_exchange && !keep_open ? "exchange" : "link";
                ScriptedCalls calls({{renaming, 1, 0, [&] { row.act(five); }}}, can_exchange);
                const std::vector<Failure> failures = five.run(calls);
                EXPECT_EQ(messages(failures), std::vector<std::string>{testing::message_of(
                                                  FailureKind::Changed, five.path(row.file))});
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
}

// The same writers, acting at the very moment of the exchange (between the check before it and
// the exchange itself): what the exchange hands back is checked too, and put back at once.
TEST(ListCommitWriters, ChangeInTheExchangeItselfIsPutBack) {
    for (const bool can_exchange : {true, false}) {
        for (const auto& keep_open : kKeptOpen) {
            SCOPED_TRACE(std::string(can_exchange ? "exchange" : "no exchange") +
                         kept_open_name(keep_open));
            Five five;
            five.keep_open = keep_open;
            const auto append = [&] {
                FILE* file = std::fopen(five.path(2).c_str(), "a");
                ASSERT_NE(file, nullptr);
                std::fputs("appended\n", file);
                std::fclose(file);
            };
            // The second file's exchange (or, without one, its link) is the second of its kind.
            const char* renaming = can_exchange && !keep_open ? "exchange" : "link";
            ScriptedCalls calls({{renaming, 2, 0, append}}, can_exchange);
            const std::vector<Failure> failures = five.run(calls);
            ASSERT_FALSE(failures.empty());
            EXPECT_EQ(failure_message(failures.front()),
                      testing::message_of(FailureKind::Changed, five.path(2)));
            EXPECT_EQ(testing::read_file(five.path(2)), Five::old_of(2) + "appended\n");
            EXPECT_EQ(testing::read_file(five.path(1)), Five::old_of(1));
            EXPECT_EQ(five.extra_names(), std::set<std::string>{});
        }
    }
}

// A released file's old file gets its second name, then the exchange: another writer that puts
// its own file in place between the two is found in what the exchange hands back, and its file
// is put back where it put it, never lost under this run's rename.
TEST(ListCommitWriters, ReplaceBetweenTheLinkAndTheExchangeIsPutBack) {
    Five five;
    five.keep_open = 0;
    const auto replace = [&] {
        testing::write_file(five.path(2) + ".new", "theirs\n");
        ASSERT_EQ(::rename((five.path(2) + ".new").c_str(), five.path(2).c_str()), 0);
    };
    ScriptedCalls calls({{"exchange", 2, 0, replace}});
    const std::vector<Failure> failures = five.run(calls);
    // The old file, which the writer's put out of place, is kept by its second name, and said.
    EXPECT_EQ(messages(failures), (std::vector<std::string>{
                                      testing::message_of(FailureKind::Changed, five.path(2)),
                                      testing::message_of(FailureKind::ReplacedSince, five.path(2),
                                                          0, five.path(2) + ".tmp.old")}));
    EXPECT_EQ(testing::read_file(five.path(2)), "theirs\n");
    EXPECT_EQ(testing::read_file(five.path(2) + ".tmp.old"), Five::old_of(2));
    for (const int i : {1, 3, 4, 5}) {
        EXPECT_EQ(testing::read_file(five.path(i)), Five::old_of(i)) << i;
    }
    EXPECT_EQ(five.extra_names(), std::set<std::string>{"f2.tmp.old"});
}

// Another process acting on a file around its exchange, once the file is past the open budget
// (released) or held: nothing it put anywhere is lost or taken for this run's, the old file is
// never lost, and every such file is said.
TEST(ListCommitWriters, AnotherProcessAroundAnExchange) {
    const auto put = [](const std::string& path, const std::string& bytes) {
        testing::write_file(path + ".new", bytes);
        ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
    };
    struct Row {
        const char* name;
        bool released;
        std::function<std::vector<ScriptedCalls::Step>(const Five&)> steps;
        std::function<std::vector<std::string>(const Five&)> said;
        std::string f1;              // what f1 holds afterwards
        std::set<std::string> left;  // beside the files
        std::string at_second_name;  // what f1.tmp.old holds, when left
    };
    const std::vector<Row> rows = {
        // Another run takes the released f1.tmp for a leftover between the commit's look at it
        // and the exchange, and puts its own file there: that file is never put in place.
        {"another run's file at the temporary path before the exchange",
         true,
         [&](const Five& five) {
             return std::vector<ScriptedCalls::Step>{
                 {"link", 1, 0, [&, path = five.path(1) + ".tmp"] { put(path, "theirs\n"); }}};
         },
         [](const Five& five) {
             return std::vector<std::string>{
                 testing::message_of(FailureKind::TempReplaced, five.path(1) + ".tmp")};
         },
         "OLD f1\n",
         {"f1.tmp"},
         ""},
        // Another run takes the old file at f1.tmp for a leftover right after the exchange and
        // puts its own file there: the undo puts that file where the exchange found it, and the
        // old file stays by its second name, said.
        {"another run's file at the temporary path after the exchange",
         true,
         [&](const Five& five) {
             return std::vector<ScriptedCalls::Step>{
                 {"status", 4, 0, [&, path = five.path(1) + ".tmp"] { put(path, "theirs\n"); }}};
         },
         [](const Five& five) {
             return std::vector<std::string>{
                 testing::message_of(FailureKind::Changed, five.path(1)),
                 testing::message_of(FailureKind::ReplacedSince, five.path(1), 0,
                                     five.path(1) + ".tmp.old")};
         },
         "theirs\n",
         {"f1.tmp.old"},
         "OLD f1\n"},
    };
    for (const bool released : {true, false}) {
        // Another process replaces f1 once it is in place, and a later file fails: the undo
        // leaves the other process's f1, and keeps the old one by its second name, said.
        SCOPED_TRACE(released ? "released" : "held");
        Five five;
        five.keep_open = released ? std::optional<std::size_t>(0) : std::nullopt;
        ScriptedCalls calls(
            {{"exchange", 2, 0, [&] { put(five.path(1), "theirs\n"); }}, {"exchange", 3, EIO, {}}});
        const std::vector<Failure> failures = five.run(calls);
        ASSERT_EQ(failures.size(), 2U) << ::testing::PrintToString(messages(failures));
        EXPECT_EQ(failures[0].kind, FailureKind::Rename);
        EXPECT_EQ(failure_message(failures[1]),
                  testing::message_of(FailureKind::ReplacedSince, five.path(1), 0,
                                      five.path(1) + ".tmp.old"));
        EXPECT_EQ(testing::read_file(five.path(1)), "theirs\n");
        EXPECT_EQ(testing::read_file(five.path(1) + ".tmp.old"), Five::old_of(1));
        for (const int i : {2, 3, 4, 5}) {
            EXPECT_EQ(testing::read_file(five.path(i)), Five::old_of(i)) << i;
        }
        EXPECT_EQ(five.extra_names(), std::set<std::string>{"f1.tmp.old"});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Five five;
        five.keep_open = row.released ? std::optional<std::size_t>(0) : std::nullopt;
        ScriptedCalls calls(row.steps(five));
        EXPECT_EQ(messages(five.run(calls)), row.said(five));
        EXPECT_EQ(testing::read_file(five.path(1)), row.f1);
        for (int i = 2; i <= 5; ++i) {
            EXPECT_EQ(testing::read_file(five.path(i)), Five::old_of(i)) << i;
        }
        EXPECT_EQ(five.extra_names(), row.left);
        if (!row.at_second_name.empty()) {
            EXPECT_EQ(testing::read_file(five.path(1) + ".tmp.old"), row.at_second_name);
        }
    }
}

// A prepared file that another writer replaced at its temporary path before the commit (the
// path taken for a leftover, say, by a run that found it unlocked) is never renamed into place
// nor removed: the run fails with every file as it was, the other file kept, whether it was
// found as the files were synced one by one or as it was to be put in place.
TEST(ListCommitWriters, ReplacedTemporaryFileIsNeverUsed) {
    for (const Durability durability :
         {Durability::FileSystem, Durability::FileSystemThenEachFile}) {
        for (const auto& keep_open : kKeptOpen) {
            SCOPED_TRACE(
                std::string(durability == Durability::FileSystem ? "syncfs" : "each file") +
                kept_open_name(keep_open));
            Five five;
            five.keep_open = keep_open;
            five.durability = durability;
            const std::string temp = five.path(3) + ".tmp";
            const auto replace = [&] {
                ASSERT_EQ(::unlink(temp.c_str()), 0);
                testing::write_file(temp, "theirs\n", 0600);
            };
            ScriptedCalls calls({{"sync_file_system", 1, 0, replace}});
            const std::vector<Failure> failures = five.run(calls);
            ASSERT_FALSE(failures.empty());
            EXPECT_EQ(failures.front().kind, FailureKind::TempReplaced)
                << ::testing::PrintToString(messages(failures));
            for (int i = 1; i <= 5; ++i) {
                EXPECT_EQ(testing::read_file(five.path(i)), Five::old_of(i)) << i;
            }
            EXPECT_EQ(testing::read_file(temp), "theirs\n");
            EXPECT_EQ(five.extra_names(), std::set<std::string>{"f3.tmp"});
        }
    }
}

// Another run, while this one's commit is under way, clears what it finds unlocked at a temporary
// path as a leftover and puts its own file there: an old file this run has kept is never at such
// a path unlocked, so the undo that follows a later failure puts the very old file back.
TEST(ListCommitWriters, KeptOldFileOutlivesAnotherRunsClearing) {
    for (const auto& keep_open : kKeptOpen) {
        SCOPED_TRACE(kept_open_name(keep_open));
        Five five;
        five.keep_open = keep_open;
        const std::string temp = five.path(1) + ".tmp";
        bool acted = false;
        const auto other_run = [&] {
            acted = true;
            EXPECT_EQ(testing::read_file(five.path(1)), Five::new_of(1)) << "f1 not yet in place";
            const int fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                    EXPECT_EQ(::unlink(temp.c_str()), 0);
                }
                ::close(fd);
            }
            if (::access(temp.c_str(), F_OK) != 0) {
                testing::write_file(temp, "theirs\n", 0600);
            }
            // And f2 changes, which fails the commit once f1 is in place.
            FILE* file = std::fopen(five.path(2).c_str(), "a");
            ASSERT_NE(file, nullptr);
            std::fputs("appended\n", file);
            std::fclose(file);
        };
        // f2's status before its exchange: the fourth the commit takes, the fifth with f1
        // released (its placed file and what its exchange handed back are looked at too).
        ScriptedCalls calls({{"status", keep_open ? 5 : 4, 0, other_run}});
        const std::vector<Failure> failures = five.run(calls);
        EXPECT_TRUE(acted);
        ASSERT_FALSE(failures.empty());
        EXPECT_EQ(failures.front().kind, FailureKind::Changed)
            << ::testing::PrintToString(messages(failures));
        EXPECT_EQ(failures.size(), 1U) << ::testing::PrintToString(messages(failures));
        EXPECT_EQ(testing::read_file(five.path(1)), Five::old_of(1));
        EXPECT_EQ(testing::read_file(five.path(2)), Five::old_of(2) + "appended\n");
        std::set<std::string> left = five.extra_names();
        if (left.count("f1.tmp") != 0) {
            EXPECT_EQ(testing::read_file(temp), "theirs\n");
            left.erase("f1.tmp");
        }
        EXPECT_EQ(left, std::set<std::string>{});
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
                  testing::message_of(FailureKind::LeftNew, five.path(2), 0, old2));
        EXPECT_EQ(testing::read_file(five.path(2)), Five::new_of(2));
        EXPECT_EQ(testing::read_file(old2), Five::old_of(2));
        for (const int i : {1, 3, 4, 5}) {
            EXPECT_EQ(testing::read_file(five.path(i)), Five::old_of(i)) << i;
        }
    }
}

// A signal that comes during a commit that fails ends the run with 128 + its number only when
// every file was put back, durably: where the undo leaves a file new, or cannot be made durable,
// the run says what it left and ends by its failures, the signal taken and named.
TEST(ListCommitUndo, HeldSignalNeverHidesWhatIsLeft) {
    struct Row {
        const char* name;
        bool can_exchange;
        std::vector<ScriptedCalls::Step> faults;  // after the signal, at the first replacement
        std::vector<FailureKind> reported;        // empty: the signal ends the run
    };
    // Every sync of the undo fails: those after the journal's two (file and folder), and, with
    // no exchange, after the syncs of the three old files' second names.
    std::vector<ScriptedCalls::Step> unsynced = {{"exchange", 3, EIO, {}}};
    std::vector<ScriptedCalls::Step> unsynced_rename = {{"rename", 3, EIO, {}}};
    for (int when = 2; when <= 9; ++when) {
        for (auto* steps : {&unsynced, &unsynced_rename}) {
            steps->push_back({"sync_file_system", when, EIO, {}});
        }
        unsynced.push_back({"sync", when + 1, EIO, {}});
        unsynced_rename.push_back({"sync", when + 4, EIO, {}});
    }
    const std::vector<Row> rows = {
        {"all undone", true, {{"exchange", 3, EIO, {}}}, {}},
        {"all undone, no exchange", false, {{"rename", 3, EIO, {}}}, {}},
        {"left new",
         true,
         {{"exchange", 3, EIO, {}}, {"exchange", 4, EIO, {}}},
         {FailureKind::Rename, FailureKind::LeftNew, FailureKind::SignalInUndo}},
        {"left new, no exchange",
         false,
         {{"rename", 3, EIO, {}}, {"rename", 4, EIO, {}}},
         {FailureKind::Rename, FailureKind::LeftNew, FailureKind::SignalInUndo}},
        {"undo not durable",
         true,
         unsynced,
         {FailureKind::Rename, FailureKind::UndoNotDurable, FailureKind::SignalInUndo}},
        {"undo not durable, no exchange",
         false,
         unsynced_rename,
         {FailureKind::Rename, FailureKind::UndoNotDurable, FailureKind::SignalInUndo}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Five five;
        const std::string said = five.dir / "said";
        std::vector<ScriptedCalls::Step> steps = row.faults;
        steps.push_back({row.can_exchange ? "exchange" : "rename", 1, 0, [] { ::raise(SIGTERM); }});
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ScriptedCalls calls(steps, row.can_exchange);
            std::string kinds;
            for (const Failure& failure : five.run(calls)) {
                kinds += std::to_string(static_cast<int>(failure.kind)) + "\n";
            }
            testing::write_file(said, kinds);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (row.reported.empty()) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
            for (int i = 1; i <= 5; ++i) {
                EXPECT_EQ(testing::read_file(five.path(i)), Five::old_of(i)) << i;
            }
            continue;
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::string expected;
        for (const FailureKind kind : row.reported) {
            expected += std::to_string(static_cast<int>(kind)) + "\n";
        }
        EXPECT_EQ(testing::read_file(said), expected);
        EXPECT_TRUE(std::filesystem::exists(five.journal()));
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
                  testing::message_of(FailureKind::OldKept, old1, EACCES, five.path(1)));
        for (int i = 1; i <= 5; ++i) {
            EXPECT_EQ(testing::read_file(five.path(i)), Five::new_of(i)) << i;
        }
        EXPECT_EQ(five.extra_names(),
                  std::set<std::string>{old1.substr(five.dir.path().size() + 1)});
    }
}

// Both old names of a released file that cannot be removed once the edit is complete are each
// reported; neither is left unsaid.
TEST(ListCommitRemoval, EveryNameThatStaysIsReported) {
    Five five;
    five.keep_open = 0;
    ScriptedCalls calls({{"unlink", 1, EACCES, {}}, {"unlink", 2, EACCES, {}}});
    const std::vector<Failure> failures = five.run(calls);
    EXPECT_EQ(
        messages(failures),
        (std::vector<std::string>{
            testing::message_of(FailureKind::OldKept, five.path(1) + ".tmp", EACCES, five.path(1)),
            testing::message_of(FailureKind::OldKept, five.path(1) + ".tmp.old", EACCES,
                                five.path(1))}));
    EXPECT_EQ(five.extra_names(), (std::set<std::string>{"f1.tmp", "f1.tmp.old"}));
}

// Each call of the commit failing in turn, every call of every kind that a run without a fault
// makes, up to the last file's checks and the removals: the tree is all old, or all new with at
// most a reported old file (or journal) left; never half and half, never silently.
TEST(ListCommitSweep, EachCallFailingInTurn) {
    for (const bool can_exchange : {true, false}) {
        for (const auto& keep_open : kKeptOpen) {
            std::map<std::string, int> made;  // by a run without a fault
            {
                Five counted;
                counted.keep_open = keep_open;
                ScriptedCalls calls({}, can_exchange);
                ASSERT_TRUE(counted.run(calls).empty());
                for (const std::string call : {"exchange", "link", "rename", "unlink", "status",
                                               "sync", "sync_file_system", "open_folder"}) {
                    made[call] = calls.count(call);
                }
                // Each file is checked before and after it is put in place, and its old file
                // before its removal.
                EXPECT_GE(made["status"], 15);
            }
            for (const auto& [call, count] : made) {
                for (int when = 1; when <= count; ++when) {
                    SCOPED_TRACE(call + " #" + std::to_string(when) + " of " +
                                 std::to_string(count) + (can_exchange ? "" : ", no exchange") +
                                 kept_open_name(keep_open));
                    Five five;
                    five.keep_open = keep_open;
                    ScriptedCalls calls({{call, when, EIO, {}}}, can_exchange);
                    const std::vector<Failure> failures = five.run(calls);
                    EXPECT_GE(calls.count(call), when) << "the call failed was never made";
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
                        EXPECT_EQ(five.extra_names().size(), failures.size())
                            << ::testing::PrintToString(messages(failures));
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The journal and recovery.

// A tree of about 20 files in several folders: files that change, files that do not, two names of
// one file, a file of another owner, and the journal beside them. Every path's content, inode and
// owner is recorded before the run.
struct Tree {
    TempDir dir;
    std::vector<std::string> listed;
    std::map<std::string, std::string> old_bytes;
    std::map<std::string, ino_t> old_inodes;
    std::map<std::string, std::pair<uid_t, gid_t>> owners;
    std::string acl;  // d1/f2's ACL; empty where none could be set

    Tree() {
        ::mkdir((dir / "d1").c_str(), 0755);
        ::mkdir((dir / "d2").c_str(), 0755);
        ::mkdir((dir / "d2/d3").c_str(), 0755);
        int n = 0;
        for (const std::string folder : {"", "d1/", "d2/", "d2/d3/"}) {
            for (int i = 0; i < 5; ++i, ++n) {
                const std::string name = folder + "f" + std::to_string(i);
                add(name, n % 3 == 2 ? "nothing " + name + "\n" : "OLD " + name + "\n");
            }
        }
        // A second name of d1/f0, listed too.
        ::link((dir / "d1/f0").c_str(), (dir / "d2/hard").c_str());
        listed.push_back(dir / "d2/hard");
        old_bytes["d2/hard"] = old_bytes["d1/f0"];
        // A file that changes, of another owner and group, where this run may give it one.
        if (::geteuid() == 0) {
            EXPECT_EQ(::chown((dir / "d2/d3/f1").c_str(), 65534, 65534), 0);
        }
        for (const auto& [name, bytes] : old_bytes) {
            const struct stat status = testing::status_of(dir / name);
            old_inodes[name] = status.st_ino;
            owners[name] = {status.st_uid, status.st_gid};
        }
        // A file that changes, with an ACL of its own, where the file system keeps one.
        if (testing::shell("setfacl -m u:nobody:r '" + (dir / "d1/f2") + "' 2>/dev/null") == 0) {
            acl = acl_of("d1/f2");
        }
    }
    std::string acl_of(const std::string& name) const {
        return testing::shell_output("getfacl -cp '" + (dir / name) + "' 2>/dev/null");
    }
    void add(const std::string& name, const std::string& bytes) {
        testing::write_file(dir / name, bytes, 0640);
        listed.push_back(dir / name);
        old_bytes[name] = bytes;
    }
    std::string journal() const { return dir / ".linemorph-journal"; }
    // Gives how many listed paths change.
    int changing() const {
        int count = 0;
        for (const auto& [name, bytes] : old_bytes) {
            count += bytes.rfind("OLD ", 0) == 0 ? 1 : 0;
        }
        return count;
    }

    std::vector<Failure> run(FileCalls& calls) const {
        ListRunOptions options;
        options.calls = &calls;
        options.journal = journal();
        options.keep_open = keep_open;
        const Rule rule{"OLD", "NEW", {}, LineMode::Partial};
        return edit_listed_files(listed, rule, options);
    }
    std::optional<std::size_t> keep_open;  // as Five's

    // Runs the edit in a child process that `calls` may end part way, with the tool's handling of
    // signals; gives its exit status (0 also when the run gave only notices).
    int run_in_child(ScriptedCalls& calls) const {
        const pid_t child = ::fork();
        if (child == 0) {
            if (install_signal_cleanup() != 0) {
                ::_exit(2);
            }
            const std::vector<Failure> failures = run(calls);
            ::_exit(std::all_of(failures.begin(), failures.end(),
                                [](const Failure& one) { return is_notice(one.kind); })
                        ? 0
                        : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Checks that every path holds its old content, by its old inode, or that every one that
    // changes holds its new content; and that nothing else is in the tree (but, with `leftovers`,
    // prepared files that no journal names yet, which the next run clears).
    void expect(bool edited, bool leftovers = false) const {
        for (const auto& [name, bytes] : old_bytes) {
            std::string want = bytes;
            if (edited && bytes.rfind("OLD ", 0) == 0) {
                want = "NEW" + bytes.substr(3);
            }
            EXPECT_EQ(testing::read_file(dir / name), want) << name;
            if (want == bytes) {
                EXPECT_EQ(testing::status_of(dir / name).st_ino, old_inodes.at(name)) << name;
            }
            const struct stat status = testing::status_of(dir / name);
            EXPECT_EQ(status.st_mode & 07777, 0640U) << name;
            EXPECT_EQ(std::make_pair(status.st_uid, status.st_gid), owners.at(name)) << name;
        }
        if (!acl.empty()) {
            EXPECT_EQ(acl_of("d1/f2"), acl);
        }
        std::set<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
            const std::string name = entry.path().string().substr(dir.path().size() + 1);
            const bool leftover = name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
            if (!entry.is_directory() && !(leftovers && leftover)) {
                found.insert(name);
            }
        }
        std::set<std::string> expected;
        for (const auto& [name, bytes] : old_bytes) {
            expected.insert(name);
        }
        EXPECT_EQ(found, expected);
    }
};

// Gives the state of the journal at `path`, or nullopt when there is none.
std::optional<JournalState> state_of(const std::string& path) {
    if (::access(path.c_str(), F_OK) != 0) {
        return std::nullopt;
    }
    JournalState state = JournalState::Torn;
    std::vector<JournalEntry> entries;
    EXPECT_TRUE(parse_journal(testing::read_file(path), state, entries));
    return state;
}

// The run killed at each call of its commit in turn, then recovery (by --recover, or by the next
// run, which then makes the edit): the tree is its old self, inode for inode, while the journal
// is not marked, and its new self once it is; nothing else is left.
TEST(ListCommitKillSweep, EveryCallThenRecovery) {
    for (const bool can_exchange : {true, false}) {
        for (const auto& keep_open : kKeptOpen) {
            for (const bool next_run : {false, true}) {
                int completed = 0;
                std::set<int> states_seen;
                for (int n = 1; completed == 0 && n < 400; ++n) {
                    SCOPED_TRACE(
                        "call #" + std::to_string(n) + (can_exchange ? "" : ", no exchange") +
                        (next_run ? ", next run" : ", --recover") + kept_open_name(keep_open));
                    Tree tree;
                    tree.keep_open = keep_open;
                    ScriptedCalls killer({}, can_exchange);
                    killer.die_at(n);
                    const int status = tree.run_in_child(killer);
                    if (status != kDied) {
                        EXPECT_EQ(status, 0);
                        completed = n;
                        tree.expect(true);
                        continue;
                    }
                    const std::optional<JournalState> state = state_of(tree.journal());
                    states_seen.insert(state ? static_cast<int>(*state) : -1);
                    const bool marked = state == JournalState::Marked;
                    if (next_run) {
                        ScriptedCalls calls({}, can_exchange);
                        const std::vector<Failure> recovered =
                            recover_pending(tree.journal(), Pending::Recover, calls);
                        for (const Failure& one : recovered) {
                            EXPECT_TRUE(is_notice(one.kind)) << failure_message(one);
                        }
                        const std::vector<Failure> failures = tree.run(calls);
                        EXPECT_TRUE(failures.empty())
                            << ::testing::PrintToString(messages(failures));
                        tree.expect(true);
                    } else {
                        ScriptedCalls calls({}, can_exchange);
                        const std::vector<Failure> recovered =
                            recover_pending(tree.journal(), Pending::Recover, calls);
                        if (state) {
                            ASSERT_FALSE(recovered.empty());
                            EXPECT_EQ(
                                failure_message(recovered.back()),
                                testing::message_of(FailureKind::Recovered, {}, tree.changing(),
                                                    marked ? "completed" : "put back"));
                        } else {
                            EXPECT_TRUE(recovered.empty());
                        }
                        tree.expect(marked, !state);
                    }
                }
                EXPECT_GT(completed, 10);
                // No journal yet, written (renames begun or not), marked (removals begun or not).
                EXPECT_EQ(states_seen, (std::set<int>{-1, static_cast<int>(JournalState::Written),
                                                      static_cast<int>(JournalState::Marked)}));
            }
        }
    }
}

// SIGTERM at each call of the commit in turn: the run handles it itself, putting everything back
// before the commit, completing a commit under way (and saying so); the tree is whole, old or new,
// with nothing left to recover.
TEST(ListCommitKillSweep, TermAtEveryCall) {
    for (const bool can_exchange : {true, false}) {
        for (const auto& keep_open : kKeptOpen) {
            // The calls a whole run makes, counted on a tree of its own.
            ScriptedCalls counted({}, can_exchange);
            Tree counted_tree;
            counted_tree.keep_open = keep_open;
            ASSERT_TRUE(counted_tree.run(counted).empty());
            std::set<int> statuses;
            for (int n = 1; n <= counted.total(); ++n) {
                SCOPED_TRACE("call #" + std::to_string(n) + (can_exchange ? "" : ", no exchange") +
                             kept_open_name(keep_open));
                Tree tree;
                tree.keep_open = keep_open;
                ScriptedCalls calls({}, can_exchange);
                calls.terminate_at(n);
                const int status = tree.run_in_child(calls);
                statuses.insert(status);
                ASSERT_TRUE(status == 0 || status == 128 + SIGTERM) << status;
                tree.expect(status == 0);
                EXPECT_FALSE(std::filesystem::exists(tree.journal()));
            }
            EXPECT_GT(counted.total(), 10);
            EXPECT_EQ(statuses, (std::set<int>{0, 128 + SIGTERM}));
        }
    }
}

// A journal cut short anywhere (a crash while it was written): its renames never began, so its
// temporary files go with it and the files stay as they are.
TEST(ListCommitJournal, TornJournalIsRemovedWithItsTemporaryFiles) {
    Five five;
    std::vector<JournalEntry> entries;
    for (int i = 1; i <= 2; ++i) {
        const std::string temp = five.path(i) + ".tmp";
        testing::write_file(temp, Five::new_of(i), 0600);
        const struct stat old_file = testing::status_of(five.path(i));
        const struct stat new_file = testing::status_of(temp);
        entries.push_back({five.path(i), temp, five.path(i) + ".tmp.old", journal_file(old_file),
                           journal_file(new_file)});
    }
    const std::string whole = journal_bytes(entries);
    for (std::size_t length = 0; length < whole.size(); length += 7) {
        SCOPED_TRACE(length);
        JournalState state = JournalState::Written;
        std::vector<JournalEntry> parsed;
        ASSERT_TRUE(parse_journal(whole.substr(0, length), state, parsed));
        EXPECT_EQ(state, JournalState::Torn);
    }
    testing::write_file(five.journal(), whole.substr(0, whole.size() - 3), 0600);
    const std::vector<Failure> recovered = recover_pending(five.journal(), Pending::Recover);
    ASSERT_EQ(recovered.size(), 1U) << ::testing::PrintToString(messages(recovered));
    EXPECT_EQ(failure_message(recovered[0]),
              testing::message_of(FailureKind::Recovered, {}, 2, "put back"));
    EXPECT_EQ(five.extra_names(), std::set<std::string>{});
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(testing::read_file(five.path(i)), Five::old_of(i));
    }
}

// What recovery refuses: a file that is not a journal of ours (a wrong first line), a journal
// that is a symbolic link (never followed), and one that a living run holds. Nothing is touched.
TEST(ListCommitJournal, RefusedJournalsAreLeftAlone) {
    Five five;
    testing::write_file(five.dir / "elsewhere", "linemorph journal 1\n");
    struct Row {
        const char* name;
        std::function<void()> make;
        FailureKind kind;
    };
    const std::vector<Row> rows = {
        {"not ours",
         [&] { testing::write_file(five.journal(), "a journal of something else\n", 0600); },
         FailureKind::JournalInvalid},
        {"a link", [&] { ASSERT_EQ(::symlink("elsewhere", five.journal().c_str()), 0); },
         FailureKind::JournalInvalid},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.make();
        const std::string before = testing::read_file(five.journal());
        const std::vector<Failure> found = recover_pending(five.journal(), Pending::Recover);
        ASSERT_EQ(found.size(), 1U);
        EXPECT_EQ(found[0].kind, row.kind);
        EXPECT_EQ(exit_status(found[0].kind), ExitStatus::RecoveryIncomplete);
        EXPECT_EQ(testing::read_file(five.journal()), before);
        ::unlink(five.journal().c_str());
    }
    EXPECT_EQ(testing::read_file(five.dir / "elsewhere"), "linemorph journal 1\n");
}

// Two runs racing for one journal: while one holds it (its commit under way), the other's look
// finds it held and fails with status 4, changing nothing; a dry run only previews.
TEST(ListCommitJournal, HeldJournalStopsTheOtherRun) {
    Five five;
    ScriptedCalls calls(
        {{"exchange", 1, 0, [&] {
              const std::vector<Failure> other = recover_pending(five.journal(), Pending::Recover);
              ASSERT_EQ(other.size(), 1U);
              EXPECT_EQ(failure_message(other[0]),
                        testing::message_of(FailureKind::JournalHeld, five.journal()));
              EXPECT_EQ(exit_status(other[0].kind), ExitStatus::InputFailed);
              EXPECT_TRUE(recover_pending(five.journal(), Pending::Report).empty());
          }}});
    EXPECT_TRUE(five.run(calls).empty());
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(testing::read_file(five.path(i)), Five::new_of(i));
    }
    EXPECT_EQ(five.extra_names(), std::set<std::string>{});
}

// Two runs racing for one journal, the other way round: the other run's journal appears after
// this run's look found none, before this run creates its own. This run fails as its look would
// have, changing nothing and leaving the other journal as it is: a living run's held journal and
// a dead run's pending one (even an empty one, never locked) with status 4, a link as not a
// journal at all.
TEST(ListCommitJournal, JournalAppearingBeforeTheCreationStopsTheRun) {
    struct Row {
        const char* name;
        std::function<void(const Five&, UniqueFd&)> appear;  // the other run's journal
        FailureKind kind;
        ExitStatus status;
    };
    const auto write_journal = [](const Five& five, const std::string& bytes) {
        testing::write_file(five.journal(), bytes, 0600);
        ASSERT_EQ(::chmod(five.journal().c_str(), 0600), 0);
    };
    const std::string pending_bytes = journal_bytes(
        {{"/nowhere/f", "/nowhere/f.tmp", "/nowhere/f.tmp.old", {1, 2, 5, {}}, {1, 3, 5, {}}}});
    const std::vector<Row> rows = {
        {"held by a living run",
         [&](const Five& five, UniqueFd& held) {
             write_journal(five, "");
             held.reset(::open(five.journal().c_str(), O_RDONLY | O_CLOEXEC));
             ASSERT_TRUE(held);
             ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
         },
         FailureKind::JournalHeld, ExitStatus::InputFailed},
        {"left by a dead run",
         [&](const Five& five, UniqueFd& /*held*/) { write_journal(five, pending_bytes); },
         FailureKind::JournalPending, ExitStatus::InputFailed},
        {"left empty by a dead run",
         [&](const Five& five, UniqueFd& /*held*/) { write_journal(five, ""); },
         FailureKind::JournalPending, ExitStatus::InputFailed},
        {"a link",
         [](const Five& five, UniqueFd& /*held*/) {
             ASSERT_EQ(::symlink("elsewhere", five.journal().c_str()), 0);
         },
         FailureKind::JournalInvalid, ExitStatus::RecoveryIncomplete},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Five five;
        UniqueFd held;
        std::string before;
        // The first call of the commit comes after the look, before the journal's creation.
        ScriptedCalls calls({{"sync_file_system", 1, 0, [&] {
                                  EXPECT_TRUE(
                                      recover_pending(five.journal(), Pending::Recover).empty());
                                  row.appear(five, held);
                                  struct stat found {};
                                  if (::stat(five.journal().c_str(), &found) == 0) {
                                      before = testing::read_file(five.journal());
                                  }
                              }}});
        const std::vector<Failure> failures = five.run(calls);
        ASSERT_EQ(failures.size(), 1U) << ::testing::PrintToString(messages(failures));
        EXPECT_EQ(failure_message(failures[0]), testing::message_of(row.kind, five.journal()));
        EXPECT_EQ(exit_status(failures[0].kind), row.status);
        for (int i = 1; i <= 5; ++i) {
            EXPECT_EQ(testing::read_file(five.path(i)), Five::old_of(i)) << i;
        }
        EXPECT_EQ(five.extra_names(), std::set<std::string>{".linemorph-journal"});
        EXPECT_EQ(testing::status_of(five.journal()).st_mode & S_IFMT,
                  row.kind == FailureKind::JournalInvalid ? S_IFLNK : S_IFREG);
        if (row.kind != FailureKind::JournalInvalid) {
            EXPECT_EQ(testing::read_file(five.journal()), before);
        }
    }
}

// A file changed by someone else since the crash is left alone and reported; every other file is
// put back, and recovery ends with a status of its own.
TEST(ListCommitJournal, FileChangedSinceTheCrashIsLeftAlone) {
    Five five;
    // Killed at the fourth exchange: f1 to f3 are new.
    ScriptedCalls calls({{"exchange", 4, 0, [] { ::_exit(kDied); }}});
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(five.run(calls).empty() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), kDied);
    testing::write_file(five.path(2) + ".theirs", "theirs\n");
    ASSERT_EQ(::rename((five.path(2) + ".theirs").c_str(), five.path(2).c_str()), 0);
    const std::vector<Failure> recovered = recover_pending(five.journal(), Pending::Recover);
    ASSERT_EQ(recovered.size(), 2U) << ::testing::PrintToString(messages(recovered));
    EXPECT_EQ(failure_message(recovered[0]),
              testing::message_of(FailureKind::RecoverChanged, five.path(2), 0, five.journal(),
                                  five.path(2) + ".tmp.old"));
    EXPECT_EQ(exit_status(recovered[0].kind), ExitStatus::RecoveryIncomplete);
    EXPECT_EQ(failure_message(recovered[1]),
              testing::message_of(FailureKind::Recovered, {}, 4, "put back"));
    EXPECT_EQ(testing::read_file(five.path(2)), "theirs\n");
    for (const int i : {1, 3, 4, 5}) {
        EXPECT_EQ(testing::read_file(five.path(i)), Five::old_of(i)) << i;
    }
    // The old content of f2 is kept, by the name no run clears as a leftover, and the message
    // says where: never removed with someone's file in its place.
    EXPECT_EQ(five.extra_names(), std::set<std::string>{"f2.tmp.old"});
    EXPECT_EQ(testing::read_file(five.path(2) + ".tmp.old"), Five::old_of(2));
}

// A file whose inode number is one the journal names is not taken for that file unless its size
// and modification time agree too: the number of a file removed after the crash may have passed to
// someone else's new file at the path, which recovery then leaves alone and reports.
TEST(ListCommitJournal, InodeNumberPassedOnIsNoProofOfIdentity) {
    for (const JournalState state : {JournalState::Written, JournalState::Marked}) {
        const bool marked = state == JournalState::Marked;
        SCOPED_TRACE(marked ? "marked" : "written");
        Five five;
        testing::write_file(five.path(1), "theirs\n");
        const std::string temp = five.path(1) + ".tmp";
        testing::write_file(temp, marked ? Five::old_of(1) : Five::new_of(1));
        // Theirs has the inode number the journal gives the old file (not marked: it is taken for
        // the old file put back) or the new one (marked: taken for the edit done), but it is
        // another file: its modification time is not the one the journal holds.
        JournalFile reused = journal_file(testing::status_of(five.path(1)));
        reused.mtime.tv_sec -= 1;
        const JournalFile other = journal_file(testing::status_of(temp));
        const JournalEntry entry{five.path(1), temp, temp + ".old", marked ? other : reused,
                                 marked ? reused : other};
        testing::write_file(five.journal(), journal_bytes({entry}) + (marked ? kCommitMark : ""),
                            0600);
        const std::vector<Failure> recovered = recover_pending(five.journal(), Pending::Recover);
        ASSERT_EQ(recovered.size(), 2U) << ::testing::PrintToString(messages(recovered));
        EXPECT_EQ(
            failure_message(recovered[0]),
            testing::message_of(FailureKind::RecoverChanged, five.path(1), 0, five.journal()));
        EXPECT_EQ(testing::read_file(five.path(1)), "theirs\n");
        EXPECT_EQ(testing::read_file(temp), marked ? Five::old_of(1) : Five::new_of(1));
    }
}

}  // namespace
}  // namespace linemorph

namespace linemorph {
namespace {

// Gives the identity of a new file made in `five`'s folder and removed again: what a journal
// names as a new file that is gone.
JournalFile removed_file(const Five& five) {
    testing::write_file(five.dir / "gone", "NEW f1\n");
    const JournalFile gone = journal_file(testing::status_of(five.dir / "gone"));
    EXPECT_EQ(::unlink((five.dir / "gone").c_str()), 0);
    return gone;
}

// An undo stopped half way can leave the old file at its path and under the temporary path too:
// recovery removes that second name, as it removes the new file.
TEST(ListCommitJournal, SecondNameOfTheOldFileIsRemoved) {
    Five five;
    const std::string temp = five.path(1) + ".tmp";
    ASSERT_EQ(::link(five.path(1).c_str(), temp.c_str()), 0);
    const JournalFile gone = removed_file(five);
    const JournalEntry entry{five.path(1), temp, temp + ".old",
                             journal_file(testing::status_of(five.path(1))), gone};
    testing::write_file(five.journal(), journal_bytes({entry}), 0600);
    const std::vector<Failure> recovered = recover_pending(five.journal(), Pending::Recover);
    EXPECT_EQ(messages(recovered), std::vector<std::string>{testing::message_of(
                                       FailureKind::Recovered, {}, 1, "put back")});
    EXPECT_EQ(testing::read_file(five.path(1)), Five::old_of(1));
    EXPECT_EQ(five.extra_names(), std::set<std::string>{});
}

// A file changed since the crash whose old content cannot be given the second name that no run
// clears fails the recovery, and the journal stays: the next run must not clear that content at
// the temporary path as a leftover.
TEST(ListCommitJournal, OldContentNotKeptKeepsTheJournal) {
    Five five;
    const std::string temp = five.path(1) + ".tmp";
    ASSERT_EQ(::rename(five.path(1).c_str(), temp.c_str()), 0);
    testing::write_file(five.path(1), "theirs\n");
    const JournalFile gone = removed_file(five);
    const JournalEntry entry{five.path(1), temp, temp + ".old",
                             journal_file(testing::status_of(temp)), gone};
    testing::write_file(five.journal(), journal_bytes({entry}), 0600);
    ScriptedCalls calls({{"link", 1, EIO, {}}});
    const std::vector<Failure> recovered = recover_pending(five.journal(), Pending::Recover, calls);
    ASSERT_FALSE(recovered.empty());
    EXPECT_EQ(failure_message(recovered[0]),
              testing::message_of(FailureKind::RecoverFailed, five.path(1), EIO, five.journal()));
    EXPECT_TRUE(std::filesystem::exists(five.journal()));
    EXPECT_EQ(testing::read_file(temp), Five::old_of(1));
    EXPECT_EQ(testing::read_file(five.path(1)), "theirs\n");
}

// A mark whose sync fails is taken back before anything is undone, so that whatever stops the
// undo half way, recovery puts every file back rather than completing half of them; where even
// taking it back fails, everything stays as it stands for recovery to settle one way.
TEST(ListCommitJournal, FailedMarkIsTakenBackBeforeTheUndo) {
    int mark_sync = 0;
    {
        Five counted;
        ScriptedCalls calls;
        ASSERT_TRUE(counted.run(calls).empty());
        mark_sync = calls.count("sync");  // the mark's is the last
    }
    struct Row {
        const char* name;
        std::vector<ScriptedCalls::Step> steps;
        int status;  // the child's: 1 failed, kDied killed
    };
    const std::vector<Row> rows = {
        {"UndoneWhole", {{"sync", mark_sync, EIO, {}}}, 1},
        {"UndoKilledHalfWay",
         {{"sync", mark_sync, EIO, {}}, {"exchange", 7, 0, [] { ::_exit(kDied); }}},
         kDied},
        {"MarkCannotBeTakenBack",
         {{"sync", mark_sync, EIO, {}}, {"sync", mark_sync + 1, EIO, {}}},
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Five five;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ScriptedCalls calls(row.steps);
            ::_exit(five.run(calls).empty() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), row.status);
        (void)recover_pending(five.journal(), Pending::Recover);
        for (int i = 1; i <= 5; ++i) {
            EXPECT_EQ(testing::read_file(five.path(i)), Five::old_of(i)) << i;
        }
        EXPECT_EQ(five.extra_names(), std::set<std::string>{});
    }
}

// Recovery acts only on a journal as this tool writes one: a regular file of the user's own,
// private, of one name, whose entries name an absolute file and the temporary paths formed from
// it. Here the journal would swap a planted f1.tmp into f1's place.
TEST(ListCommitJournal, ForeignJournalsAreNeverActedOn) {
    struct Row {
        const char* name;
        mode_t mode;
        bool planted_path;  // the old file named at a path of the journal's own choosing
        std::function<void(const Five&)> more;
        bool acted_on;
    };
    const std::vector<Row> rows = {
        {"OursIsRecovered", 0600, false, {}, true},
        {"ReadableByOthers", 0640, false, {}, false},
        {"TwoNames", 0600, false,
         [](const Five& five) {
             ASSERT_EQ(::link(five.journal().c_str(), (five.dir / "second").c_str()), 0);
         },
         false},
        {"AnotherOwner", 0600, false,
         [](const Five& five) {
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(five.journal().c_str(), 65534, 65534), 0);
             } else {
                 ASSERT_EQ(::unlink(five.journal().c_str()), 0);  // nothing to find: not acted on
             }
         },
         false},
        {"PathsOfItsOwn", 0600, true, {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Five five;
        const std::string planted = row.planted_path ? five.dir / "planted" : five.path(1) + ".tmp";
        testing::write_file(planted, "EVIL\n", 0600);
        const struct stat target = testing::status_of(five.path(1));
        const struct stat evil = testing::status_of(planted);
        const JournalEntry entry{five.path(1), row.planted_path ? planted : five.path(1) + ".tmp",
                                 five.path(1) + ".tmp.old", journal_file(evil),
                                 journal_file(target)};
        testing::write_file(five.journal(), journal_bytes({entry}), row.mode);
        ASSERT_EQ(::chmod(five.journal().c_str(), row.mode), 0);
        if (row.more) {
            row.more(five);
        }
        const std::vector<Failure> found = recover_pending(five.journal(), Pending::Recover);
        EXPECT_EQ(testing::read_file(five.path(1)), row.acted_on ? "EVIL\n" : Five::old_of(1));
        if (!row.acted_on && ::access(five.journal().c_str(), F_OK) == 0) {
            ASSERT_EQ(found.size(), 1U);
            EXPECT_EQ(found[0].kind, FailureKind::JournalInvalid);
            EXPECT_EQ(testing::read_file(planted), "EVIL\n");
        }
    }
}

// A journal cut short before it named any file has nothing to recover and nothing to say: it is
// removed, so that the next run can write its own.
TEST(ListCommitJournal, EmptyJournalIsRemovedSilently) {
    for (const char* bytes : {"", "linemorph jo"}) {
        Five five;
        testing::write_file(five.journal(), bytes, 0600);
        EXPECT_TRUE(recover_pending(five.journal(), Pending::Report).empty());
        EXPECT_TRUE(recover_pending(five.journal(), Pending::Recover).empty());
        EXPECT_EQ(::access(five.journal().c_str(), F_OK), -1);
    }
}

}  // namespace
}  // namespace linemorph

namespace linemorph {
namespace {

// A run of Five's files killed part way through its commit, in a child process, leaving its
// journal: written, with f1 and f2 new (killed at the third file's renaming), or marked, with the
// old files of f1 and f2 removed (killed at the third removal).
struct Interrupted {
    const char* name;
    bool marked;
    bool can_exchange;

    void make(const Five& five) const {
        const char* call = marked ? "unlink" : can_exchange ? "exchange" : "link";
        ScriptedCalls calls({{call, 3, 0, [] { ::_exit(kDied); }}}, can_exchange);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::_exit(five.run(calls).empty() ? 0 : 1);
        }
        ASSERT_EQ(testing::wait_status(child) >> 8, kDied);
        ASSERT_TRUE(state_of_journal(five) ==
                    (marked ? JournalState::Marked : JournalState::Written));
    }

    static std::optional<JournalState> state_of_journal(const Five& five) {
        if (::access(five.journal().c_str(), F_OK) != 0) {
            return std::nullopt;
        }
        JournalState state = JournalState::Torn;
        std::vector<JournalEntry> entries;
        EXPECT_TRUE(parse_journal(testing::read_file(five.journal()), state, entries));
        return state;
    }

    // Checks that every file is whole, old or new, and that recovery is done: all old (put back)
    // or all new (completed), with nothing left beside them.
    void expect_recovered(const Five& five) const {
        for (int i = 1; i <= 5; ++i) {
            EXPECT_EQ(testing::read_file(five.path(i)), marked ? Five::new_of(i) : Five::old_of(i))
                << i;
        }
        EXPECT_EQ(five.extra_names(), std::set<std::string>{});
    }
};

const Interrupted kInterrupted[] = {
    {"written", false, true},
    {"written, no exchange", false, false},
    {"marked", true, true},
    {"marked, no exchange", true, false},
};

// Fails each call of `kinds` in turn, every one that a recovery without a fault makes, in a
// recovery from a written journal and from a marked one: every file stays whole (old or new), a
// failure is reported with status 8 and its error, and keeps the journal, and the next recovery,
// without a fault, finishes the job.
void sweep_recovery(const std::vector<std::string>& kinds) {
    for (const Interrupted& start : kInterrupted) {
        std::map<std::string, int> made;  // by a recovery without a fault
        {
            SCOPED_TRACE(start.name);
            Five counted;
            start.make(counted);
            ScriptedCalls calls({}, start.can_exchange);
            const std::vector<Failure> recovered =
                recover_pending(counted.journal(), Pending::Recover, calls);
            ASSERT_EQ(messages(recovered),
                      std::vector<std::string>{testing::message_of(
                          FailureKind::Recovered, {}, 5, start.marked ? "completed" : "put back")});
            start.expect_recovered(counted);
            int all = 0;
            for (const std::string& call : kinds) {
                made[call] = calls.count(call);
                all += made[call];
            }
            EXPECT_GT(all, 0);
        }
        for (const auto& [call, count] : made) {
            for (int when = 1; when <= count; ++when) {
                SCOPED_TRACE(std::string(start.name) + ": " + call + " #" + std::to_string(when) +
                             " of " + std::to_string(count));
                Five five;
                start.make(five);
                ScriptedCalls calls({{call, when, EIO, {}}}, start.can_exchange);
                const std::vector<Failure> recovered =
                    recover_pending(five.journal(), Pending::Recover, calls);
                ASSERT_FALSE(recovered.empty());
                EXPECT_EQ(recovered.back().kind, FailureKind::Recovered);
                for (int i = 1; i <= 5; ++i) {
                    const std::string now = testing::read_file(five.path(i));
                    EXPECT_TRUE(now == Five::old_of(i) || now == Five::new_of(i)) << i << now;
                }
                const bool journal_kept = ::access(five.journal().c_str(), F_OK) == 0;
                for (const Failure& failure : recovered) {
                    if (is_notice(failure.kind)) {
                        continue;
                    }
                    EXPECT_EQ(exit_status(failure.kind), ExitStatus::RecoveryIncomplete);
                    EXPECT_EQ(failure_message(failure),
                              testing::message_of(FailureKind::RecoverFailed, failure.path, EIO,
                                                  five.journal()));
                    EXPECT_TRUE(journal_kept) << failure_message(failure);
                }
                if (!journal_kept) {
                    start.expect_recovered(five);
                    continue;
                }
                ScriptedCalls again({}, start.can_exchange);
                const std::vector<Failure> finished =
                    recover_pending(five.journal(), Pending::Recover, again);
                ASSERT_FALSE(finished.empty());
                for (const Failure& failure : finished) {
                    EXPECT_TRUE(is_notice(failure.kind)) << failure_message(failure);
                }
                start.expect_recovered(five);
            }
        }
    }
}

// The calls that move and remove files, and make that durable, failing in turn.
TEST(ListCommitRecovery, EachCallFailingInTurn) {
    sweep_recovery({"exchange", "rename", "unlink", "sync", "open_folder"});
}

// The same for the looks at each file's identity: a look that fails is never taken for a file
// that is not there (an entry changed by someone else, or a temporary file with nothing to
// remove), but fails the recovery with the error met, the journal kept.
TEST(ListCommitRecovery, EachStatusFailingInTurn) {
    sweep_recovery({"status"});
}

// The failures of the commit that only a fault at one call makes, each made by a real run through
// the calls and checked word for word: the old file that cannot be kept by name, the journal
// that cannot be written (as it is begun, and at its mark), the mark that cannot be taken back,
// and the journal that cannot be removed once the edit is complete.
TEST(ListCommitMessages, EachFailureOfTheCommit) {
    std::map<std::string, int> made;  // by a run without a fault
    {
        Five counted;
        ScriptedCalls calls;
        ASSERT_TRUE(counted.run(calls).empty());
        made["sync"] = calls.count("sync");      // the journal's, its folder's, the mark's
        made["unlink"] = calls.count("unlink");  // the old files', then the journal's
    }
    ASSERT_EQ(made["sync"], 3);
    enum class After { Old, New };
    struct Row {
        const char* name;
        bool can_exchange;
        std::vector<ScriptedCalls::Step> steps;
        std::function<std::vector<std::string>(const Five&)> messages;
        ExitStatus status;
        After after;
        std::set<std::string> left;  // beside the files
        After recovered;             // once the next look has settled what is left
    };
    const std::vector<Row> rows = {
        {"KeepOld",
         false,
         {{"link", 2, EMLINK, {}}},
         [](const Five& five) {
             return std::vector<std::string>{testing::message_of(
                 FailureKind::KeepOld, five.path(2), EMLINK, five.path(2) + ".tmp.old")};
         },
         ExitStatus::RenameFailed,
         After::Old,
         {},
         After::Old},
        {"JournalWriteAtItsSync",
         true,
         {{"sync", 1, ENOSPC, {}}},
         [](const Five& five) {
             return std::vector<std::string>{
                 testing::message_of(FailureKind::JournalWrite, five.journal(), ENOSPC)};
         },
         ExitStatus::OutputFailed,
         After::Old,
         {},
         After::Old},
        {"JournalWriteAtItsFolder",
         true,
         {{"sync", 2, EIO, {}}},
         [](const Five& five) {
             return std::vector<std::string>{
                 testing::message_of(FailureKind::JournalWrite, five.journal(), EIO)};
         },
         ExitStatus::OutputFailed,
         After::Old,
         {},
         After::Old},
        {"JournalWriteAtTheMark",
         true,
         {{"sync", 3, EIO, {}}},
         [](const Five& five) {
             return std::vector<std::string>{
                 testing::message_of(FailureKind::JournalWrite, five.journal(), EIO)};
         },
         ExitStatus::OutputFailed,
         After::Old,
         {},
         After::Old},
        {"MarkUnknown",
         true,
         {{"sync", 3, EIO, {}}, {"sync", 4, EIO, {}}},
         [](const Five& five) {
             return std::vector<std::string>{
                 testing::message_of(FailureKind::JournalWrite, five.journal(), EIO),
                 testing::message_of(FailureKind::MarkUnknown, five.journal())};
         },
         ExitStatus::OutputFailed,
         After::New,
         {".linemorph-journal", "f1.tmp", "f2.tmp", "f3.tmp", "f4.tmp", "f5.tmp"},
         After::Old},  // the mark was taken back on disk, though its sync failed
        {"JournalKept",
         true,
         {{"unlink", made["unlink"], EBUSY, {}}},
         [](const Five& five) {
             return std::vector<std::string>{
                 testing::message_of(FailureKind::JournalKept, five.journal(), EBUSY)};
         },
         ExitStatus::Success,
         After::New,
         {".linemorph-journal"},
         After::New},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Five five;
        ScriptedCalls calls(row.steps, row.can_exchange);
        const std::vector<Failure> failures = five.run(calls);
        EXPECT_EQ(messages(failures), row.messages(five));
        ASSERT_FALSE(failures.empty());
        EXPECT_EQ(exit_status(failures.front().kind), row.status);
        for (int i = 1; i <= 5; ++i) {
            EXPECT_EQ(testing::read_file(five.path(i)),
                      row.after == After::New ? Five::new_of(i) : Five::old_of(i))
                << i;
        }
        EXPECT_EQ(five.extra_names(), row.left);
        // Whatever is left, the next look settles, one way or the other.
        for (const Failure& one : recover_pending(five.journal(), Pending::Recover)) {
            EXPECT_TRUE(is_notice(one.kind)) << failure_message(one);
        }
        for (int i = 1; i <= 5; ++i) {
            EXPECT_EQ(testing::read_file(five.path(i)),
                      row.recovered == After::New ? Five::new_of(i) : Five::old_of(i))
                << i;
        }
        EXPECT_EQ(five.extra_names(), std::set<std::string>{});
    }
}

// The transaction's steps in their order move it from state to state; any step out of its order
// is a bug, which ends the process naming the step rather than touching a file.
TEST(ListCommitStatesDeathTest, StepOutOfOrderEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string journal = dir / ".linemorph-journal";
    std::vector<ListedRewrite> none;
    const std::vector<std::pair<dev_t, std::string>> folders;
    {
        ListCommit commit(Durability::FileSystem, journal);
        EXPECT_EQ(commit.state(), CommitState::Open);
        commit.watch(folders);
        EXPECT_EQ(commit.state(), CommitState::Watching);
        EXPECT_TRUE(commit.commit(none, 1).empty());
        EXPECT_EQ(commit.state(), CommitState::Committed);
    }
    {
        ListCommit commit(Durability::FileSystem, journal);
        commit.watch(folders);
        commit.abort(none);
        EXPECT_EQ(commit.state(), CommitState::Aborted);
    }
    struct Row {
        const char* name;
        std::function<void(ListCommit&)> steps;
        const char* message;
    };
    const std::vector<Row> rows = {
        {"commit twice",
         [&](ListCommit& commit) {
             commit.watch(folders);
             (void)commit.commit(none, 1);
             (void)commit.commit(none, 1);
         },
         "bug: commit\\(\\) in the wrong state of a list commit"},
        {"commit before watching", [&](ListCommit& commit) { (void)commit.commit(none, 1); },
         "bug: commit\\(\\) in the wrong state of a list commit"},
        {"watch after the commit",
         [&](ListCommit& commit) {
             commit.watch(folders);
             (void)commit.commit(none, 1);
             commit.watch(folders);
         },
         "bug: watch\\(\\) in the wrong state of a list commit"},
        {"abort after the commit",
         [&](ListCommit& commit) {
             commit.watch(folders);
             (void)commit.commit(none, 1);
             commit.abort(none);
         },
         "bug: abort\\(\\) in the wrong state of a list commit"},
        {"commit after an abort",
         [&](ListCommit& commit) {
             commit.watch(folders);
             commit.abort(none);
             (void)commit.commit(none, 1);
         },
         "bug: commit\\(\\) in the wrong state of a list commit"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_DEATH(
            {
                ListCommit commit(Durability::FileSystem, journal);
                row.steps(commit);
            },
            row.message);
    }
    EXPECT_EQ(dir.names(), std::set<std::string>{});
}

}  // namespace
}  // namespace linemorph
