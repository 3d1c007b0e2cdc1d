/*
 * Turns UTF-8 text into framed token ids. The constructor builds the lookup table and orders the
 * added tokens, and the const methods then only read them. encode decodes the text and cuts it at
 * added tokens twice, once on the raw text and once on each normalised stretch. What lies between
 * them is split into words, and word_piece looks each word up in the vocabulary. The id vector is
 * passed down and appended to, so its size doubles as the length budget.
 */
#include "tokenizer.hpp"

#include <stdexcept>

#include "unicode.hpp"

namespace kestrum::encoder {

WordPieceTokenizer::WordPieceTokenizer(WordPieceSettings settings) : s_(std::move(settings)) {
    vocab_.reserve(s_.vocab.size());
    for (const auto& [token, id] : s_.vocab) {
        vocab_.insert_or_assign(token, id);  // a token listed twice keeps its last id
        // The longest token's byte length lets word_piece skip lookups that cannot succeed.
        longest_token_ = std::max(longest_token_, token.size());
    }
    // word_piece falls back to this id, so a vocabulary without it is refused here.
    auto unk = vocab_.find(s_.unk_token);
    if (unk == vocab_.end()) throw std::invalid_argument("the unknown token '" + s_.unk_token + "' is not in the vocabulary");
    unk_id_ = unk->second;
    if (s_.cls_id < 0 || s_.sep_id < 0) throw std::invalid_argument("the [CLS] or [SEP] token is not defined");
    // Longest match first among added tokens that start at the same place.
    std::stable_sort(s_.added.begin(), s_.added.end(),
                     [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
    // An empty token would match everywhere without moving split_added forward, so its loop would
    // never end.
    std::erase_if(s_.added, [](const AddedToken& t) { return t.content.empty(); });
    // From here on vocab_ is the only copy of the vocabulary, so no later code may read s_.vocab.
    s_.vocab.clear();
    s_.vocab.shrink_to_fit();
}

namespace {
bool is_blank(char32_t c) { return (char_class(c) & kSpace) != 0; }
}  // namespace

// Only added tokens whose flag equals `normalized` are matched, and text between hits becomes
// pieces with id -1. Pieces are views into `text`, which must outlive `out`.
void WordPieceTokenizer::split_added(std::u32string_view text, bool normalized, std::vector<Piece>& out) const {
    std::size_t start = 0;  // start of the pending ordinary text
    std::size_t i = 0;
    while (i < text.size()) {
        const AddedToken* hit = nullptr;
        for (const AddedToken& t : s_.added) {
            if (t.normalized != normalized) continue;
            if (text.compare(i, t.content.size(), t.content) == 0) {
                hit = &t;
                break;
            }
        }
        if (!hit) {
            ++i;
            continue;
        }
        // The hit may swallow blanks around it, but on the left never past `start`, where the
        // previous hit ended. With both strip flags, "<x>" in "a <x> b" grows from 2..5 to 1..6,
        // leaving "a" and "b".
        std::size_t before = i;
        std::size_t after = i + hit->content.size();
        if (hit->lstrip) {
            while (before > start && is_blank(text[before - 1])) --before;
        }
        if (hit->rstrip) {
            while (after < text.size() && is_blank(text[after])) ++after;
        }
        if (before > start) out.push_back({text.substr(start, before - start), -1});
        out.push_back({{}, hit->id});
        i = start = after;
    }
    if (start < text.size()) out.push_back({text.substr(start), -1});
}

std::u32string WordPieceTokenizer::normalize(std::u32string_view text) const {
    std::u32string a;
    a.reserve(text.size() + 8);
    for (char32_t c : text) {
        std::uint8_t cls = char_class(c);
        if (s_.clean_text) {
            // Tab, newline and return are not in kControl, so they survive this line and become
            // plain spaces below.
            if (c == 0 || c == 0xFFFD || (cls & kControl)) continue;
            if (cls & kSpace) c = U' ';
        }
        // The added spaces make tokenize_normalized treat each such character as a word of its
        // own.
        if (s_.handle_chinese_chars && is_cjk(c)) {
            a.push_back(U' ');
            a.push_back(c);
            a.push_back(U' ');
        } else {
            a.push_back(c);
        }
    }
    // Accents can only be dropped once they are separate code points: U+00E9 becomes "e" plus
    // U+0301, and the mark is then left out.
    if (s_.strip_accents) {
        std::u32string d;
        d.reserve(a.size());
        for (char32_t c : a) append_nfd(c, d);
        canonical_order(d);
        a.clear();
        for (char32_t c : d) {
            if (!(char_class(c) & kMark)) a.push_back(c);
        }
    }
    if (s_.lowercase) {
        std::u32string l;
        l.reserve(a.size());
        for (char32_t c : a) append_lower(c, l);
        a.swap(l);
    }
    return a;
}

// Appends either all the pieces of the word or the single unknown id, never a partial match. With
// "play" and "##ing" as the longest matches, "playing" first shrinks `end` from 7 to 4, then
// matches the rest from 4 to 7.
void WordPieceTokenizer::word_piece(std::u32string_view word, std::vector<std::int32_t>& ids) const {
    if (word.size() > s_.max_input_chars_per_word) {
        ids.push_back(unk_id_);
        return;
    }
    std::string utf8;
    // Cutting only at these offsets keeps multi-byte characters whole; "né" gives 0, 1, 3.
    std::vector<std::size_t> bounds;  // byte offset of each code point, then the end
    for (char32_t c : word) {
        bounds.push_back(utf8.size());
        append_utf8(c, utf8);
    }
    bounds.push_back(utf8.size());
    const std::size_t n = word.size();
    std::size_t first = ids.size();
    std::string piece;
    std::size_t start = 0;
    while (start < n) {
        std::size_t end = n;
        std::int32_t found = -1;
        while (end > start) {
            std::size_t bytes = bounds[end] - bounds[start];
            if (bytes + (start > 0 ? s_.prefix.size() : 0) <= longest_token_) {
                piece.clear();
                if (start > 0) piece += s_.prefix;
                piece.append(utf8, bounds[start], bytes);
                auto it = vocab_.find(std::string_view(piece));
                if (it != vocab_.end()) {
                    found = it->second;
                    break;
                }
            }
            --end;
        }
        // Not even one character matched here, so the pieces already added for this word are
        // rolled back to `first`.
        if (found < 0) {
            ids.resize(first);
            ids.push_back(unk_id_);
            return;
        }
        ids.push_back(found);
        start = end;
    }
}

// `limit` counts everything in `ids`, including what was there on entry. It is tested between
// words only, so the last word may overshoot and the caller has to trim.
bool WordPieceTokenizer::tokenize_normalized(std::u32string_view text, std::vector<std::int32_t>& ids,
                                             std::size_t limit) const {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        if (ids.size() >= limit) return false;
        char32_t c = text[i];
        std::uint8_t cls = char_class(c);
        if (cls & kSpace) {
            ++i;
            continue;
        }
        // Punctuation is looked up one character at a time, so "don't" yields the words "don", "'"
        // and "t".
        if (cls & kPunct) {
            word_piece(text.substr(i, 1), ids);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < n && !(char_class(text[j]) & (kSpace | kPunct))) ++j;
        word_piece(text.substr(i, j - i), ids);
        i = j;
    }
    // Reaching the limit with the last word also returns false, which tells encode to stop.
    return ids.size() < limit;
}

std::vector<std::int32_t> WordPieceTokenizer::encode(std::string_view text, std::size_t max_length) const {
    // The frame alone takes two ids, and a smaller value would wrap around in the unsigned
    // subtraction below.
    if (max_length < 2) max_length = 2;
    const std::size_t limit = max_length - 2;
    std::u32string raw = decode_utf8(text);
    std::vector<std::int32_t> ids;
    ids.push_back(s_.cls_id);
    std::vector<Piece> pieces;
    // This pass must come before normalising, since lower-casing would turn "[MASK]" into "[mask]"
    // and the token would no longer match.
    split_added(raw, false, pieces);
    bool more = true;
    for (const Piece& p : pieces) {
        if (!more || ids.size() - 1 >= limit) break;
        if (p.added_id >= 0) {
            ids.push_back(p.added_id);
            continue;
        }
        // The views in `inner` point into `norm`, so both live for the same iteration.
        std::u32string norm = normalize(p.text);
        std::vector<Piece> inner;
        split_added(norm, true, inner);
        for (const Piece& q : inner) {
            if (ids.size() - 1 >= limit) {
                more = false;
                break;
            }
            if (q.added_id >= 0) {
                ids.push_back(q.added_id);
                continue;
            }
            // Offsets of `ids` exclude the [CLS] already in it.
            more = tokenize_normalized(q.text, ids, limit + 1);
            if (!more) break;
        }
    }
    // Cuts the overshoot of the last word while leaving room for the closing id. With max_length
    // 8, limit is 6, so at most 7 ids remain before [SEP] makes 8.
    if (ids.size() > limit + 1) ids.resize(limit + 1);
    ids.push_back(s_.sep_id);
    return ids;
}

}  // namespace kestrum::encoder
