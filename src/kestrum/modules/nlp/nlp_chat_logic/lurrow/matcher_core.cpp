/*
 * Finds the terms in a sentence by trying each term at each start word, then thins the hits so
 * that no sentence word belongs to two matches. Candidates are gathered in definition order,
 * sorted by priority, taken greedily and finally put back into sentence order. It works on integer
 * ids only, so it can run without the GIL.
 */
#include "matcher_core.hpp"

#include <algorithm>

namespace kestrum::lurrow::core {

std::vector<Candidate> match_terms(const std::vector<Forms>& sentence,
                                   const std::vector<std::vector<Forms>>& terms) {
    const std::size_t words = sentence.size();
    std::vector<Candidate> candidates;
    for (std::size_t d = 0; d < terms.size(); ++d) {
        const std::vector<Forms>& term = terms[d];
        const std::size_t length = term.size();
        // A term without words would match at every start with an empty range, which has no last
        // word.
        if (length == 0 || length > words) continue;
        for (std::size_t start = 0; start + length <= words; ++start) {
            bool matched = true;
            for (std::size_t offset = 0; offset < length; ++offset) {
                if (!share_a_form(sentence[start + offset], term[offset])) {
                    matched = false;
                    break;
                }
            }
            if (matched)
                candidates.push_back({static_cast<std::uint32_t>(d), static_cast<std::uint32_t>(start),
                                      static_cast<std::uint32_t>(start + length)});
        }
    }
    // With candidates [0, 2) and [1, 4), the longer [1, 4) comes first and takes word 1, so [0, 2)
    // is dropped. The stable sort leaves full ties in definition order.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        std::uint32_t la = a.end - a.start, lb = b.end - b.start;
        if (la != lb) return la > lb;
        return a.start < b.start;
    });
    std::vector<char> taken(words, 0);
    std::vector<Candidate> kept;
    for (const Candidate& c : candidates) {
        bool free = true;
        for (std::uint32_t i = c.start; i < c.end; ++i) {
            if (taken[i]) {
                free = false;
                break;
            }
        }
        if (!free) continue;
        std::fill(taken.begin() + c.start, taken.begin() + c.end, 1);
        kept.push_back(c);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Candidate& a, const Candidate& b) { return a.start < b.start; });
    return kept;
}

}  // namespace kestrum::lurrow::core
