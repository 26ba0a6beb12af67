// The line rewriter: decides whether one line is rewritten and gives its one output form.
// Pure: no I/O, no state kept between calls.
#ifndef LINEMORPH_LINE_REWRITER_H
#define LINEMORPH_LINE_REWRITER_H

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace linemorph {

// How a qualifying line is written: its first occurrence replaced, or the whole line replaced.
enum class LineMode { Partial, WholeLine };

// What a condition argument demands, taken from its first byte.
enum class ConditionKind { Present, Absent, Before, After };

// A condition argument split into its kind and the text it searches for.
struct Condition {
    ConditionKind kind;
    std::string_view text;
};

// Which occurrences a qualifying line has replaced (partial mode), and which count at all.
struct Matching {
    bool all = false;   // --all: every occurrence, left to right, not only the first
    bool word = false;  // --word: only occurrences not part of a longer word (see is_word_byte)
};

// One edit: the search string (never empty), its replacement, the conditions in command-line
// order, the output form of a qualifying line and which occurrences count and are replaced. The
// views point into the command line.
struct Rule {
    std::string_view search;
    std::string_view replacement;
    std::vector<Condition> conditions;
    LineMode mode = LineMode::Partial;
    Matching matching{};
};

// Gives true for the bytes a word is made of under --word: ASCII letters, digits and '_'. Every
// other byte (spaces, punctuation, a line feed, bytes above 0x7f) ends a word.
constexpr bool is_word_byte(char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9') || byte == '_';
}

// Which output form a line takes.
enum class OutputForm {
    Unchanged,     // the line as it is: parts[0] is the line
    Replaced,      // its first occurrence replaced: before, replacement, after
    ReplacedMany,  // --all, more than one occurrence replaced: the views pieces() gives
    WholeLine,     // the replacement text and one line feed
};

// A run of views, written one after another.
struct Pieces {
    const std::string_view* first;
    std::size_t size;

    const std::string_view* begin() const { return first; }
    const std::string_view* end() const { return first + size; }
};

// The output form of one line: its bytes are pieces() written in order. For the usual forms those
// are parts[0..count); for a line with more than one occurrence replaced (--all), `count` views
// held by the rewriter's thread, whose bytes parts[0] spans (see many()), valid until the next
// rewrite on that thread, so a sink must take the views it needs before it returns. The views
// point into the line, into the rule's texts, or at static storage. The struct stays three views
// and two words, as the default mode's per-line path builds one for every changed line.
struct LineOutput {
    OutputForm form = OutputForm::Unchanged;
    std::array<std::string_view, 3> parts{};
    std::size_t count = 0;

    bool changed() const { return form != OutputForm::Unchanged; }

    // The form of a line replaced at many occurrences: its `size` views at `views`, at least five
    // (two occurrences and the bytes around them), so never the two or three of the usual forms
    // that a sink's short path may take from parts[] by their count.
    static LineOutput many(const std::string_view* views, std::size_t size) {
        return {OutputForm::ReplacedMany,
                {std::string_view(reinterpret_cast<const char*>(views),
                                  size * sizeof(std::string_view)),
                 {},
                 {}},
                size};
    }

    // The views the line's bytes are made of, wherever they are held.
    Pieces pieces() const {
        return form == OutputForm::ReplacedMany
                   ? Pieces{reinterpret_cast<const std::string_view*>(parts[0].data()), count}
                   : Pieces{parts.data(), count};
    }
};

// Gives the output form of `line` (its line feed included, if it has one) under `rule`: the line
// unchanged, the line with its first occurrence of the search string replaced (--all: every
// occurrence, not overlapping, from left to right), or (whole-line mode) the replacement text and
// one line feed. Under --word only the occurrences that are not part of a longer word count, for
// the conditions' walk as for the replacement: where the search string begins with a word byte,
// the byte before an occurrence is none, and where it ends with one, the byte after it is none.
LineOutput rewrite_line(std::string_view line, const Rule& rule);

// Gives what rewrite_line gives, for a line whose first occurrence of the search string is known
// to start at byte `first`: the read loop has found it already, and need not search again. Under
// --word it need not count: the first that counts at or after it is looked for.
LineOutput rewrite_line_at(std::string_view line, const Rule& rule, std::size_t first);

// Gives true when `condition` passes for the occurrence of the search string that starts at byte
// `occurrence` of `line`.
bool test_condition(std::string_view line, std::size_t occurrence, std::string_view condition);

// Gives the rule the positional arguments make: the search string, the replacement and the
// condition arguments, each condition parsed once here rather than for every line.
Rule make_rule(std::string_view search, std::string_view replacement,
               const std::vector<std::string_view>& conditions, LineMode mode,
               Matching matching = {});

// Splits a condition argument by its first byte: "+", "-", "{", "}" select a kind and are not part
// of the text; any other argument, the empty one included, is Present with the whole argument.
Condition parse_condition(std::string_view condition);

}  // namespace linemorph

#endif
