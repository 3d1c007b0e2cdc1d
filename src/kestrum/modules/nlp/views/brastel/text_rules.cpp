// Python's text rules the conversion relies on, over UTF-8: word boundaries as the Unicode \b of the
// regular-expression engines, their case-insensitive match of ASCII words, str.lower and
// str.capitalize, and the variable segments of a section.
#include <algorithm>

#include "brastel.hpp"
#include "kestrum/native/fuzzy.hpp"
#include "kestrum/native/sql_text.hpp"

namespace kestrum::brastel::core {

namespace st = native::sql_text;
namespace fz = native::fuzzy;

namespace {

// The code point starting at byte `i` (advanced past it); invalid bytes read as themselves.
char32_t decode(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    if (extra <= 0 || i + extra >= s.size()) {
        ++i;
        return b;
    }
    char32_t cp = b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += extra + 1;
    return cp;
}

// The code point that ends just before byte `pos`.
char32_t decode_before(std::string_view s, std::size_t pos) {
    std::size_t start = pos - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && pos - start < 4) --start;
    std::size_t i = start;
    return decode(s, i);
}

void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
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

// The two regular-expression engines the conversion follows: `regex` (the conversion's own searches)
// and `re` (the variable segments, read as the data utilities read them).
enum class Engine { regex, re };

std::vector<std::pair<char32_t, char32_t>> g_word_ranges;  // regex's \w beyond ASCII, sorted
bool g_word_ranges_ready = false;

bool is_word_char(char32_t c, Engine engine) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (engine == Engine::re) return fz::is_word(c);
    auto it = std::upper_bound(g_word_ranges.begin(), g_word_ranges.end(), std::make_pair(c, char32_t(0x10FFFF)));
    if (it == g_word_ranges.begin()) return false;
    --it;
    return c >= it->first && c <= it->second;
}

// Does the code point match the ASCII character `w` ignoring case, as the engine matches it? Beyond
// the ASCII letters, four letters fold onto ASCII ones; `regex` pairs dotless i with I only and dotted
// capital I with i only, `re` pairs both with either.
bool char_equal_ci(char32_t c, char w, Engine engine) {
    const char lw = static_cast<char>(std::tolower(static_cast<unsigned char>(w)));
    if (c < 0x80) return std::tolower(static_cast<int>(c)) == lw;
    switch (c) {
        case 0x130:
            return lw == 'i' && (engine == Engine::re || w == 'i');
        case 0x131:
            return lw == 'i' && (engine == Engine::re || w == 'I');
        case 0x17F:
            return lw == 's';
        case 0x212A:
            return lw == 'k';
        default:
            return false;
    }
}

// The end of a case-insensitive match of the ASCII word at byte `pos`, or npos.
std::size_t match_ci_at(std::string_view text, std::size_t pos, std::string_view word, Engine engine = Engine::regex) {
    std::size_t i = pos;
    for (char w : word) {
        if (i >= text.size()) return std::string_view::npos;
        if (!char_equal_ci(decode(text, i), w, engine)) return std::string_view::npos;
    }
    return i;
}

bool is_space_at(std::string_view s, std::size_t& i) {
    std::size_t j = i;
    if (j >= s.size()) return false;
    if (fz::is_space(decode(s, j))) {
        i = j;
        return true;
    }
    return false;
}

std::string_view py_strip(std::string_view s) { return st::strip_ws(s); }

bool boundary(std::string_view text, std::size_t pos, Engine engine) {
    const bool before = pos > 0 && is_word_char(decode_before(text, pos), engine);
    bool after = false;
    if (pos < text.size()) {
        std::size_t i = pos;
        after = is_word_char(decode(text, i), engine);
    }
    return before != after;
}

}  // namespace

void set_word_ranges(std::vector<std::pair<char32_t, char32_t>> ranges) {
    g_word_ranges = std::move(ranges);
    g_word_ranges_ready = true;
}
bool word_ranges_ready() { return g_word_ranges_ready; }

bool is_regex_word(char32_t c) { return is_word_char(c, Engine::regex); }

bool is_word_boundary(std::string_view text, std::size_t pos) { return boundary(text, pos, Engine::regex); }

std::size_t word_run_end(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        std::size_t j = pos;
        if (!is_word_char(decode(text, j), Engine::regex)) break;
        pos = j;
    }
    return pos;
}

bool ascii_word_equal_ci(std::string_view text, std::string_view ascii_word) {
    return match_ci_at(text, 0, ascii_word) == text.size();
}

bool contains_whole_word_ci(std::string_view text, std::string_view ascii_word) {
    for (std::size_t i = 0; i <= text.size();) {
        if (is_word_boundary(text, i)) {
            const std::size_t end = match_ci_at(text, i, ascii_word);
            if (end != std::string_view::npos && is_word_boundary(text, end)) return true;
        }
        if (i == text.size()) break;
        decode(text, i);
    }
    return false;
}

std::string replace_whole_word(std::string_view text, std::string_view word, std::string_view replacement) {
    std::string out;
    if (word.empty()) return std::string(text);
    std::size_t copied = 0;
    std::size_t pos = text.find(word);
    while (pos != std::string_view::npos) {
        const std::size_t end = pos + word.size();
        if (is_word_boundary(text, pos) && is_word_boundary(text, end)) {
            out.append(text.substr(copied, pos - copied));
            out.append(replacement);
            copied = end;
            pos = text.find(word, end);
        } else {
            pos = text.find(word, pos + 1);
        }
    }
    out.append(text.substr(copied));
    return out;
}

std::string py_lower(std::string_view text, Resolver&) {
    if (st::is_ascii(text)) {
        std::string out(text);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }
    std::u32string cps;
    for (std::size_t i = 0; i < text.size();) cps.push_back(decode(text, i));
    std::string out;
    for (char32_t c : fz::py_lower(cps)) encode(c, out);
    return out;
}

std::string capitalize(std::string_view text, Resolver& resolver) {
    if (!st::is_ascii(text)) return resolver.unicode_capitalize(text);
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(out[i]))
                                          : std::tolower(static_cast<unsigned char>(out[i])));
    return out;
}

namespace {

constexpr std::string_view kStartWords[] = {"Any", "WITH", "SET", "INSERT", "GROUPBY", "ORDERBY"};
constexpr std::string_view kEndWords[] = {"GROUPBY", "ORDERBY", "LIMIT", "WHERE", "WITH", "BEING", "HAVING", "UNION"};
constexpr std::string_view kClearedWords[] = {"Any", "ANY", "SET", "INSERT", "GROUPBY", "ORDERBY", "WITH"};

// A whole word, ignoring case, at byte `pos`: its end, or npos.
std::size_t whole_word_at(std::string_view text, std::size_t pos, std::string_view word) {
    if (!boundary(text, pos, Engine::re)) return std::string_view::npos;
    const std::size_t end = match_ci_at(text, pos, word, Engine::re);
    if (end == std::string_view::npos || !boundary(text, end, Engine::re)) return std::string_view::npos;
    return end;
}

bool section_ends_at(std::string_view text, std::size_t pos) {
    if (pos == text.size() || (pos + 1 == text.size() && text[pos] == '\n')) return true;
    for (std::string_view w : kEndWords)
        if (whole_word_at(text, pos, w) != std::string_view::npos) return true;
    return false;
}

// A function call at the start of the part: a word, "(", a word or dotted word and ")", blanks
// allowed inside the brackets (the section texts put one before a closing bracket that ends them).
Segment segment_of(std::string part, bool blanks_in_brackets) {
    std::size_t i = 0;
    std::size_t word_end = 0;
    while (i < part.size()) {
        std::size_t j = i;
        if (!fz::is_word(decode(part, j))) break;
        i = j;
        word_end = i;
    }
    if (word_end > 0 && i < part.size() && part[i] == '(') {
        std::size_t k = i + 1;
        while (blanks_in_brackets && is_space_at(part, k)) {
        }
        const std::size_t inner_start = k;
        std::size_t inner_end = k;
        while (k < part.size()) {
            std::size_t j = k;
            const char32_t c = decode(part, j);
            if (!(c == '.' || fz::is_word(c))) break;
            k = j;
            inner_end = k;
        }
        while (blanks_in_brackets && is_space_at(part, k)) {
        }
        if (inner_end > inner_start && k < part.size() && part[k] == ')')
            return Segment{part.substr(inner_start, inner_end - inner_start), part.substr(0, word_end)};
    }
    return Segment{std::move(part), std::nullopt};
}

}  // namespace

std::vector<Segment> variable_segments(std::string_view text, bool blanks_in_brackets) {
    // The first start keyword followed by white space, up to the next end keyword or the end.
    std::size_t start = std::string_view::npos, body = 0;
    for (std::size_t i = 0; i < text.size() && start == std::string_view::npos;) {
        for (std::string_view w : kStartWords) {
            const std::size_t end = whole_word_at(text, i, w);
            if (end == std::string_view::npos) continue;
            std::size_t j = end;
            if (!is_space_at(text, j)) continue;
            while (is_space_at(text, j)) {
            }
            start = i;
            body = j;
            break;
        }
        if (start == std::string_view::npos) decode(text, i);
    }
    std::vector<Segment> out;
    if (start == std::string_view::npos) return out;
    std::size_t stop = body;
    while (!section_ends_at(text, stop)) decode(text, stop);
    std::string section(py_strip(text.substr(start, stop - start)));
    for (std::string_view w : kClearedWords) {
        std::size_t pos = section.find(w);
        while (pos != std::string::npos) {
            if (boundary(section, pos, Engine::re) && boundary(section, pos + w.size(), Engine::re)) {
                section.erase(pos, w.size());
                break;
            }
            pos = section.find(w, pos + 1);
        }
    }
    std::size_t from = 0;
    while (true) {
        const std::size_t comma = section.find(',', from);
        const std::string_view part =
            std::string_view(section).substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        out.push_back(segment_of(std::string(py_strip(part)), blanks_in_brackets));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return out;
}

}  // namespace kestrum::brastel::core
