/*
 * Answers character questions by binary search in the generated tables and converts between UTF-8
 * and code points. The searches rely on tables sorted by code point, and a character without an
 * entry has class 0 or maps to itself. Mappings are slices of one shared pool, so one character
 * can expand to several. For accent stripping, append_nfd runs on each character before
 * canonical_order sorts the whole string.
 */
#include "unicode.hpp"

#include <algorithm>

namespace kestrum::encoder {

using namespace unicode_data;

std::uint8_t char_class(char32_t c) {
    const ClassRange* end = kClassRanges + kClassRangeCount;
    // Finds the first range starting after `c`, so only the one before it can contain `c`. With
    // ranges 10-20 and 30-40, 25 steps back to 10-20, lies past its end and gets 0.
    const ClassRange* it = std::upper_bound(kClassRanges, end, c,
                                            [](char32_t v, const ClassRange& r) { return v < r.lo; });
    if (it == kClassRanges) return 0;
    --it;
    return c <= it->hi ? it->flags : 0;
}

bool is_cjk(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

namespace {
const Mapping* find_mapping(const Mapping* table, std::size_t count, char32_t c) {
    const Mapping* end = table + count;
    const Mapping* it = std::lower_bound(table, end, c, [](const Mapping& m, char32_t v) { return m.cp < v; });
    return (it != end && it->cp == c) ? it : nullptr;
}
}  // namespace

int combining_class(char32_t c) {
    // No code point below U+0300 has a non-zero combining class, so common text skips the search.
    if (c < 0x300) return 0;
    const Combining* end = kCombining + kCombiningCount;
    const Combining* it =
        std::lower_bound(kCombining, end, c, [](const Combining& m, char32_t v) { return m.cp < v; });
    return (it != end && it->cp == c) ? it->ccc : 0;
}

void append_lower(char32_t c, std::u32string& out) {
    if (c < 0x80) {
        out.push_back((c >= 'A' && c <= 'Z') ? c + 32 : c);
        return;
    }
    if (const Mapping* m = find_mapping(kLower, kLowerCount, c)) {
        out.append(kPool + m->offset, m->length);
    } else {
        out.push_back(c);
    }
}

void append_nfd(char32_t c, std::u32string& out) {
    if (c >= 0xC0) {
        if (const Mapping* m = find_mapping(kDecomposition, kDecompositionCount, c)) {
            // The entry is appended as it stands and not decomposed again, so the table has to
            // hold full decompositions.
            out.append(kPool + m->offset, m->length);
            return;
        }
    }
    out.push_back(c);
}

// Characters of class 0 stay put and bound the runs that are sorted. After "a", U+0301 (230) and
// U+0323 (220) swap places, while marks of equal class keep their order.
void canonical_order(std::u32string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (combining_class(s[i]) == 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < s.size() && combining_class(s[j]) != 0) ++j;
        if (j - i > 1) {
            std::stable_sort(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(j),
                             [](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); });
        }
        i = j;
    }
}

std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        // The lead byte decides how many payload bits it holds and how many bytes follow. E2 82 AC
        // starts as 2, becomes 0x82 and ends as 0x20AC.
        unsigned char b = static_cast<unsigned char>(s[i]);
        char32_t c;
        int extra;
        if (b < 0x80) {
            c = b;
            extra = 0;
        } else if (b < 0xE0) {
            c = b & 0x1F;
            extra = 1;
        } else if (b < 0xF0) {
            c = b & 0x0F;
            extra = 2;
        } else {
            c = b & 0x07;
            extra = 3;
        }
        ++i;
        // The size test stops a sequence cut off at the end of the input from reading past it.
        for (int k = 0; k < extra && i < s.size(); ++k, ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
        out.push_back(c);
    }
    return out;
}

// Picks the shortest form that fits and puts the high bits first: U+00E9 becomes C3 A9.
void append_utf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace kestrum::encoder
