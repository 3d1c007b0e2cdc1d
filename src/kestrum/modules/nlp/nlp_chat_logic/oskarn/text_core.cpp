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

bool is_ascii_punctuation(char32_t c) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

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

std::vector<Text> tokenize_for_word_overlap(std::u32string_view text) {
    Text lowered = fz::py_lower(text);
    std::vector<Text> tokens;
    for (std::u32string_view word : fz::py_split(lowered)) {
        std::size_t b = 0, e = word.size();
        while (b < e && is_ascii_punctuation(word[b])) ++b;
        while (e > b && is_ascii_punctuation(word[e - 1])) --e;
        if (b == e) continue;
        Text token(word.substr(b, e - b));
        if (stopword_set().count(token)) continue;
        tokens.push_back(std::move(token));
    }
    return tokens;
}

std::vector<Text> plain_words(std::u32string_view text) {
    Text lowered = fz::py_lower(text);
    std::replace(lowered.begin(), lowered.end(), U'_', U' ');
    std::vector<Text> words;
    for (std::u32string_view w : fz::py_split(lowered)) words.emplace_back(w);
    return words;
}

std::vector<double> fuzzy_scores(std::u32string_view stripped_term, const CandidateTexts& candidates) {
    std::vector<double> scores(candidates.size(), 0.0);
    fz::QueryScorer scorer(stripped_term);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        double best = 0.0;
        for (const Text& t : candidates[i]) best = std::max(best, scorer.score(t) / 100.0);
        scores[i] = best;
    }
    return scores;
}

std::vector<double> word_overlap_scores(std::u32string_view term, const CandidateTexts& candidates) {
    std::unordered_map<Text, long> term_counts;
    for (Text& t : tokenize_for_word_overlap(term)) ++term_counts[std::move(t)];
    std::vector<long> raw(candidates.size(), 0);
    std::unordered_map<Text, long> counts;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        long best = 0;
        for (const Text& alt : candidates[i]) {
            counts.clear();
            for (Text& t : tokenize_for_word_overlap(alt)) ++counts[std::move(t)];
            long overlap = 0;
            for (const auto& [token, n] : term_counts) {
                auto it = counts.find(token);
                if (it != counts.end()) overlap += std::min(n, it->second);
            }
            best = std::max(best, overlap);
        }
        raw[i] = best;
    }
    long max_raw = raw.empty() ? 0 : *std::max_element(raw.begin(), raw.end());
    if (max_raw == 0) max_raw = 1;
    std::vector<double> scores(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) scores[i] = double(raw[i]) / double(max_raw);
    return scores;
}

std::vector<double> word_subset_scores(std::u32string_view term, const CandidateTexts& candidates) {
    std::unordered_set<Text> term_words;
    for (Text& w : plain_words(term)) term_words.insert(std::move(w));
    std::vector<double> scores(candidates.size(), 0.0);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        double best = 0.0;
        for (const Text& alt : candidates[i]) {
            std::unordered_set<Text> words;
            for (Text& w : plain_words(alt)) words.insert(std::move(w));
            if (term_words.empty() || words.empty()) continue;
            bool subset = std::all_of(words.begin(), words.end(), [&](const Text& w) { return term_words.count(w) > 0; });
            if (subset) best = std::max(best, double(words.size()) / double(term_words.size()));
        }
        scores[i] = best;
    }
    return scores;
}

std::vector<std::size_t> accepted_positions(const std::vector<double>& scores, double floor, double margin) {
    std::vector<std::size_t> order(scores.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
    std::vector<std::size_t> out;
    if (order.empty()) return out;
    double best = scores[order[0]];
    if (best < floor || best <= 0.0) return out;
    if (margin != 0.0 && order.size() >= 2 && best - scores[order[1]] < margin) return out;
    for (std::size_t p : order)
        if (scores[p] >= floor && scores[p] > 0.0) out.push_back(p);
    return out;
}

}  // namespace kestrum::oskarn::core
