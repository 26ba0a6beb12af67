// The command line: the option scan, the checks that turn a command line away, and the usage text.
#ifndef LINEMORPH_CLI_H
#define LINEMORPH_CLI_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "file_list.h"
#include "line_rewriter.h"
#include "symlink_resolution.h"

namespace linemorph {

// Whether a run edits the file or only shows, as a unified diff, the edit it would make.
enum class RunMode {
    InPlace,
    DryRun,
    Recover,  // only finish the interrupted list edit a journal names
};

// Whether a list run edits the files that look binary (a NUL byte among their first
// kBinaryProbeSize bytes) or leaves them as they are.
enum class BinaryFiles { Edit, Skip };

// How many bytes from a listed file's start are looked at for a NUL byte (as git does).
constexpr std::size_t kBinaryProbeSize = 8000;

// When a dry run's diff is coloured: --color=never, --color=always, or --color=auto (the
// default, and a bare --color): when standard output is a terminal and NO_COLOR is unset or empty.
enum class ColorChoice { Never, Always, Auto };

// The settings the leading options fill.
struct Settings {
    std::string input_path;                       // the value of the last --input=, or empty
    LineMode wholeline_mode = LineMode::Partial;  // WholeLine once any --wholeline... is given
    RunMode run_mode = RunMode::InPlace;          // DryRun once any --dryrun... is given
    LinkHandling links = LinkHandling::Replace;   // Follow once any --follow-symlinks... is given
    bool input_given = false;                     // any --input=, even with no value
    std::optional<std::string> files0_from;       // the value of the last --files0-from=
    std::optional<std::string> files_from;        // the value of the last --files-from=
    std::optional<std::string> jobs;              // the value of the last --jobs=
    bool recover = false;                         // any --recover
    std::string journal;                          // the value of the last --journal=, or empty
    Matching matching;                            // --all and --word
    bool help = false;                            // --help
    bool version = false;                         // --version
    bool stats = false;                           // --stats
    bool must_change = false;                     // --must-change
    bool binary = false;                          // --binary
    std::optional<std::string> color;  // the value of the last --color=; "auto" for --color
};

// The result of the option scan.
struct OptionScan {
    Settings settings;
    int first_positional = 1;  // first positional argument; argc when there is none
    bool recognised = true;    // false: an option was not recognised (answer with the usage text)
};

// Why a command line is turned away; each is answered with the usage text and status 1.
enum class CommandLineProblem {
    None,
    UnknownOption,     // an option the scan does not recognise
    TooShort,          // fewer than two arguments after the program's name, options included
    MissingArguments,  // fewer than two positional arguments
    EmptySearch,       // the search string is empty
    ListAndInput,      // a file list given with --input=
    TwoLists,          // --files0-from= and --files-from= together
    BadJobs,           // a --jobs= value that is not a whole number from 1 to kMaxJobs
    BadColor,          // a --color= value other than always, never and auto
};

// What a command line asks to be told instead of a run: each is written on standard output,
// with status 0.
enum class Information {
    Help,     // --help: the help text
    Version,  // --version: the name and version
};

// An option written among the conditions (the third positional argument on): the run ends before
// any file is opened, with misplaced_option_message and status 1, and without the usage text.
struct MisplacedOption {
    std::string_view arg;  // the argument, in the argument vector
};

// The most threads --jobs= may ask for.
constexpr unsigned kMaxJobs = 1024;

// What a command line asks for: the file, the edit and how to make it. The rule's views point
// into the argument vector.
struct Command {
    std::string input_path;
    Rule rule;
    RunMode run_mode = RunMode::InPlace;
    LinkHandling links = LinkHandling::Replace;
    std::optional<ListSource> list;  // set: edit the listed files instead of the input path
    unsigned jobs = 0;               // threads for a list; 0: one per online processor
    std::string journal;             // the list commit's journal; empty: the one in the folder
    bool stats = false;              // report what changed on standard error
    bool must_change = false;        // status 7 when nothing changed
    BinaryFiles binary = BinaryFiles::Skip;  // a list run leaves binary files unless --binary
    ColorChoice color = ColorChoice::Auto;   // whether a dry run's diff is coloured
};

// What a command line comes to.
using CommandLineAnswer = std::variant<Command, CommandLineProblem, Information, MisplacedOption>;

// Reads the whole command line: the leading options, the checks that turn it away and the
// positional arguments. Gives the command, what --help or --version asks for (before any check
// but the option scan), the first problem that turns the command line away, or (once none does)
// the first condition argument that names an option.
CommandLineAnswer parse_command_line(int argc, const char* const* argv);

// Scans the leading options of argv[1..argc): every argument that begins with "--", up to the
// first one that does not; the scan stops at the first option it does not recognise.
OptionScan parse_options(int argc, const char* const* argv);

// Gives the first reason to turn the command line away once the options are scanned, or None.
CommandLineProblem check_command_line(int argc, const char* const* argv, int first_positional);

// Gives true when `arg` names one of the options when written among the conditions: exactly a
// flag's name, or beginning with a NAME= option's name ("--dryrunX" and "+--dryrun" do not).
bool names_an_option(std::string_view arg);

// Gives the line a command-line problem adds on standard error below the usage text, or "".
std::string_view problem_message(CommandLineProblem problem);

// Gives the message a misplaced option is refused with on standard error.
std::string misplaced_option_message(const MisplacedOption& misplaced);

// Gives the positional arguments argv[first_positional..argc) as views.
std::vector<std::string_view> positional_arguments(int argc, const char* const* argv,
                                                   int first_positional);

// Writes the 14-line usage text to standard output in one piece and gives 1, the usage status.
int print_usage();

// The usage text itself.
std::string_view usage_text();

// What --help writes: every option with one line each, both usage forms, the exit statuses and
// where the full reference is.
std::string_view help_text();

// What --version writes: the name, the version and a line feed.
std::string_view version_text();

}  // namespace linemorph

#endif
