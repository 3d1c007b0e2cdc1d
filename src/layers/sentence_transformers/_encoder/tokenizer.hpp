#pragma once
// WordPiece tokenising of BERT models: the BERT normaliser (clean text, CJK padding, accent
// stripping, lower-casing), the BERT pre-tokeniser (blanks and punctuation), greedy longest-match
// WordPiece, and the [CLS] ... [SEP] frame with truncation. Plain C++; immutable once built, so any
// number of threads may tokenise with one instance.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrum::encoder {

struct AddedToken {
    std::u32string content;
    std::int32_t id = 0;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = false;
};

struct WordPieceSettings {
    std::vector<std::pair<std::string, std::int32_t>> vocab;
    std::vector<AddedToken> added;
    std::string unk_token = "[UNK]";
    std::string prefix = "##";
    std::size_t max_input_chars_per_word = 100;
    bool clean_text = true;
    bool handle_chinese_chars = true;
    bool strip_accents = true;
    bool lowercase = true;
    std::int32_t cls_id = -1;
    std::int32_t sep_id = -1;
};

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class WordPieceTokenizer {
public:
    // Throws std::invalid_argument naming what is wrong (unknown [UNK], missing [CLS]/[SEP]).
    explicit WordPieceTokenizer(WordPieceSettings settings);

    // Token ids of one text (UTF-8), framed by [CLS] and [SEP], at most max_length ids (>= 2).
    std::vector<std::int32_t> encode(std::string_view text, std::size_t max_length) const;

    // The normalised text (for tests of the normaliser).
    std::u32string normalize(std::u32string_view text) const;

    std::size_t vocab_size() const { return vocab_.size(); }

private:
    struct Piece {
        std::u32string_view text;
        std::int32_t added_id;  // -1: ordinary text
    };
    void split_added(std::u32string_view text, bool normalized, std::vector<Piece>& out) const;
    // Appends the ids of one stretch of normalised text; false once `limit` ids are reached.
    bool tokenize_normalized(std::u32string_view text, std::vector<std::int32_t>& ids, std::size_t limit) const;
    void word_piece(std::u32string_view word, std::vector<std::int32_t>& ids) const;

    WordPieceSettings s_;
    std::unordered_map<std::string, std::int32_t, StringHash, std::equal_to<>> vocab_;
    std::int32_t unk_id_ = -1;
    std::size_t longest_token_ = 0;  // in bytes
};

}  // namespace kestrum::encoder
