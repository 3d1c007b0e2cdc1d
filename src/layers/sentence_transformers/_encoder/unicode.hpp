#pragma once
// Character classes and mappings of the WordPiece text normaliser. The tables are generated at
// build time from the build's Python (tools/gen_unicode_tables.py).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum::encoder {

namespace unicode_data {
struct ClassRange {
    char32_t lo, hi;
    std::uint8_t flags;
};
struct Mapping {
    char32_t cp;
    std::uint32_t offset, length;
};
struct Combining {
    char32_t cp;
    std::uint8_t ccc;
};
extern const ClassRange kClassRanges[];
extern const std::size_t kClassRangeCount;
extern const char32_t kPool[];
extern const Mapping kLower[];
extern const std::size_t kLowerCount;
extern const Mapping kDecomposition[];
extern const std::size_t kDecompositionCount;
extern const Combining kCombining[];
extern const std::size_t kCombiningCount;
}  // namespace unicode_data

enum CharClass : std::uint8_t {
    kSpace = 1,    // White_Space
    kControl = 2,  // Cc, Cf, Co, except tab, newline and return (unassigned ones are kept)
    kPunct = 4,    // P* or ASCII punctuation
    kMark = 8,     // Mn (non-spacing mark)
};

std::uint8_t char_class(char32_t c);
bool is_cjk(char32_t c);
int combining_class(char32_t c);
// Appends the per-character lower-case form (Python's str.lower of the one character).
void append_lower(char32_t c, std::u32string& out);
// Appends the canonical decomposition of `c` (itself when it has none).
void append_nfd(char32_t c, std::u32string& out);
// Puts runs of combining characters in canonical order (a stable sort by combining class).
void canonical_order(std::u32string& s);

// UTF-8 of valid text (as Python hands it out) to code points and back.
std::u32string decode_utf8(std::string_view s);
void append_utf8(char32_t c, std::string& out);

}  // namespace kestrum::encoder
