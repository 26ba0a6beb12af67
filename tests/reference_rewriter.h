// A plain reference for one line's rewrite: the occurrence walk done step by step, every condition
// text searched again at every occurrence, with no shortcut. The production rewriter must give
// the same bytes for every line.
#ifndef LINEMORPH_TESTS_REFERENCE_REWRITER_H
#define LINEMORPH_TESTS_REFERENCE_REWRITER_H

#include <string>
#include <string_view>
#include <vector>

namespace linemorph::testing {

inline bool reference_condition(std::string_view line, std::size_t occurrence,
                                std::string_view condition) {
    char kind = condition.empty() ? ' ' : condition.front();
    std::string_view text = condition;
    if (kind == '+' || kind == '-' || kind == '{' || kind == '}') {
        text.remove_prefix(1);
    } else {
        kind = '+';
    }
    const std::size_t at = line.find(text);
    switch (kind) {
        case '+':
            return at != std::string_view::npos;
        case '-':
            return at == std::string_view::npos;
        case '{':
            return at != std::string_view::npos && at <= occurrence;
        default:
            return at != std::string_view::npos && at >= occurrence;
    }
}

// Gives true when `byte` is part of a word under --word: an ASCII letter, digit or '_'.
inline bool reference_word_byte(char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9') || byte == '_';
}

// Gives true when the occurrence of `search` at `at` in `line` is part of no longer word, told
// one side at a time: a side counts as joined when the search string's byte on that side and the
// line's byte just outside it are both word bytes.
inline bool reference_stands_alone(std::string_view line, std::size_t at, std::string_view search) {
    const bool has_left_neighbour = at > 0;
    if (has_left_neighbour && reference_word_byte(search[0]) && reference_word_byte(line[at - 1])) {
        return false;
    }
    const std::size_t last = at + search.size() - 1;
    const bool has_right_neighbour = last + 1 < line.size();
    if (has_right_neighbour && reference_word_byte(search[search.size() - 1]) &&
        reference_word_byte(line[last + 1])) {
        return false;
    }
    return true;
}

// Gives every position where `search` starts in `line`, overlapping ones included, checked byte by
// byte; under `word` only those that are part of no longer word.
inline std::vector<std::size_t> reference_occurrences(std::string_view line,
                                                      std::string_view search, bool word) {
    std::vector<std::size_t> found;
    for (std::size_t at = 0; !search.empty() && at + search.size() <= line.size(); ++at) {
        if (line.substr(at, search.size()) != search) {
            continue;
        }
        if (!word || reference_stands_alone(line, at, search)) {
            found.push_back(at);
        }
    }
    return found;
}

// Gives the output bytes of `line` for the positional arguments `args` (search, replacement,
// conditions...), in whole-line mode when `wholeline`; `all` replaces every occurrence of a
// qualifying line (not overlapping, from the left), `word` counts only the occurrences that are
// part of no longer word.
inline std::string reference_rewrite(std::string_view line, const std::vector<std::string>& args,
                                     bool wholeline, bool all = false, bool word = false) {
    const std::string& search = args.at(0);
    const std::string& replacement = args.at(1);
    const std::vector<std::size_t> found = reference_occurrences(line, search, word);
    std::size_t resume = 2;
    for (const std::size_t occurrence : found) {
        std::size_t index = resume;
        while (index < args.size() && reference_condition(line, occurrence, args[index])) {
            ++index;
        }
        if (index == args.size()) {
            if (wholeline) {
                return replacement + "\n";
            }
            std::string out;
            std::size_t done = 0;
            bool replaced = false;
            for (const std::size_t at : found) {
                if (at >= done && (all || !replaced)) {
                    out += line.substr(done, at - done);
                    out += replacement;
                    done = at + search.size();
                    replaced = true;
                }
            }
            return out + std::string(line.substr(done));
        }
        resume = index;
    }
    return std::string(line);
}

// Gives the output bytes of a whole file: `content` split after each line feed, each line
// rewritten on its own by the reference above.
inline std::string reference_rewrite_file(std::string_view content,
                                          const std::vector<std::string>& args, bool wholeline,
                                          bool all = false, bool word = false) {
    std::string out;
    while (!content.empty()) {
        const std::size_t feed = content.find('\n');
        const std::size_t length = feed == std::string_view::npos ? content.size() : feed + 1;
        out += reference_rewrite(content.substr(0, length), args, wholeline, all, word);
        content.remove_prefix(length);
    }
    return out;
}

}  // namespace linemorph::testing

#endif
