#pragma once
// SQL text helpers with no Python in them: placeholder rewriting, string-literal quoting by a
// dialect's rules and strict number literals.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::native {

// Rewrites the pyformat placeholders "%(key)s" of the given keys to the named form ":key".
// Placeholders of other names and the rest of the text stay as they are.
std::string pyformat_to_named(std::string_view sql, const std::vector<std::string>& keys);

// How a dialect writes a string literal.
enum class QuoteStyle {
    Standard,          // '...' with quotes doubled; a backslash is an ordinary character (SQLite, ANSI)
    BackslashEscapes,  // '...' with quotes doubled and backslashes doubled (MySQL, MariaDB)
    Postgres,          // '...' with quotes doubled; E'...' with backslashes doubled when the
                       // value holds a backslash, so the value is right whatever
                       // standard_conforming_strings says
};

// The value (UTF-8) as a string literal of the given style.
std::string quote_string_literal(std::string_view value, QuoteStyle style);

// The text of a plain decimal number literal ([+-]digits[.digits][e[+-]digits], surrounding ASCII
// blanks removed), or nothing when `text` is no such number.
std::optional<std::string> number_literal(std::string_view text);

}  // namespace kestrum::native
