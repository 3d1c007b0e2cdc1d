#pragma once
// Plain C++ text helpers of the result views, over UTF-8 with Python's str rules where the views
// rely on them (Unicode white space for strip, \s and \d of the patterns).
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::dremont::text {

std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view text);

bool is_space(char32_t c);    // str.isspace / re's \s
bool is_decimal(char32_t c);  // re's \d
bool is_ascii(std::string_view text);

// str.strip() with no arguments.
std::string strip(std::string_view utf8);

// The anchor test: stripped and lower-cased, the text starts with "<a ".
bool looks_like_anchor(std::string_view utf8);

// The Markdown block or inline marks a cell is told by.
bool markdown_block_found(const std::u32string& text);
bool markdown_inline_found(const std::u32string& text);
bool looks_like_markdown(std::string_view utf8);

// Every "<" + one or more characters other than ">" + ">" removed.
std::string remove_tags(std::string_view utf8);

// ASCII lower case (callers use Python's lower for other text).
std::string ascii_lower(std::string_view text);

// Python's \w and \s of str patterns (and str.strip's white space) for one ASCII character.
inline bool is_ascii_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
inline bool is_ascii_space(char c) { return (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f') || c == ' '; }

// Whether ASCII text is white space only (or empty).
inline bool only_ascii_spaces(std::string_view text) {
    for (char c : text)
        if (!is_ascii_space(c)) return false;
    return true;
}

// str.strip() with no arguments, of ASCII text.
inline std::string_view ascii_strip(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

// float() of an ASCII text: sign, digits with optional fraction and exponent, single underscores
// between digits, inf/nan words; nullopt when it does not read.
std::optional<double> parse_ascii_float(std::string_view text);

// repr(float).
std::string float_repr(double value);

}  // namespace kestrum::dremont::text
