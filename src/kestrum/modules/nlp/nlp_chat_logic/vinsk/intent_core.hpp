#pragma once
// Intent walks over a plain parse snapshot: the intent verb of a sentence, its intent text, and the
// split of a sentence that asks for several things into one sentence per intent. No Python here: the
// action lead-in test is a callback the binding supplies (it looks the word up in the synonyms table).
//
// Subtrees are taken in document order (sorted positions); children, lefts and rights are the
// snapshot's, in document order.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/native/svo_core.hpp"

namespace kestrum::vinsk::intent {

namespace svo = kestrum::native::svo;

// Whether the token at a position is an action lead-in.
using LeadInTest = std::function<bool(int)>;

bool is_base_form_or_imperative_verb(const svo::TokenSnapshot& t);
// The values of one morphological feature ("VerbForm" of "Mood=Imp|VerbForm=Inf,Part" gives Inf, Part).
std::vector<std::string_view> morph_values(std::string_view morph, std::string_view feature);

// The subtree of a token, positions in document order.
std::vector<int> subtree_in_order(const svo::ParseSnapshot& doc, int i);
// The first token labelled ROOT, or -1.
int first_root(const svo::ParseSnapshot& doc);
// The ROOT itself when it is no lead-in, else the first base-form or imperative verb of its subtree
// that is no lead-in; -1 when there is none.
int intent_verb_of(const svo::ParseSnapshot& doc, int root, const LeadInTest& is_lead_in);

struct IntentText {
    int root = -1;         // -1: the parse has no ROOT
    int intent_verb = -1;  // -1: the ROOT is a lead-in with no intent verb below it
    std::string text;      // set when both are found
};
// The intent verb with everything below it, less relative clauses, lead-ins and punctuation.
IntentText identify_intent_text(const svo::ParseSnapshot& doc, const LeadInTest& is_lead_in);

// The intent sentences of a one-sentence parse, or nothing when it states one intent or cannot be split.
std::optional<std::vector<std::string>> split_into_intent_sentences(const svo::ParseSnapshot& doc,
                                                                    const LeadInTest& is_lead_in);

}  // namespace kestrum::vinsk::intent
