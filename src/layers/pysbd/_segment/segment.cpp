// Rule-based sentence boundaries over UTF-8 text: a sentence ends at a run of terminators (".", "?", "!",
// "…") with its closing quotes and brackets, before white space or the end of the text, unless the run is a
// single full stop after an abbreviation of the language, a single initial or a list number.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …

const std::vector<std::string_view>& abbreviations(const std::string& language) {
    static const std::vector<std::string_view> en = {"mr", "mrs", "ms", "dr", "prof", "st", "jr", "sr",
                                                     "e.g", "i.e", "etc", "vs", "no", "approx", "inc",
                                                     "ltd", "co", "fig", "vol"};
    static const std::vector<std::string_view> es = {"sr", "sra", "srta", "sres", "dr", "dra", "ud", "uds",
                                                     "p\xC3\xA1g", "pag", "etc", "vs", "n\xC2\xBA", "no",
                                                     "p.ej", "aprox", "av", "lic", "ing"};
    return language == "es" ? es : en;
}

// Length in bytes of a closing quote or bracket at `i`, 0 if there is none.
size_t closing_at(const std::string& s, size_t i) {
    static const std::array<std::string_view, 9> closers = {"\"", "'", ")", "]", "}", "\xC2\xBB" /* » */,
                                                            "\xE2\x80\x9D" /* ” */, "\xE2\x80\x99" /* ’ */,
                                                            "\xE2\x80\xBA" /* › */};
    for (auto c : closers)
        if (s.compare(i, c.size(), c) == 0) return c.size();
    return 0;
}

size_t terminator_at(const std::string& s, size_t i) {
    char c = s[i];
    if (c == '.' || c == '?' || c == '!') return 1;
    if (s.compare(i, kEllipsis.size(), kEllipsis) == 0) return kEllipsis.size();
    return 0;
}

// White space: ASCII blanks and line breaks, no-break space, the Unicode line and paragraph separators.
size_t space_at(const std::string& s, size_t i) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return 1;
    if (s.compare(i, 2, "\xC2\xA0") == 0 || s.compare(i, 2, "\xC2\x85") == 0) return 2;
    if (s.compare(i, 3, "\xE2\x80\xA8") == 0 || s.compare(i, 3, "\xE2\x80\xA9") == 0) return 3;
    return 0;
}

bool is_line_break_before(const std::string& s, size_t start) {
    // True when only blanks stand between `start` and the previous line break or the start of the text.
    size_t j = start;
    while (j > 0) {
        char c = s[j - 1];
        if (c == '\n' || c == '\r') return true;
        if (c != ' ' && c != '\t') return false;
        --j;
    }
    return true;
}

std::string lower_ascii(std::string_view v) {
    std::string out(v);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

size_t codepoints(std::string_view v) {
    size_t n = 0;
    for (unsigned char c : v)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Whether a single full stop ending at `dot` closes a sentence.
bool full_stop_ends(const std::string& s, size_t dot, const std::string& language) {
    size_t start = dot;
    while (start > 0 && !space_at(s, start - 1) && !(start >= 2 && space_at(s, start - 2) == 2) &&
           !(start >= 3 && space_at(s, start - 3) == 3))
        --start;
    std::string_view word(s.data() + start, dot - start);
    // Opening quotes, brackets and the Spanish opening marks do not belong to the word.
    static const std::array<std::string_view, 8> openers = {"\"", "'", "(", "[", "\xC2\xBF", "\xC2\xA1",
                                                            "\xE2\x80\x9C", "\xC2\xAB"};
    for (bool again = true; again && !word.empty();) {
        again = false;
        for (auto o : openers)
            if (word.substr(0, o.size()) == o) {
                word.remove_prefix(o.size());
                start += o.size();
                again = true;
            }
    }
    if (word.empty()) return true;
    std::string key = lower_ascii(word);
    const auto& abbr = abbreviations(language);
    if (std::find(abbr.begin(), abbr.end(), key) != abbr.end()) return false;
    if (codepoints(word) == 1 && !(word[0] >= '0' && word[0] <= '9')) return false;  // an initial
    if (std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        is_line_break_before(s, start))
        return false;  // a list number
    return true;
}

std::vector<std::string> segment(const std::string& s, const std::string& language, bool clean) {
    std::vector<std::string> out;
    size_t begin = 0, i = 0, n = s.size();
    while (i < n) {
        size_t t = terminator_at(s, i);
        if (!t) {
            ++i;
            continue;
        }
        size_t run_start = i, terminators = 0;
        while (i < n && (t = terminator_at(s, i))) {
            i += t;
            ++terminators;
        }
        bool single_stop = terminators == 1 && s[run_start] == '.';
        while (i < n && (t = closing_at(s, i))) i += t;
        if (i < n && !space_at(s, i)) continue;
        if (single_stop && i < n && !full_stop_ends(s, run_start, language)) continue;
        // The white space after the boundary stays with the sentence it follows.
        while (i < n && (t = space_at(s, i))) i += t;
        out.emplace_back(s.substr(begin, i - begin));
        begin = i;
    }
    if (begin < n) out.emplace_back(s.substr(begin));
    if (!clean) return out;
    std::vector<std::string> cleaned;
    for (const auto& seg : out) {
        std::string c;
        bool blank = false;
        for (char ch : seg) {
            if (ch == ' ' || ch == '\t') {
                blank = true;
                continue;
            }
            if (blank && !c.empty() && c.back() != '\n') c.push_back(' ');
            blank = false;
            c.push_back(ch);
        }
        size_t a = 0, b = c.size();
        while (a < b && space_at(c, a)) a += space_at(c, a);
        while (b > a && (c[b - 1] == '\n' || c[b - 1] == '\r' || c[b - 1] == '\f' || c[b - 1] == '\v')) --b;
        c = c.substr(a, b - a);
        if (!c.empty()) cleaned.push_back(std::move(c));
    }
    return cleaned;
}

}  // namespace

PYBIND11_MODULE(_segment, m) {
    m.doc() = "Sentence boundaries for the segmenter layer";
    m.def(
        "segment",
        [](const std::string& text, const std::string& language, bool clean) {
            py::gil_scoped_release release;
            return segment(text, language, clean);
        },
        py::arg("text"), py::arg("language"), py::arg("clean"));
}
