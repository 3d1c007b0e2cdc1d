#pragma once
// Text helpers over UTF-8 with Python's semantics: html.escape(quote=True) and str.strip().
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::native {

// html.escape(text, quote=True): & < > " ' become &amp; &lt; &gt; &quot; &#x27;.
inline void html_escape_into(std::string& out, std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        std::size_t j = i;
        while (j < n && text[j] != '&' && text[j] != '<' && text[j] != '>' && text[j] != '"' && text[j] != '\'') ++j;
        out.append(text.data() + i, j - i);
        if (j == n) break;
        switch (text[j]) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += "&#x27;"; break;
        }
        i = j + 1;
    }
}

inline std::string html_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    html_escape_into(out, text);
    return out;
}

// Length in bytes of the white-space character (str.isspace) at the start of `s`, 0 when none.
inline std::size_t python_space_at(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = static_cast<unsigned char>(s[0]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0d) || (b >= 0x1c && b <= 0x1f)) return 1;
    if (b < 0x80) return 0;
    // Decode one code point.
    char32_t cp = 0;
    std::size_t n = 0;
    if ((b & 0xe0) == 0xc0) { cp = b & 0x1f; n = 2; }
    else if ((b & 0xf0) == 0xe0) { cp = b & 0x0f; n = 3; }
    else if ((b & 0xf8) == 0xf0) { cp = b & 0x07; n = 4; }
    else return 0;
    if (s.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
    const bool space = cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) ||
                       cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
    return space ? n : 0;
}

// Length of the white-space character that ends at `end` (exclusive), 0 when none.
inline std::size_t python_space_before(std::string_view s, std::size_t end) {
    if (end == 0) return 0;
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && end - start < 4) --start;
    std::size_t n = python_space_at(s.substr(start, end - start));
    return n == end - start ? n : 0;
}

// str.strip() of UTF-8 text.
inline std::string_view python_strip(std::string_view s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end) {
        std::size_t n = python_space_at(s.substr(begin, end - begin));
        if (n == 0) break;
        begin += n;
    }
    while (end > begin) {
        std::size_t n = python_space_before(s.substr(0, end), end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

// Splits at every character of `separators` (ASCII), strips each piece and drops the empty ones.
inline std::vector<std::string> split_strip(std::string_view text, std::string_view separators) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t stop = text.find_first_of(separators, start);
        if (stop == std::string_view::npos) stop = text.size();
        std::string_view piece = python_strip(text.substr(start, stop - start));
        if (!piece.empty()) out.emplace_back(piece);
        start = stop + 1;
    }
    return out;
}

}  // namespace kestrum::native
