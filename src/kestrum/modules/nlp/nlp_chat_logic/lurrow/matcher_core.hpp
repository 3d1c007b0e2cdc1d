#pragma once
// The colloquial-term matcher over interned word forms: plain data in, plain data out.
#include <cstdint>
#include <vector>

namespace kestrum::lurrow::core {

// The forms of one word: its lower-cased text and its lower-cased lemma, as interned ids (-1: none).
struct Forms {
    std::int32_t text = -1;
    std::int32_t lemma = -1;
};

inline bool share_a_form(const Forms& a, const Forms& b) {
    return (a.text >= 0 && (a.text == b.text || a.text == b.lemma)) ||
           (a.lemma >= 0 && (a.lemma == b.text || a.lemma == b.lemma));
}

// Words [start, end) of the sentence matched the term of definition `definition`.
struct Candidate {
    std::uint32_t definition;
    std::uint32_t start;
    std::uint32_t end;
};

// Every place where a term's words meet consecutive sentence words form by form; overlaps settled
// longest term first, then earliest start, then definition order; the kept matches by start.
std::vector<Candidate> match_terms(const std::vector<Forms>& sentence,
                                   const std::vector<std::vector<Forms>>& terms);

}  // namespace kestrum::lurrow::core
