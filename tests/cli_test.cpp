/*
 * Exercises the command-line layer through tables of cases: each row is turned into an argv as a
 * program receives it, run through parse_options, check_command_line, parse_command_line or
 * split_file_list, and compared field by field. parse_options scans the leading options and
 * reports where the positional arguments begin; check_command_line judges the arguments from that
 * point; parse_command_line joins both and gives a problem, a help or version request, a misplaced
 * option, or a Command. Every user-facing message, the usage text and the version line are pinned
 * here byte for byte.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace linemorph {
namespace {

// Builds a null-terminated argv whose slot 0 is the program name, so callers take argc as size
// minus one; e.g. {"a","b"} gives {"linemorph","a","b",nullptr} and argc 3. The pointers point
// into `args`, so the rows must outlive the result.
std::vector<const char*> argv_of(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"linemorph"};
    for (const auto& arg : args) {
        argv.push_back(arg.c_str());
    }
    argv.push_back(nullptr);
    return argv;
}

// Rows show the scan's rules: it starts at argv[1], stops at the first argument that is not a
// known "--" option (so "-x" or a plain word ends it), matches --wholeline, --dryrun and
// --follow-symlinks as prefixes ("--wholelineXYZ" counts), needs the '=' for --input, and lets a
// later --input= replace an earlier one.
TEST(ParseOptions, Table) {
    struct Row {
        std::vector<std::string> args;
        bool recognised;
        int first_positional;
        std::string input_path;
        LineMode mode;
        // The last two fields default, so rows written before those options existed still hold.
        RunMode run_mode = RunMode::InPlace;
        LinkHandling links = LinkHandling::Replace;
    };
    // One-letter aliases keep each row on a single line.
    const auto P = LineMode::Partial;
    const auto W = LineMode::WholeLine;
    const auto I = RunMode::InPlace;
    const auto D = RunMode::DryRun;
    const auto F = LinkHandling::Follow;
    const Row rows[] = {
        {{}, true, 1, "", P},
        {{"a"}, true, 1, "", P},
        {{"a", "b"}, true, 1, "", P},
        {{"--input=notes.txt", "--wholeline", "a", "b"}, true, 3, "notes.txt", W},
        {{"--wholeline", "--input=notes.txt", "a", "b"}, true, 3, "notes.txt", W},
        {{"a", "--input=notes.txt", "b"}, true, 1, "", P},
        {{"--input=one", "--input=two", "a", "b"}, true, 3, "two", P},
        {{"--input=", "a", "b"}, true, 2, "", P},
        {{"--input==x", "a", "b"}, true, 2, "=x", P},
        {{"--input=a b%s", "a", "b"}, true, 2, "a b%s", P},
        {{"--wholelineXYZ", "a", "b"}, true, 2, "", W},
        {{"--input=f", "-x", "--wholeline"}, true, 2, "f", P},
        {{"--input=f", "--wholeline"}, true, 3, "f", W},
        {{"--input", "a", "b"}, false, 1, "", P},
        {{"--inputx=f", "a", "b"}, false, 1, "", P},
        {{"--", "a", "b"}, false, 1, "", P},
        {{"--help"}, true, 2, "", P},
        {{"--helpx"}, false, 1, "", P},
        {{"--version", "a", "b"}, true, 2, "", P},
        {{"--all", "--word", "--input=f", "a", "b"}, true, 4, "f", P},
        {{"--stats", "--must-change", "a", "b"}, true, 3, "", P},
        {{"--statsx", "a", "b"}, false, 1, "", P},
        {{"--binary", "a", "b"}, true, 2, "", P},
        {{"--color", "--color=always", "a", "b"}, true, 3, "", P},
        {{"--colour", "a", "b"}, false, 1, "", P},
        {{"--whole", "a", "b"}, false, 1, "", P},
        {{"--input=f", "--bogus", "a", "b"}, false, 2, "f", P},
        // --dryrun is recognised like --wholeline: as a prefix, anywhere among the options.
        {{"--input=f", "a", "b"}, true, 2, "f", P, I},
        {{"--input=f", "--dryrun", "a", "b"}, true, 3, "f", P, D},
        {{"--dryrun", "--input=f", "a", "b"}, true, 3, "f", P, D},
        {{"--input=f", "--dryrun", "--wholeline", "a", "b"}, true, 4, "f", W, D},
        {{"--wholeline", "--dryrun", "--input=f", "a", "b"}, true, 4, "f", W, D},
        {{"--dryrunXYZ", "a", "b"}, true, 2, "", P, D},
        {{"--dryrun", "--dryrun", "a", "b"}, true, 3, "", P, D},
        {{"--input=f", "a", "--dryrun"}, true, 2, "f", P, I},
        {{"--input=--dryrun", "a", "b"}, true, 2, "--dryrun", P, I},
        {{"-dryrun", "a"}, true, 1, "", P, I},
        {{"--dryru", "a", "b"}, false, 1, "", P, I},
        {{"--dry-run", "a", "b"}, false, 1, "", P, I},
        {{"--DRYRUN", "a", "b"}, false, 1, "", P, I},
        {{"--input=f", "--dryrun", "--bogus", "a", "b"}, false, 3, "f", P, D},
        // --follow-symlinks likewise, GNU sed's name for it.
        {{"--follow-symlinks", "--input=f", "a", "b"}, true, 3, "f", P, I, F},
        {{"--input=f", "--dryrun", "--follow-symlinks", "a", "b"}, true, 4, "f", P, D, F},
        {{"--follow-symlinksXYZ", "--wholeline", "a", "b"}, true, 3, "", W, I, F},
        {{"--input=f", "a", "--follow-symlinks"}, true, 2, "f", P, I},
        {{"--input=--follow-symlinks", "a", "b"}, true, 2, "--follow-symlinks", P, I},
        {{"--follow-symlink", "a", "b"}, false, 1, "", P, I},
        {{"--follow", "a", "b"}, false, 1, "", P, I},
        {{"--follow_symlinks", "a", "b"}, false, 1, "", P, I},
    };
    // argc leaves out the closing nullptr, matching how a real main() receives its arguments.
    for (const Row& row : rows) {
        auto argv = argv_of(row.args);
        const int argc = static_cast<int>(argv.size()) - 1;
        const OptionScan scan = parse_options(argc, argv.data());
        const std::string where = ::testing::PrintToString(row.args);
        EXPECT_EQ(scan.recognised, row.recognised) << where;
        // Position and settings are compared only for accepted rows; for a refused row the values
        // written in the table are not checked.
        if (row.recognised) {
            EXPECT_EQ(scan.first_positional, row.first_positional) << where;
            EXPECT_EQ(scan.settings.input_path, row.input_path) << where;
            EXPECT_EQ(scan.settings.wholeline_mode, row.mode) << where;
            EXPECT_EQ(scan.settings.run_mode, row.run_mode) << where;
            EXPECT_EQ(scan.settings.links, row.links) << where;
        }
        // Whatever the outcome, the reported position stays within 1..argc; with no arguments at
        // all argc is 1, so the position is 1.
        EXPECT_GE(scan.first_positional, 1) << where;
        EXPECT_LE(scan.first_positional, argc) << where;
    }
}

// With argc 0 there is no program name, and the position comes back as 0, outside the range the
// table checks; check_command_line still answers TooShort.
TEST(ParseOptions, EmptyArgumentVector) {
    const char* argv[] = {nullptr};
    const OptionScan scan = parse_options(0, argv);
    EXPECT_TRUE(scan.recognised);
    EXPECT_EQ(scan.first_positional, 0);
    EXPECT_EQ(check_command_line(0, argv, scan.first_positional), CommandLineProblem::TooShort);
}

// Rows show the order of checks: too few arguments first, then a missing replacement, then an
// empty search string; an empty replacement is accepted, and anything after the replacement is
// taken as conditions.
TEST(CheckCommandLine, Table) {
    struct Row {
        std::vector<std::string> args;
        CommandLineProblem problem;
    };
    const Row rows[] = {
        {{}, CommandLineProblem::TooShort},
        {{"--input=f"}, CommandLineProblem::TooShort},
        {{"a"}, CommandLineProblem::TooShort},
        {{"--input=f", "--wholeline"}, CommandLineProblem::MissingArguments},
        {{"--input=f", "a"}, CommandLineProblem::MissingArguments},
        {{"--input=f", "--wholeline", "a"}, CommandLineProblem::MissingArguments},
        {{"--input=f", "", "b"}, CommandLineProblem::EmptySearch},
        {{"--input=f", "a", ""}, CommandLineProblem::None},
        {{"a", "b"}, CommandLineProblem::None},
        {{"--input=f", "a", "b", "-c", "{d"}, CommandLineProblem::None},
    };
    for (const Row& row : rows) {
        auto argv = argv_of(row.args);
        const int argc = static_cast<int>(argv.size()) - 1;
        // check_command_line is given the split that parse_options found, as a real run would do.
        const OptionScan scan = parse_options(argc, argv.data());
        EXPECT_EQ(check_command_line(argc, argv.data(), scan.first_positional), row.problem)
            << ::testing::PrintToString(row.args);
    }
    // The texts, written out here and nowhere else (tests/messages.h builds them from the tool).
    EXPECT_EQ(problem_message(CommandLineProblem::EmptySearch), "Error: empty search string\n");
    EXPECT_EQ(problem_message(CommandLineProblem::BadColor),
              "Error: --color= takes always, never or auto\n");
    EXPECT_EQ(problem_message(CommandLineProblem::TooShort), "");
    EXPECT_EQ(problem_message(CommandLineProblem::MissingArguments), "");
    EXPECT_EQ(problem_message(CommandLineProblem::UnknownOption), "");
}

// The whole command line: the problem that turns it away, or the command with its parsed rule.
TEST(ParseCommandLine, Table) {
    // A refused row stops after its problem is compared; every accepted row uses search "a" and
    // replacement "b", so only the options and conditions vary.
    struct Row {
        std::vector<std::string> args;
        CommandLineProblem problem;
        std::string input_path;
        RunMode run_mode = RunMode::InPlace;
        LineMode mode = LineMode::Partial;
        std::vector<ConditionKind> conditions = {};
        LinkHandling links = LinkHandling::Replace;
    };
    // The last accepted row shows how conditions are sorted: "+x" is Present, "-y" Absent, "{z"
    // Before, "}w" After, and "v", which has no prefix, is Present.
    const Row rows[] = {
        {{}, CommandLineProblem::TooShort, ""},
        {{"--helpme"}, CommandLineProblem::UnknownOption, ""},
        {{"--input=f", "--bogus", "a", "b"}, CommandLineProblem::UnknownOption, ""},
        {{"--input=f", "-x"}, CommandLineProblem::MissingArguments, ""},
        {{"--input=f", "a"}, CommandLineProblem::MissingArguments, ""},
        {{"--input=f", "", "b"}, CommandLineProblem::EmptySearch, ""},
        {{"--input=f", "a", "b"}, CommandLineProblem::None, "f"},
        {{"--follow-symlinksX", "--input=f", "a", "b"},
         CommandLineProblem::None,
         "f",
         RunMode::InPlace,
         LineMode::Partial,
         {},
         LinkHandling::Follow},
        {{"--dryrun", "--wholeline", "--input=g", "a", "b", "+x", "-y", "{z", "}w", "v"},
         CommandLineProblem::None,
         "g",
         RunMode::DryRun,
         LineMode::WholeLine,
         {ConditionKind::Present, ConditionKind::Absent, ConditionKind::Before,
          ConditionKind::After, ConditionKind::Present}},
    };
    for (const Row& row : rows) {
        auto argv = argv_of(row.args);
        const int argc = static_cast<int>(argv.size()) - 1;
        const auto parsed = parse_command_line(argc, argv.data());
        const std::string where = ::testing::PrintToString(row.args);
        // The problem is checked before the Command, because std::get on the wrong alternative
        // would throw.
        if (row.problem != CommandLineProblem::None) {
            ASSERT_TRUE(std::holds_alternative<CommandLineProblem>(parsed)) << where;
            EXPECT_EQ(std::get<CommandLineProblem>(parsed), row.problem) << where;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Command>(parsed)) << where;
        const Command& command = std::get<Command>(parsed);
        EXPECT_EQ(command.input_path, row.input_path) << where;
        EXPECT_EQ(command.run_mode, row.run_mode) << where;
        EXPECT_EQ(command.links, row.links) << where;
        EXPECT_EQ(command.rule.mode, row.mode) << where;
        EXPECT_EQ(command.rule.search, "a") << where;
        EXPECT_EQ(command.rule.replacement, "b") << where;
        ASSERT_EQ(command.rule.conditions.size(), row.conditions.size()) << where;
        for (std::size_t i = 0; i < row.conditions.size(); ++i) {
            EXPECT_EQ(command.rule.conditions[i].kind, row.conditions[i]) << where << " " << i;
        }
    }
}

// Splits the usage text on line feeds; the assertion on `start` fails if text follows the last
// feed, so the text must end in one.
TEST(Usage, FourteenLinesWithTheirTexts) {
    const std::string text(usage_text());
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1) {
        lines.push_back(text.substr(start, feed - start));
    }
    ASSERT_EQ(start, text.size()) << "the text ends in a line feed";
    ASSERT_EQ(lines.size(), 14u);
    // rfind with position 0 checks a prefix: only the start of the first line is fixed.
    EXPECT_EQ(lines[0].rfind("linemorph - v1.0.0", 0), 0u);
    EXPECT_EQ(lines[1],
              "Usage: linemorph --input=<filename> [--wholeline] \"<replace>\" \"<with>\" "
              "[[\"[+-]<string to be present>\" | \"<-string to be non-present>\"] ...]");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], " --input\t\t: Name of file to apply the replacements to");
    EXPECT_EQ(lines[4],
              " --wholeline\t: Replace the entire line with <with>, rather than partial "
              "replacement");
    EXPECT_EQ(lines[5], " <replace>\t: String we're searching for");
    EXPECT_EQ(lines[6], " <with>\t\t: What we wish to replace <replace> with");
    EXPECT_EQ(lines[7], " <[+-]string>\t: A string which should be also detected on the line");
    EXPECT_EQ(lines[8], " -<string> \t: A string which we DO NOT want detected in the line");
    EXPECT_EQ(lines[9], " <}string>\t: This string must appear AFTER the section to replace");
    EXPECT_EQ(lines[10], " <{string>\t: This string must appear BEFORE the section to replace");
    EXPECT_EQ(lines[11], "");
    EXPECT_EQ(lines[12],
              "example: ./linemorph --input=myfile \"_MY_DEFINE\" \"_YOUR_DEFINE\" \"-#define\" "
              "\"};\"");
    EXPECT_EQ(lines[13], "\t");
}

}  // namespace
}  // namespace linemorph

namespace linemorph {
namespace {

// The options that choose many files: which list, in which form, how many threads, and the
// combinations turned away.
TEST(ParseCommandLine, HelpAndVersion) {
    // Help and version win over every other check, even missing arguments, and help wins over
    // version in either order.
    struct Row {
        std::vector<std::string> args;
        Information information;
    };
    const Row rows[] = {
        {{"--help"}, Information::Help},
        {{"--help", "a", "b"}, Information::Help},
        {{"--input=f", "--help", "a"}, Information::Help},
        {{"--version"}, Information::Version},
        {{"--version", "--files0-from=x", "--input=y"}, Information::Version},
        {{"--version", "--help"}, Information::Help},
    };
    for (const Row& row : rows) {
        auto argv = argv_of(row.args);
        const int argc = static_cast<int>(argv.size()) - 1;
        const auto parsed = parse_command_line(argc, argv.data());
        ASSERT_TRUE(std::holds_alternative<Information>(parsed))
            << ::testing::PrintToString(row.args);
        EXPECT_EQ(std::get<Information>(parsed), row.information);
    }
    // The version line is compared as a whole, including its line feed.
    EXPECT_EQ(version_text(), "linemorph 1.0.0\n");
}

// An option written among the conditions is refused, naming the argument; the search string and
// the replacement are never refused, and a condition that only resembles an option stays one.
TEST(ParseCommandLine, OptionAmongConditions) {
    struct Row {
        std::vector<std::string> args;
        std::optional<std::string> refused;  // the argument named; nothing: accepted
    };
    // In these rows an argument after the search string is refused when it names a known option
    // exactly, or a '=' option with any value ("--jobs=", "--color=bogus"); near misses such as
    // "--dryrunXYZ", "--allx", "--input" or "--" stay conditions, although "--dryrunXYZ" would
    // count as an option before the search string.
    const std::vector<Row> rows = {
        {{"--input=f", "a", "b", "--all"}, "--all"},
        {{"--input=f", "a", "b", "+x", "--dryrun", "--wholeline"}, "--dryrun"},
        {{"--input=f", "a", "b", "--input=g"}, "--input=g"},
        {{"--input=f", "a", "b", "--jobs="}, "--jobs="},
        {{"--input=f", "a", "b", "--color=bogus"}, "--color=bogus"},
        {{"--input=f", "a", "--wholeline"}, {}},  // the replacement
        {{"--input=f", "a", "--help", "--helpx"}, {}},
        {{"a", "--input=f", "b"}, {}},  // the replacement
        {{"--input=f", "a", "b", "+--dryrun"}, {}},
        {{"--input=f", "a", "b", "--dryrunXYZ"}, {}},
        {{"--input=f", "a", "b", "--allx"}, {}},
        {{"--input=f", "a", "b", "--input"}, {}},
        {{"--input=f", "a", "b", "--"}, {}},
    };
    for (const Row& row : rows) {
        auto argv = argv_of(row.args);
        const int argc = static_cast<int>(argv.size()) - 1;
        const auto parsed = parse_command_line(argc, argv.data());
        // An empty optional marks a row that must parse to a Command; otherwise the refused
        // argument must be named exactly.
        if (row.refused) {
            ASSERT_TRUE(std::holds_alternative<MisplacedOption>(parsed))
                << ::testing::PrintToString(row.args);
            EXPECT_EQ(std::get<MisplacedOption>(parsed).arg, *row.refused);
        } else {
            EXPECT_TRUE(std::holds_alternative<Command>(parsed))
                << ::testing::PrintToString(row.args);
        }
    }
    // The text, written out here and nowhere else (tests/messages.h builds it from the tool).
    EXPECT_EQ(misplaced_option_message(MisplacedOption{"--all"}),
              "Error: --all comes after the search string; options go first (the condition for "
              "the text itself is written +--all)\n");
}

TEST(ParseCommandLine, FileListOptions) {
    // Defaults describe a command with no list and no --jobs; jobs 0 in a Command stands for no
    // --jobs given, since --jobs=0 itself is refused.
    struct Row {
        std::vector<std::string> args;
        CommandLineProblem problem;
        bool listed = false;
        std::string list_path = {};
        ListForm form = ListForm::NulSeparated;
        unsigned jobs = 0;
    };
    const auto nul = ListForm::NulSeparated;
    const auto lines = ListForm::LineSeparated;
    // Rows show: a later --files0-from= replaces an earlier one, an empty list path is accepted,
    // leading zeros in --jobs= are read as decimal ("007" gives 7), and 1..1024 is the range. A
    // sign, a space, an empty value, or a number too large for the range is refused, and "--jobs"
    // without '=' is an unknown option.
    const Row rows[] = {
        {{"--files0-from=l", "a", "b"}, CommandLineProblem::None, true, "l", nul},
        {{"--files-from=-", "a", "b"}, CommandLineProblem::None, true, "-", lines},
        {{"--files0-from=x", "--files0-from=y", "a", "b"},
         CommandLineProblem::None,
         true,
         "y",
         nul},
        {{"--files0-from=", "a", "b"}, CommandLineProblem::None, true, "", nul},
        {{"--jobs=3", "--files0-from=l", "a", "b"}, CommandLineProblem::None, true, "l", nul, 3},
        {{"--jobs=1024", "--files0-from=l", "a", "b"},
         CommandLineProblem::None,
         true,
         "l",
         nul,
         1024},
        {{"--jobs=007", "--files0-from=l", "a", "b"}, CommandLineProblem::None, true, "l", nul, 7},
        {{"--jobs=2", "--input=f", "a", "b"}, CommandLineProblem::None, false, "", nul, 2},
        {{"--files0-from=l", "--input=f", "a", "b"}, CommandLineProblem::ListAndInput},
        {{"--input=", "--files-from=l", "a", "b"}, CommandLineProblem::ListAndInput},
        {{"--files0-from=l", "--files-from=l", "a", "b"}, CommandLineProblem::TwoLists},
        {{"--files0-from=l", "--files-from=l", "--input=f", "a", "b"},
         CommandLineProblem::TwoLists},
        {{"--jobs=0", "--files0-from=l", "a", "b"}, CommandLineProblem::BadJobs},
        {{"--jobs=1025", "--files0-from=l", "a", "b"}, CommandLineProblem::BadJobs},
        {{"--jobs=99999999999", "--files0-from=l", "a", "b"}, CommandLineProblem::BadJobs},
        {{"--jobs=+2", "--files0-from=l", "a", "b"}, CommandLineProblem::BadJobs},
        {{"--jobs= 2", "--files0-from=l", "a", "b"}, CommandLineProblem::BadJobs},
        {{"--jobs=", "--files0-from=l", "a", "b"}, CommandLineProblem::BadJobs},
        {{"--jobs", "--files0-from=l", "a", "b"}, CommandLineProblem::UnknownOption},
        {{"--files0-from=l", "a"}, CommandLineProblem::MissingArguments},
        {{"--files0-from=l", "", "b"}, CommandLineProblem::EmptySearch},
    };
    for (const Row& row : rows) {
        auto argv = argv_of(row.args);
        const auto parsed = parse_command_line(static_cast<int>(argv.size()) - 1, argv.data());
        const std::string where = ::testing::PrintToString(row.args);
        if (row.problem != CommandLineProblem::None) {
            ASSERT_TRUE(std::holds_alternative<CommandLineProblem>(parsed)) << where;
            EXPECT_EQ(std::get<CommandLineProblem>(parsed), row.problem) << where;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Command>(parsed)) << where;
        const Command& command = std::get<Command>(parsed);
        EXPECT_EQ(command.jobs, row.jobs) << where;
        // Whether a list was given is asserted before the list is read, so a missing list ends the
        // row instead of dereferencing an empty optional.
        ASSERT_EQ(command.list.has_value(), row.listed) << where;
        if (command.list) {
            EXPECT_EQ(command.list->path, row.list_path) << where;
            EXPECT_EQ(command.list->form, row.form) << where;
        }
    }
    EXPECT_EQ(problem_message(CommandLineProblem::ListAndInput),
              "Error: --input= cannot be used with a file list\n");
    EXPECT_EQ(problem_message(CommandLineProblem::TwoLists),
              "Error: --files0-from= and --files-from= cannot be used together\n");
    EXPECT_EQ(problem_message(CommandLineProblem::BadJobs),
              "Error: --jobs= takes a whole number from 1 to 1024\n");
}

// A list's bytes split into paths, byte for byte.
TEST(FileList, Split) {
    // Paths are compared as std::string, so embedded NUL bytes and bytes above 0x7f are compared
    // exactly.
    struct Row {
        std::string bytes;
        ListForm form;
        std::vector<std::string> paths;
    };
    const auto nul = ListForm::NulSeparated;
    const auto lines = ListForm::LineSeparated;
    // The explicit lengths keep embedded NULs, which a plain literal would cut off. In NUL form
    // the last separator is optional, a lone NUL gives one empty path, two NULs in a row give an
    // empty path between them, and line feeds, spaces and high bytes stay inside a path. In line
    // form a carriage return and a NUL stay part of the path, and empty input gives no paths in
    // either form.
    const Row rows[] = {
        {"", nul, {}},
        {std::string(1, '\0'), nul, {""}},
        {std::string("a\0b\0", 4), nul, {"a", "b"}},
        {std::string("a\0b", 3), nul, {"a", "b"}},
        {std::string("a\0\0b\0", 5), nul, {"a", "", "b"}},
        {std::string("new\nline\0 sp ace \0\xff\0", 20), nul, {"new\nline", " sp ace ", "\xff"}},
        {"a\nb\n", lines, {"a", "b"}},
        {"a\nb", lines, {"a", "b"}},
        {"\n", lines, {""}},
        {"a\r\n", lines, {"a\r"}},
        {std::string("n\0ul\n", 5), lines, {std::string("n\0ul", 4)}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(split_file_list(row.bytes, row.form), row.paths)
            << ::testing::PrintToString(row.bytes);
    }
}

}  // namespace
}  // namespace linemorph
