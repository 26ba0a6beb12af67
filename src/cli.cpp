/*
 * Turns the argument vector into either a Command to run, a request for help or version text, or a
 * CommandLineProblem. parse_options walks the leading "--" arguments against one option table and
 * fills a Settings. parse_command_line then checks the file options, the shape of the positional
 * arguments and any option written among the conditions, in that order. Only then does it build
 * the Command from the settings and the positional arguments. The text accessors and print_usage
 * supply what the caller writes out for each answer.
 */
#include "cli.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace linemorph {

namespace {

// The short text that print_usage writes to standard output and usage_text returns.
constexpr std::string_view kUsage =
    "linemorph - v1.0.0 - edits a text file in place, line by line (2026)\n"
    "Usage: linemorph --input=<filename> [--wholeline] \"<replace>\" \"<with>\" "
    "[[\"[+-]<string to be present>\" | \"<-string to be non-present>\"] ...]\n"
    "\n"
    " --input\t\t: Name of file to apply the replacements to\n"
    " --wholeline\t: Replace the entire line with <with>, rather than partial replacement\n"
    " <replace>\t: String we're searching for\n"
    " <with>\t\t: What we wish to replace <replace> with\n"
    " <[+-]string>\t: A string which should be also detected on the line\n"
    " -<string> \t: A string which we DO NOT want detected in the line\n"
    " <}string>\t: This string must appear AFTER the section to replace\n"
    " <{string>\t: This string must appear BEFORE the section to replace\n"
    "\n"
    "example: ./linemorph --input=myfile \"_MY_DEFINE\" \"_YOUR_DEFINE\" \"-#define\" \"};\"\n"
    "\t\n";

// The full text help_text returns for --help; its list of exit statuses documents the numbers the
// program ends with.
constexpr std::string_view kHelp =
    "linemorph - edits text files in place, line by line\n"
    "\n"
    "Usage: linemorph [OPTION]... --input=FILE SEARCH REPLACEMENT [CONDITION]...\n"
    "       linemorph [OPTION]... --files0-from=LIST | --files-from=LIST SEARCH REPLACEMENT "
    "[CONDITION]...\n"
    "       linemorph --recover [--journal=PATH]\n"
    "\n"
    "Options (all before SEARCH):\n"
    "  --input=FILE         the file to edit\n"
    "  --files0-from=LIST   edit the files LIST names, each ended by a NUL byte (-: standard "
    "input)\n"
    "  --files-from=LIST    edit the files LIST names, one per line (-: standard input)\n"
    "  --jobs=N             threads for a file list, 1 to 1024 (default: one per processor)\n"
    "  --journal=PATH       where a file list's commit keeps its journal (default: "
    "./.linemorph-journal)\n"
    "  --recover            finish or undo an interrupted file-list edit its journal names\n"
    "  --wholeline          replace a qualifying line as a whole with REPLACEMENT\n"
    "  --all                replace every occurrence on a qualifying line, not only the first\n"
    "  --word               count only occurrences that are not part of a longer word\n"
    "  --dryrun             change nothing; show the edit as a unified diff on standard output\n"
    "  --color[=WHEN]       colour the dry run's diff: auto (the default), always or never\n"
    "  --follow-symlinks    edit the file a symbolic link names, keeping the link\n"
    "  --binary             in a file list, edit the files that look binary too\n"
    "  --stats              at the end, report the lines and files changed on standard error\n"
    "  --must-change        end with status 7 when no line changes\n"
    "  --help               show this help and exit\n"
    "  --version            show the version and exit\n"
    "\n"
    "Conditions: +TEXT the line holds TEXT, -TEXT it does not, {TEXT TEXT comes before the\n"
    "occurrence, }TEXT after it; any other argument: the line holds it.\n"
    "\n"
    "Exit status: 0 done; 1 usage error; 2 rename failed; 3 file status unreadable;\n"
    "4 input or file list unreadable; 5 owner, mode or attributes not set; 6 output failed;\n"
    "7 --must-change and no line changed; 8 an interrupted edit not wholly recovered.\n"
    "\n"
    "Full reference: man linemorph\n";

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing: "--a" against "--all" compares "--a" with "--all".
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// One recognised option: the prefix an argument must begin with, and what it sets. Everything
// after the prefix is the option's value; only --input= uses it.
struct OptionRow {
    // For a row that is not exact, whatever follows this prefix in the argument is passed to apply
    // as the value; for an exact row the value is always empty.
    std::string_view prefix;
    // cppcheck-suppress unusedStructMember ; called through the table in parse_options
    void (*apply)(Settings& settings, std::string_view value);
    // cppcheck-suppress unusedStructMember ; read through the table in parse_options
    bool exact = false;  // the whole argument, not a prefix (the options added after the first)
};

// Gives true when `arg` is the option of `row`.
bool matches(const OptionRow& row, std::string_view arg) {
    // find_if in parse_options takes the first row that matches, so the order of rows counts:
    // "--color=never" fails the exact "--color" row but matches the earlier "--color=" prefix row.
    return row.exact ? arg == row.prefix : starts_with(arg, row.prefix);
}

// input_given is set even for an empty "--input=", so check_file_options still refuses it next to
// a file list.
void set_input(Settings& settings, std::string_view value) {
    settings.input_path = std::string(value);
    settings.input_given = true;
}

// The option table. A prefix, not a whole word: "--wholelineXYZ" selects whole-line mode.
constexpr OptionRow kOptions[] = {
    {"--input=", set_input},
    {"--wholeline", [](Settings& s, std::string_view) { s.wholeline_mode = LineMode::WholeLine; }},
    {"--dryrun", [](Settings& s, std::string_view) { s.run_mode = RunMode::DryRun; }},
    {"--follow-symlinks", [](Settings& s, std::string_view) { s.links = LinkHandling::Follow; }},
    {"--files0-from=", [](Settings& s, std::string_view value) { s.files0_from = value; }},
    {"--files-from=", [](Settings& s, std::string_view value) { s.files_from = value; }},
    {"--jobs=", [](Settings& s, std::string_view value) { s.jobs = value; }},
    {"--recover", [](Settings& s, std::string_view) { s.recover = true; }, true},
    {"--journal=", [](Settings& s, std::string_view value) { s.journal = value; }},
    {"--all", [](Settings& s, std::string_view) { s.matching.all = true; }, true},
    {"--word", [](Settings& s, std::string_view) { s.matching.word = true; }, true},
    {"--stats", [](Settings& s, std::string_view) { s.stats = true; }, true},
    {"--must-change", [](Settings& s, std::string_view) { s.must_change = true; }, true},
    {"--binary", [](Settings& s, std::string_view) { s.binary = true; }, true},
    {"--color=", [](Settings& s, std::string_view value) { s.color = value; }},
    {"--color", [](Settings& s, std::string_view) { s.color = "auto"; }, true},
    {"--help", [](Settings& s, std::string_view) { s.help = true; }, true},
    {"--version", [](Settings& s, std::string_view) { s.version = true; }, true},
};

#ifndef LINEMORPH_VERSION
#error "LINEMORPH_VERSION is the project's version, passed by the build"
#endif
// Adjacent literals join at compile time, so the version comes from the build's macro with no work
// at run time.
constexpr std::string_view kVersion = "linemorph " LINEMORPH_VERSION "\n";

// Gives the first condition argument (the third positional argument on) that names an option, or
// nothing: an option written there would silently be taken as a condition, so that --dryrun
// there would make the run a real edit. The search string and the replacement are never checked.
std::optional<std::string_view> option_after_search(int argc, const char* const* argv,
                                                    int first_positional) {
    // Starts two past the first positional argument, so the search string and the replacement may
    // look like options.
    for (int i = first_positional + 2; i < argc; ++i) {
        // names_an_option is stricter than the table's own matching: a row without '=' counts only
        // as the whole argument. So "--dryrun" is caught as a misplaced option while "--dryrunX"
        // passes as a condition.
        if (names_an_option(argv[i])) {
            return std::string_view(argv[i]);
        }
    }
    return std::nullopt;
}

// Gives the number a --jobs= value spells, from 1 to kMaxJobs, or 0 when it spells none: decimal
// digits only, no sign, no spaces.
unsigned parse_jobs(std::string_view text) {
    // Leading zeros are accepted: "007" gives 7, while "0" and "" give 0 and are refused.
    unsigned jobs = 0;
    if (text.empty()) {
        return 0;
    }
    for (const char digit : text) {
        if (digit < '0' || digit > '9') {
            return 0;
        }
        jobs = jobs * 10 + static_cast<unsigned>(digit - '0');
        // The bound is checked after every digit, so the value never grows more than one digit
        // past kMaxJobs, however long the text.
        if (jobs > kMaxJobs) {
            return 0;
        }
    }
    return jobs;
}

// Gives the choice a --color= value spells, or nothing.
std::optional<ColorChoice> parse_color(std::string_view text) {
    // Matching is exact and case-sensitive: "Never" or " auto" gives nothing.
    if (text == "never") {
        return ColorChoice::Never;
    }
    if (text == "always") {
        return ColorChoice::Always;
    }
    if (text == "auto") {
        return ColorChoice::Auto;
    }
    return std::nullopt;
}

// Gives the problem with the options that choose the files, or None.
CommandLineProblem check_file_options(const Settings& settings) {
    // The first problem found is the one reported; naming both lists together with --input=
    // reports TwoLists.
    if (settings.files0_from && settings.files_from) {
        return CommandLineProblem::TwoLists;
    }
    if ((settings.files0_from || settings.files_from) && settings.input_given) {
        return CommandLineProblem::ListAndInput;
    }
    // Only a --jobs= that was given is checked; left out, the Command gets 0 jobs.
    if (settings.jobs && parse_jobs(*settings.jobs) == 0) {
        return CommandLineProblem::BadJobs;
    }
    // A bare --color stored "auto", so it always passes this check.
    if (settings.color && !parse_color(*settings.color)) {
        return CommandLineProblem::BadColor;
    }
    return CommandLineProblem::None;
}

}  // namespace

// Options are read only until the first argument without "--". An unknown "--" argument, a lone
// "--" included, stops the scan with recognised false. A lone "-" is taken as positional.
OptionScan parse_options(int argc, const char* const* argv) {
    OptionScan scan;
    int index = 1;
    for (; index < argc; ++index) {
        const std::string_view arg = argv[index];
        if (!starts_with(arg, "--")) {
            break;  // the first positional argument: everything after it is positional too
        }
        const auto row =
            std::find_if(std::begin(kOptions), std::end(kOptions),
                         [&](const OptionRow& option) { return matches(option, arg); });
        if (row == std::end(kOptions)) {
            scan.recognised = false;
            break;
        }
        // The value is the argument's text after the matched prefix; later rows of one kind
        // overwrite earlier ones, so the last --jobs= given wins.
        row->apply(scan.settings, arg.substr(row->prefix.size()));
    }
    // With argc 0 the loop never runs and index would be 1, past the end; 0 keeps first_positional
    // within the vector.
    scan.first_positional = argc < 1 ? 0 : index;  // an empty vector has no index 1
    return scan;
}

CommandLineProblem check_command_line(int argc, const char* const* argv, int first_positional) {
    // A program name and at most one argument is too short: "linemorph --input=f" has argc 2.
    if (argc <= 2) {
        return CommandLineProblem::TooShort;
    }
    // Needs both the search string and the replacement: "linemorph --input=f x" has argc 3 and
    // first_positional 2, leaving 1 argument, so MissingArguments.
    if (argc - first_positional < 2) {
        return CommandLineProblem::MissingArguments;
    }
    // Only the search string must be non-empty; an empty replacement is allowed.
    if (argv[first_positional][0] == '\0') {
        return CommandLineProblem::EmptySearch;
    }
    return CommandLineProblem::None;
}

bool names_an_option(std::string_view arg) {
    return std::any_of(std::begin(kOptions), std::end(kOptions), [&](const OptionRow& option) {
        return option.prefix.back() == '=' ? starts_with(arg, option.prefix) : arg == option.prefix;
    });
}

// Checks run in a fixed order: unknown option, then help (ahead of version when both are given),
// then version, then recovery, then file options, argument shape and misplaced options.
CommandLineAnswer parse_command_line(int argc, const char* const* argv) {
    const OptionScan scan = parse_options(argc, argv);
    if (!scan.recognised) {
        return CommandLineProblem::UnknownOption;
    }
    if (scan.settings.help) {
        return Information::Help;
    }
    if (scan.settings.version) {
        return Information::Version;
    }
    // Recovery returns before any positional check, so arguments after --recover are never read.
    if (scan.settings.recover) {
        // Recovery edits nothing of its own: it takes no list, no input and no rule.
        Command command;
        command.run_mode = RunMode::Recover;
        command.journal = scan.settings.journal;
        return command;
    }
    CommandLineProblem problem = check_file_options(scan.settings);
    if (problem == CommandLineProblem::None) {
        problem = check_command_line(argc, argv, scan.first_positional);
    }
    if (problem != CommandLineProblem::None) {
        return problem;
    }
    if (const auto misplaced = option_after_search(argc, argv, scan.first_positional)) {
        return MisplacedOption{*misplaced};
    }
    const Settings& settings = scan.settings;
    const auto args = positional_arguments(argc, argv, scan.first_positional);
    // The dereferenced parse_color always has a value here, because check_file_options already
    // refused any --color= it cannot read. parse_jobs likewise gives a number from 1 up when
    // --jobs= was given.
    Command command{settings.input_path,
                    make_rule(args[0], args[1], {args.begin() + 2, args.end()},
                              settings.wholeline_mode, settings.matching),
                    settings.run_mode,
                    settings.links,
                    {},
                    settings.jobs ? parse_jobs(*settings.jobs) : 0,
                    settings.journal,
                    settings.stats,
                    settings.must_change,
                    settings.binary ? BinaryFiles::Edit : BinaryFiles::Skip,
                    settings.color ? *parse_color(*settings.color) : ColorChoice::Auto};
    // At most one list option is set here, since TwoLists was refused above.
    if (settings.files0_from) {
        command.list = ListSource{*settings.files0_from, ListForm::NulSeparated};
    } else if (settings.files_from) {
        command.list = ListSource{*settings.files_from, ListForm::LineSeparated};
    }
    return command;
}

// The four problems without a case of their own give an empty message.
std::string_view problem_message(CommandLineProblem problem) {
    switch (problem) {
        case CommandLineProblem::EmptySearch:
            return "Error: empty search string\n";
        case CommandLineProblem::ListAndInput:
            return "Error: --input= cannot be used with a file list\n";
        case CommandLineProblem::TwoLists:
            return "Error: --files0-from= and --files-from= cannot be used together\n";
        case CommandLineProblem::BadJobs:
            return "Error: --jobs= takes a whole number from 1 to 1024\n";
        case CommandLineProblem::BadColor:
            return "Error: --color= takes always, never or auto\n";
        case CommandLineProblem::None:
        case CommandLineProblem::UnknownOption:
        case CommandLineProblem::TooShort:
        case CommandLineProblem::MissingArguments:
            break;
    }
    return "";
}

// The views point into argv's strings, so they stay valid only as long as argv does.
std::vector<std::string_view> positional_arguments(int argc, const char* const* argv,
                                                   int first_positional) {
    std::vector<std::string_view> args;
    for (int i = first_positional; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    return args;
}

std::string_view usage_text() {
    return kUsage;
}

// Points the user at the +TEXT form, which makes the same text a condition without it being read
// as an option.
std::string misplaced_option_message(const MisplacedOption& misplaced) {
    const std::string arg(misplaced.arg);
    return "Error: " + arg +
           " comes after the search string; options go first (the condition for the text itself "
           "is written +" +
           arg + ")\n";
}

std::string_view help_text() {
    return kHelp;
}

std::string_view version_text() {
    return kVersion;
}

// The status is 1, the usage-error exit status the help text lists.
int print_usage() {
    // A usage text that cannot be written changes nothing: the status is 1 either way.
    (void)std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    (void)std::fflush(stdout);
    return 1;
}

}  // namespace linemorph
