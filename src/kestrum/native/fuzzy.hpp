#pragma once
// The fuzzy text core: fuzzywuzzy's `fuzz.ratio` under its default processing, over code points.
//
// Processing (fuzzywuzzy's `full_process`): every character that is not a word character of
// Python's `re` (`str.isalnum()` or "_") becomes a space, the text is lower-cased as `str.lower`
// does (full mappings, final sigma), and surrounding whitespace is stripped. The ratio of two
// processed texts is round(100 * (1 - d / (len1 + len2))) with d their InDel distance (insertions
// and deletions only), halves to even, computed with a bit-parallel longest common subsequence.
//
// A pair of which one side is empty after processing scores 0, unless the two texts are equal
// ignoring case and surrounding whitespace (then 100): punctuation alone never matches other
// punctuation or the empty text.
//
// Plain C++ over code points: callers convert their strings once and may run this without the
// GIL. The Unicode tables are generated at build time from the building interpreter.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrum::native::fuzzy {

// Python's character classes and str methods on code points.
bool is_space(char32_t c);  // str.isspace()
bool is_word(char32_t c);   // re's Unicode \w: str.isalnum() or "_"
std::u32string py_lower(std::u32string_view text);          // str.lower()
std::u32string_view py_strip(std::u32string_view text);     // str.strip()
std::vector<std::u32string_view> py_split(std::u32string_view text);  // str.split()

// fuzzywuzzy's default processing of one text.
std::u32string full_process(std::u32string_view text);
// The same into `out` (its storage reused).
void full_process_into(std::u32string_view text, std::u32string& out);

// Bit-parallel pattern of one processed text, reused against many others.
class Pattern {
public:
    explicit Pattern(std::u32string_view text);
    std::size_t size() const { return len_; }
    // Length of the longest common subsequence of the pattern and `other`.
    std::size_t lcs(std::u32string_view other) const;

private:
    const std::uint64_t* row(char32_t c) const;
    std::size_t len_ = 0;
    std::size_t words_ = 0;
    std::vector<std::uint64_t> low_;  // 256 rows of words_ words for code points below 256
    std::unordered_map<char32_t, std::size_t> high_index_;
    std::vector<std::uint64_t> high_;
};

// round(100 * (1 - d / (len1 + len2))), half to even, from the two lengths and their LCS.
int ratio_from_lcs(std::size_t len1, std::size_t len2, std::size_t lcs);

// fuzz.ratio of two processed texts (equal texts 100, an empty side 0).
int processed_ratio(std::u32string_view a, std::u32string_view b);

// The score of two raw texts: processing, the empty-side rule above, then the ratio.
int text_ratio(std::u32string_view a, std::u32string_view b);

// One query scored against many texts: the query is processed and its pattern built once.
class QueryScorer {
public:
    explicit QueryScorer(std::u32string_view raw_query);
    int score(std::u32string_view raw_text) const;
    // As score(), processing into `scratch` (reused between calls).
    int score(std::u32string_view raw_text, std::u32string& scratch) const;
    const std::u32string& processed_query() const { return processed_; }

private:
    std::u32string raw_folded_;  // lower-cased, stripped raw query (empty-side rule)
    std::u32string processed_;
    Pattern pattern_;
};

}  // namespace kestrum::native::fuzzy
