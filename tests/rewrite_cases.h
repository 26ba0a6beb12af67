// The table of line rewrites that both the rewriter's tests and the file driver's tests run.
#ifndef LINEMORPH_TESTS_REWRITE_CASES_H
#define LINEMORPH_TESTS_REWRITE_CASES_H

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "line_rewriter.h"

namespace linemorph::testing {

using namespace std::string_literals;

// One line, the positional arguments (search, replacement, conditions...) and the expected output
// in each mode.
struct RewriteCase {
    // The case's label; PrintTo prints only this text, and because it is a const char* every
    // case's name has to be a string literal or other text that lives for the whole program.
    const char* name;
    // The input bytes, which may lack a trailing line feed or hold NUL bytes; the cases holding
    // NULs are written with the ""s literal, since a plain literal converted to std::string would
    // stop at the first NUL.
    std::string line;
    // Search string first, replacement second, then the conditions in order; a condition beginning
    // with '+', '-', '{' or '}' uses that kind and the rest as text, and any other is a '+'
    // condition on its whole text.
    std::vector<std::string> args;
    // Expected bytes when only the first occurrence of a qualifying line is replaced in place,
    // e.g. "foo bar foo\n" with {"foo", "X"} gives "X bar foo\n"; a line that does not qualify
    // comes back unchanged.
    std::string partial;
    // Expected bytes in whole-line mode: the replacement plus a line feed for a qualifying line,
    // even when the input had none ("foo bar" gives "X\n"), otherwise the input unchanged ("bar"
    // stays "bar").
    std::string wholeline;
};

// GoogleTest calls this overload, found by argument-dependent lookup, when it prints a parameter,
// so a failure names the case instead of dumping its bytes.
inline void PrintTo(const RewriteCase& c, std::ostream* os) {
    *os << c.name;
}

// Gives the rule of the positional arguments `args` (search, replacement, conditions...); the
// rule's views point into `args`.
inline Rule make_rule(const std::vector<std::string>& args, LineMode mode, Matching matching = {}) {
    // The qualified name picks the production make_rule, not this helper of the same name; args.at
    // throws when fewer than two arguments are given, and with exactly two the condition range is
    // empty; `args` must outlive the rule.
    return linemorph::make_rule(args.at(0), args.at(1), {args.begin() + 2, args.end()}, mode,
                                matching);
}

// Worked case: in "X A B X\n" with {"X", "Y", "{B"}, X occurs at 0 and 6 and B at 4; "{B" fails at
// 0 (4 > 0) and passes at 6, so the line qualifies, yet partial mode replaces the first X, giving
// "Y A B X\n".
inline const std::vector<RewriteCase>& rewrite_cases() {
    // Built on the first call and kept for the whole program, so the references and names handed
    // out stay valid; in "resume_index_no_occurrence_left", "{B" passes only at 6, where "}A"
    // fails (A at 2 is before 6), and no occurrence is left to retry it, so the line stays.
    static const std::vector<RewriteCase> cases = {
        {"first_occurrence_only", "foo bar foo\n", {"foo", "X"}, "X bar foo\n", "X\n"},
        {"no_occurrence", "hello world\n", {"foo", "X"}, "hello world\n", "hello world\n"},
        {"empty_line", "\n", {"foo", "X"}, "\n", "\n"},
        {"before_fails_then_passes_at_later_occurrence",
         "X A B X\n",
         {"X", "Y", "{B"},
         "Y A B X\n",
         "Y\n"},
        {"resume_index_after_passing_condition",
         "X A B X\n",
         {"X", "Y", "}A", "{B"},
         "Y A B X\n",
         "Y\n"},
        {"resume_index_no_occurrence_left",
         "X A B X\n",
         {"X", "Y", "{B", "}A"},
         "X A B X\n",
         "X A B X\n"},
        // }A passed at the first X and is not tested again at the second, where it would fail.
        {"passed_condition_not_retested", "X B A X\n", {"X", "Y", "}A", "{B"}, "Y B A X\n", "Y\n"},
        {"present_plus", "int n = foo;\n", {"foo", "bar", "+int"}, "int n = bar;\n", "bar\n"},
        {"present_plain", "int n = foo;\n", {"foo", "bar", "int"}, "int n = bar;\n", "bar\n"},
        {"present_plus_missing",
         "int n = foo;\n",
         {"foo", "bar", "+char"},
         "int n = foo;\n",
         "int n = foo;\n"},
        {"present_plain_missing",
         "int n = foo;\n",
         {"foo", "bar", "char"},
         "int n = foo;\n",
         "int n = foo;\n"},
        {"absent_found",
         "int n = foo;\n",
         {"foo", "bar", "-int"},
         "int n = foo;\n",
         "int n = foo;\n"},
        {"absent_missing", "int n = foo;\n", {"foo", "bar", "-char"}, "int n = bar;\n", "bar\n"},
        {"all_conditions_must_pass",
         "int n = foo;\n",
         {"foo", "bar", "+int", "-n ="},
         "int n = foo;\n",
         "int n = foo;\n"},
        {"equal_start_passes_before_and_after", "foo\n", {"foo", "X", "{fo", "}fo"}, "X\n", "X\n"},
        {"plus_alone_passes", "a foo\n", {"foo", "X", "+"}, "a X\n", "X\n"},
        {"empty_condition_passes", "a foo\n", {"foo", "X", ""}, "a X\n", "X\n"},
        {"minus_alone_never_passes", "a foo\n", {"foo", "X", "-"}, "a foo\n", "a foo\n"},
        {"open_brace_alone_passes", "a foo\n", {"foo", "X", "{"}, "a X\n", "X\n"},
        {"close_brace_alone_fails_past_first_byte",
         "a foo\n",
         {"foo", "X", "}"},
         "a foo\n",
         "a foo\n"},
        {"close_brace_alone_passes_at_first_byte", "foo a\n", {"foo", "X", "}"}, "X a\n", "X\n"},
        {"after_counts_only_first_occurrence_of_text",
         "a X a\n",
         {"X", "Y", "}a"},
         "a X a\n",
         "a X a\n"},
        {"overlapping_occurrences", "banana\n", {"ana", "Z", "{n"}, "bZna\n", "Z\n"},
        {"last_line_without_line_feed", "foo bar", {"foo", "X"}, "X bar", "X\n"},
        {"last_line_without_line_feed_unchanged", "bar", {"foo", "X"}, "bar", "bar"},
        {"percent_is_not_a_directive", "a foo %d\n", {"foo", "%s%n"}, "a %s%n %d\n", "%s%n\n"},
        {"search_ending_in_line_feed", "foo\n", {"o\n", "0"}, "fo0", "0\n"},
        {"search_is_line_feed", "a\n", {"\n", ";"}, "a;", ";\n"},
        {"crlf_kept", "foo\r\n", {"foo", "X"}, "X\r\n", "X\n"},
        {"empty_replacement", "foo bar\n", {"foo", ""}, " bar\n", "\n"},
        {"nul_bytes_are_ordinary", "a\0foo\0b\n"s, {"foo", "X"}, "a\0X\0b\n"s, "X\n"},
        {"nul_bytes_in_conditions_line", "x\0y foo\n"s, {"foo", "X", "+y"}, "x\0y X\n"s, "X\n"},
        {"case_sensitive", "FOO foo\n", {"foo", "X"}, "FOO X\n", "X\n"},
        {"backslashes_literal", "a\\nfoo\n", {"\\n", "\\t"}, "a\\tfoo\n", "\\t\n"},
    };
    // Returned by const reference, so each caller shares the one table without copying it.
    return cases;
}

// One line, the positional arguments, the --all and --word switches and the expected output in
// partial mode (whole-line mode is the reference's business: the same test for the line).
struct MatchingCase {
    // Label printed by PrintTo; a string literal like RewriteCase's names.
    const char* name;
    std::string line;
    // Same layout as RewriteCase's arguments: search, replacement, then conditions.
    std::vector<std::string> args;
    // The switch pair, written as {all, word} in the table, as kAll and kWord below show.
    Matching matching;
    // Expected bytes with these switches, e.g. "aaaaa\n" with "aa" under kAll: occurrences 0, 1, 2
    // and 3 are found, 0 and 2 are replaced and 1 and 3 overlap a replaced one, giving "XXa\n".
    std::string partial;
    // Expected whole-line output: the replacement and a line feed when some counted occurrence
    // qualifies, else the line unchanged, as in "word_none_whole", where no OLD stands alone.
    std::string wholeline;
};

// Prints only the case name, as for RewriteCase.
inline void PrintTo(const MatchingCase& c, std::ostream* os) {
    *os << c.name;
}

// The table of --all and --word: which occurrences count and which are replaced.
inline const std::vector<MatchingCase>& matching_cases() {
    // Every occurrence replaced, each one counted, inside words too.
    constexpr Matching kAll{true, false};
    // Only occurrences that stand alone count, and only the first counted one is replaced.
    constexpr Matching kWord{false, true};
    // Both switches: every occurrence that stands alone is replaced.
    constexpr Matching kBoth{true, true};
    // Under --word a side is checked only where the search string has a word byte: in "vkfree(p)"
    // the 'k' after 'v' joins a word, so nothing counts, while "->" in "a->b" has punctuation at
    // both ends and counts beside letters.
    static const std::vector<MatchingCase> cases = {
        {"all_every_occurrence", "foo bar foo\n", {"foo", "X"}, kAll, "X bar X\n", "X\n"},
        {"all_no_occurrence", "bar\n", {"foo", "X"}, kAll, "bar\n", "bar\n"},
        {"all_one_occurrence", "a foo b\n", {"foo", "X"}, kAll, "a X b\n", "X\n"},
        {"all_adjacent", "foofoofoo\n", {"foo", "X"}, kAll, "XXX\n", "X\n"},
        {"all_not_overlapping", "aaaaa\n", {"aa", "X"}, kAll, "XXa\n", "X\n"},
        {"all_replacement_holds_search", "ab ab\n", {"ab", "abab"}, kAll, "abab abab\n", "abab\n"},
        {"all_empty_replacement", "a-b-c\n", {"-", ""}, kAll, "abc\n", "\n"},
        {"all_without_line_feed", "x x", {"x", "yy"}, kAll, "yy yy", "yy\n"},
        {"all_percent_literal", "a a\n", {"a", "%s"}, kAll, "%s %s\n", "%s\n"},
        // Conditions decide whether the line qualifies; then every occurrence is replaced, also
        // those at which a position condition would fail.
        {"all_condition_qualifies_line", "X A B X\n", {"X", "Y", "{B"}, kAll, "Y A B Y\n", "Y\n"},
        {"all_condition_fails", "X A B X\n", {"X", "Y", "-A"}, kAll, "X A B X\n", "X A B X\n"},
        {"word_skips_inside_word",
         "OLD_NAME OLD\n",
         {"OLD", "NEW"},
         kWord,
         "OLD_NAME NEW\n",
         "NEW\n"},
        {"word_none_whole",
         "OLDER xOLD OLD1\n",
         {"OLD", "NEW"},
         kWord,
         "OLDER xOLD OLD1\n",
         "OLDER xOLD OLD1\n"},
        {"word_at_line_start_and_end", "foo", {"foo", "bar"}, kWord, "bar", "bar\n"},
        {"word_before_line_feed", "x=foo\n", {"foo", "bar"}, kWord, "x=bar\n", "bar\n"},
        {"word_punctuation_bounds", "(foo),foo.\n", {"foo", "X"}, kWord, "(X),foo.\n", "X\n"},
        {"word_digits_are_word_bytes",
         "foo2 2foo foo\n",
         {"foo", "X"},
         kWord,
         "foo2 2foo X\n",
         "X\n"},
        {"word_high_bytes_end_words",
         "\xc3\xa9"
         "foo\n",
         {"foo", "X"},
         kWord,
         "\xc3\xa9"
         "X\n",
         "X\n"},
        {"word_case_sensitive", "Foo foo\n", {"foo", "X"}, kWord, "Foo X\n", "X\n"},
        // A neighbour is looked at only on a side where the search string has a word byte: one
        // that begins with punctuation may follow a word, one that ends with it may be followed.
        {"word_punctuation_search_beside_word", "a->b\n", {"->", "."}, kWord, "a.b\n", ".\n"},
        {"word_punctuation_search_every_occurrence",
         "p->q->r\n",
         {"->", "."},
         kBoth,
         "p.q.r\n",
         ".\n"},
        {"word_punctuation_search_at_line_ends", "->x->", {"->", "."}, kBoth, ".x.", ".\n"},
        {"word_call_after_space",
         "x = kfree(p);\n",
         {"kfree(", "kvfree("},
         kWord,
         "x = kvfree(p);\n",
         "kvfree(\n"},
        {"word_call_inside_longer_name",
         "vkfree(p);\n",
         {"kfree(", "kvfree("},
         kWord,
         "vkfree(p);\n",
         "vkfree(p);\n"},
        {"word_call_after_underscore",
         "x_kfree(p)\n",
         {"kfree(", "F("},
         kWord,
         "x_kfree(p)\n",
         "x_kfree(p)\n"},
        {"word_call_at_line_start", "kfree(p)\n", {"kfree(", "F("}, kWord, "F(p)\n", "F(\n"},
        {"word_call_at_line_end", "a kfree(", {"kfree(", "F("}, kWord, "a F(", "F(\n"},
        {"word_call_every_occurrence",
         "kfree(a);vkfree(b);kfree(c)\n",
         {"kfree(", "F("},
         kBoth,
         "F(a);vkfree(b);F(c)\n",
         "F(\n"},
        {"word_name_inside_longer_names",
         "netdev_priv(private)\n",
         {"priv", "X"},
         kWord,
         "netdev_priv(private)\n",
         "netdev_priv(private)\n"},
        {"word_name_after_longer_names",
         "netdev_priv private priv\n",
         {"priv", "X"},
         kBoth,
         "netdev_priv private X\n",
         "X\n"},
        {"word_member_after_arrow",
         "p->next;\n",
         {"->next", "->link"},
         kWord,
         "p->link;\n",
         "->link\n"},
        {"word_member_inside_longer_name",
         "p->nextval p->next_hop\n",
         {"->next", "->link"},
         kWord,
         "p->nextval p->next_hop\n",
         "p->nextval p->next_hop\n"},
        {"word_member_at_line_start_and_end",
         "->next",
         {"->next", "->link"},
         kWord,
         "->link",
         "->link\n"},
        {"word_punctuation_search_spaced", "a -> b\n", {"->", "."}, kWord, "a . b\n", ".\n"},
        {"word_search_with_inner_space",
         "int x; uint x;\n",
         {"int x", "long x"},
         kWord,
         "long x; uint x;\n",
         "long x\n"},
        // The conditions are walked over whole-word occurrences only.
        {"word_conditions_walk_whole_words",
         "fooX B foo\n",
         {"foo", "Y", "{B"},
         kWord,
         "fooX B Y\n",
         "Y\n"},
        {"word_after_condition_at_whole_word",
         "xfoo foo A\n",
         {"foo", "Y", "}foo "},
         kWord,
         "xfoo foo A\n",
         "xfoo foo A\n"},
        // Those walks and the replacement see an occurrence that counts only on the side where the
        // search string has a word byte: kfree( followed by a letter counts, vkfree( does not.
        {"word_before_condition_walks_to_later_call",
         "a kfree(p) B kfree( q\n",
         {"kfree(", "F(", "{B"},
         kWord,
         "a F(p) B kfree( q\n",
         "F(\n"},
        {"word_after_condition_at_call",
         "x kfree(p) T\n",
         {"kfree(", "F(", "}T"},
         kWord,
         "x F(p) T\n",
         "F(\n"},
        {"word_after_condition_ignores_inner_call",
         "vkfree(p) T kfree(q)\n",
         {"kfree(", "F(", "}T"},
         kWord,
         "vkfree(p) T kfree(q)\n",
         "vkfree(p) T kfree(q)\n"},
        {"both_every_whole_word",
         "ab abc ab_ ab ab\n",
         {"ab", "X"},
         kBoth,
         "X abc ab_ X X\n",
         "X\n"},
        {"both_adjacent_not_whole", "abab ab\n", {"ab", "X"}, kBoth, "abab X\n", "X\n"},
        {"both_no_whole_word", "abc\n", {"ab", "X"}, kBoth, "abc\n", "abc\n"},
    };
    // Returned by const reference like the rewrite table.
    return cases;
}

}  // namespace linemorph::testing

#endif
