// Cores of the text scorers and of the acceptance rule; compiled optimised in every build type.
#include "text_core.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "kestrum/native/fuzzy.hpp"

namespace kestrum::oskarn::core {

namespace fz = kestrum::native::fuzzy;

namespace {

// Code points above 126 do not count, so a typographic quote stays on its word. "_" (95) does
// count.
bool is_ascii_punctuation(char32_t c) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

// Built once from overlap_stopwords() and not freed, so it stays usable during process exit.
// Lookups need an owned Text; is_stopword serves the views.
const std::unordered_set<Text>& stopword_set() {
    static const auto* set = new std::unordered_set<Text>(overlap_stopwords().begin(), overlap_stopwords().end());
    return *set;
}

}  // namespace

const std::vector<Text>& overlap_stopwords() {
    static const auto* words = new std::vector<Text>{
        U"the", U"a", U"an", U"for", U"with", U"on", U"of", U"to", U"and", U"or",
        U"by", U"find", U"get", U"show", U"perform", U"following", U"please", U"using", U"agent"};
    return *words;
}

// The owning counterpart of overlap_tokens; the two must keep the same rules. "The (Re-run),
// re-run!" gives "re-run" twice: inner punctuation and duplicates stay.
std::vector<Text> tokenize_for_word_overlap(std::u32string_view text) {
    Text lowered = fz::py_lower(text);
    std::vector<Text> tokens;
    for (std::u32string_view word : fz::py_split(lowered)) {
        std::size_t b = 0, e = word.size();
        while (b < e && is_ascii_punctuation(word[b])) ++b;
        while (e > b && is_ascii_punctuation(word[e - 1])) --e;
        // A word of punctuation only, such as "--", is stripped down to nothing.
        if (b == e) continue;
        Text token(word.substr(b, e - b));
        // Tested after stripping, so that "the," is dropped like "the".
        if (stopword_set().count(token)) continue;
        tokens.push_back(std::move(token));
    }
    return tokens;
}

std::vector<Text> plain_words(std::u32string_view text) {
    Text lowered = fz::py_lower(text);
    // Replaced before the split, so "sales_by_region" gives three words.
    std::replace(lowered.begin(), lowered.end(), U'_', U' ');
    std::vector<Text> words;
    for (std::u32string_view w : fz::py_split(lowered)) words.emplace_back(w);
    return words;
}

// Each candidate gets the best score among its alternative texts, divided by 100, and 0.0 when it
// has none. The scorer is built once for the term and reused for all texts. The term is not
// stripped here: the caller does that.
std::vector<double> fuzzy_scores(std::u32string_view stripped_term, const CandidateTexts& candidates) {
    std::vector<double> scores(candidates.size(), 0.0);
    fz::QueryScorer scorer(stripped_term);
    std::u32string scratch;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        double best = 0.0;
        for (std::size_t k = candidates.first_text(i); k < candidates.cand_end[i]; ++k)
            best = std::max(best, scorer.score(candidates.text(k), scratch) / 100.0);
        scores[i] = best;
    }
    return scores;
}

namespace {

using View = std::u32string_view;

// Lower-cases `text` into `buffer` (ASCII without the tables) and splits it at whitespace into
// `words` (views into `buffer`); with `underscores`, "_" separates words too.
void lower_words(View text, bool underscores, std::u32string& buffer, std::vector<View>& words) {
    buffer.clear();
    bool ascii = std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 128; });
    // ASCII lower-casing keeps the length, so the buffer can be filled by index. Beyond ASCII a
    // lower-cased text can grow, as "İ" does, so py_lower builds the string itself.
    if (ascii) {
        buffer.resize(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            char32_t c = text[i];
            buffer[i] = (c >= 'A' && c <= 'Z') ? c + 32 : c;
        }
    } else {
        buffer = fz::py_lower(text);
    }
    // This must come before the views are taken. They point into `buffer` and are valid only until
    // it is next changed.
    if (underscores) std::replace(buffer.begin(), buffer.end(), U'_', U' ');
    words.clear();
    View all(buffer);
    auto space = [](char32_t c) {
        // Python's split() also breaks at code points 28 to 31, which C's isspace leaves out.
        return c < 128 ? (c == 32 || (c >= 9 && c <= 13) || (c >= 28 && c <= 31)) : fz::is_space(c);
    };
    std::size_t i = 0, n = all.size();
    while (i < n) {
        while (i < n && space(all[i])) ++i;
        std::size_t start = i;
        while (i < n && !space(all[i])) ++i;
        if (i > start) words.push_back(all.substr(start, i - start));
    }
}

bool is_stopword(View token) {
    for (const Text& w : overlap_stopwords())
        if (token == w) return true;
    return false;
}

// Word-overlap tokens of `text` as views into `buffer`.
void overlap_tokens(View text, std::u32string& buffer, std::vector<View>& tokens) {
    // Underscores do not separate here: "sales_total" stays one token, unlike in
    // word_subset_scores.
    lower_words(text, false, buffer, tokens);
    // Compacts in place: `kept` never passes the word being read, so no unread word is
    // overwritten.
    std::size_t kept = 0;
    for (View word : tokens) {
        std::size_t b = 0, e = word.size();
        while (b < e && is_ascii_punctuation(word[b])) ++b;
        while (e > b && is_ascii_punctuation(word[e - 1])) --e;
        if (b == e) continue;
        View token = word.substr(b, e - b);
        if (is_stopword(token)) continue;
        tokens[kept++] = token;
    }
    tokens.resize(kept);
}

// Distinct views, first occurrence kept (the lists are short).
void distinct(std::vector<View>& words) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (std::find(words.begin(), words.begin() + kept, words[i]) == words.begin() + kept) words[kept++] = words[i];
    }
    words.resize(kept);
}

}  // namespace

// Counts the tokens shared with the term, repeats included, then divides by the best candidate's
// count. For the term "sales sales region", "sales region report" shares 2 and "sales" shares 1,
// giving 1.0 and 0.5. Scores are therefore relative to this candidate list and change with it.
std::vector<double> word_overlap_scores(std::u32string_view term, const CandidateTexts& candidates) {
    std::u32string term_buffer, buffer;
    std::vector<View> term_tokens, tokens;
    // `term_tokens` and `keys` view `term_buffer`, so candidate texts need the separate `buffer`,
    // which each of them overwrites.
    overlap_tokens(term, term_buffer, term_tokens);
    // The term's distinct tokens with their counts.
    std::vector<View> keys;
    std::vector<long> term_counts;
    for (View t : term_tokens) {
        auto it = std::find(keys.begin(), keys.end(), t);
        if (it == keys.end()) {
            keys.push_back(t);
            term_counts.push_back(1);
        } else {
            ++term_counts[std::size_t(it - keys.begin())];
        }
    }
    std::vector<long> text_counts(keys.size());
    std::vector<long> raw(candidates.size(), 0);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        long best = 0;
        for (std::size_t k = candidates.first_text(i); k < candidates.cand_end[i]; ++k) {
            overlap_tokens(candidates.text(k), buffer, tokens);
            // Reset for each text, so that alternatives compete for the best overlap and do not
            // add up.
            std::fill(text_counts.begin(), text_counts.end(), 0);
            for (View t : tokens) {
                auto it = std::find(keys.begin(), keys.end(), t);
                if (it != keys.end()) ++text_counts[std::size_t(it - keys.begin())];
            }
            long overlap = 0;
            // The smaller count wins: a word repeated in the text earns no more than its
            // occurrences in the term.
            for (std::size_t j = 0; j < keys.size(); ++j) overlap += std::min(term_counts[j], text_counts[j]);
            best = std::max(best, overlap);
        }
        raw[i] = best;
    }
    long max_raw = raw.empty() ? 0 : *std::max_element(raw.begin(), raw.end());
    // With no overlap anywhere, dividing by 1 leaves all scores at 0.0 and avoids 0/0.
    if (max_raw == 0) max_raw = 1;
    std::vector<double> scores(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) scores[i] = double(raw[i]) / double(max_raw);
    return scores;
}

// A text scores only if all its words occur in the term; its score is the share of the term's
// distinct words it covers. For "total_sales by region" (four words), "Sales Region" gets 2/4 =
// 0.5 and "sales report" gets 0.0.
std::vector<double> word_subset_scores(std::u32string_view term, const CandidateTexts& candidates) {
    std::u32string term_buffer, buffer;
    std::vector<View> term_words, words;
    lower_words(term, true, term_buffer, term_words);
    distinct(term_words);
    std::vector<double> scores(candidates.size(), 0.0);
    if (term_words.empty()) return scores;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        double best = 0.0;
        for (std::size_t k = candidates.first_text(i); k < candidates.cand_end[i]; ++k) {
            lower_words(candidates.text(k), true, buffer, words);
            // all_of is true for an empty range, so a blank text would otherwise pass as a subset.
            if (words.empty()) continue;
            bool subset = std::all_of(words.begin(), words.end(), [&](View w) {
                return std::find(term_words.begin(), term_words.end(), w) != term_words.end();
            });
            if (!subset) continue;
            // Repeats are removed so that "sales sales" counts once and the ratio cannot exceed 1.
            distinct(words);
            best = std::max(best, double(words.size()) / double(term_words.size()));
        }
        scores[i] = best;
    }
    return scores;
}

// With scores 0.4, 0.9, 0.7, floor 0.5 and margin 0.1, the order is 1, 2, 0, the lead is about
// 0.2, and positions 1 and 2 are accepted. With margin 0.3 the result is empty.
std::vector<std::size_t> accepted_positions(const std::vector<double>& scores, double floor, double margin) {
    std::vector<std::size_t> order(scores.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
    std::vector<std::size_t> out;
    if (order.empty()) return out;
    double best = scores[order[0]];
    // The test against zero holds even when the floor is zero or negative: a score of 0 is not
    // accepted.
    if (best < floor || best <= 0.0) return out;
    // Too small a lead over the runner-up rejects all positions, not just the second. A margin of
    // 0 turns this off, and a single candidate has no rival to beat.
    if (margin != 0.0 && order.size() >= 2 && best - scores[order[1]] < margin) return out;
    for (std::size_t p : order)
        if (scores[p] >= floor && scores[p] > 0.0) out.push_back(p);
    return out;
}

}  // namespace kestrum::oskarn::core
