// The fuzzy text core; see fuzzy.hpp. Compiled optimised in every build type.
#include "kestrum/native/fuzzy.hpp"

#include <bit>
#include <cmath>

#include "unicode_tables.inc"

namespace kestrum::native::fuzzy {

namespace ut = unicode_tables;

namespace {

// Two-stage lookup: the high bits of the code point pick a block and the low eight bits an entry
// in it, so the 0xFF mask presumes blocks of 256 entries. Values from 0x110000 up lie outside
// Unicode and are turned away before the index is read.
inline unsigned char flags(char32_t c) {
    if (c >= 0x110000) return 0;
    return ut::kFlagBlocks[(std::size_t(ut::kFlagIndex[c >> ut::kBlockShift]) << ut::kBlockShift) |
                           (c & 0xFF)];
}

// Gives an offset to add to the code point or, at or below kSpecialBase, a coded row number that
// append_lower resolves.
inline int lower_delta(char32_t c) {
    if (c >= 0x110000) return 0;
    return ut::kLowerBlocks[(std::size_t(ut::kLowerIndex[c >> ut::kBlockShift]) << ut::kBlockShift) |
                            (c & 0xFF)];
}

constexpr char32_t kCapitalSigma = 0x3A3;

// Python's handle_capital_sigma: final sigma after a cased character (case-ignorable ones
// skipped) and not before one.
char32_t sigma_at(std::u32string_view s, std::size_t i) {
    std::size_t j = i;
    char32_t c = 0;
    // Without this flag, an ignorable character at the very start of the text would be taken for
    // the preceding letter once the loop runs out.
    bool found = false;
    while (j > 0) {
        c = s[--j];
        if (!(flags(c) & ut::kIgnorable)) {
            found = true;
            break;
        }
    }
    bool final_sigma = found && (flags(c) & ut::kCased);
    if (final_sigma) {
        // Running off the end leaves final_sigma true: the sigma of "ΑΣ" becomes 0x3C2, while in
        // "ΑΣΑ" the cased letter after it gives 0x3C3.
        for (std::size_t k = i + 1; k < s.size(); ++k) {
            c = s[k];
            if (!(flags(c) & ut::kIgnorable)) {
                final_sigma = !(flags(c) & ut::kCased);
                break;
            }
        }
    }
    return final_sigma ? 0x3C2 : 0x3C3;
}

void append_lower(std::u32string& out, std::u32string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c < 128) {
            out.push_back((c >= 'A' && c <= 'Z') ? c + 32 : c);
            continue;
        }
        if (c == kCapitalSigma) {
            out.push_back(sigma_at(s, i));
            continue;
        }
        int d = lower_delta(c);
        // Deltas this low are no offsets: their distance below kSpecialBase selects a row of up to
        // four code points, ended early by a zero. One character can thus lower to several, and
        // out can outgrow s.
        if (d <= ut::kSpecialBase) {
            const char32_t* special = ut::kSpecialLower[ut::kSpecialBase - d];
            for (int k = 0; k < 4 && special[k]; ++k) out.push_back(special[k]);
        } else {
            out.push_back(char32_t(std::int64_t(c) + d));
        }
    }
}

// ASCII processing table: word characters lower-cased, everything else a space.
struct AsciiTable {
    char32_t map[128];
    constexpr AsciiTable() : map() {
        for (int c = 0; c < 128; ++c) {
            bool word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
            map[c] = word ? char32_t((c >= 'A' && c <= 'Z') ? c + 32 : c) : U' ';
        }
    }
};
constexpr AsciiTable kAscii{};

}  // namespace

bool is_space(char32_t c) { return flags(c) & ut::kSpace; }
bool is_word(char32_t c) { return flags(c) & ut::kWord; }

std::u32string py_lower(std::u32string_view text) {
    std::u32string out;
    out.reserve(text.size());
    append_lower(out, text);
    return out;
}

std::u32string_view py_strip(std::u32string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    return text.substr(b, e - b);
}

std::vector<std::u32string_view> py_split(std::u32string_view text) {
    // The words are views into text, whose storage must outlive them.
    std::vector<std::u32string_view> words;
    std::size_t i = 0, n = text.size();
    while (i < n) {
        while (i < n && is_space(text[i])) ++i;
        std::size_t start = i;
        while (i < n && !is_space(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// The text must not view out's own storage, which is cleared before the text is read.
void full_process_into(std::u32string_view text, std::u32string& out) {
    out.clear();
    bool ascii = true;
    for (char32_t c : text) {
        if (c >= 128) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        out.resize(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) out[i] = kAscii.map[text[i]];
    } else {
        std::u32string replaced;
        replaced.reserve(text.size());
        // Replacing comes before lowering because sigma_at looks at neighbours: an apostrophe,
        // ignorable in raw text, is already a space here and ends the word for a sigma before it.
        for (char32_t c : text) replaced.push_back(is_word(c) ? c : U' ');
        append_lower(out, replaced);
    }
    std::size_t b = 0, e = out.size();
    while (b < e && is_space(out[b])) ++b;
    while (e > b && is_space(out[e - 1])) --e;
    // The tail is cut first so that b still counts from the front. Text of spaces alone reaches
    // this with b equal to the size and ends empty.
    if (e < out.size()) out.resize(e);
    if (b > 0) out.erase(0, b);
}

std::u32string full_process(std::u32string_view text) {
    std::u32string out;
    full_process_into(text, out);
    return out;
}

// Rounds up to whole 64-bit words: 64 characters take one, 65 take two. An empty text leaves low_
// without rows, so row() must not be called then; lcs() returns before it would.
Pattern::Pattern(std::u32string_view text) : len_(text.size()), words_((text.size() + 63) / 64) {
    if (words_ == 0) return;
    low_.assign(256 * words_, 0);
    for (std::size_t i = 0; i < len_; ++i) {
        char32_t c = text[i];
        // Position 70, for example, sets bit 6 of word 1 in its character's row.
        std::uint64_t bit = std::uint64_t(1) << (i % 64);
        std::size_t w = i / 64;
        if (c < 256) {
            low_[c * words_ + w] |= bit;
        } else {
            // The map holds an offset into high_, not a pointer, because growing for a new
            // character may move the rows. The size passed here is the one before that growth,
            // hence the new row's start.
            auto [it, inserted] = high_index_.try_emplace(c, high_.size());
            if (inserted) high_.resize(high_.size() + words_, 0);
            high_[it->second + w] |= bit;
        }
    }
}

// Null means an absent code point of 256 or above; an absent lower one gets a row of zeros, which
// leaves the state in lcs() unchanged just the same.
const std::uint64_t* Pattern::row(char32_t c) const {
    if (c < 256) return &low_[c * words_];
    auto it = high_index_.find(c);
    return it == high_index_.end() ? nullptr : &high_[it->second];
}

std::size_t Pattern::lcs(std::u32string_view other) const {
    if (len_ == 0 || other.empty()) return 0;
    if (words_ == 1) {
        // Each zero bit in s counts one matched character. Pattern "ab" against "ab": 'a' clears
        // bit 0, 'b' clears bit 1, and the two zeros give a length of 2.
        std::uint64_t s = ~std::uint64_t(0);
        for (char32_t c : other) {
            std::uint64_t m;
            if (c < 256) {
                m = low_[c];
            } else {
                const std::uint64_t* r = row(c);
                if (!r) continue;
                m = *r;
            }
            std::uint64_t u = s & m;
            s = (s + u) | (s - u);
        }
        // A shift by 64 is undefined, so a pattern of exactly 64 characters gets its mask spelled
        // out.
        std::uint64_t mask = len_ == 64 ? ~std::uint64_t(0) : ((std::uint64_t(1) << len_) - 1);
        return std::size_t(std::popcount(~s & mask));
    }
    std::vector<std::uint64_t> s(words_, ~std::uint64_t(0));
    for (char32_t c : other) {
        const std::uint64_t* r = row(c);
        if (!r) continue;
        // The words act as one long integer, so the addition must carry from each word into the
        // next. The subtraction needs no borrow, as u holds only bits that are set in s[w].
        std::uint64_t carry = 0;
        for (std::size_t w = 0; w < words_; ++w) {
            std::uint64_t u = s[w] & r[w];
            std::uint64_t sum = s[w] + u;
            std::uint64_t c1 = sum < s[w];
            std::uint64_t x = sum + carry;
            std::uint64_t c2 = x < sum;
            carry = c1 | c2;
            s[w] = x | (s[w] - u);
        }
    }
    std::size_t total = 0;
    for (std::size_t w = 0; w < words_; ++w) {
        std::uint64_t v = ~s[w];
        // The last word is masked only when partly used; at 128 characters the remainder is 0 and
        // all its bits count.
        if (w == words_ - 1 && len_ % 64) v &= (std::uint64_t(1) << (len_ % 64)) - 1;
        total += std::size_t(std::popcount(v));
    }
    return total;
}

int ratio_from_lcs(std::size_t len1, std::size_t len2, std::size_t lcs) {
    std::size_t lensum = len1 + len2;
    if (lensum == 0) return 100;
    // Cannot wrap below zero, since a common subsequence is no longer than the shorter text.
    // Lengths 8 and 8 with an lcs of 5 give 6, a ratio of 0.625, and 62.5 rounds to the even 62.
    std::size_t dist = lensum - 2 * lcs;
    double ratio = 1.0 - double(dist) / double(lensum);
    return int(std::nearbyint(100.0 * ratio));
}

int processed_ratio(std::u32string_view a, std::u32string_view b) {
    // Tested before the empty sides, so two empty texts score 100 here; text_ratio settles that
    // case itself beforehand.
    if (a == b) return 100;
    if (a.empty() || b.empty()) return 0;
    Pattern p(a);
    return ratio_from_lcs(a.size(), b.size(), p.lcs(b));
}

namespace {

std::u32string folded(std::u32string_view raw) { return py_lower(py_strip(raw)); }

}  // namespace

int text_ratio(std::u32string_view a, std::u32string_view b) {
    std::u32string pa = full_process(a), pb = full_process(b);
    if (pa.empty() || pb.empty()) return folded(a) == folded(b) ? 100 : 0;
    return processed_ratio(pa, pb);
}

// The pattern is built from processed_, so that member must stay declared before pattern_.
QueryScorer::QueryScorer(std::u32string_view raw_query)
    : raw_folded_(folded(raw_query)), processed_(full_process(raw_query)), pattern_(processed_) {}

int QueryScorer::score(std::u32string_view raw_text) const {
    std::u32string scratch;
    return score(raw_text, scratch);
}

// The raw text must not view the scratch string: it is read again for the empty-side rule after p
// has been overwritten.
int QueryScorer::score(std::u32string_view raw_text, std::u32string& p) const {
    full_process_into(raw_text, p);
    if (processed_.empty() || p.empty()) return raw_folded_ == folded(raw_text) ? 100 : 0;
    if (p == processed_) return 100;
    return ratio_from_lcs(processed_.size(), p.size(), pattern_.lcs(p));
}

}  // namespace kestrum::native::fuzzy
