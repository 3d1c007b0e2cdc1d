// Plain C++ text helpers of the result views (no Python objects here).
#include "text.hpp"

#include <Python.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kestrum::dremont::text {

// Reads the length of each sequence from its lead byte and joins the payload bits: C3 A9 gives (3
// << 6) | 0x29 = U+00E9. The input should be valid UTF-8, as continuation bytes are not checked. A
// stray byte or a sequence cut off at the end becomes one code point with the byte's value, so the
// loop moves on by at least one byte and does not read past the end.
std::u32string decode(std::string_view s) {
    std::u32string out;
    // A code point takes at least one byte, so this is an upper bound.
    out.reserve(s.size());
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        size_t len;
        if (c < 0x80) { cp = c; len = 1; }
        else if ((c >> 5) == 0x6 && i + 1 < n) { cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F); len = 2; }
        else if ((c >> 4) == 0xE && i + 2 < n) {
            cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F); len = 3;
        } else if ((c >> 3) == 0x1E && i + 3 < n) {
            cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
            len = 4;
        } else { cp = c; len = 1; }
        out.push_back(cp);
        i += len;
    }
    return out;
}

// The reverse of decode for valid text: U+20AC becomes E2 82 AC. Input that decode took byte by
// byte does not come back unchanged, as a lone FF was read as U+00FF and is written as C3 BF.
std::string encode(std::u32string_view t) {
    std::string out;
    out.reserve(t.size());
    for (char32_t cp : t) {
        if (cp < 0x80) out += static_cast<char>(cp);
        else if (cp < 0x800) { out += static_cast<char>(0xC0 | (cp >> 6)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
        else if (cp < 0x10000) {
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

bool is_space(char32_t c) {
    // 0x1C to 0x1F count as white space as they do in Python's str methods, unlike in C's isspace.
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c));
}

bool is_decimal(char32_t c) {
    // Beyond ASCII, decimal digits of other scripts count too, such as the Arabic-Indic ones, but
    // a superscript two does not.
    if (c < 0x80) return c >= '0' && c <= '9';
    return Py_UNICODE_ISDECIMAL(static_cast<Py_UCS4>(c));
}

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

namespace {
// Byte length of the UTF-8 sequence starting at s[i].
size_t seq_len(unsigned char c) {
    if (c < 0x80) return 1;
    if ((c >> 5) == 0x6) return 2;
    if ((c >> 4) == 0xE) return 3;
    if ((c >> 3) == 0x1E) return 4;
    return 1;
}
}  // namespace

std::string strip(std::string_view s) {
    // In ASCII text one byte is one character, so the ends can be trimmed without decoding. Text
    // of nothing but white space gives an empty string on both paths.
    if (is_ascii(s)) {
        size_t b = 0, e = s.size();
        while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
        while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
        return std::string(s.substr(b, e - b));
    }
    // Needed for white space of several bytes, such as the no-break space U+00A0, which a test of
    // single bytes would miss.
    std::u32string t = decode(s);
    size_t b = 0, e = t.size();
    while (b < e && is_space(t[b])) ++b;
    while (e > b && is_space(t[e - 1])) --e;
    return encode(std::u32string_view(t).substr(b, e - b));
}

// True if the text, after leading white space, starts with "<a " in either case. The blank is part
// of the test, so "<abbr>" does not match. Only the leading white space is decoded, however long
// the text is.
bool looks_like_anchor(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (!is_space(c)) break;
            ++i;
            continue;
        }
        // At least 1 for any byte, so the loop ends; substr clips a sequence that would run past
        // the end of the text.
        size_t len = seq_len(c);
        std::u32string cp = decode(s.substr(i, len));
        if (cp.empty() || !is_space(cp[0])) break;
        i += len;
    }
    // Written as i + 3 on the right because s.size() - 3 would wrap around for shorter texts.
    return s.size() >= i + 3 && s[i] == '<' && (s[i + 1] == 'a' || s[i + 1] == 'A') && s[i + 2] == ' ';
}

// Looks at the start of each line for a heading, list item, quote or code fence, and one hit is
// enough.
bool markdown_block_found(const std::u32string& t) {
    const size_t n = t.size();
    size_t line = 0;
    // line may equal n, after a final line feed or for an empty text; the i < n test then skips
    // the checks.
    while (line <= n) {
        size_t i = line, spaces = 0;
        // At most three blanks are skipped; with four, t[i] is still a blank and no marker
        // matches.
        while (i < n && t[i] == U' ' && spaces < 3) { ++i; ++spaces; }
        if (i < n) {
            char32_t c = t[i];
            if (c == U'#') {
                size_t r = 0;
                while (i + r < n && t[i + r] == U'#') ++r;
                // One to six # signs followed by white space, which may be the line feed itself;
                // "#tag" and seven signs do not count.
                if (r <= 6 && i + r < n && is_space(t[i + r])) return true;
            } else if (c == U'-' || c == U'*' || c == U'+') {
                if (i + 1 < n && is_space(t[i + 1])) return true;
            } else if (is_decimal(c)) {
                size_t j = i;
                while (j < n && is_decimal(t[j])) ++j;
                // "12. x" and "3) x" match, while "3.14" does not because a digit follows the dot.
                if (j + 1 < n && (t[j] == U'.' || t[j] == U')') && is_space(t[j + 1])) return true;
            } else if (c == U'>') {
                return true;
            } else if (c == U'`') {
                if (i + 2 < n && t[i + 1] == U'`' && t[i + 2] == U'`') return true;
            }
        }
        size_t nl = t.find(U'\n', line);
        if (nl == std::u32string::npos) break;
        line = nl + 1;
    }
    return false;
}

namespace {
// From `from`, the end of a run of characters that are none of the stops (and not a line feed).
size_t run_end(const std::u32string& t, size_t from, char32_t stop) {
    // The result can be t.size() or the place of a line feed, so callers have to check what stands
    // there.
    size_t j = from;
    while (j < t.size() && t[j] != stop && t[j] != U'\n') ++j;
    return j;
}
}  // namespace

bool markdown_inline_found(const std::u32string& t) {
    const size_t n = t.size();
    for (size_t i = 0; i < n; ++i) {
        char32_t c = t[i];
        if ((c == U'*' || c == U'_') && i + 1 < n && t[i + 1] == c) {
            size_t j = run_end(t, i + 2, c);
            // Needs some text between the marks and the closing pair on the same line: "**a**"
            // matches, "****" does not. The first single mark ends the run, so "**a*b**" is not
            // found.
            if (j > i + 2 && j + 1 < n && t[j] == c && t[j + 1] == c) return true;
        } else if (c == U'`') {
            size_t j = run_end(t, i + 1, U'`');
            if (j > i + 1 && j < n && t[j] == U'`') return true;
        } else if (c == U'[') {
            size_t j = run_end(t, i + 1, U']');
            if (j > i + 1 && j + 1 < n && t[j] == U']' && t[j + 1] == U'(') {
                size_t k = j + 2;
                while (k < n && t[k] != U')' && !is_space(t[k])) ++k;
                // The target must be non-empty and free of white space: "[a](b)" counts, "[a](b
                // c)" does not.
                if (k > j + 2 && k < n && t[k] == U')') return true;
            }
        }
    }
    return false;
}

// Decodes once for both searches; the inline one runs only if no block marker was found.
bool looks_like_markdown(std::string_view s) {
    std::u32string t = decode(s);
    return markdown_block_found(t) || markdown_inline_found(t);
}

// Cuts from each < to the next > and keeps the text between tags: "a<b>c</b>" becomes "ac". It
// goes by these two characters alone, so "1 < 2 > 0" loses its middle as well.
std::string remove_tags(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '<') {
            size_t close = s.find('>', i + 1);
            // With no > left, no later < can be closed either, so the rest is kept as it is.
            if (close == std::string_view::npos) {
                out.append(s.substr(i));
                break;
            }
            // An empty "<>" is no tag; both characters stay.
            if (close > i + 1) {
                i = close + 1;
                continue;
            }
        }
        out += s[i];
        ++i;
    }
    return out;
}

// Bytes from 0x80 up are left alone, so UTF-8 text stays intact and no locale plays a part.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Accepts the spellings of Python's float() for ASCII text and returns nullopt for others. The
// syntax is checked here because strtod alone would also take hexadecimal and stop quietly at
// trailing characters. Expects ASCII, since white space is tested byte by byte.
std::optional<double> parse_ascii_float(std::string_view s) {
    // float() strips white space itself.
    size_t b = 0, e = s.size();
    while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
    std::string_view t = s.substr(b, e - b);
    if (t.empty()) return std::nullopt;
    size_t i = 0;
    bool negative = false;
    if (t[i] == '+' || t[i] == '-') { negative = t[i] == '-'; ++i; }
    std::string rest = ascii_lower(t.substr(i));
    if (rest == "inf" || rest == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
    if (rest == "nan") return std::nan("");
    std::string clean;
    clean.reserve(t.size());
    if (negative) clean += '-';
    // digits with single underscores between them
    auto digits = [&](size_t& k) -> size_t {
        size_t count = 0;
        while (k < t.size()) {
            // k is the caller's position and moves along, while the digits go to clean without
            // underscores: "1_000" gives 1000. An underscore needs a digit on both sides, so
            // "1__0" and "1_" stop here and fail the final length check.
            if (t[k] >= '0' && t[k] <= '9') { clean += t[k]; ++k; ++count; }
            else if (t[k] == '_' && count > 0 && k + 1 < t.size() && t[k + 1] >= '0' && t[k + 1] <= '9') ++k;
            else break;
        }
        return count;
    };
    size_t int_digits = digits(i), frac_digits = 0;
    if (i < t.size() && t[i] == '.') {
        clean += '.';
        ++i;
        frac_digits = digits(i);
    }
    // One side of the dot may be missing, as in "5." or ".5", but not both.
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        clean += 'e';
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) { clean += t[i]; ++i; }
        if (digits(i) == 0) return std::nullopt;
    }
    // Leftover characters reject the text: "12abc" stops at a, "0x10" at x.
    if (i != t.size()) return std::nullopt;
    return std::strtod(clean.c_str(), nullptr);
}

// Writes a number as Python's repr does: the shortest digits that read back as the same double,
// plain for exponents from -4 to 15 and scientific outside that range.
std::string float_repr(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that restore the value; these take
    // well under 64 bytes.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci: [-]d[.ddd]e[+-]XX
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    size_t epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp10 = std::atoi(sci.c_str() + epos + 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out = negative ? "-" : "";
    if (exp10 >= -4 && exp10 < 16) {
        // Three cases by where the point falls: 0.00012 has the digits 12 and point -3, giving
        // "0." + "000" + "12"; 1500 has 15 and point 4, giving "1500.0"; 1234.5 has 12345 and
        // point 4, giving "1234.5".
        int point = exp10 + 1;  // digits before the decimal point
        if (point <= 0) {
            out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
        } else if (static_cast<size_t>(point) >= digits.size()) {
            out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char e[16];
        // The exponent has a sign and at least two digits, as in "1e+16" and "1.5e-07".
        std::snprintf(e, sizeof e, "e%c%02d", exp10 < 0 ? '-' : '+', exp10 < 0 ? -exp10 : exp10);
        out += e;
    }
    return out;
}

}  // namespace kestrum::dremont::text
