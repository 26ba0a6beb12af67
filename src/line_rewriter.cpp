#include "line_rewriter.h"

#include <cstdint>
#include <cstring>

namespace linemorph {

namespace {

// Gives where `text` first starts in `line` at or after `from`, or npos; an empty text starts at
// `from`. Linear in the line's length whatever the text (memmem searches in linear time), where
// a plain first-byte-then-compare search costs the line's length times the text's on a long line
// of near misses.
std::size_t find(std::string_view line, std::string_view text, std::size_t from = 0) {
    if (from > line.size()) {
        return std::string_view::npos;
    }
    if (text.empty()) {
        return from;
    }
    const void* hit = ::memmem(line.data() + from, line.size() - from, text.data(), text.size());
    return hit == nullptr ? std::string_view::npos
                          : static_cast<std::size_t>(static_cast<const char*>(hit) - line.data());
}

constexpr std::string_view kLineFeed = "\n";

// Gives true when the occurrence of `search` (not empty) at `at` in `line` is not part of a longer
// word: if the search string begins with a word byte, the byte before it is none (or the line
// starts there); if it ends with one, the byte after it is none (or the line ends there). A side
// where the search string has punctuation joins no word, so that side is not looked at.
bool whole_word(std::string_view line, std::size_t at, std::string_view search) {
    const std::size_t end = at + search.size();
    return (at == 0 || !is_word_byte(search.front()) || !is_word_byte(line[at - 1])) &&
           (end >= line.size() || !is_word_byte(search.back()) || !is_word_byte(line[end]));
}

// Gives where the first occurrence of the search string that counts under `rule` starts in
// `line`, at or after `from`, or npos: any occurrence, or under --word the first that is not part
// of a longer word.
std::size_t find_occurrence(std::string_view line, const Rule& rule, std::size_t from) {
    std::size_t at = find(line, rule.search, from);
    if (rule.matching.word) {
        while (at != std::string_view::npos && !whole_word(line, at, rule.search)) {
            at = find(line, rule.search, at + 1);
        }
    }
    return at;
}

LineOutput unchanged(std::string_view line) {
    return {OutputForm::Unchanged, {line, {}, {}}, 1};
}

// The whole-line form of a qualifying line; a line that is already the replacement and a line
// feed stays as it is. Kept out of line, away from the partial mode's short path.
[[gnu::noinline]] LineOutput whole_line(std::string_view line, const Rule& rule) {
    const std::string_view replacement = rule.replacement;
    if (line.size() == replacement.size() + 1 && line.back() == '\n' &&
        line.compare(0, replacement.size(), replacement) == 0) {
        return unchanged(line);
    }
    return {OutputForm::WholeLine, {replacement, kLineFeed, {}}, 2};
}

// Partial mode replaces the line's first occurrence, even when only a later one qualified.
// `first` is where an occurrence starts, so the search string fits in the line after it.
LineOutput rewritten(std::string_view line, std::size_t first, const Rule& rule) {
    if (rule.mode == LineMode::WholeLine) {
        return whole_line(line, rule);
    }
    const std::size_t after = first + rule.search.size();
    return {OutputForm::Replaced,
            {std::string_view(line.data(), first), rule.replacement,
             std::string_view(line.data() + after, line.size() - after)},
            3};
}

// Gives whether a condition of `kind`, whose text first starts at `at` in the line (npos: nowhere),
// passes at the occurrence starting at `occurrence`.
bool passes(ConditionKind kind, std::size_t at, std::size_t occurrence) {
    const bool found = at != std::string_view::npos;
    switch (kind) {
        case ConditionKind::Present:
            return found;
        case ConditionKind::Absent:
            return !found;
        case ConditionKind::Before:
            return found && at <= occurrence;
        case ConditionKind::After:
            return found && at >= occurrence;
    }
    return false;
}

}  // namespace

Condition parse_condition(std::string_view condition) {
    if (!condition.empty()) {
        switch (condition.front()) {
            case '+':
                return {ConditionKind::Present, condition.substr(1)};
            case '-':
                return {ConditionKind::Absent, condition.substr(1)};
            case '{':
                return {ConditionKind::Before, condition.substr(1)};
            case '}':
                return {ConditionKind::After, condition.substr(1)};
            default:
                break;
        }
    }
    return {ConditionKind::Present, condition};
}

Rule make_rule(std::string_view search, std::string_view replacement,
               const std::vector<std::string_view>& conditions, LineMode mode, Matching matching) {
    Rule rule{search, replacement, {}, mode, matching};
    rule.conditions.reserve(conditions.size());
    for (const std::string_view condition : conditions) {
        rule.conditions.push_back(parse_condition(condition));
    }
    return rule;
}

bool test_condition(std::string_view line, std::size_t occurrence, std::string_view condition) {
    const Condition parsed = parse_condition(condition);
    return passes(parsed.kind, find(line, parsed.text), occurrence);
}

LineOutput rewrite_line(std::string_view line, const Rule& rule) {
    // An empty search string matches nothing (the command line refuses it before any file work).
    const std::size_t first =
        rule.search.empty() ? std::string_view::npos : find(line, rule.search);
    if (first == std::string_view::npos) {
        return unchanged(line);
    }
    return rewrite_line_at(line, rule, first);
}

namespace {

// Gives whether the conditions let `line`, whose first occurrence of the search string starts at
// `first`, be rewritten. Kept out of line: a rule without conditions, the common case, then
// pays nothing for the walk.
[[gnu::noinline]] bool conditions_pass(std::string_view line, const Rule& rule, std::size_t first) {
    // The walk: conditions are tested in order at one occurrence after another (overlapping ones
    // included); one that failed is tested again at the next occurrence, one that passed is not
    // tested again. A condition depends on the occurrence only through the first position of its
    // text, so each text is searched once, and the walk jumps straight to the first occurrence
    // where the failing condition can pass, or stops where none can: linear in the line's length.
    std::size_t occurrence = first;
    for (const Condition& condition : rule.conditions) {
        const std::size_t at = find(line, condition.text);
        if (passes(condition.kind, at, occurrence)) {
            continue;
        }
        // Present, Absent and a missing text give the same answer at every occurrence; After
        // fails ever after once an occurrence starts past the text. Only Before, whose text
        // starts after this occurrence, passes at a later one: the first starting at or after it.
        if (condition.kind != ConditionKind::Before || at == std::string_view::npos) {
            return false;
        }
        occurrence = find_occurrence(line, rule, at);
        if (occurrence == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// The views of a line with every counting occurrence from `first` on replaced, kept for the
// sink until the thread's next rewrite.
thread_local std::vector<std::string_view> many_parts;

// rewrite_line_at under --all or --word: out of line, so that the default rule pays one test.
[[gnu::noinline]] LineOutput rewrite_matching(std::string_view line, const Rule& rule,
                                              std::size_t first) {
    if (rule.matching.word && !whole_word(line, first, rule.search)) {
        first = find_occurrence(line, rule, first + 1);
        if (first == std::string_view::npos) {
            return unchanged(line);
        }
    }
    if (!rule.conditions.empty() && !conditions_pass(line, rule, first)) {
        return unchanged(line);
    }
    if (!rule.matching.all || rule.mode == LineMode::WholeLine) {
        return rewritten(line, first, rule);
    }
    const std::size_t size = rule.search.size();
    std::size_t next = find_occurrence(line, rule, first + size);
    if (next == std::string_view::npos) {
        return rewritten(line, first, rule);  // one occurrence: the usual three parts
    }
    std::vector<std::string_view>& parts = many_parts;
    parts.clear();
    parts.push_back(line.substr(0, first));
    parts.push_back(rule.replacement);
    std::size_t from = first + size;
    for (; next != std::string_view::npos; next = find_occurrence(line, rule, from)) {
        parts.push_back(line.substr(from, next - from));
        parts.push_back(rule.replacement);
        from = next + size;
    }
    parts.push_back(line.substr(from));
    return LineOutput::many(parts.data(), parts.size());
}

// Gives true when --all or --word is set: both flags read in one load, so that the default rule,
// the common case, pays one test per line for them.
inline bool any_matching(const Matching& matching) {
    static_assert(sizeof(Matching) == sizeof(std::uint16_t), "two flags, no padding");
    std::uint16_t bits = 0;
    std::memcpy(&bits, &matching, sizeof bits);
    return bits != 0;
}

}  // namespace

LineOutput rewrite_line_at(std::string_view line, const Rule& rule, std::size_t first) {
    if (any_matching(rule.matching)) {
        return rewrite_matching(line, rule, first);
    }
    if (!rule.conditions.empty() && !conditions_pass(line, rule, first)) {
        return unchanged(line);
    }
    return rewritten(line, first, rule);
}

}  // namespace linemorph
