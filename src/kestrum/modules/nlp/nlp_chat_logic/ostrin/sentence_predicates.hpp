#pragma once
// What the sentence's dependency parse says about its words beyond the SVO records: which words a
// negation governs ("customers not in Paris", "tracks that are not rock", "who do not live in Brazil"),
// and the words that alone predicate a state of a noun ("doctors that are retired", "which patients are
// not insured", "products in stock", "orders that were cancelled"). Read once per parse from the
// documents of the parser's sub-sentences and kept in its keyword memo.
#include <string>
#include <vector>

#include "query_parser.hpp"

namespace kestrum::ostrin::predicates {

// Whether the value's words are governed by a negation in the sentence: every word of the value the
// sentence holds (its text or lemma, lowered) stands only under a negation, and at least one does.
bool value_negated(QueryParser* p, py::handle value);

// Whether the value is a part of a longer proper name of the sentence ("Costa" of "Clara Costa", found
// as a first and a last name in two columns).
bool part_of_a_name(QueryParser* p, py::handle value);

// A word or two-word phrase that predicates a state of a noun of the sentence: `words` lowered
// ("retired"; "in stock"), `noun` the lemma of the noun it qualifies (lowered, "" when unknown),
// `negated` when a negation governs it ("not insured", "out of stock" reads as "not in stock").
struct Predicate {
    std::string words;
    std::string lemma;  // the single word's lemma ("cancelled" -> "cancel"), else the words
    std::string noun;
    bool negated = false;
};
const std::vector<Predicate>& state_predicates(QueryParser* p);

}  // namespace kestrum::ostrin::predicates
