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

// float() of an ASCII text: sign, digits with optional fraction and exponent, single underscores
// between digits, inf/nan words; nullopt when it does not read.
std::optional<double> parse_ascii_float(std::string_view text);

// repr(float).
std::string float_repr(double value);

}  // namespace kestrum::dremont::text
