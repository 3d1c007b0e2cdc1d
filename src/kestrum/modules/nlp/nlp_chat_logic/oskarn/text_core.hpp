#pragma once
// Plain C++ cores of the word scorers and of the combiner's ranking, over code points. Python's
// str.lower, str.split() and string.punctuation rules come from the shared fuzzy core's tables.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::oskarn::core {

using Text = std::u32string;

// The alternative texts of each candidate, candidates in order, in one flat buffer.
struct CandidateTexts {
    std::u32string chars;
    std::vector<std::size_t> text_end;  // end offset in `chars` of each text
    std::vector<std::size_t> cand_end;  // end index in `text_end` of each candidate's texts

    std::size_t size() const { return cand_end.size(); }
    std::size_t first_text(std::size_t candidate) const { return candidate ? cand_end[candidate - 1] : 0; }
    std::u32string_view text(std::size_t k) const {
        std::size_t b = k ? text_end[k - 1] : 0;
        return std::u32string_view(chars).substr(b, text_end[k] - b);
    }
    void end_text() { text_end.push_back(chars.size()); }
    void end_candidate() { cand_end.push_back(text_end.size()); }
};

// Word-overlap tokens: lower-cased, split at whitespace, ASCII punctuation stripped from both ends,
// empty tokens and the stopwords dropped.
std::vector<Text> tokenize_for_word_overlap(std::u32string_view text);
// Lower-cased words with "_" as a separator; punctuation stays, no stopwords.
std::vector<Text> plain_words(std::u32string_view text);
// The word-overlap stopwords, in a fixed order.
const std::vector<Text>& overlap_stopwords();

std::vector<double> fuzzy_scores(std::u32string_view stripped_term, const CandidateTexts& candidates);
std::vector<double> word_overlap_scores(std::u32string_view term, const CandidateTexts& candidates);
std::vector<double> word_subset_scores(std::u32string_view term, const CandidateTexts& candidates);

// The combiner's acceptance rule: the accepted positions, best first (stable for ties).
std::vector<std::size_t> accepted_positions(const std::vector<double>& scores, double floor, double margin);

}  // namespace kestrum::oskarn::core
