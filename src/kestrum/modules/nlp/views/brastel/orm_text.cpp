// The ORM conversion's text helpers over code points: Python's rules for white space, case and
// numbers; values and bracketed text; the boolean clause trees and their atoms; WITH sub-queries,
// top-level UNION parts and the LIMIT scan. Nothing here raises on odd text.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "kestrum/native/fuzzy.hpp"
#include "orm_core.hpp"

namespace kestrum::brastel::orm {

namespace fz = native::fuzzy;

namespace {

// Replaced as a whole by set_case_tables, which sorts both lists first. digit_value and
// upper_special binary-search them, so unsorted entries would be missed.
CaseTables g_tables;
bool g_ready = false;

// Bounds the recursion of parse_boolean_at, so deeply nested input cannot use up the stack.
constexpr int kMaxTreeDepth = 200;

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_word(char32_t c) { return core::is_regex_word(c); }

// The value of a decimal digit (ASCII or Unicode Nd), or -1.
int digit_value(char32_t c) {
    if (is_ascii_digit(c)) return static_cast<int>(c - '0');
    if (c < 0x80) return -1;
    const auto& runs = g_tables.digits;
    // The second member 100 is greater than any digit value, so the search lands just past an
    // entry for c, whatever its digit. Stepping back one then gives that entry, or a smaller code
    // point when c is not listed.
    auto it = std::upper_bound(runs.begin(), runs.end(), std::make_pair(c, 100));
    if (it == runs.begin()) return -1;
    --it;
    // Runs hold consecutive digits; each entry is one digit, so the match must be exact.
    return it->first == c ? it->second : -1;
}

// The result points into g_tables and stays valid until set_case_tables replaces them. Null means
// the table has no special upper case for c.
const Text* upper_special(char32_t c) {
    const auto& table = g_tables.upper;
    auto it = std::lower_bound(table.begin(), table.end(), c,
                               [](const std::pair<char32_t, Text>& e, char32_t v) { return e.first < v; });
    if (it != table.end() && it->first == c) return &it->second;
    return nullptr;
}

// Can append more than one code point, since a table entry is a whole Text. Positions in the
// upper-cased text therefore need not match positions in the source.
void append_upper(char32_t c, Text& out) {
    if (c < 0x80) {
        out += (c >= 'a' && c <= 'z') ? c - 32 : c;
        return;
    }
    if (const Text* u = upper_special(c)) {
        out += *u;
        return;
    }
    out += c;  // one non-ASCII character either way
}

// Case-insensitive match of an ASCII letter as the `regex` package makes it.
bool char_equal_ci(char32_t c, char32_t w) {
    auto low = [](char32_t x) { return (x >= 'A' && x <= 'Z') ? x + 32 : x; };
    if (c < 0x80) return low(c) == low(w);
    switch (c) {
        case 0x130: return w == 'i';
        case 0x131: return w == 'I';
        case 0x17F: return low(w) == 's';
        case 0x212A: return low(w) == 'k';
        default: return false;
    }
}

// Compares one code point of text for each character of word, so a match is exactly word.size()
// long and callers may step over it by that amount.
bool match_ci_at(TextView text, std::size_t pos, std::string_view word) {
    if (pos + word.size() > text.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (!char_equal_ci(text[pos + i], static_cast<char32_t>(word[i]))) return false;
    return true;
}

// The regex \b test: true where exactly one neighbour is a word character. Both ends of the text
// count as non-word, so an empty text has no boundary.
bool boundary(TextView text, std::size_t pos) {
    const bool before = pos > 0 && is_word(text[pos - 1]);
    const bool after = pos < text.size() && is_word(text[pos]);
    return before != after;
}

bool starts_with_upper(TextView text, std::string_view ascii) {
    Text u;
    // Upper-cases only as much as the prefix needs. The last character may expand past that
    // length, which is why the comparison below covers just ascii.size() positions.
    for (std::size_t i = 0; i < text.size() && u.size() < ascii.size(); ++i) append_upper(text[i], u);
    if (u.size() < ascii.size()) return false;
    for (std::size_t i = 0; i < ascii.size(); ++i)
        if (u[i] != static_cast<char32_t>(ascii[i])) return false;
    return true;
}

// Widens byte by byte, so it fits ASCII literals; UTF-8 input goes through to_text.
Text ascii_text(std::string_view s) { return Text(s.begin(), s.end()); }

// Quote state for a left-to-right scan; every character has to pass through step in order. A quote
// of the other kind inside quoted text is ordinary. There is no backslash escape, but a doubled
// quote works out: in 'it''s' the middle pair closes and reopens, leaving the state inside.
struct Quotes {
    bool single = false, dbl = false;
    // Whether the character is a quote that opens or closes quoted text (then it was consumed).
    bool step(char32_t c) {
        if (c == '\'' && !dbl) {
            single = !single;
            return true;
        }
        if (c == '"' && !single) {
            dbl = !dbl;
            return true;
        }
        return false;
    }
    bool inside() const { return single || dbl; }
};

}  // namespace

void set_case_tables(CaseTables tables) {
    // Pairs sort by code point first, the order both binary searches expect.
    std::sort(tables.upper.begin(), tables.upper.end());
    std::sort(tables.digits.begin(), tables.digits.end());
    g_tables = std::move(tables);
    g_ready = true;
}
bool case_tables_ready() { return g_ready; }

Text to_text(std::string_view s) {
    Text out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // Number of continuation bytes announced by the lead byte: 0 for ASCII, 1 to 3 for longer
        // forms, -1 for a byte that cannot start a sequence.
        const int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        // ASCII, stray bytes and a sequence cut off by the end of the input are taken as one code
        // point per byte, so decoding never fails and always moves forward.
        if (extra <= 0 || i + extra >= s.size()) {
            out += b;
            ++i;
            continue;
        }
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 1, 2 or 3 extra
        // bytes. For C3 A9 this gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
        char32_t cp = b & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out += cp;
        i += extra + 1;
    }
    return out;
}

std::string to_utf8(TextView text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            // Three-byte form, 4 + 6 + 6 bits: U+20AC becomes E2 82 AC.
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

bool is_space(char32_t c) { return fz::is_space(c); }

// Returns a view into the caller's text, not a copy, so that text must outlive the result.
// All-blank input gives an empty view.
TextView strip(TextView s) {
    std::size_t a = 0, b = s.size();
    while (a < b && is_space(s[a])) ++a;
    while (b > a && is_space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// Works like Python's str.split() without arguments: runs of white space count as one separator
// and no empty items appear. The items own their text.
std::vector<Text> split_ws(TextView s) {
    std::vector<Text> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        if (i >= s.size()) break;
        std::size_t j = i;
        while (j < s.size() && !is_space(s[j])) ++j;
        out.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

Text lower(TextView s) {
    bool ascii = true;
    for (char32_t c : s)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    // Pure ASCII is lowered in place by adding 32; a single non-ASCII character sends the whole
    // text through py_lower instead.
    if (ascii) {
        Text out(s);
        for (char32_t& c : out)
            if (c >= 'A' && c <= 'Z') c += 32;
        return out;
    }
    return fz::py_lower(s);
}

// The result can be longer than the input when a table entry holds several characters, so do not
// use its indexes on the source text.
Text upper_for_ascii(TextView s) {
    Text out;
    out.reserve(s.size());
    for (char32_t c : s) append_upper(c, out);
    return out;
}

bool is_identifier(TextView w) {
    // Python's $ also matches before a final line feed, so "abc\n" passes. Only one is removed:
    // "abc\n\n" fails.
    if (!w.empty() && w.back() == '\n') w.remove_suffix(1);
    if (w.empty()) return false;
    if (!(is_ascii_letter(w[0]) || w[0] == '_')) return false;
    for (std::size_t i = 1; i < w.size(); ++i)
        if (!(is_ascii_letter(w[i]) || is_ascii_digit(w[i]) || w[i] == '_')) return false;
    return true;
}

// ---- numbers ----

namespace {

// Digits with single underscores between them, from `i`; appends their ASCII form. The end, or npos.
std::size_t digit_part(TextView s, std::size_t i, std::string& out) {
    // On npos nothing has been appended to out, so a caller can go on with the text it has built
    // so far.
    if (i >= s.size() || digit_value(s[i]) < 0) return TextView::npos;
    while (i < s.size()) {
        const int v = digit_value(s[i]);
        if (v >= 0) {
            out += static_cast<char>('0' + v);
            ++i;
            continue;
        }
        // An underscore counts only with a digit after it: "1_000" gives "1000", while "1__0"
        // stops at index 1 and the caller sees unread text.
        if (s[i] == '_' && i + 1 < s.size() && digit_value(s[i + 1]) >= 0) {
            ++i;
            continue;
        }
        break;
    }
    return i;
}

}  // namespace

// Returns the number as canonical decimal text, so its size is not bound by a machine integer.
// Text that is not wholly an integer gives nullopt.
std::optional<std::string> python_int(TextView s) {
    s = strip(s);
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::string digits;
    const std::size_t end = digit_part(s, i, digits);
    if (end == TextView::npos || end != s.size()) return std::nullopt;
    // Leading zeros are still present here and count towards the limit. A limit of zero or less
    // switches the check off.
    if (static_cast<long long>(digits.size()) > g_tables.int_max_str_digits && g_tables.int_max_str_digits > 0)
        return std::nullopt;
    const std::size_t first = digits.find_first_not_of('0');
    // All digits are zero: the sign is dropped too, so "-0" gives "0". Otherwise "-007" gives
    // "-7".
    if (first == std::string::npos) return std::string("0");
    return (negative ? "-" : "") + digits.substr(first);
}

// Checks Python's float syntax while building a plain ASCII spelling, without underscores or
// Unicode digits, that strtod can read.
std::optional<double> python_float(TextView s) {
    s = strip(s);
    std::string ascii;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ascii += static_cast<char>(s[i++]);
    // Digits on either side of the point are enough: "1." and ".5" are numbers, a lone "." is not.
    bool mantissa = false;
    std::size_t next = digit_part(s, i, ascii);
    if (next != TextView::npos) {
        mantissa = true;
        i = next;
    }
    if (i < s.size() && s[i] == '.') {
        ascii += '.';
        ++i;
        next = digit_part(s, i, ascii);
        if (next != TextView::npos) {
            mantissa = true;
            i = next;
        }
    }
    if (!mantissa) {
        // inf, infinity and nan (any case), with their sign.
        const Text rest = lower(s.substr(i));
        if (rest == ascii_text("inf") || rest == ascii_text("infinity")) return ascii == "-" ? -HUGE_VAL : HUGE_VAL;
        if (rest == ascii_text("nan")) return ascii == "-" ? -std::nan("") : std::nan("");
        return std::nullopt;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ascii += 'e';
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ascii += static_cast<char>(s[i++]);
        next = digit_part(s, i, ascii);
        // An exponent mark needs digits after it, so "1e" and "1e+" are rejected as a whole rather
        // than read as 1.
        if (next == TextView::npos) return std::nullopt;
        i = next;
    }
    if (i != s.size()) return std::nullopt;
    // strtod rounds correctly, gives inf on overflow and 0 or a subnormal on underflow, as Python does.
    return std::strtod(ascii.c_str(), nullptr);
}

// ---- values and expression text ----

J parse_rql_value(const std::optional<Text>& value) {
    // The tests below go from the most specific form to the least, and text that fits none of them
    // comes back as text. Missing and blank values both become null.
    if (!value) return J::null();
    const TextView s = strip(*value);
    if (s.empty()) return J::null();
    // %(name)s at the start: a bind parameter.
    if (s.size() >= 4 && s[0] == '%' && s[1] == '(') {
        std::size_t j = 2;
        while (j < s.size() && is_word(s[j])) ++j;
        // Rewrites the parameter to the colon form that the next test passes through: "%(eid)s"
        // gives ":eid". The name must have at least one word character.
        if (j > 2 && j + 1 < s.size() && s[j] == ')' && s[j + 1] == 's') return J::text(U":" + Text(s.substr(2, j - 2)));
    }
    if (s[0] == ':') return J::text(s);
    if ((s.front() == '\'' && s.back() == '\'') || (s.front() == '"' && s.back() == '"'))
        return J::text(s.size() >= 2 ? s.substr(1, s.size() - 2) : TextView());
    // Must come before the number tests: names such as inf and nan stay text because they are
    // identifiers.
    if (is_identifier(s)) return J::text(s);
    // Only text with a point is tried as a float. "1.5" becomes a number, "1.2.3" stays text, and
    // "1e5", having no point, goes to python_int, fails there and stays text.
    if (s.find(U'.') != TextView::npos) {
        if (auto d = python_float(s)) return J::number(*d);
        return J::text(s);
    }
    if (auto n = python_int(s)) return J::integer(*n);
    return J::text(s);
}

J parse_in_list(TextView value) {
    const TextView s = strip(value);
    // Parentheses make the result an array, even for one item; without them the value is parsed as
    // a single scalar. "(1, 'a,b', )" gives the two items 1 and a,b, since the quoted comma does
    // not split and the blank last item is dropped.
    if (!s.empty() && s.front() == '(' && s.back() == ')' && s.size() >= 2) {
        const TextView inner = strip(s.substr(1, s.size() - 2));
        J out = J::array();
        if (inner.empty()) return out;
        for (const Text& part : split_top_level(inner, {U","})) {
            const TextView item = strip(part);
            if (!item.empty()) out.items.push_back(parse_rql_value(Text(item)));
        }
        return out;
    }
    return parse_rql_value(Text(s));
}

// True only if the first parenthesis is closed by the last one. Parentheses inside quotes are not
// counted.
bool outer_parens_wrap(TextView expr) {
    const TextView s = strip(expr);
    if (s.empty() || s.front() != '(' || s.back() != ')') return false;
    long long depth = 0;
    Quotes q;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char32_t c = s[i];
        if (q.step(c) || q.inside()) continue;
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
            // The opening parenthesis closed too early: "(a) AND (b)" begins and ends with
            // parentheses, but stripping them would break it.
            if (depth == 0 && i != s.size() - 1) return false;
        }
    }
    return depth == 0;
}

// Peels every enclosing layer, so "((a))" gives "a" and "()" gives empty text. Each round removes
// two characters, so the loop ends.
Text strip_outer_parens(TextView expr) {
    Text s(strip(expr));
    while (outer_parens_wrap(s)) s = Text(strip(TextView(s).substr(1, s.size() - 2)));
    return s;
}

// Splits at separators outside quotes and parentheses. Word separators match in any case and need
// white space or an end of the text on both sides; the comma needs neither. When several could
// match at one place, the first in the list wins.
std::vector<Text> split_top_level(TextView text, const std::vector<Text>& separators) {
    std::vector<Text> seps;
    bool comma = false;
    for (const Text& sep : separators) {
        if (sep.empty()) continue;
        Text u = upper_for_ascii(sep);
        // The comma is handled by its own test in the scan, because it needs no blanks around it.
        if (u == U",") comma = true;
        seps.push_back(std::move(u));
    }
    std::vector<Text> parts;
    Text buf;
    auto end_part = [&] {
        const TextView p = strip(buf);
        // Blank pieces are dropped, so "a,,b" gives two parts and the result can hold fewer than
        // two even when a separator was found.
        if (!p.empty()) parts.emplace_back(p);
        buf.clear();
    };
    long long depth = 0;
    Quotes q;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char32_t c = text[i];
        if (q.step(c) || q.inside()) {
            buf += c;
            ++i;
            continue;
        }
        if (c == '(' || c == ')') {
            // Clamped at zero so that a stray ")" does not push the depth below zero and hide the
            // separators after it.
            depth = c == '(' ? depth + 1 : std::max<long long>(0, depth - 1);
            buf += c;
            ++i;
            continue;
        }
        if (depth == 0) {
            if (c == ',' && comma) {
                end_part();
                ++i;
                continue;
            }
            bool matched = false;
            for (const Text& sep : seps) {
                if (sep == U",") continue;
                // text[i:].upper().startswith(sep), whitespace (or an end) on both sides.
                Text u;
                std::size_t j = i;
                while (j < n && u.size() < sep.size()) append_upper(text[j++], u);
                if (u.size() < sep.size() || u.compare(0, sep.size(), sep) != 0) continue;
                // The blanks keep OR from splitting words such as ORDER or FOR.
                const bool before = i == 0 || is_space(text[i - 1]);
                const std::size_t after_at = i + sep.size();
                const bool after = after_at >= n || is_space(text[after_at]);
                if (!before || !after) continue;
                end_part();
                i += sep.size();
                matched = true;
                break;
            }
            if (matched) continue;
        }
        buf += c;
        ++i;
    }
    end_part();
    return parts;
}

// Expects start at the opening parenthesis. Returns the text between it and its partner, with the
// partner's index: "f(a(b)c)" from 1 gives "a(b)c" and 7. A start out of range or a missing
// partner gives empty text and -1.
std::pair<Text, long long> extract_parenthesized(TextView text, long long start) {
    if (start < 0 || start >= static_cast<long long>(text.size())) return {Text(), -1};
    long long depth = 0;
    Quotes q;
    for (std::size_t i = static_cast<std::size_t>(start); i < text.size(); ++i) {
        const char32_t c = text[i];
        if (q.step(c) || q.inside()) continue;
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
            if (depth == 0) {
                const std::size_t from = static_cast<std::size_t>(start) + 1;
                return {Text(text.substr(from, i > from ? i - from : 0)), static_cast<long long>(i)};
            }
        }
    }
    return {Text(), -1};
}

// ---- boolean clause trees ----

const Text& Node::get(std::string_view key) const {
    // Shared fallback that lets get return a reference for an absent key. Callers cannot tell an
    // absent key from an empty value.
    static const Text empty;
    for (const auto& [name, value] : keys)
        if (name == key) return value;
    return empty;
}

namespace {

// Longer operators come before their own prefixes; otherwise ">= 5" would be read as ">" with the
// value "= 5".
constexpr std::array<std::string_view, 7> kSymbolOps = {">=", "<=", "<>", "!=", "=", "<", ">"};
constexpr std::array<std::string_view, 3> kWordOps = {"LIKE", "ILIKE", "IN"};

// The HAVING aggregate form: FUNC(arg) op value, the operator the first that lets the whole text match.
NodePtr having_atom(const Text& s) {
    std::size_t i = 0;
    while (i < s.size() && is_word(s[i])) ++i;
    if (i == 0 || i >= s.size() || s[i] != '(') return nullptr;
    const std::size_t func_end = i;
    const std::size_t arg_start = i + 1;
    // The argument ends at the first ")", so a nested call such as COUNT(F(X)) > 1 leaves ")"
    // where the operator should be and does not match.
    std::size_t close = arg_start;
    while (close < s.size() && s[close] != ')') ++close;
    if (close >= s.size() || close == arg_start) return nullptr;
    std::size_t p = close + 1;
    while (p < s.size() && is_space(s[p])) ++p;
    // The value: optional blanks, then one or more characters other than a line feed up to the end.
    auto value_from = [&](std::size_t v, Text& value) {
        while (v < s.size() && is_space(s[v])) ++v;
        // \s* gives back blanks when nothing else is left for the value; the blanks themselves may
        // form the value only when they contain no line feed.
        std::size_t start = v;
        if (start >= s.size()) return false;
        for (std::size_t k = start; k < s.size(); ++k)
            if (s[k] == '\n') return false;
        value = s.substr(start);
        return true;
    };
    auto make = [&](std::size_t op_end, const Text& value) {
        NodePtr a = Node::atom("having_func");
        a->with("func", s.substr(0, func_end));
        a->with("arg", Text(strip(TextView(s).substr(arg_start, close - arg_start))));
        // The operator is copied as written, so a word operator keeps its case here, unlike in
        // parse_atom.
        a->with("op", s.substr(p, op_end - p));
        a->with("value", Text(strip(value)));
        a->with("raw", s);
        return a;
    };
    for (std::string_view op : kSymbolOps) {
        bool same = p + op.size() <= s.size();
        for (std::size_t k = 0; same && k < op.size(); ++k) same = s[p + k] == static_cast<char32_t>(op[k]);
        Text value;
        // A matching operator without a value does not end the search: "COUNT(X) >=" fails for
        // ">=" but then matches ">" with the value "=", as a backtracking regex would.
        if (same && value_from(p + op.size(), value)) return make(p + op.size(), value);
    }
    for (std::string_view op : kWordOps) {
        // Boundaries on both sides keep IN from matching the start of a longer word.
        if (!boundary(s, p) || !match_ci_at(s, p, op) || !boundary(s, p + op.size())) continue;
        Text value;
        if (value_from(p + op.size(), value)) return make(p + op.size(), value);
    }
    return nullptr;
}

// ^(\w+)\s+(is_instance_of|is)\s+(\w+)$, ignoring case.
NodePtr type_atom(const Text& s) {
    std::size_t i = 0;
    while (i < s.size() && is_word(s[i])) ++i;
    if (i == 0) return nullptr;
    const std::size_t subject_end = i;
    std::size_t j = i;
    while (j < s.size() && is_space(s[j])) ++j;
    if (j == i) return nullptr;
    for (std::string_view op : {std::string_view("is_instance_of"), std::string_view("is")}) {
        if (!match_ci_at(s, j, op)) continue;
        std::size_t k = j + op.size();
        const std::size_t blanks = k;
        while (k < s.size() && is_space(s[k])) ++k;
        // Blanks are required after the operator. This also rejects "is" when the text holds
        // is_instance_of followed by something that does not fit.
        if (k == blanks) continue;
        std::size_t e = k;
        while (e < s.size() && is_word(s[e])) ++e;
        // The object must be one word that reaches the end, so "X is Person" matches and "X is
        // Person Y" is left to the later forms.
        if (e == k || e != s.size()) continue;
        NodePtr a = Node::atom("type");
        a->with("subject", s.substr(0, subject_end));
        a->with("op", lower(TextView(s).substr(j, op.size())));
        a->with("object", s.substr(k));
        return a;
    }
    return nullptr;
}

NodePtr exists_atom(const Text& s, const char* kind) {
    // Without any "(" the result is null and parse_atom tries its other forms. If the parenthesis
    // never closes, the atom is still made, with an empty query.
    const std::size_t open = s.find(U'(');
    if (open == Text::npos) return nullptr;
    NodePtr a = Node::atom(kind);
    a->with("query", extract_parenthesized(s, static_cast<long long>(open)).first);
    return a;
}

NodePtr parse_boolean_at(TextView expr, bool having, int depth);

}  // namespace

// Tries the forms from the most specific to the most general, and the order decides: "X is Person"
// would also fit the relation form at the end. Blank text or bare parentheses give null; any other
// text gives an atom.
NodePtr parse_atom(TextView expr, bool having) {
    const Text s = strip_outer_parens(expr);
    if (s.empty()) return nullptr;
    if (starts_with_upper(s, "EXISTS"))
        if (NodePtr a = exists_atom(s, "exists")) return a;
    // parse_boolean turns a leading "NOT " into a Not node before it gets here, so this form
    // serves direct calls to parse_atom.
    if (starts_with_upper(s, "NOT EXISTS"))
        if (NodePtr a = exists_atom(s, "not_exists")) return a;
    if (having)
        if (NodePtr a = having_atom(s)) return a;
    if (NodePtr a = type_atom(s)) return a;
    const std::vector<Text> words = split_ws(s);
    if (words.size() < 3) {
        NodePtr a = Node::atom("raw");
        a->with("raw", s);
        return a;
    }
    // str.split(None, 2): the subject, the token and the rest without its leading blanks.
    std::size_t i = 0;
    for (int w = 0; w < 2; ++w) {
        while (i < s.size() && is_space(s[i])) ++i;
        while (i < s.size() && !is_space(s[i])) ++i;
    }
    while (i < s.size() && is_space(s[i])) ++i;
    const Text rest = s.substr(i);
    // The leftmost blank-operator-blank in " rest " outside quoted text, the operators tried in order at
    // each place; the value is what follows that operator.
    const Text padded = U" " + rest + U" ";
    std::optional<std::string_view> found;
    std::size_t found_at = 0;
    Quotes q;
    for (std::size_t p = 0; p < padded.size() && !found; ++p) {
        if (q.inside() || !is_space(padded[p])) {
            // Blanks never change the quote state, so stepping over the other characters, and over
            // everything inside quotes, is enough to keep it right.
            q.step(padded[p]);
            continue;
        }
        auto try_ops = [&](const auto& ops) {
            for (std::string_view op : ops) {
                if (match_ci_at(padded, p + 1, op) && p + 1 + op.size() < padded.size() &&
                    is_space(padded[p + 1 + op.size()])) {
                    found = op;
                    found_at = p;  // the operator starts at rest[p]
                    return;
                }
            }
        };
        try_ops(kSymbolOps);
        if (!found) try_ops(kWordOps);
    }
    if (found) {
        // Stores the spelling from the operator tables, so "like" in the text is recorded as LIKE.
        const Text op = ascii_text(*found);
        Text value;
        if (found_at + op.size() <= rest.size()) value = Text(strip(TextView(rest).substr(found_at + op.size())));
        NodePtr a = Node::atom("attr_condition");
        a->with("subject", words[0]);
        a->with("attribute", words[1]);
        a->with("op", op);
        a->with("value", value);
        a->with("raw", s);
        return a;
    }
    // No operator was found, so the third word onwards is the object: "X works_for Y" gives X,
    // works_for and Y.
    NodePtr a = Node::atom("relation_or_attr");
    a->with("subject", words[0]);
    a->with("relation_or_attr", words[1]);
    a->with("object", Text(strip(rest)));
    a->with("raw", s);
    return a;
}

namespace {

// The depth grows by one per tree level. Layers of redundant parentheses are peeled together and
// do not count.
NodePtr parse_boolean_at(TextView expr, bool having, int depth) {
    const Text s = strip_outer_parens(expr);
    if (s.empty()) return nullptr;
    if (depth >= kMaxTreeDepth) {
        // Deeper than any real clause: the rest stays one unparsed condition.
        NodePtr a = Node::atom("raw");
        a->with("raw", s);
        return a;
    }
    // OR is tried first because it binds loosest and so must become the root: "a OR b AND c" gives
    // Or(a, And(b, c)). The comma splits at the same level as AND.
    for (const std::vector<Text>& seps : {std::vector<Text>{U"OR"}, std::vector<Text>{U"AND", U","}}) {
        const std::vector<Text> parts = split_top_level(s, seps);
        if (parts.size() < 2) continue;
        auto node = std::make_shared<Node>();
        node->t = seps.size() == 1 ? Node::T::Or : Node::T::And;
        // A part that is only "()" parses to null, so a child can be null and code walking the
        // tree must allow for it, as collect_atoms does.
        for (const Text& p : parts) node->kids.push_back(parse_boolean_at(p, having, depth + 1));
        return node;
    }
    // NOT negates the condition it stands before: it binds tighter than AND, the comma and OR.
    if (starts_with_upper(s, "NOT ")) {
        auto node = std::make_shared<Node>();
        node->t = Node::T::Not;
        node->kids.push_back(parse_boolean_at(TextView(s).substr(4), having, depth + 1));
        return node;
    }
    return parse_atom(s, having);
}

}  // namespace

NodePtr parse_boolean(TextView expr, bool having) { return parse_boolean_at(expr, having, 0); }

// Appends atoms from left to right. The pointers are borrowed from the tree, which must outlive
// them. An atom below a Not is added like any other, so the list does not show negation.
void collect_atoms(const Node* tree, std::vector<const Node*>& atoms) {
    if (tree == nullptr) return;
    switch (tree->t) {
        case Node::T::And:
        case Node::T::Or:
            for (const NodePtr& k : tree->kids) collect_atoms(k.get(), atoms);
            return;
        case Node::T::Not:
            if (!tree->kids.empty()) collect_atoms(tree->kids[0].get(), atoms);
            return;
        case Node::T::Atom:
            if (!tree->kind.empty()) atoms.push_back(tree);
            return;
    }
}

// ---- WITH, UNION, LIMIT ----

std::vector<WithSubquery> parse_with_subqueries(const std::optional<Text>& with_clause) {
    std::vector<WithSubquery> out;
    if (!with_clause || with_clause->empty()) return out;
    for (const Text& piece : split_top_level(*with_clause, {U","})) {
        // Pieces without the word are skipped before the exact backward search below.
        if (upper_for_ascii(piece).find(U"BEING") == Text::npos) continue;
        const TextView p = strip(piece);
        // (.*)\bBEING\b\s*\((.*)\)$ ignoring case, across lines: the last BEING followed by "(" wins.
        if (p.empty() || p.back() != ')') continue;
        for (std::size_t at = p.size(); at-- > 0;) {
            if (!boundary(p, at) || !match_ci_at(p, at, "BEING") || !boundary(p, at + 5)) continue;
            std::size_t k = at + 5;
            while (k < p.size() && is_space(p[k])) ++k;
            // The "(" must lie before the closing ")" that ends the piece.
            if (k >= p.size() || p[k] != '(' || k + 1 > p.size() - 1) continue;
            WithSubquery sub;
            for (const Text& name : [&] {
                     std::vector<Text> names;
                     const TextView vars = strip(p.substr(0, at));
                     std::size_t from = 0;
                     while (true) {
                         const std::size_t comma = vars.find(U',', from);
                         names.emplace_back(strip(vars.substr(from, comma == TextView::npos ? TextView::npos : comma - from)));
                         if (comma == TextView::npos) break;
                         from = comma + 1;
                     }
                     return names;
                 }())
                if (!name.empty()) sub.vars.push_back(name);
            // Everything between the "(" and the last character: for "X BEING (Any Y)", k is 8 and
            // the size 15, so 5 characters from index 9 give "Any Y".
            sub.query = Text(strip(p.substr(k + 1, p.size() - 1 - (k + 1))));
            out.push_back(std::move(sub));
            break;
        }
    }
    return out;
}

std::vector<Text> split_union_queries(TextView rql) {
    std::vector<Text> parts = split_top_level(rql, {U"UNION"});
    // With no top-level UNION the query is returned untouched, with its blanks and outer
    // parentheses; only real parts are unwrapped below.
    if (parts.size() <= 1) return {Text(rql)};
    for (Text& p : parts) p = strip_outer_parens(p);
    return parts;
}

// Finds the first keyword outside quotes and parentheses that is followed by digits, and returns
// them as canonical text: "LIMIT 10" gives "10". The keyword must be passed in upper case, since
// only the query's side is upper-cased. A LIMIT inside a parenthesised sub-query is ignored.
std::optional<std::string> top_level_number_after(TextView rql, std::string_view keyword) {
    if (rql.empty()) return std::nullopt;
    long long depth = 0;
    Quotes q;
    const std::size_t n = rql.size();
    const std::size_t len = keyword.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t c = rql[i];
        if (q.step(c) || q.inside()) continue;
        if (c == '(') {
            ++depth;
            continue;
        }
        if (c == ')') {
            depth = std::max<long long>(0, depth - 1);
            continue;
        }
        if (depth != 0) continue;
        if (i + len > n) continue;
        if (upper_for_ascii(rql.substr(i, len)) != ascii_text(keyword)) continue;
        const bool before = i == 0 || is_space(rql[i - 1]);
        const bool after = i + len >= n || is_space(rql[i + len]);
        if (!before || !after) continue;
        std::size_t k = i + len;
        while (k < n && is_space(rql[k])) ++k;
        std::size_t e = k;
        while (e < n && digit_value(rql[e]) >= 0) ++e;
        // A keyword with no digits after it, such as one followed by a sign, does not end the
        // search; a later one may still match.
        if (e == k) continue;
        if (auto v = python_int(rql.substr(k, e - k))) return v;
        // The digits were refused, for instance as longer than int_max_str_digits, and the search
        // stops here instead of trying a later keyword.
        return std::nullopt;
    }
    return std::nullopt;
}

std::pair<Text, std::optional<Text>> variable_and_function(TextView segment) {
    // re.match(r"(\w+)\(([\w\.]+)\)", segment), with re's Unicode \w.
    std::size_t i = 0;
    while (i < segment.size() && fz::is_word(segment[i])) ++i;
    if (i > 0 && i < segment.size() && segment[i] == '(') {
        std::size_t k = i + 1;
        while (k < segment.size() && (segment[k] == '.' || fz::is_word(segment[k]))) ++k;
        // Anchored only at the start, so text after the ")" is ignored: "COUNT(X) AS N" gives X
        // and COUNT. A segment of any other shape comes back whole, without a function.
        if (k > i + 1 && k < segment.size() && segment[k] == ')')
            return {Text(segment.substr(i + 1, k - i - 1)), Text(segment.substr(0, i))};
    }
    return {Text(segment), std::nullopt};
}

}  // namespace kestrum::brastel::orm
