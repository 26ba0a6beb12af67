// File lists: how a list's bytes become paths, and which paths name one directory entry.
#include "file_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"

namespace linemorph {
namespace {

TEST(SplitFileList, ByteForByte) {
    struct Case {
        const char* name;
        std::string bytes;
        ListForm form;
        std::vector<std::string> paths;
    };
    const std::vector<Case> cases = {
        {"Empty", "", ListForm::NulSeparated, {}},
        {"LastWithoutSeparator", std::string("a\0b", 3), ListForm::NulSeparated, {"a", "b"}},
        {"LastWithSeparator", std::string("a\0b\0", 4), ListForm::NulSeparated, {"a", "b"}},
        {"TwoSeparatorsGiveTheEmptyPath",
         std::string("a\0\0b", 4),
         ListForm::NulSeparated,
         {"a", "", "b"}},
        {"LineFeedInsideANulList", std::string("a\nb\0", 4), ListForm::NulSeparated, {"a\nb"}},
        {"Lines", "a b\n./c\n\xff\n", ListForm::LineSeparated, {"a b", "./c", "\xff"}},
        {"LoneSeparator", "\n", ListForm::LineSeparated, {""}},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        EXPECT_EQ(split_file_list(one.bytes, one.form), one.paths);
    }
}

// Paths run from the test's own folder, inside a fresh one.
class FileListFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(::getcwd(old_, sizeof old_), nullptr);
        ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
        testing::write_file("a", "");
        ASSERT_EQ(::mkdir("d", 0755), 0);
        testing::write_file("d/b", "");
        ASSERT_EQ(::link("a", "hard"), 0);
    }
    void TearDown() override { ASSERT_EQ(::chdir(old_), 0); }

  private:
    testing::TempDir dir_;
    char old_[4096] = {};
};

TEST_F(FileListFolder, DistinctEntriesByFolderAndName) {
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::vector<std::size_t> kept;
    };
    const std::vector<Case> cases = {
        {"Spellings", {"a", "./a", "d/../a", "d//../a", "a"}, {0}},
        {"FolderSpellings", {"d/b", "./d/b", "d/./b", "d//b"}, {0}},
        {"HardLinksAreDistinct", {"a", "hard"}, {0, 1}},
        {"EmptyPathsEachKept", {"", "a", ""}, {0, 1, 2}},
        {"MissingNamesComparedByName", {"d/x", "./d/x", "d/y"}, {0, 2}},
        {"MissingFoldersComparedAsWritten", {"gone/x", "gone/x", "./gone/x"}, {0, 2}},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        EXPECT_EQ(distinct_entries(one.paths), one.kept);
    }
}

// A temporary path is named in a listed file's folder: its key is that of any other spelling of
// the same entry, which is how a list run finds a listed file at another entry's temporary path.
TEST_F(FileListFolder, EntryKeysMatchAcrossSpellings) {
    EntryKeys keys;
    const EntryName tmp = keys.entry("a.tmp");
    EXPECT_EQ(keys.entry("./a.tmp"), tmp);
    EXPECT_EQ(keys.entry("d/../a.tmp"), tmp);
    EXPECT_FALSE(keys.entry("a") == tmp);
    EXPECT_FALSE(keys.entry("d/a.tmp") == tmp);
    EXPECT_FALSE(keys.entry("gone/a.tmp") == tmp);
    EXPECT_EQ(keys.entry("gone/a.tmp"), keys.entry("gone/a.tmp"));
    // Each folder that could be looked up, once, as first spelled, with its device.
    struct stat here {};
    ASSERT_EQ(::stat(".", &here), 0);
    const std::vector<std::pair<dev_t, std::string>> folders = {{here.st_dev, "."},
                                                                {here.st_dev, "d/"}};
    EXPECT_EQ(keys.folders(), folders);
}

}  // namespace
}  // namespace linemorph
