/*
 * Writes values and placeholders as SQL text by plain character scans, without parsing the
 * statement around them. The functions share no state and can be called in any order.
 * number_literal is the one that can refuse its input, which it does by returning nothing.
 */
#include "kestrum/native/sql_literals.hpp"

#include "kestrum/native/sql_text.hpp"

namespace kestrum::native {

std::string pyformat_to_named(std::string_view sql, const std::vector<std::string>& keys) {
    std::string out(sql);
    for (const std::string& key : keys) {
        // The closing ")s" is part of the match, so the key "id" leaves "%(id2)s" alone.
        out = sql_text::replace_all(out, "%(" + key + ")s", ":" + key);
    }
    return out;
}

std::string quote_string_literal(std::string_view value, QuoteStyle style) {
    // For Postgres both the prefix and the doubling depend on the value: ab gives 'ab', a\b gives
    // E'a\\b'. The two must go together, since without the E a doubled backslash may be read as
    // two.
    const bool escape_backslashes =
        style == QuoteStyle::BackslashEscapes ||
        (style == QuoteStyle::Postgres && value.find('\\') != std::string_view::npos);
    std::string out;
    out.reserve(value.size() + 3);
    if (style == QuoteStyle::Postgres && escape_backslashes) out.push_back('E');
    out.push_back('\'');
    for (char c : value) {
        if (c == '\'') {
            out.append("''");
        } else if (c == '\\' && escape_backslashes) {
            out.append("\\\\");
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::optional<std::string> number_literal(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_blank(text[begin])) ++begin;
    while (end > begin && is_blank(text[end - 1])) --end;
    std::string_view t = text.substr(begin, end - begin);
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
    }
    // Digits on one side of the point are enough: "5." and ".5" pass, "." and "-" do not.
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    return std::string(t);
}

}  // namespace kestrum::native
