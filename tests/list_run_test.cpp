// Runs over file lists (--files0-from=, --files-from=) through the built tool: each row in a fresh
// folder tree, checking every file's bytes, inode and mtime afterwards, what is left at temporary
// paths, standard output, standard error and the exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "messages.h"
#include "random_cases.h"
#include "support.h"

namespace linemorph {
namespace {

using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;

// What a tree holds at one moment: for each path under its root, its type and identity, and its
// bytes (a link's target for a link).
struct Node {
    mode_t mode = 0;
    ino_t inode = 0;
    struct timespec mtime {};
    nlink_t links = 0;
    std::string bytes;
};
using Tree = std::map<std::string, Node>;

Tree snapshot(const std::string& root) {
    Tree tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string path = entry.path().string();
        const struct stat status = testing::status_of(path);
        Node node{status.st_mode, status.st_ino, status.st_mtim, status.st_nlink, {}};
        if (S_ISREG(status.st_mode) && (status.st_mode & 0444) != 0) {
            node.bytes = testing::read_file(path);
        } else if (S_ISLNK(status.st_mode)) {
            node.bytes = std::filesystem::read_symlink(entry.path()).string();
        }
        tree[path.substr(root.size() + 1)] = node;
    }
    return tree;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Checks that `after` is `before` with exactly the files in `changed` replaced by new files
// holding the given bytes, with the old type and permission bits; every other path is untouched
// (bytes, inode, mtime) and no other path appeared (no temporary file left).
void expect_tree(const Tree& before, const Tree& after,
                 const std::map<std::string, std::string>& changed) {
    std::set<std::string> names_before;
    std::set<std::string> names_after;
    for (const auto& [path, node] : before) {
        names_before.insert(path);
    }
    for (const auto& [path, node] : after) {
        names_after.insert(path);
    }
    EXPECT_EQ(names_after, names_before) << "paths appeared or went away";
    for (const auto& [path, old] : before) {
        const auto found = after.find(path);
        if (found == after.end()) {
            continue;
        }
        const Node& now = found->second;
        const auto change = changed.find(path);
        if (change == changed.end()) {
            EXPECT_EQ(now.bytes, old.bytes) << path;
            EXPECT_EQ(now.inode, old.inode) << path << " was replaced";
            // A folder's mtime moves when a file in it is replaced, and only then.
            const bool holds_change =
                S_ISDIR(old.mode) &&
                std::any_of(changed.begin(), changed.end(), [folder = path](const auto& one) {
                    return one.first.rfind(folder + "/", 0) == 0 &&
                           one.first.find('/', folder.size() + 1) == std::string::npos;
                });
            if (!holds_change) {
                EXPECT_TRUE(same_time(now.mtime, old.mtime)) << path << " got a new mtime";
            }
        } else {
            EXPECT_EQ(now.bytes, change->second) << path;
            EXPECT_NE(now.inode, old.inode) << path << " was not replaced";
            EXPECT_EQ(now.mode, old.mode) << path;
        }
    }
    for (const auto& [path, bytes] : changed) {
        EXPECT_EQ(before.count(path), 1U) << "no such path in the tree: " << path;
    }
}

// A fresh folder tree for one row: files by relative path (folders made as needed).
class Workspace {
  public:
    Workspace() {
        ::chmod(dir_.path().c_str(), 0755);
        ::chmod(lists_.path().c_str(), 0755);  // readable by an unprivileged run too
    }

    const std::string& root() const { return dir_.path(); }
    std::string operator/(const std::string& name) const { return dir_ / name; }

    void add(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
        std::filesystem::create_directories(std::filesystem::path(dir_ / path).parent_path());
        testing::write_file(dir_ / path, bytes, mode);
    }

    // Gives the path of `name` in a folder of this workspace's own, outside the tree (never
    // beside it: the tree's folder is in the shared temporary folder).
    std::string outside(const std::string& name) const { return lists_ / name; }

    // Writes the list into a file outside the tree; gives its path.
    std::string write_list(const std::string& bytes) {
        testing::write_file(lists_ / "list", bytes);
        return lists_ / "list";
    }

    RunResult run(const std::vector<std::string>& args, RunOptions options = {}) const {
        options.cwd = root();
        return testing::run_tool(args, options);
    }

  private:
    TempDir dir_;
    TempDir lists_;
};

std::string nul_list(const std::vector<std::string>& paths) {
    std::string list;
    for (const auto& path : paths) {
        list += path;
        list += '\0';
    }
    return list;
}

// ---------------------------------------------------------------------------------------------
// The table of list runs.

enum class Form { Nul, Lines, NulOnStandardInput };

struct ListRow {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path, bytes
    std::function<void(Workspace&)> setup;                   // more: links, folders, FIFOs
    Form form;
    std::string list;
    std::vector<std::string> args;  // after the list option
    int status;
    std::string err;
    std::map<std::string, std::string> changed;  // path -> its new bytes
    std::string out = "";                        // standard output: a dry run's diff
};

std::vector<ListRow> list_rows() {
    const std::string non_utf8 = "\xff\xfe name";
    const std::vector<std::string> edit{"OLD", "NEW", "-#define"};
    return {
        {"NulNamesWithSpacesNewlinesAndNonUtf8",
         {{"a b", "x OLD\n"}, {"new\nline", "OLD OLD\n"}, {non_utf8, "OLD\n"}, {"same", "kept\n"}},
         {},
         Form::Nul,
         nul_list({"a b", "new\nline", non_utf8, "same"}),
         edit,
         0,
         "",
         {{"a b", "x NEW\n"}, {"new\nline", "NEW OLD\n"}, {non_utf8, "NEW\n"}}},
        {"LinesWithSpacesAndNonUtf8",
         {{"a b", "OLD\n"}, {non_utf8, "OLD\n"}, {"d/deep", "#define OLD\nOLD\n"}},
         {},
         Form::Lines,
         "a b\n" + non_utf8 + "\nd/deep",
         edit,
         0,
         "",
         {{"a b", "NEW\n"}, {non_utf8, "NEW\n"}, {"d/deep", "#define OLD\nNEW\n"}}},
        {"StandardInput",
         {{"a", "OLD\n"}},
         {},
         Form::NulOnStandardInput,
         nul_list({"a"}),
         edit,
         0,
         "",
         {{"a", "NEW\n"}}},
        // Files larger than the first block the probe reads: the change near the start (found in
        // the first block), across its end, near the end, and a file exactly one block long.
        {"FilesPastTheFirstBlock",
         {{"start", "OLD\n" + std::string(300 * 1024, 'x') + "\n"},
          {"across", std::string(256 * 1024 - 2, 'x') + "\nOLD\n"},
          {"end", std::string(300 * 1024, 'x') + "\nOLD"},
          {"block", "OLD\n" + std::string(256 * 1024 - 5, 'x') + "\n"}},
         {},
         Form::Nul,
         nul_list({"start", "across", "end", "block"}),
         edit,
         0,
         "",
         {{"start", "NEW\n" + std::string(300 * 1024, 'x') + "\n"},
          {"across", std::string(256 * 1024 - 2, 'x') + "\nNEW\n"},
          {"end", std::string(300 * 1024, 'x') + "\nNEW"},
          {"block", "NEW\n" + std::string(256 * 1024 - 5, 'x') + "\n"}}},
        {"UnchangedFilesOnlyRead",
         {{"a", "nothing here\n"}, {"b", "#define OLD\n"}},
         {},
         Form::Nul,
         nul_list({"a", "b"}),
         edit,
         0,
         "",
         {}},
        {"EmptyList", {{"a", "OLD\n"}}, {}, Form::Nul, "", edit, 0, "", {}},
        {"OneEntryReachedBySeveralSpellings",
         {{"a", "OLD\n"}, {"d/b", "OLD\n"}},
         {},
         Form::Nul,
         nul_list({"a", "./a", "d/../a", "a", "d/b", "d//b", "./d/./b"}),
         edit,
         0,
         "",
         {{"a", "NEW\n"}, {"d/b", "NEW\n"}}},
        {"HardLinksEachEdited",
         {{"a", "OLD\n"}},
         [](Workspace& w) { ASSERT_EQ(::link((w / "a").c_str(), (w / "b").c_str()), 0); },
         Form::Nul,
         nul_list({"a", "b"}),
         edit,
         0,
         "",
         {{"a", "NEW\n"}, {"b", "NEW\n"}}},
        {"LinkWhoseFileChanges",
         {{"a", "OLD\n"}, {"c", "OLD\n"}},
         [](Workspace& w) { ASSERT_EQ(::symlink("a", (w / "l").c_str()), 0); },
         Form::Nul,
         nul_list({"c", "l"}),
         edit,
         4,
         testing::link_in_list_message("l"),
         {}},
        {"LinkWhoseFileStays",
         {{"a", "kept\n"}, {"c", "OLD\n"}},
         [](Workspace& w) { ASSERT_EQ(::symlink("a", (w / "l").c_str()), 0); },
         Form::Nul,
         nul_list({"l", "c"}),
         edit,
         0,
         "",
         {{"c", "NEW\n"}}},
        {"LinkFollowed",
         {{"d/a", "OLD\n"}, {"c", "OLD\n"}},
         [](Workspace& w) { ASSERT_EQ(::symlink("d/a", (w / "l").c_str()), 0); },
         Form::Nul,
         nul_list({"l", "c"}),
         {"--follow-symlinks", "OLD", "NEW"},
         0,
         "",
         {{"d/a", "NEW\n"}, {"c", "NEW\n"}}},
        {"LinksToOneFileFollowedEditItOnce",
         {{"a", "OLD\n"}},
         [](Workspace& w) {
             ASSERT_EQ(::symlink("a", (w / "l").c_str()), 0);
             ASSERT_EQ(::symlink((w / "l").c_str(), (w / "m").c_str()), 0);
         },
         Form::Nul,
         nul_list({"l", "a", "m", "./l"}),
         {"--follow-symlinks", "OLD", "NEW"},
         0,
         "",
         {{"a", "NEW\n"}}},
        {"DanglingLinkFollowed",
         {{"a", "OLD\n"}},
         [](Workspace& w) { ASSERT_EQ(::symlink("gone", (w / "l").c_str()), 0); },
         Form::Nul,
         nul_list({"a", "l"}),
         {"--follow-symlinks", "OLD", "NEW"},
         3,
         testing::stat_message("l", ENOENT),
         {}},
        {"MissingInTheMiddle",
         {{"a", "OLD\n"}, {"c", "OLD\n"}},
         {},
         Form::Nul,
         nul_list({"a", "missing", "c"}),
         edit,
         3,
         testing::stat_message("missing", ENOENT),
         {}},
        {"EmptyEntry",
         {{"a", "OLD\n"}, {"c", "OLD\n"}},
         {},
         Form::Nul,
         std::string("a\0\0c\0", 5),
         edit,
         3,
         testing::stat_message("", ENOENT),
         {}},
        {"FolderInTheMiddle",
         {{"a", "OLD\n"}, {"d/x", "OLD\n"}, {"c", "OLD\n"}},
         {},
         Form::Nul,
         nul_list({"a", "d", "c"}),
         edit,
         4,
         testing::not_regular_message("d"),
         {}},
        {"FifoInTheMiddle",
         {{"a", "OLD\n"}, {"c", "OLD\n"}},
         [](Workspace& w) { ASSERT_EQ(::mkfifo((w / "p").c_str(), 0644), 0); },
         Form::Nul,
         nul_list({"a", "p", "c"}),
         edit,
         4,
         testing::not_regular_message("p"),
         {}},
        {"EmptyEntryIsNoSpellingOfTheFolder",
         {{"a", "OLD\n"}},
         {},
         Form::Nul,
         std::string("\0./\0", 4),
         edit,
         3,
         testing::stat_message("", ENOENT) + testing::not_regular_message("./"),
         {}},
        // A listed file at another entry's temporary path is the user's own, never a leftover:
        // the entry that would replace through it cannot change, in either list order.
        {"ListedTemporaryPathAfterItsEntry",
         {{"f1", "OLD\n"}, {"f1.tmp", "kept\n"}, {"g", "OLD\n"}},
         {},
         Form::Nul,
         nul_list({"g", "f1", "f1.tmp"}),
         edit,
         6,
         testing::listed_temporary_message("f1.tmp", "f1"),
         {}},
        {"ListedTemporaryPathBeforeItsEntry",
         {{"f1", "OLD\n"}, {"f1.tmp", "OLD\n"}},
         {},
         Form::Nul,
         nul_list({"./f1.tmp", "f1"}),
         edit,
         6,
         testing::listed_temporary_message("f1.tmp", "f1"),
         {}},
        {"ListedTemporaryPathOfAnUnchangedEntry",
         {{"f1", "kept\n"}, {"f1.tmp", "OLD\n"}},
         {},
         Form::Nul,
         nul_list({"f1.tmp", "f1"}),
         edit,
         0,
         "",
         {{"f1.tmp", "NEW\n"}}},
        {"ListedTemporaryPathReachedByALink",
         {{"a", "OLD\n"}, {"a.tmp", "kept\n"}},
         [](Workspace& w) { ASSERT_EQ(::symlink("a.tmp", (w / "l").c_str()), 0); },
         Form::Nul,
         nul_list({"a", "l"}),
         {"--follow-symlinks", "OLD", "NEW"},
         6,
         testing::listed_temporary_message("a.tmp", "a"),
         {}},
        // A link on any listed entry's chain stays a link, whichever entry of those that lead to
        // one file is kept: x.tmp -> x, y -> x.tmp.
        {"LinkOnAChainAtTheTemporaryPathListedFirst",
         {{"x", "OLD\n"}},
         [](Workspace& w) {
             ASSERT_EQ(::symlink("x", (w / "x.tmp").c_str()), 0);
             ASSERT_EQ(::symlink("x.tmp", (w / "y").c_str()), 0);
         },
         Form::Nul,
         nul_list({"y", "x"}),
         {"--follow-symlinks", "OLD", "NEW"},
         6,
         testing::open_message("x.tmp", EEXIST) + "\n",
         {}},
        {"LinkOnAChainAtTheTemporaryPathListedLast",
         {{"x", "OLD\n"}},
         [](Workspace& w) {
             ASSERT_EQ(::symlink("x", (w / "x.tmp").c_str()), 0);
             ASSERT_EQ(::symlink("x.tmp", (w / "y").c_str()), 0);
         },
         Form::Nul,
         nul_list({"x", "y"}),
         {"--follow-symlinks", "OLD", "NEW"},
         6,
         testing::open_message("x.tmp", EEXIST) + "\n",
         {}},
        // Not followed, a listed link is still read through: the file it leads to is the user's,
        // never a leftover, in either list order; an entry that would replace through it cannot
        // change, and one that would not change leaves it be.
        {"UnfollowedLinkToATemporaryPathListedFirst",
         {{"f1", "OLD\n"}, {"f1.tmp", "mine\n"}},
         [](Workspace& w) { ASSERT_EQ(::symlink("f1.tmp", (w / "l").c_str()), 0); },
         Form::Nul,
         nul_list({"l", "f1"}),
         edit,
         6,
         testing::open_message("f1.tmp", EEXIST) + "\n",
         {}},
        {"UnfollowedLinkToATemporaryPathListedLast",
         {{"f1", "OLD\n"}, {"f1.tmp", "mine\n"}},
         [](Workspace& w) { ASSERT_EQ(::symlink("f1.tmp", (w / "l").c_str()), 0); },
         Form::Nul,
         nul_list({"f1", "l"}),
         edit,
         6,
         testing::open_message("f1.tmp", EEXIST) + "\n",
         {}},
        {"UnfollowedLinkToATemporaryPathOfAnUnchangedEntry",
         {{"f1", "kept\n"}, {"f1.tmp", "mine\n"}, {"g", "OLD\n"}},
         [](Workspace& w) { ASSERT_EQ(::symlink("f1.tmp", (w / "l").c_str()), 0); },
         Form::Nul,
         nul_list({"f1", "l", "g"}),
         edit,
         0,
         "",
         {{"g", "NEW\n"}}},
        // A dangling link's target is no leftover to fill: a file made there would be read
        // through the link.
        {"DanglingLinkToATemporaryPathListedFirst",
         {{"f1", "OLD\n"}},
         [](Workspace& w) { ASSERT_EQ(::symlink("f1.tmp", (w / "l").c_str()), 0); },
         Form::Nul,
         nul_list({"l", "f1"}),
         edit,
         3,
         testing::stat_message("l", ENOENT) + testing::open_message("f1.tmp", EEXIST) + "\n",
         {}},
        {"DanglingLinkToATemporaryPathListedLast",
         {{"f1", "OLD\n"}},
         [](Workspace& w) { ASSERT_EQ(::symlink("f1.tmp", (w / "l").c_str()), 0); },
         Form::Nul,
         nul_list({"f1", "l"}),
         edit,
         6,
         testing::open_message("f1.tmp", EEXIST) + "\n" + testing::stat_message("l", ENOENT),
         {}},
        // A chain that breaks keeps its links all the same: x.tmp -> gone, z -> x.tmp.
        {"LinkOnABrokenChainAtTheTemporaryPathListedFirst",
         {{"x", "OLD\n"}},
         [](Workspace& w) {
             ASSERT_EQ(::symlink("gone", (w / "x.tmp").c_str()), 0);
             ASSERT_EQ(::symlink("x.tmp", (w / "z").c_str()), 0);
         },
         Form::Nul,
         nul_list({"z", "x"}),
         {"--follow-symlinks", "OLD", "NEW"},
         3,
         testing::stat_message("z", ENOENT) + testing::open_message("x.tmp", EEXIST) + "\n",
         {}},
        {"LinkOnABrokenChainAtTheTemporaryPathListedLast",
         {{"x", "OLD\n"}},
         [](Workspace& w) {
             ASSERT_EQ(::symlink("gone", (w / "x.tmp").c_str()), 0);
             ASSERT_EQ(::symlink("x.tmp", (w / "z").c_str()), 0);
         },
         Form::Nul,
         nul_list({"x", "z"}),
         {"--follow-symlinks", "OLD", "NEW"},
         6,
         testing::open_message("x.tmp", EEXIST) + "\n" + testing::stat_message("z", ENOENT),
         {}},
        {"LinkOnABrokenUnfollowedChainAtTheTemporaryPath",
         {{"x", "OLD\n"}},
         [](Workspace& w) {
             ASSERT_EQ(::symlink("gone", (w / "x.tmp").c_str()), 0);
             ASSERT_EQ(::symlink("x.tmp", (w / "z").c_str()), 0);
         },
         Form::Nul,
         nul_list({"x", "z"}),
         edit,
         6,
         testing::open_message("x.tmp", EEXIST) + "\n" + testing::stat_message("z", ENOENT),
         {}},
        // Another name of a listed file at an entry's temporary path is the user's: b.tmp is a
        // hard link of a. It is neither cleared nor taken for another run's file.
        {"HardLinkOfAListedFileAtATemporaryPathListedFirst",
         {{"a", "OLD\n"}, {"b", "OLD\n"}},
         [](Workspace& w) { ASSERT_EQ(::link((w / "a").c_str(), (w / "b.tmp").c_str()), 0); },
         Form::Nul,
         nul_list({"a", "b"}),
         edit,
         6,
         testing::open_message("b.tmp", EEXIST) + "\n",
         {}},
        {"HardLinkOfAListedFileAtATemporaryPathListedLast",
         {{"a", "OLD\n"}, {"b", "OLD\n"}},
         [](Workspace& w) { ASSERT_EQ(::link((w / "a").c_str(), (w / "b.tmp").c_str()), 0); },
         Form::Nul,
         nul_list({"b", "a"}),
         edit,
         6,
         testing::open_message("b.tmp", EEXIST) + "\n",
         {}},
        {"HardLinksEachEditedFollowingLinks",
         {{"a", "OLD\n"}},
         [](Workspace& w) {
             ASSERT_EQ(::link((w / "a").c_str(), (w / "b").c_str()), 0);
             ASSERT_EQ(::symlink("b", (w / "l").c_str()), 0);
         },
         Form::Nul,
         nul_list({"l", "a", "b"}),
         {"--follow-symlinks", "OLD", "NEW"},
         0,
         "",
         {{"a", "NEW\n"}, {"b", "NEW\n"}}},
        {"MoreThanTwentyFailuresCounted",
         {{"a", "OLD\n"}},
         {},
         Form::Nul,
         nul_list({"a",   "m1",  "m2",  "m3",  "m4",  "m5",  "m6",  "m7",
                   "m8",  "m9",  "m10", "m11", "m12", "m13", "m14", "m15",
                   "m16", "m17", "m18", "m19", "m20", "m21", "m22"}),
         edit,
         3,
         [] {
             std::string err;
             for (int i = 1; i <= 20; ++i) {
                 err += testing::stat_message("m" + std::to_string(i), ENOENT);
             }
             return err + "...and 2 more files failed\n";
         }(),
         {}},
        // The options of a single edit, in a list run, real and dry. --word counts kfree( after
        // a space but not inside vkfree(; priv neither in netdev_priv nor in private.
        {"WordInAList",
         {{"a", "x = kfree(p);\n"},
          {"b", "vkfree(p);\n"},
          {"d/c", "vkfree(p); kfree(q); kfree(r);\n"}},
         {},
         Form::Nul,
         nul_list({"a", "b", "d/c"}),
         {"--word", "kfree(", "kvfree("},
         0,
         "",
         {{"a", "x = kvfree(p);\n"}, {"d/c", "vkfree(p); kvfree(q); kfree(r);\n"}}},
        {"WordInAListDryRun",
         {{"a", "netdev_priv(dev)->priv = priv;\n"}, {"b", "private\n"}, {"d/c", "priv\n"}},
         {},
         Form::Nul,
         nul_list({"a", "b", "d/c"}),
         {"--dryrun", "--word", "priv", "private"},
         0,
         "",
         {},
         "--- a\n+++ a\n@@ -1 +1 @@\n-netdev_priv(dev)->priv = priv;\n"
         "+netdev_priv(dev)->private = priv;\n"
         "--- d/c\n+++ d/c\n@@ -1 +1 @@\n-priv\n+private\n"},
        {"AllInAListDryRun",
         {{"a", "OLD OLD\nx\n"}, {"b", "OLD-OLD-OLD\n"}, {"c", "#define OLD OLD\n"}},
         {},
         Form::Nul,
         nul_list({"a", "b", "c"}),
         {"--dryrun", "--all", "OLD", "NEW", "-#define"},
         0,
         "",
         {},
         "--- a\n+++ a\n@@ -1,2 +1,2 @@\n-OLD OLD\n+NEW NEW\n x\n"
         "--- b\n+++ b\n@@ -1 +1 @@\n-OLD-OLD-OLD\n+NEW-NEW-NEW\n"},
        // The colours of a one-file dry run, file by file: each line's escapes closed before its
        // line feed, the marker of a missing line feed left plain.
        {"ColorAlwaysInAListDryRun",
         {{"a", "x\nOLD\n"}, {"d/b", "OLD"}},
         {},
         Form::Nul,
         nul_list({"a", "d/b"}),
         {"--dryrun", "--color=always", "OLD", "NEW"},
         0,
         "",
         {},
         "\033[1m--- a\033[m\n\033[1m+++ a\033[m\n\033[36m@@ -1,2 +1,2 @@\033[m\n x\n"
         "\033[31m-OLD\033[m\n\033[32m+NEW\033[m\n"
         "\033[1m--- d/b\033[m\n\033[1m+++ d/b\033[m\n\033[36m@@ -1 +1 @@\033[m\n"
         "\033[31m-OLD\033[m\n\\ No newline at end of file\n"
         "\033[32m+NEW\033[m\n\\ No newline at end of file\n"},
        {"ColorNeverInAListDryRun",
         {{"a", "x\nOLD\n"}, {"d/b", "OLD"}},
         {},
         Form::Nul,
         nul_list({"a", "d/b"}),
         {"--dryrun", "--color=never", "OLD", "NEW"},
         0,
         "",
         {},
         "--- a\n+++ a\n@@ -1,2 +1,2 @@\n x\n-OLD\n+NEW\n"
         "--- d/b\n+++ d/b\n@@ -1 +1 @@\n-OLD\n\\ No newline at end of file\n"
         "+NEW\n\\ No newline at end of file\n"},
        // --stats over folders within folders: the files that stay and the binary file skipped
        // are counted among those considered, not among those changed.
        {"StatsOnANestedTree",
         {{"top", "OLD\n"},
          {"d/same", "kept\n"},
          {"d/e/deep", "OLD\nx\nOLD OLD\n"},
          {"d/e/f/same", "nothing\n"},
          {"d/e/f/g/bin", std::string("OLD\0\n", 5)},
          {"d/e/f/g/last", "#define OLD\nOLD\n"}},
         {},
         Form::Lines,
         "top\nd/same\nd/e/deep\nd/e/f/same\nd/e/f/g/bin\nd/e/f/g/last\n",
         {"--stats", "OLD", "NEW", "-#define"},
         0,
         "4 lines changed in 3 of 6 files, 1 binary files skipped\n",
         {{"top", "NEW\n"},
          {"d/e/deep", "NEW\nx\nNEW OLD\n"},
          {"d/e/f/g/last", "#define OLD\nNEW\n"}}},
        {"StatsOnANestedTreeDryRun",
         {{"top", "OLD\n"},
          {"d/same", "kept\n"},
          {"d/e/deep", "OLD\nx\nOLD OLD\n"},
          {"d/e/f/same", "nothing\n"},
          {"d/e/f/g/bin", std::string("OLD\0\n", 5)},
          {"d/e/f/g/last", "#define OLD\nOLD\n"}},
         {},
         Form::Lines,
         "top\nd/same\nd/e/deep\nd/e/f/same\nd/e/f/g/bin\nd/e/f/g/last\n",
         {"--stats", "--dryrun", "OLD", "NEW", "-#define"},
         0,
         "4 lines would change in 3 of 6 files, 1 binary files skipped\n",
         {},
         "--- top\n+++ top\n@@ -1 +1 @@\n-OLD\n+NEW\n"
         "--- d/e/deep\n+++ d/e/deep\n@@ -1,3 +1,3 @@\n-OLD\n+NEW\n x\n-OLD OLD\n+NEW OLD\n"
         "--- d/e/f/g/last\n+++ d/e/f/g/last\n@@ -1,2 +1,2 @@\n #define OLD\n-OLD\n+NEW\n"},
        // Nothing would change (a condition rules the only occurrence out, a binary file is
        // skipped): status 7, and every file keeps its inode and mtime, no temporary file or
        // journal left in the folder the run works in.
        {"MustChangeWithNothingToChange",
         {{"a", "nothing\n"}, {"d/b", "#define OLD\n"}, {"d/e/bin", std::string("OLD\0", 4)}},
         {},
         Form::Nul,
         nul_list({"a", "d/b", "d/e/bin"}),
         {"--must-change", "OLD", "NEW", "-#define"},
         7,
         "Error: no line changed\n",
         {}},
        {"MustChangeWithNothingToChangeDryRun",
         {{"a", "nothing\n"}, {"d/b", "#define OLD\n"}, {"d/e/bin", std::string("OLD\0", 4)}},
         {},
         Form::Nul,
         nul_list({"a", "d/b", "d/e/bin"}),
         {"--dryrun", "--must-change", "OLD", "NEW", "-#define"},
         7,
         "Error: no line changed\n",
         {}},
        {"EveryFailureReportedInListOrder",
         {{"a", "OLD\n"}, {"d/x", "OLD\n"}},
         {},
         Form::Nul,
         nul_list({"d", "a", "gone", "d/"}),
         edit,
         4,
         testing::not_regular_message("d") + testing::stat_message("gone", ENOENT) +
             testing::not_regular_message("d/"),
         {}},
    };
}

class ListTable : public ::testing::TestWithParam<std::string> {};

TEST_P(ListTable, Rows) {
    for (const ListRow& row : list_rows()) {
        SCOPED_TRACE(row.name);
        Workspace work;
        for (const auto& [path, bytes] : row.files) {
            work.add(path, bytes);
        }
        if (row.setup) {
            row.setup(work);
        }
        const std::string list = work.write_list(row.list);
        std::vector<std::string> args{GetParam()};
        RunOptions options;
        switch (row.form) {
            case Form::Nul:
                args.push_back("--files0-from=" + list);
                break;
            case Form::Lines:
                args.push_back("--files-from=" + list);
                break;
            case Form::NulOnStandardInput:
                args.push_back("--files0-from=-");
                options.stdin_path = list;
                break;
        }
        args.insert(args.end(), row.args.begin(), row.args.end());
        const Tree before = snapshot(work.root());
        const RunResult result = work.run(args, options);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.err, row.err);
        EXPECT_EQ(result.out, row.out);
        expect_tree(before, snapshot(work.root()), row.changed);
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, ListTable, ::testing::Values("--jobs=1", "--jobs=7"),
                         [](const auto& info) {
                             return info.param == "--jobs=1" ? "One" : "Many";
                         });

// ---------------------------------------------------------------------------------------------
// The command line and the list itself.

TEST(ListCommandLine, TurnedAwayWithTheUsageText) {
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Row> rows = {
        {{"--files0-from=l", "--input=a", "x", "y"}, testing::kListAndInputMessage},
        {{"--input=", "--files-from=l", "x", "y"}, testing::kListAndInputMessage},
        {{"--files0-from=l", "--files-from=l", "x", "y"}, testing::kTwoListsMessage},
        {{"--jobs=0", "--files0-from=l", "x", "y"}, testing::kBadJobsMessage},
        {{"--jobs=", "--files0-from=l", "x", "y"}, testing::kBadJobsMessage},
        {{"--jobs=1025", "--files0-from=l", "x", "y"}, testing::kBadJobsMessage},
        {{"--jobs=-2", "--files0-from=l", "x", "y"}, testing::kBadJobsMessage},
        {{"--jobs", "--files0-from=l", "x", "y"}, ""},
        {{"--files0-from=l", "", "y"}, testing::kEmptySearchMessage},
    };
    Workspace work;
    work.add("a", "x\n");
    for (const Row& row : rows) {
        const RunResult result = work.run(row.args);
        EXPECT_EQ(result.status, 1) << row.args[0];
        EXPECT_EQ(result.out.substr(0, 11), "linemorph -") << row.args[0];
        EXPECT_EQ(result.err, row.err) << row.args[0];
        EXPECT_EQ(testing::read_file(work / "a"), "x\n");
    }
}

TEST(ListCommandLine, ListThatCannotBeRead) {
    Workspace work;
    work.add("a", "OLD\n");
    ASSERT_EQ(::mkdir((work / "folder").c_str(), 0755), 0);
    const Tree before = snapshot(work.root());
    struct Row {
        std::vector<std::string> args;
        RunOptions options;
        std::string err;
    };
    RunOptions closed_input;
    closed_input.closed_descriptors = {0};
    const std::vector<Row> rows = {
        {{"--files0-from=nolist", "OLD", "NEW"}, {}, testing::list_read_message("nolist", ENOENT)},
        {{"--files-from=folder", "OLD", "NEW"}, {}, testing::list_read_message("folder", EISDIR)},
        {{"--files0-from=-", "OLD", "NEW"},
         closed_input,
         testing::list_read_message("standard input", EBADF)},
    };
    for (const Row& row : rows) {
        const RunResult result = work.run(row.args, row.options);
        EXPECT_EQ(result.status, 4) << row.args[0];
        EXPECT_EQ(result.err, row.err);
        expect_tree(before, snapshot(work.root()), {});
    }
}

// --stats counts the lines and files a list run changes (a file probed and then written counts
// once), and --must-change gives status 7 when none would change, in a real run and a dry run.
TEST(ListCommandLine, StatsAndMustChange) {
    Workspace work;
    work.add("a", "OLD OLD\nx\nOLD\n");
    work.add("b", "nothing\n");
    work.add("c", "OLD\n");
    // "a" twice is one entry: three files considered.
    const std::string list = work.write_list(nul_list({"a", "b", "c", "a"}));
    RunResult result = work.run({"--files0-from=" + list, "--stats", "--dryrun", "OLD", "NEW"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "3 lines would change in 2 of 3 files\n");
    result = work.run(
        {"--files0-from=" + list, "--jobs=2", "--stats", "--must-change", "--all", "OLD", "NEW"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "3 lines changed in 2 of 3 files\n");
    EXPECT_EQ(testing::read_file(work / "a"), "NEW NEW\nx\nNEW\n");
    for (const char* mode : {"--dryrun", "--jobs=1"}) {
        result = work.run({"--files0-from=" + list, mode, "--must-change", "OLD", "NEW"});
        EXPECT_EQ(result.status, 7) << mode;
        EXPECT_EQ(result.out, "") << mode;
        EXPECT_EQ(result.err, "Error: no line changed\n") << mode;
    }
}

// A listed file with a NUL byte among its first 8000 bytes looks binary: a list run leaves it as
// it is, in a real run and a dry run, unless --binary is given. A NUL byte further on does not
// count, and a one-file run edits any file.
TEST(ListBinary, SkippedUnlessAsked) {
    Workspace work;
    work.add("text", "OLD\n");
    work.add("bin", std::string("OLD\0\n", 5));
    work.add("late", std::string(8000, 'x') + std::string("\0OLD\n", 5));
    const Tree before = snapshot(work.root());
    const std::string list = work.write_list(nul_list({"text", "bin", "late"}));
    RunResult result = work.run({"--files0-from=" + list, "--dryrun", "OLD", "NEW"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.find("bin"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("+++ text"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("+++ late"), std::string::npos) << result.out;
    result = work.run({"--files0-from=" + list, "--stats", "OLD", "NEW"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "2 lines changed in 2 of 3 files, 1 binary files skipped\n");
    expect_tree(before, snapshot(work.root()),
                {{"text", "NEW\n"}, {"late", std::string(8000, 'x') + std::string("\0NEW\n", 5)}});
    result = work.run({"--files0-from=" + list, "--binary", "--dryrun", "OLD", "NEW"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("+++ bin"), std::string::npos) << result.out;
    result = work.run({"--binary", "--files0-from=" + list, "--must-change", "OLD", "NEW"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(testing::read_file(work / "bin"), std::string("NEW\0\n", 5));
    // Only binary files hold the search string: nothing changes, and --must-change says so.
    work.add("bin2", std::string("OLD\0", 4));
    result = work.run({"--files-from=" + work.write_list("bin2\n"), "--must-change", "OLD", "NEW"});
    EXPECT_EQ(result.status, 7);
    // A one-file run is not a list run: it edits the file it is given.
    result = work.run({"--input=bin2", "OLD", "NEW"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(testing::read_file(work / "bin2"), std::string("NEW\0", 4));
}

// Gives how many bytes the read calls in the strace logs `logs` (one per process, as -ff writes
// them, so that no call is split across lines) got from the descriptor of the file at `path`
// (strace -y names it): each call's result is what it read.
std::size_t bytes_read_from(const std::vector<std::string>& logs, const std::string& path) {
    const std::string descriptor = "<" + path + ">,";
    std::size_t total = 0;
    for (const std::string& log : logs) {
        for (const testing::StraceCall& call : testing::calls_in(testing::read_file(log))) {
            const bool a_read = call.name == "read" || call.name == "pread64" ||
                                call.name == "readv" || call.name == "preadv" ||
                                call.name == "preadv2";
            const std::size_t result = call.line.rfind(" = ");
            if (a_read && call.line.find(descriptor) != std::string::npos &&
                result != std::string::npos) {
                total += std::stoull(call.line.substr(result + 3));
            }
        }
    }
    return total;
}

// A binary file of megabytes is read no further than the one read of its first block, whatever
// it holds after; a text file beside it, where nothing changes, is read to its end (which shows
// that the reads are counted at all).
TEST(ListBinary, LargeFileReadOnlyInItsFirstBlock) {
    LINEMORPH_SKIP_IF(testing::missing_strace("to count the bytes read"));
    Workspace work;
    std::string lines;
    for (int i = 0; i < 200000; ++i) {
        lines += "OLD line\n";
    }
    work.add("big.bin", std::string("OLD\0", 4) + lines + lines);
    const std::string text(3 * 1024 * 1024 + 5, 'x');
    work.add("big.txt", text);
    const std::string root = std::filesystem::canonical(work.root());
    const std::string list = work.write_list(nul_list({root + "/big.bin", root + "/big.txt"}));
    TempDir logs;
    RunOptions traced;
    traced.prefix = {testing::usable_strace(),
                     "-ff",
                     "-y",
                     "-s",
                     "0",
                     "-e",
                     "trace=read,pread64,readv,preadv,preadv2",
                     "-o",
                     logs / "trace"};
    const Tree before = snapshot(work.root());
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--dryrun"}, std::vector<std::string>{"--stats"}}) {
        for (const auto& entry : std::filesystem::directory_iterator(logs.path())) {
            std::filesystem::remove(entry.path());
        }
        std::vector<std::string> args = options;
        args.insert(args.end(), {"--jobs=1", "--files0-from=" + list, "OLD", "NEW"});
        const RunResult result = work.run(args, traced);
        EXPECT_EQ(result.status, 0) << result.err;
        if (options[0] == "--stats") {
            EXPECT_EQ(result.err, "0 lines changed in 0 of 2 files, 1 binary files skipped\n");
        }
        std::vector<std::string> log_paths;
        for (const auto& entry : std::filesystem::directory_iterator(logs.path())) {
            log_paths.push_back(entry.path());
        }
        const std::size_t binary_read = bytes_read_from(log_paths, root + "/big.bin");
        EXPECT_GE(binary_read, std::size_t{8000}) << options[0];
        EXPECT_LE(binary_read, std::size_t{256} * 1024) << options[0];
        EXPECT_EQ(bytes_read_from(log_paths, root + "/big.txt"), text.size()) << options[0];
        expect_tree(before, snapshot(work.root()), {});
    }
}

// A NUL byte in a list of lines would cut its entry short: "a\0b" would name "a". The list is
// refused whole, from a file and from standard input, and nothing is edited.
TEST(ListCommandLine, NulInLineList) {
    Workspace work;
    work.add("a", "OLD\n");
    work.add("b", "OLD\n");
    const Tree before = snapshot(work.root());
    const std::string list = work.write_list(std::string("b\na\0b\n", 6));
    RunResult result = work.run({"--files-from=" + list, "OLD", "NEW"});
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.err, testing::nul_in_list_message(list));
    expect_tree(before, snapshot(work.root()), {});
    RunOptions from_stdin;
    from_stdin.stdin_path = list;
    result = work.run({"--files-from=-", "--dryrun", "OLD", "NEW"}, from_stdin);
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, testing::nul_in_list_message("standard input"));
    expect_tree(before, snapshot(work.root()), {});
    // The same bytes as a NUL list are two entries, "b\na" and "b\n": both missing, status 3.
    result = work.run({"--files0-from=" + list, "OLD", "NEW"});
    EXPECT_EQ(result.status, 3);
}

// ---------------------------------------------------------------------------------------------
// Real faults in the middle of a list: the whole tree stays as it was.

TEST(ListFaults, UnreadableAsNobody) {
    LINEMORPH_SKIP_IF(testing::missing_setpriv());
    const std::string setpriv = testing::find_program("setpriv");
    Workspace work;
    ::chmod(work.root().c_str(), 0777);
    work.add("a", "OLD\n", 0666);
    work.add("b", "OLD\n", 0600);
    work.add("c", "OLD\n", 0666);
    const Tree before = snapshot(work.root());
    RunOptions options;
    options.prefix = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    const RunResult result = work.run(
        {"--files0-from=" + work.write_list(nul_list({"a", "b", "c"})), "OLD", "NEW"}, options);
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.err, testing::open_message("b", EACCES) + "\n");
    expect_tree(before, snapshot(work.root()), {});
}

TEST(ListFaults, FullDisk) {
    LINEMORPH_SKIP_IF(testing::missing_root("to mount a small tmpfs"));
    Workspace work;
    const std::string small = work / "small";
    ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
    if (testing::shell("mount -t tmpfs -o size=256k tmpfs '" + small + "' 2>/dev/null") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    work.add("small/a", "OLD\n");
    work.add("small/big", "OLD\n" + std::string(150 * 1024, 'x') + "\n");
    work.add("small/c", "OLD\n");
    const Tree before = snapshot(small);
    // One thread, so that c is prepared after big's temporary file is gone: with two, c's may run
    // out of space too while big's fills the disk.
    const RunResult result = testing::run_tool(
        {"--jobs=1", "--files0-from=" + work.write_list(nul_list({"a", "big", "c"})), "OLD", "NEW"},
        testing::in_folder(small));
    EXPECT_EQ(result.status, 6);
    EXPECT_EQ(result.err, testing::write_message("big.tmp", ENOSPC));
    expect_tree(before, snapshot(small), {});
    EXPECT_EQ(testing::shell("umount '" + small + "'"), 0);
}

// A rename that fails in the middle of the commit (onto a mount point) puts back every file
// already replaced: the same inode, the same bytes.
TEST(ListFaults, RenameFailsAfterOthersSucceeded) {
    LINEMORPH_SKIP_IF(testing::missing_root("to bind-mount a file"));
    Workspace work;
    work.add("a", "OLD a\n");
    work.add("b", "OLD b\n");
    work.add("c", "OLD c\n");
    work.add("d/other", "OLD other\n");
    if (testing::shell("mount --bind '" + (work / "d/other") + "' '" + (work / "b") +
                       "' 2>/dev/null") != 0) {
        GTEST_SKIP() << "cannot bind-mount here";
    }
    const Tree before = snapshot(work.root());
    const RunResult result =
        work.run({"--files0-from=" + work.write_list(nul_list({"a", "b", "c"})), "OLD", "NEW"});
    EXPECT_EQ(testing::shell("umount '" + (work / "b") + "'"), 0);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, testing::rename_message("b.tmp", "b", EBUSY));
    Tree after = snapshot(work.root());
    Tree expected = before;
    expected.erase("b");  // seen through the mount before, the file under it now
    after.erase("b");
    expect_tree(expected, after, {});
}

// The descriptors a run holds do not grow with the files it changes: a limit far below two per
// changed file is enough, hard or soft. A limit too low for even one file's stops the run with
// the usual message of the first file that cannot be opened, said once, and changes nothing.
TEST(ListFaults, LowDescriptorLimits) {
    const std::string prlimit = testing::find_program("prlimit");
    if (prlimit.empty()) {
        GTEST_SKIP() << "needs prlimit to set a low descriptor limit";
    }
    Workspace work;
    std::vector<std::string> names;
    std::map<std::string, std::string> changed;
    for (int i = 0; i < 20; ++i) {
        names.push_back("f" + std::to_string(i));
        work.add(names.back(), "OLD\n");
        changed[names.back()] = "NEW\n";
    }
    RunOptions options;
#ifdef LINEMORPH_ADDRESS_SANITIZER
    // The sanitizers open descriptors of their own (a pipe to test whether memory can be read,
    // for a check of an object's type): a limit of a few descriptors fails them, not the tool.
    const std::string low = "--nofile=24:24";
#else
    const std::string low = "--nofile=8:8";
    const std::string list = work.write_list(nul_list(names));
    const Tree before = snapshot(work.root());
    options.prefix = {prlimit, "--nofile=6:6"};
    const RunResult result = work.run({"--jobs=1", "--files0-from=" + list, "OLD", "NEW"}, options);
    // Which call runs out first depends on how many descriptors the process holds besides; it is
    // said once.
    EXPECT_TRUE(result.status == 4 || result.status == 6) << result.status;
    EXPECT_NE(result.err.find(" (" + testing::system_text(EMFILE) + ")\n"), std::string::npos)
        << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    expect_tree(before, snapshot(work.root()), {});
#endif
    for (const std::string& limit : {low, std::string("--nofile=16:4096")}) {
        SCOPED_TRACE(limit);
        Workspace again;
        for (const auto& name : names) {
            again.add(name, "OLD\n");
        }
        const Tree start = snapshot(again.root());
        options.prefix = {prlimit, limit};
        const RunResult edited = again.run(
            {"--jobs=1", "--files0-from=" + again.write_list(nul_list(names)), "OLD", "NEW"},
            options);
        EXPECT_EQ(edited.status, 0) << edited.err;
        expect_tree(start, snapshot(again.root()), changed);
    }
}

// ---------------------------------------------------------------------------------------------
// The dry run over a list, applied with patch -p0 from the same folder, gives the real run's tree.

TEST(ListDryRun, PatchGivesTheRealRunsResult) {
    if (testing::find_program("patch").empty()) {
        GTEST_SKIP() << "needs GNU patch";
    }
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a b", "1\nOLD\n3\n"}, {"d/c", "#define OLD\nOLD OLD\n"}, {"same", "nothing\n"},
        {"tail", "x\nOLD"},     {"e/f", "OLD\nOLD\nOLD\n"},        {"quote\"d", "OLD\n"},
    };
    const std::string list = nul_list({"a b", "d/c", "same", "./a b", "tail", "e/f", "quote\"d"});
    Workspace real;
    Workspace dry;
    for (const auto& [path, bytes] : files) {
        real.add(path, bytes);
        dry.add(path, bytes);
    }
    const std::vector<std::string> edit{"OLD", "NEW", "-#define"};
    std::vector<std::string> args{"--dryrun", "--files0-from=" + dry.write_list(list)};
    args.insert(args.end(), edit.begin(), edit.end());
    const Tree dry_before = snapshot(dry.root());
    const RunResult shown = dry.run(args);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.err, "");
    expect_tree(dry_before, snapshot(dry.root()), {});  // nothing written

    args = {"--files0-from=" + real.write_list(list)};
    args.insert(args.end(), edit.begin(), edit.end());
    ASSERT_EQ(real.run(args).status, 0);

    testing::write_file(dry.outside("change.diff"), shown.out);
    ASSERT_EQ(testing::shell("cd '" + dry.root() + "' && patch -s -p0 < '" +
                             dry.outside("change.diff") + "'"),
              0);
    const Tree patched = snapshot(dry.root());
    const Tree edited = snapshot(real.root());
    ASSERT_EQ(patched.size(), edited.size());
    for (const auto& [path, node] : edited) {
        EXPECT_EQ(patched.at(path).bytes, node.bytes) << path;
    }
}

TEST(ListDryRun, FollowedLinksNamedByTheirFile) {
    Workspace work;
    work.add("a", "OLD\n");
    ASSERT_EQ(::symlink("a", (work / "l").c_str()), 0);
    const Tree before = snapshot(work.root());
    const RunResult result =
        work.run({"--dryrun", "--follow-symlinks",
                  "--files0-from=" + work.write_list(nul_list({"l", "a"})), "OLD", "NEW"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "--- a\n+++ a\n@@ -1 +1 @@\n-OLD\n+NEW\n");
    expect_tree(before, snapshot(work.root()), {});
}

// Each way a list's diff is applied, as the manual page gives it: from the folder the dry run
// ran in with `patch -p0` when every header is relative without .. (listed paths, and followed
// links whose chains give such paths), from / with `patch -p1` for absolute ones (listed, or a
// followed link's absolute target); patch refuses a path with .. (listed, or made from a followed
// link's target), with --follow-symlinks or without, which applies from the folder above when
// every path begins with ../; `git apply --unsafe-paths -p0` from the dry run's folder applies
// every kind, mixed.
TEST(ListDryRun, PatchAppliesAsDocumented) {
    if (testing::find_program("patch").empty()) {
        GTEST_SKIP() << "needs GNU patch";
    }
    const bool have_git = !testing::find_program("git").empty();
    using Listed = std::function<std::vector<std::string>(const Workspace&)>;
    const auto paths = [](std::vector<std::string> listed) -> Listed {
        return [listed](const Workspace&) { return listed; };
    };
    struct Case {
        const char* name;
        std::string run_in;  // below the tree's root
        Listed listed;
        std::vector<std::string> options;
        std::string apply;             // the command, run in the tree's root ({} is the root)
        bool applies;                  // the command succeeds
        std::set<std::string> edited;  // of a and s/b, those the command edits
    };
    const std::vector<std::string> follow{"--follow-symlinks"};
    const std::vector<Case> cases = {
        {"Relative", "", paths({"s/b", "a"}), {}, "patch -s -p0", true, {"a", "s/b"}},
        {"Absolute",
         "",
         [](const Workspace& w) {
             return std::vector<std::string>{w / "s/b", w / "a"};
         },
         {},
         "cd / && patch -s -p1",
         true,
         {"a", "s/b"}},
        {"FollowedLink", "", paths({"l", "s/b"}), follow, "patch -s -p0", true, {"s/b"}},
        {"ClimbingOutRefused",
         "s",
         paths({"../a", "b"}),
         {},
         "cd s && patch -s -f -p0",
         false,
         {"s/b"}},
        {"ClimbingOutFromAbove", "s", paths({"../a"}), {}, "patch -s -p1", true, {"a"}},
        // la -> the absolute path of a; lb -> d/../s/b.
        {"FollowedAbsoluteTargetRefused", "", paths({"la"}), follow, "patch -s -f -p0", false, {}},
        {"FollowedAbsoluteTargetFromTheRoot",
         "",
         paths({"la"}),
         follow,
         "cd / && patch -s -p1",
         true,
         {"a"}},
        {"FollowedDotDotTargetRefused", "", paths({"lb"}), follow, "patch -s -f -p0", false, {}},
        {"FollowSymlinksOptionRefusedToo",
         "",
         paths({"la", "lb"}),
         follow,
         "patch -s -f -p0 --follow-symlinks",
         false,
         {}},
    };
    std::vector<Case> all = cases;
    if (have_git) {
        all.push_back({"EveryKindByGitApply",
                       "",
                       paths({"la", "lb"}),
                       follow,
                       "git apply --unsafe-paths -p0",
                       true,
                       {"a", "s/b"}});
        all.push_back({"ClimbingOutByGitApply",
                       "s",
                       paths({"../a", "b"}),
                       {},
                       "cd s && git apply --unsafe-paths -p0",
                       true,
                       {"a", "s/b"}});
    }
    for (const Case& one : all) {
        SCOPED_TRACE(one.name);
        Workspace work;
        work.add("a", "OLD\n");
        work.add("s/b", "x\nOLD\n");
        ASSERT_EQ(::mkdir((work / "d").c_str(), 0755), 0);
        ASSERT_EQ(::symlink("s/b", (work / "l").c_str()), 0);
        ASSERT_EQ(::symlink((work / "a").c_str(), (work / "la").c_str()), 0);
        ASSERT_EQ(::symlink("d/../s/b", (work / "lb").c_str()), 0);
        std::vector<std::string> args{"--dryrun"};
        args.insert(args.end(), one.options.begin(), one.options.end());
        args.push_back("--files0-from=" + work.write_list(nul_list(one.listed(work))));
        args.insert(args.end(), {"OLD", "NEW"});
        RunOptions options;
        options.cwd = work / one.run_in;
        const RunResult shown = testing::run_tool(args, options);
        ASSERT_EQ(shown.status, 0) << shown.err;
        testing::write_file(work.outside("change.diff"), shown.out);
        const int status = testing::shell("cd '" + work.root() + "' && " + one.apply + " < '" +
                                          work.outside("change.diff") + "' > '" +
                                          work.outside("patch.log") + "' 2>&1");
        EXPECT_EQ(status == 0, one.applies)
            << shown.out << testing::read_file(work.outside("patch.log"));
        EXPECT_EQ(testing::read_file(work / "a"), one.edited.count("a") != 0 ? "NEW\n" : "OLD\n");
        EXPECT_EQ(testing::read_file(work / "s/b"),
                  one.edited.count("s/b") != 0 ? "x\nNEW\n" : "x\nOLD\n");
        for (const char* link : {"l", "la", "lb"}) {
            EXPECT_TRUE(S_ISLNK(testing::status_of(work / link).st_mode)) << link;
        }
    }
}

TEST(ListDryRun, ReportsWhatTheRealRunWould) {
    Workspace work;
    work.add("a", "OLD\n");
    work.add("c", "OLD\n");
    ASSERT_EQ(::symlink("c", (work / "l").c_str()), 0);
    const Tree before = snapshot(work.root());
    const RunResult result =
        work.run({"--dryrun", "--files0-from=" + work.write_list(nul_list({"a", "gone", "l"})),
                  "OLD", "NEW"});
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.err,
              testing::stat_message("gone", ENOENT) + testing::link_in_list_message("l"));
    EXPECT_EQ(result.out, "--- a\n+++ a\n@@ -1 +1 @@\n-OLD\n+NEW\n");
    expect_tree(before, snapshot(work.root()), {});
}

// A file whose size the system gives as 0 though it holds bytes, as /proc's files do, is read to
// its end all the same.
TEST(ListDryRun, FileLargerThanItsSize) {
    if (::access("/proc/version", R_OK) != 0 || testing::status_of("/proc/version").st_size != 0) {
        GTEST_SKIP() << "needs /proc/version, of size 0";
    }
    const std::string version = testing::read_file("/proc/version");
    ASSERT_EQ(version.rfind("Linux", 0), 0U) << version;
    Workspace work;
    const RunResult result =
        work.run({"--dryrun", "--files0-from=" + work.write_list(nul_list({"/proc/version"})),
                  "Linux", "Linus"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("\n+Linus"), std::string::npos) << result.out;
}

// A list dry run opens each listed file once: its diff is written from the descriptor (and the
// first block) its probe read, so that the diff is of the very file probed, whatever now stands
// at its path. strace counts the opens of each file's path, with one thread and with several,
// for a file read whole in its first block, one larger than a block, one that does not change,
// and one reached through a followed link.
TEST(ListDryRun, EachListedFileOpenedOnce) {
    LINEMORPH_SKIP_IF(testing::missing_strace("to count the opens of each file"));
    const std::string strace = testing::usable_strace();
    const std::string big = std::string(300 * 1024, 'x') + "\nOLD big\n";
    for (const std::string jobs : {"--jobs=1", "--jobs=3"}) {
        SCOPED_TRACE(jobs);
        Workspace work;
        work.add("small", "OLD small\n");
        work.add("big", big);
        work.add("same", "kept\n");
        work.add("target", "OLD target\n");
        ASSERT_EQ(::symlink("target", (work / "link").c_str()), 0);
        const std::vector<std::string> files{"small", "big", "same", "target"};
        std::vector<std::string> listed;
        for (const char* name : {"small", "big", "same", "link"}) {
            listed.push_back(work / name);
        }
        const std::string list = work.write_list(nul_list(listed));
        const Tree before = snapshot(work.root());
        TempDir logs;
        RunOptions options;
        options.prefix = {
            strace, "-f", "-o", logs / "strace.log", "-e", "trace=open,openat,openat2,creat"};
        const RunResult result =
            work.run({jobs, "--dryrun", "--follow-symlinks", "--files0-from=" + list, "OLD", "NEW"},
                     options);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, "--- " + (work / "small") + "\n+++ " + (work / "small") +
                                  "\n@@ -1 +1 @@\n-OLD small\n+NEW small\n--- " + (work / "big") +
                                  "\n+++ " + (work / "big") + "\n@@ -1,2 +1,2 @@\n " +
                                  std::string(300 * 1024, 'x') + "\n-OLD big\n+NEW big\n--- " +
                                  (work / "target") + "\n+++ " + (work / "target") +
                                  "\n@@ -1 +1 @@\n-OLD target\n+NEW target\n");
        std::map<std::string, int> opens;
        for (const testing::StraceCall& call :
             testing::calls_in(testing::read_file(logs / "strace.log"))) {
            for (const std::string& name : files) {
                if (call.line.find('"' + (work / name) + '"') != std::string::npos) {
                    ++opens[name];
                }
            }
        }
        for (const std::string& name : files) {
            EXPECT_EQ(opens[name], 1) << name;
        }
        expect_tree(before, snapshot(work.root()), {});
    }
}

// A dry run whose standard output is a listed file (or the file at the end of a listed, followed
// link) writes nothing anywhere: the diffs would land in a file the run reads.
TEST(ListDryRun, StandardOutputIsAListedFile) {
    struct Case {
        const char* name;
        std::string list;
        std::vector<std::string> options;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"Listed", "f1\nf2\nf3\n", {}, testing::output_is_input_message("f2")},
        {"ReachedByAFollowedLink",
         "f1\nl\nf3\n",
         {"--follow-symlinks"},
         testing::output_is_input_message("l")},
        {"ReachedByALink", "f1\nl\nf3\n", {}, testing::output_is_input_message("l")},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        Workspace work;
        work.add("f1", "OLD\n");
        work.add("f2", "OLD\n");
        work.add("f3", "OLD\n");
        ASSERT_EQ(::symlink("f2", (work / "l").c_str()), 0);
        const std::string list = work.write_list(one.list);
        const Tree before = snapshot(work.root());
        std::string command = "cd '" + work.root() + "' && '" + testing::tool_path() + "' --dryrun";
        for (const std::string& option : one.options) {
            command += " " + option;
        }
        command += " --files-from='" + list + "' OLD NEW >> f2 2> ../err";
        const int status = testing::shell(command);
        EXPECT_EQ(status, 6);
        EXPECT_EQ(testing::read_file(work / "../err"), one.err);
        expect_tree(before, snapshot(work.root()), {});
    }
}

// ---------------------------------------------------------------------------------------------
// A list that reaches a file's temporary path (names it, leads to it by a link that is not
// followed, or names another name of the file there): the user's file at the temporary path is
// never cleared nor replaced, in either order, whichever thread gets to which first.

TEST(ListHostile, ListedTemporaryPathsSurviveEveryOrder) {
    enum class Reach { Listed, ByAnUnfollowedLink, AsAnotherNameOfAListedFile };
    struct Case {
        const char* name;
        Reach reach;
        std::string tmp_bytes;  // what the user keeps at name.tmp
        bool tmp_first;         // the entry that reaches name.tmp listed before name
        int status;
    };
    const std::vector<Case> cases = {
        {"UnchangedTmpAfter", Reach::Listed, "kept\n", false, 6},
        {"UnchangedTmpFirst", Reach::Listed, "kept\n", true, 6},
        {"ChangedTmpAfter", Reach::Listed, "OLD\n", false, 6},
        {"ChangedTmpFirst", Reach::Listed, "OLD\n", true, 6},
        {"LinkToTmpAfter", Reach::ByAnUnfollowedLink, "kept\n", false, 6},
        {"LinkToTmpFirst", Reach::ByAnUnfollowedLink, "kept\n", true, 6},
        {"HardLinkAtTmpAfter", Reach::AsAnotherNameOfAListedFile, "OLD\n", false, 6},
        {"HardLinkAtTmpFirst", Reach::AsAnotherNameOfAListedFile, "OLD\n", true, 6},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        for (const char* jobs : {"--jobs=1", "--jobs=4"}) {
            for (int round = 0; round < 5; ++round) {
                Workspace work;
                std::vector<std::string> listed;
                for (int i = 0; i < 16; ++i) {
                    const std::string name = "f" + std::to_string(i);
                    work.add(name, "OLD\n");
                    std::string reaching = name + ".tmp";
                    switch (one.reach) {
                        case Reach::Listed:
                            work.add(reaching, one.tmp_bytes);
                            break;
                        case Reach::ByAnUnfollowedLink:
                            work.add(reaching, one.tmp_bytes);
                            reaching = "l" + std::to_string(i);
                            ASSERT_EQ(::symlink((name + ".tmp").c_str(), (work / reaching).c_str()),
                                      0);
                            break;
                        case Reach::AsAnotherNameOfAListedFile:
                            reaching = "g" + std::to_string(i);
                            work.add(reaching, one.tmp_bytes);
                            ASSERT_EQ(
                                ::link((work / reaching).c_str(), (work / (name + ".tmp")).c_str()),
                                0);
                            break;
                    }
                    if (one.tmp_first) {
                        listed.push_back(reaching);
                    }
                    listed.push_back(name);
                    if (!one.tmp_first) {
                        listed.push_back(reaching);
                    }
                }
                const Tree before = snapshot(work.root());
                const RunResult result = work.run(
                    {jobs, "--files0-from=" + work.write_list(nul_list(listed)), "OLD", "NEW"});
                EXPECT_EQ(result.status, one.status) << jobs;
                EXPECT_NE(result.err.find(one.reach == Reach::Listed
                                              ? testing::listed_temporary_message("f0.tmp", "f0")
                                              : testing::open_message("f0.tmp", EEXIST)),
                          std::string::npos)
                    << result.err;
                EXPECT_EQ(result.err.find("another run"), std::string::npos) << result.err;
                expect_tree(before, snapshot(work.root()), {});
            }
        }
    }
}

// An exclusive lock on a file, as another run holds one on the file it is writing, for as long as
// the object lives.
class HeldLock {
  public:
    explicit HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0) << path;
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0) << path;
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock() { ::close(fd_); }

  private:
    int fd_;
};

// Files that another run holds: a run over a list of them waits once, a moment in all, and then
// fails fast, naming the first file it found held; the dry run names each. The bound (a run
// killed after 10 s) is far above the moment and far below a wait for each of the 100 files.
TEST(ListHostile, FilesHeldByAnotherRunFailFast) {
    Workspace work;
    std::vector<std::string> names;
    std::vector<std::unique_ptr<HeldLock>> held;
    for (int i = 0; i < 100; ++i) {
        names.push_back("f" + std::to_string(i));
        work.add(names.back(), "OLD\n");
        held.push_back(std::make_unique<HeldLock>(work / names.back()));
    }
    const std::string list = work.write_list(nul_list(names));
    const Tree before = snapshot(work.root());
    RunOptions options;
    options.timeout_seconds = 10;
    const RunResult real = work.run({"--jobs=1", "--files0-from=" + list, "OLD", "NEW"}, options);
    EXPECT_FALSE(real.timed_out);
    EXPECT_EQ(real.status, 4);
    EXPECT_EQ(real.err, testing::edited_elsewhere_message("f0"));
    const RunResult dry =
        work.run({"--jobs=2", "--dryrun", "--files0-from=" + list, "OLD", "NEW"}, options);
    EXPECT_FALSE(dry.timed_out);
    EXPECT_EQ(dry.status, 4);
    EXPECT_EQ(dry.out, "");
    EXPECT_EQ(dry.err.rfind(testing::edited_elsewhere_message("f0"), 0), 0U) << dry.err;
    expect_tree(before, snapshot(work.root()), {});
    // A file that another run's temporary file holds: the same message, naming the listed file.
    held.clear();
    work.add("f7.tmp", "half written\n", 0600);
    const HeldLock temp(work / "f7.tmp");
    const Tree with_temp = snapshot(work.root());
    const RunResult blocked =
        work.run({"--jobs=1", "--files0-from=" + list, "OLD", "NEW"}, options);
    EXPECT_EQ(blocked.status, 4);
    EXPECT_EQ(blocked.err, testing::edited_elsewhere_message("f7"));
    expect_tree(with_temp, snapshot(work.root()), {});
}

// Two runs over overlapping lists, started together, each with its own edit: at least one of them
// succeeds, and every file holds exactly the edits of the runs that succeeded.
TEST(ListHostile, OverlappingRunsNeverBothFailNorLoseAnEdit) {
    constexpr int kFiles = 120;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        Workspace work;
        std::vector<std::string> first;
        std::vector<std::string> second;
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "f" + std::to_string(i);
            work.add(name, "A0 B0\n");
            if (i < kFiles * 2 / 3) {
                first.push_back(name);
            }
            if (i >= kFiles / 3) {
                second.push_back(name);
            }
        }
        testing::write_file(work / "../first", nul_list(first));
        testing::write_file(work / "../second", nul_list(second));
        const std::string tool = "'" + testing::tool_path() + "'";
        const std::string statuses = testing::shell_output(
            "cd '" + work.root() + "' && { " + tool +
            " --jobs=2 --files0-from=../first A0 A1 2>../err1; echo a$? >../s1; } & { cd '" +
            work.root() + "' && " + tool +
            " --jobs=2 --files0-from=../second B0 B1 2>../err2; echo b$? >../s2; } & wait; cat '" +
            work.root() + "/../s1' '" + work.root() + "/../s2'");
        const bool first_won = statuses.find("a0") != std::string::npos;
        const bool second_won = statuses.find("b0") != std::string::npos;
        EXPECT_TRUE(first_won || second_won) << statuses << testing::read_file(work / "../err1")
                                             << testing::read_file(work / "../err2");
        for (int i = 0; i < kFiles; ++i) {
            const std::string expected =
                std::string(first_won && i < kFiles * 2 / 3 ? "A1" : "A0") +
                (second_won && i >= kFiles / 3 ? " B1\n" : " B0\n");
            EXPECT_EQ(testing::read_file(work / ("f" + std::to_string(i))), expected) << i;
        }
        for (const auto& [path, node] : snapshot(work.root())) {
            EXPECT_EQ(path.find(".tmp"), std::string::npos) << path << " left behind";
        }
    }
}

// ---------------------------------------------------------------------------------------------
// A list run gives each file exactly what a one-file run gives it.

TEST(ListRandom, SameAsOneFileRuns) {
    testing::RandomCases cases(20261211, {"ab\n", 60, 2, 3, 2, "+-{}", 2});
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const testing::RandomCase first = cases.next();
        Workspace listed;
        Workspace single;
        std::vector<std::string> names;
        for (int i = 0; i < 8; ++i) {
            const std::string content = i == 0 ? first.content : cases.next().content;
            names.push_back("f" + std::to_string(i));
            listed.add(names.back(), content);
            single.add(names.back(), content);
        }
        std::vector<std::string> rule;
        if (first.wholeline) {
            rule.push_back("--wholeline");
        }
        rule.insert(rule.end(), first.args.begin(), first.args.end());
        std::vector<std::string> args{"--jobs=3",
                                      "--files0-from=" + listed.write_list(nul_list(names))};
        args.insert(args.end(), rule.begin(), rule.end());
        const Tree before = snapshot(listed.root());
        const RunResult result = listed.run(args);
        ASSERT_EQ(result.status, 0) << result.err;
        std::map<std::string, std::string> changed;
        for (const auto& name : names) {
            std::vector<std::string> one{"--input=" + name};
            one.insert(one.end(), rule.begin(), rule.end());
            ASSERT_EQ(single.run(one).status, 0);
            const std::string bytes = testing::read_file(single / name);
            if (bytes != before.at(name).bytes) {
                changed[name] = bytes;
            }
        }
        expect_tree(before, snapshot(listed.root()), changed);
    }
}

}  // namespace
}  // namespace linemorph

// ---------------------------------------------------------------------------------------------
// Faults injected by strace into one file's calls in the middle of a list, kills during the
// commit, and a signal while the files are being prepared.

namespace linemorph {
namespace {

// Three files that all change, listed by absolute path, so that strace's path filter sees every
// call on them, by name or by descriptor.
struct Traced3 {
    Workspace work;
    std::vector<std::string> names;
    Tree before;
    std::string list;

    explicit Traced3(std::vector<std::string> listed = {"a", "b", "c"}) : names(std::move(listed)) {
        for (const auto& name : names) {
            work.add(name, "OLD " + name + "\n");
        }
        before = snapshot(work.root());
        std::vector<std::string> paths;
        for (const auto& name : names) {
            paths.push_back(work / name);
        }
        list = work.write_list(nul_list(paths));
    }

    // Runs the edit under strace with `filter` (paths whose calls count, "." for the folder) and
    // `options` (-e ...).
    RunResult run(const std::string& strace, const std::vector<std::string>& filter,
                  const std::vector<std::string>& options, const std::string& jobs = "--jobs=1") {
        TempDir logs;
        RunOptions run;
        run.cwd = work.root();  // where the journal goes
        run.prefix = {strace, "-f", "-y", "-o", logs / "strace.log"};
        for (const auto& path : filter) {
            run.prefix.push_back("-P");
            run.prefix.push_back(path == "." ? work.root() : work / path);
        }
        for (const auto& option : options) {
            run.prefix.push_back("-e");
            run.prefix.push_back(option);
        }
        return testing::run_tool({jobs, "--files0-from=" + list, "OLD", "NEW"}, run);
    }

    std::map<std::string, std::string> all_new() const {
        std::map<std::string, std::string> changed;
        for (const auto& name : names) {
            changed[name] = "NEW " + name + "\n";
        }
        return changed;
    }
};

TEST(ListInjected, OneFileFailsNothingChanges) {
    LINEMORPH_SKIP_IF(testing::missing_strace("to inject faults"));
    const std::string strace = testing::usable_strace();
    struct Row {
        const char* name;
        std::vector<std::string> filter;
        std::vector<std::string> injections;
        int status;
        std::function<std::string(const Workspace&)> err;
    };
    const std::vector<Row> rows = {
        {"read",
         {"b"},
         {"inject=read:error=EIO:when=1"},
         4,
         [](const Workspace& w) { return testing::read_message(w / "b", EIO); }},
        {"write",
         {"b.tmp"},
         {"inject=writev:error=ENOSPC:when=1"},
         6,
         [](const Workspace& w) { return testing::write_message(w / "b.tmp", ENOSPC); }},
        {"mode",
         {"b.tmp"},
         {"inject=fchmod:error=EPERM:when=1"},
         5,
         [](const Workspace&) { return testing::mode_message(EPERM); }},
        // The file system's sync goes through its listed folder, opened before any file is
        // written.
        {"file system sync",
         {"."},
         {"inject=syncfs:error=EIO:when=1"},
         6,
         [](const Workspace& w) { return testing::write_message(w / "a.tmp", EIO); }},
        {"file system sync, then the file's own",
         {".", "b.tmp"},
         {"inject=syncfs:error=EIO:when=1", "inject=fsync:error=EIO:when=1"},
         6,
         [](const Workspace& w) { return testing::write_message(w / "b.tmp", EIO); }},
        {"rename",
         {"b.tmp"},
         {"inject=renameat2:error=EXDEV:when=1"},
         2,
         [](const Workspace& w) { return testing::rename_message(w / "b.tmp", w / "b", EXDEV); }},
    };
    for (const Row& row : rows) {
        for (const std::string jobs : {"--jobs=1", "--jobs=3"}) {
            SCOPED_TRACE(std::string(row.name) + " " + jobs);
            Traced3 traced;
            const RunResult result = traced.run(strace, row.filter, row.injections, jobs);
            EXPECT_EQ(result.status, row.status);
            EXPECT_EQ(result.err, row.err(traced.work));
            expect_tree(traced.before, snapshot(traced.work.root()), {});
        }
    }
}

// A list long enough to be put in place on several threads: a rename that fails among them (at
// the first file, in the middle, at the last) stops them all, and every file any of them put in
// place is put back.
TEST(ListInjected, RenameFailingWhileThreadsPlaceFiles) {
    LINEMORPH_SKIP_IF(testing::missing_strace("to fail a rename"));
    const std::string strace = testing::usable_strace();
    std::vector<std::string> names;
    for (int i = 0; i < 1200; ++i) {
        char name[16];
        (void)std::snprintf(name, sizeof name, "f%04d", i);
        names.emplace_back(name);
    }
    for (const std::string failing : {"f0000", "f0700", "f1199"}) {
        SCOPED_TRACE(failing);
        Traced3 traced(names);
        const RunResult result = traced.run(strace, {failing + ".tmp"},
                                            {"inject=renameat2:error=EXDEV:when=1"}, "--jobs=3");
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, testing::rename_message(traced.work / (failing + ".tmp"),
                                                      traced.work / failing, EXDEV));
        expect_tree(traced.before, snapshot(traced.work.root()), {});
    }
}

// SIGKILL at each rename, sync and removal of the commit: every file is whole, old or new; then
// the next run, or linemorph --recover, finds the journal and puts every file back (killed
// before the commit mark) or completes the edit (after it), leaving no temporary file and no
// journal; the next run then makes the edit.
TEST(ListInjected, KillSweepOverTheCommit) {
    LINEMORPH_SKIP_IF(testing::missing_strace("to kill the run at a call"));
    const std::string strace = testing::usable_strace();
    int killed = 0;
    for (const bool recover : {true, false}) {
        for (const std::string call : {"renameat2", "fsync", "syncfs", "unlink"}) {
            for (int when = 1; when <= 4; ++when) {
                SCOPED_TRACE(call + " #" + std::to_string(when) + (recover ? " --recover" : ""));
                Traced3 traced;
                const RunResult result = traced.run(
                    strace, {}, {"inject=" + call + ":signal=KILL:when=" + std::to_string(when)});
                killed += result.signal == SIGKILL;
                const Tree after = snapshot(traced.work.root());
                for (const auto& name : traced.names) {
                    const std::string& bytes = after.at(name).bytes;
                    EXPECT_TRUE(bytes == "OLD " + name + "\n" || bytes == "NEW " + name + "\n")
                        << name << ": " << bytes;
                }
                if (recover) {
                    const RunResult recovered = traced.work.run({"--recover"});
                    EXPECT_EQ(recovered.status, 0) << recovered.err;
                    const bool journal = after.count(".linemorph-journal") != 0;
                    EXPECT_EQ(recovered.err.empty(), !journal) << recovered.err;
                    if (journal) {
                        const Tree now = snapshot(traced.work.root());
                        const bool edited = now.at("a").bytes == "NEW a\n";
                        EXPECT_EQ(recovered.err,
                                  testing::message_of(FailureKind::Recovered, {}, 3,
                                                      edited ? "completed" : "put back"));
                        expect_tree(
                            traced.before, now,
                            edited ? traced.all_new() : std::map<std::string, std::string>{});
                    }
                }
                const RunResult next =
                    traced.work.run({"--files0-from=" + traced.list, "OLD", "NEW"});
                EXPECT_EQ(next.status, 0) << next.err;
                expect_tree(traced.before, snapshot(traced.work.root()), traced.all_new());
            }
        }
    }
    EXPECT_GT(killed, 0);
}

// SIGTERM at the same calls: the run handles it itself. Before the commit it removes its files;
// during the held commit it completes it (status 0, and a line that says so), or, where the call
// fails the commit, puts everything back (128 + 15); either way the tree is whole, old or new,
// with no temporary file and no journal left to recover.
TEST(ListInjected, TermSweepOverTheCommit) {
    LINEMORPH_SKIP_IF(testing::missing_strace("to deliver a signal at a call"));
    const std::string strace = testing::usable_strace();
    for (const std::string call : {"renameat2", "fsync", "syncfs", "unlink"}) {
        for (int when = 1; when <= 4; ++when) {
            SCOPED_TRACE(call + " #" + std::to_string(when));
            Traced3 traced;
            const RunResult result = traced.run(
                strace, {}, {"inject=" + call + ":signal=TERM:when=" + std::to_string(when)});
            const Tree after = snapshot(traced.work.root());
            if (result.status == 0) {
                EXPECT_TRUE(result.err.empty() ||
                            result.err ==
                                testing::message_of(FailureKind::SignalInCommit, {}, SIGTERM))
                    << result.err;
                expect_tree(traced.before, after, traced.all_new());
            } else {
                EXPECT_EQ(result.status, 128 + SIGTERM) << result.err;
                expect_tree(traced.before, after, {});
            }
        }
    }
}

// A signal that ends the run while files are being prepared removes every temporary file,
// whichever thread takes it.
TEST(ListInjected, SignalWhilePreparing) {
    LINEMORPH_SKIP_IF(testing::missing_strace("to deliver a signal at a call"));
    const std::string strace = testing::usable_strace();
    // strace counts calls thread by thread: with three threads, each prepares one file.
    for (const std::string jobs : {"--jobs=1", "--jobs=3"}) {
        for (int when = 1; when <= (jobs == "--jobs=1" ? 3 : 1); ++when) {
            SCOPED_TRACE(jobs + " fchmod #" + std::to_string(when));
            Traced3 traced;
            const RunResult result = traced.run(
                strace, {}, {"inject=fchmod:signal=TERM:when=" + std::to_string(when)}, jobs);
            EXPECT_EQ(result.status, 128 + SIGTERM) << result.err;
            expect_tree(traced.before, snapshot(traced.work.root()), {});
        }
    }
}

// A signal that ends the run while it undoes its work still leaves no temporary file behind: one
// that comes as a failed file's temporary file is being removed (the removal fails, as if the
// signal had come just before it), or once a failed commit has put the replaced files back, their
// new content again at the temporary paths.
TEST(ListInjected, SignalWhileUndoing) {
    LINEMORPH_SKIP_IF(testing::missing_strace("to deliver a signal at a call"));
    const std::string strace = testing::usable_strace();
    struct Row {
        const char* name;
        std::vector<std::string> filter;
        std::vector<std::string> injections;
    };
    const std::vector<Row> rows = {
        {"removing a failed file's temporary file",
         {"b.tmp"},
         {"inject=fchmod:error=EPERM:when=1", "inject=unlink:error=EIO:signal=TERM:when=1"}},
        // Only a.tmp, c.tmp and the folder count: a is put in place, c's rename fails, a is put
        // back, and the signal comes at the sync that follows (the file system's second: the
        // first made the prepared files durable).
        {"after the replaced files are put back",
         {"a.tmp", "c.tmp", "."},
         {"inject=renameat2:error=EXDEV:when=2", "inject=syncfs:signal=TERM:when=2"}},
    };
    for (const Row& row : rows) {
        for (const std::string jobs : {"--jobs=1", "--jobs=3"}) {
            SCOPED_TRACE(std::string(row.name) + " " + jobs);
            Traced3 traced;
            const RunResult result = traced.run(strace, row.filter, row.injections, jobs);
            EXPECT_EQ(result.status, 128 + SIGTERM) << result.err;
            expect_tree(traced.before, snapshot(traced.work.root()), {});
        }
    }
}

// A signal that comes during the commit is held until the commit ends. When the edit completed,
// the run says so and ends with 0 (a status of 128 + n would tell the caller it failed); when a
// failure undid it, the signal ends the run with 128 + n.
TEST(ListInjected, SignalHeldDuringTheCommit) {
    LINEMORPH_SKIP_IF(testing::missing_strace("to deliver a signal at a call"));
    const std::string strace = testing::usable_strace();
    struct Row {
        const char* name;
        std::vector<std::string> injections;
        int status;
        std::string err;
        bool edited;
    };
    const std::vector<Row> rows = {
        {"completed",
         {"inject=renameat2:signal=TERM:when=1"},
         0,
         testing::message_of(FailureKind::SignalInCommit, {}, SIGTERM),
         true},
        {"undone", {"inject=renameat2:error=EXDEV:signal=TERM:when=2"}, 128 + SIGTERM, "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Traced3 traced;
        const RunResult result = traced.run(strace, {}, row.injections);
        EXPECT_EQ(result.status, row.status) << result.err;
        EXPECT_EQ(result.err, row.err);
        expect_tree(traced.before, snapshot(traced.work.root()),
                    row.edited ? traced.all_new() : std::map<std::string, std::string>{});
    }
}

// ---------------------------------------------------------------------------------------------
// The journal from the command line: where it cannot be made, what --recover refuses, and every
// run looking first.

TEST(ListJournal, CommandLine) {
    struct Row {
        const char* name;
        std::function<void(Workspace&)> setup;
        std::function<std::vector<std::string>(Workspace&)> args;
        int status;
        std::function<std::string(Workspace&)> err;
        bool edited;
    };
    const auto list_run = [](Workspace& w) {
        return std::vector<std::string>{"--files0-from=" + w.write_list(nul_list({"a", "b"})),
                                        "OLD", "NEW"};
    };
    const std::vector<Row> rows = {
        {"nothing to recover",
         {},
         [](Workspace&) { return std::vector<std::string>{"--recover"}; },
         0,
         [](Workspace&) { return std::string(); },
         false},
        {"journal cannot be created",
         {},
         [](Workspace& w) {
             return std::vector<std::string>{"--journal=" + (w / "missing/j"),
                                             "--files0-from=" + w.write_list(nul_list({"a", "b"})),
                                             "OLD", "NEW"};
         },
         6,
         [](Workspace& w) {
             return testing::message_of(FailureKind::JournalCreate, w / "missing/j", ENOENT);
         },
         false},
        {"not a journal of ours, by --recover",
         [](Workspace& w) { w.add(".linemorph-journal", "something else\n", 0600); },
         [](Workspace&) { return std::vector<std::string>{"--recover"}; }, 8,
         [](Workspace& w) {
             return testing::message_of(FailureKind::JournalInvalid, w / ".linemorph-journal");
         },
         false},
        {"not a journal of ours, by a list run",
         [](Workspace& w) { w.add(".linemorph-journal", "something else\n", 0600); }, list_run, 8,
         [](Workspace& w) {
             return testing::message_of(FailureKind::JournalInvalid, w / ".linemorph-journal");
         },
         false},
        {"a link is never followed",
         [](Workspace& w) {
             w.add("elsewhere", "linemorph journal 1\n", 0600);
             ASSERT_EQ(::symlink("elsewhere", (w / ".linemorph-journal").c_str()), 0);
         },
         [](Workspace&) { return std::vector<std::string>{"--recover"}; }, 8,
         [](Workspace& w) {
             return testing::message_of(FailureKind::JournalInvalid, w / ".linemorph-journal");
         },
         false},
        {"a list run makes and removes its journal",
         {},
         list_run,
         0,
         [](Workspace&) { return std::string(); },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Workspace work;
        work.add("a", "OLD a\n");
        work.add("b", "OLD b\n");
        if (row.setup) {
            row.setup(work);
        }
        const Tree before = snapshot(work.root());
        const RunResult result = work.run(row.args(work));
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.err, row.err(work));
        expect_tree(before, snapshot(work.root()),
                    row.edited
                        ? std::map<std::string, std::string>{{"a", "NEW a\n"}, {"b", "NEW b\n"}}
                        : std::map<std::string, std::string>{});
    }
}

// A run killed in the middle of its commit leaves a journal: a dry run only says so and shows the
// files as they stand; a one-file run puts the list edit back first, says so, then makes its own.
TEST(ListJournal, EveryRunLooksFirst) {
    LINEMORPH_SKIP_IF(testing::missing_strace("to kill the run at a call"));
    const std::string strace = testing::usable_strace();
    Traced3 traced;
    traced.work.add("other", "OLD other\n");
    const RunResult killed = traced.run(strace, {}, {"inject=renameat2:signal=KILL:when=2"});
    ASSERT_EQ(killed.signal, SIGKILL);
    ASSERT_EQ(testing::read_file(traced.work / "a"), "NEW a\n");
    const std::string journal = traced.work / ".linemorph-journal";
    const RunResult dry = traced.work.run({"--dryrun", "--input=b", "OLD", "NEW"});
    EXPECT_EQ(dry.status, 0);
    EXPECT_EQ(dry.err, testing::message_of(FailureKind::RecoveryPending, journal));
    EXPECT_NE(dry.out.find("+NEW b"), std::string::npos) << dry.out;
    EXPECT_EQ(testing::read_file(traced.work / "a"), "NEW a\n");
    const RunResult one = traced.work.run({"--input=other", "OLD", "NEW"});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.err, testing::message_of(FailureKind::Recovered, {}, 3, "put back"));
    for (const auto& name : traced.names) {
        EXPECT_EQ(testing::read_file(traced.work / name), "OLD " + name + "\n");
    }
    EXPECT_EQ(testing::read_file(traced.work / "other"), "NEW other\n");
    EXPECT_EQ(::access(journal.c_str(), F_OK), -1);
}

// ---------------------------------------------------------------------------------------------
// A list run at the scale of a whole tree, under a descriptor limit far below two per changed file.

// The files of the tree at `root`, without its folders, whose times move as temporary files come
// and go.
Tree files_of(const std::string& root) {
    Tree tree = snapshot(root);
    for (auto node = tree.begin(); node != tree.end();) {
        node = S_ISDIR(node->second.mode) ? tree.erase(node) : std::next(node);
    }
    return tree;
}

// 30,000 small files in 30 folders, every one of which changes, edited in one run under a limit
// of 256 descriptors, soft and hard: a failure at the last file, while it is prepared or as it is
// put in place, leaves every file as it was and nothing behind; without one, every file changes.
TEST(ListScale, ThirtyThousandFilesUnderALowDescriptorLimit) {
    const std::string prlimit = testing::find_program("prlimit");
    if (prlimit.empty()) {
        GTEST_SKIP() << "needs prlimit to set a low descriptor limit";
    }
    constexpr int kFolders = 30;
    constexpr int kPerFolder = 1000;
    Workspace work;
    std::vector<std::string> names;
    std::map<std::string, std::string> changed;
    for (int folder = 0; folder < kFolders; ++folder) {
        for (int i = 0; i < kPerFolder; ++i) {
            names.push_back("d" + std::to_string(folder) + "/f" + std::to_string(i));
            work.add(names.back(), "x OLD " + std::to_string(i) + "\n");
            changed[names.back()] = "x NEW " + std::to_string(i) + "\n";
        }
    }
    const std::string list = work.write_list(nul_list(names));
    const std::vector<std::string> args{"--files0-from=" + list, "OLD", "NEW"};
    RunOptions options;
    options.cwd = work.root();
    options.timeout_seconds = 300;
    options.prefix = {prlimit, "--nofile=256:256"};

    // The last file's temporary path is a folder, which no run clears: it fails as it is
    // prepared, after every other file was.
    const std::string last = names.back();
    ASSERT_EQ(::mkdir((work / (last + ".tmp")).c_str(), 0755), 0);
    const Tree before = files_of(work.root());
    const RunResult blocked = testing::run_tool(args, options);
    EXPECT_EQ(blocked.status, 6) << blocked.err;
    EXPECT_EQ(blocked.err,
              "Error: Cannot open " + last + ".tmp (" + testing::system_text(EISDIR) + ")\n");
    expect_tree(before, files_of(work.root()), {});
    ASSERT_EQ(::rmdir((work / (last + ".tmp")).c_str()), 0);

    // The last file's rename fails, once every other file is in place: all are put back. Listed
    // by absolute path, so that strace's path filter sees the calls on its temporary file.
    const std::string strace = testing::usable_strace();
    if (!strace.empty()) {
        const Tree start = files_of(work.root());
        std::vector<std::string> absolute;
        for (const auto& name : names) {
            absolute.push_back(work / name);
        }
        RunOptions traced = options;
        traced.prefix.insert(traced.prefix.end(),
                             {strace, "-f", "--seccomp-bpf", "-o", "/dev/null", "-P",
                              work / (last + ".tmp"), "-e", "trace=rename,renameat,renameat2", "-e",
                              "inject=rename,renameat,renameat2:error=EIO:when=1"});
        const RunResult failed = testing::run_tool(
            {"--files0-from=" + work.write_list(nul_list(absolute)), "OLD", "NEW"}, traced);
        EXPECT_EQ(failed.status, 2) << failed.err;
        EXPECT_NE(failed.err.find(last), std::string::npos) << failed.err;
        expect_tree(start, files_of(work.root()), {});
        work.write_list(nul_list(names));
    }

    const Tree start = files_of(work.root());
    const RunResult edited = testing::run_tool(args, options);
    EXPECT_EQ(edited.status, 0) << edited.err;
    EXPECT_EQ(edited.err, "");
    expect_tree(start, files_of(work.root()), changed);
}

}  // namespace
}  // namespace linemorph
