/*
 * Works out, from a dependency parse, which verb carries a sentence's request, the words that
 * belong to it, and how to cut a sentence with several requests into separate ones. Both public
 * walks start at the first ROOT and settle on a first intent verb, stepping past a lead-in if the
 * callback reports one. The splitter then gathers further intent verbs into a shared list, which
 * later steps consult, so collection has to finish before any text is built. Tokens are handled as
 * integer positions throughout, with -1 for nothing found.
 */
#include "intent_core.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

#include "kestrum/native/fuzzy.hpp"
#include "kestrum/native/sql_text.hpp"

namespace kestrum::vinsk::intent {

namespace {

template <size_t N>
bool in(std::string_view value, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Labels by which a further request can hang from an earlier verb. The binding publishes these
// four lists to Python as separate copies, so a change here has to be repeated there.
constexpr std::array<std::string_view, 3> kStepDeps = {"conj", "dep", "parataxis"};
constexpr std::array<std::string_view, 2> kObjectDeps = {"dobj", "obj"};
// A token with one of these labels opens a clause of its own, which ends the climb in
// in_main_clause_of.
constexpr std::array<std::string_view, 7> kClauseDeps = {"relcl", "acl:relcl", "acl", "advcl",
                                                                 "ccomp", "xcomp", "csubj"};
constexpr std::array<std::string_view, 8> kNotContextDeps = {"nsubj", "nsubjpass", "expl", "aux",
                                                                     "auxpass", "neg", "punct", "cc"};

// Code points of UTF-8 text (the snapshot's strings come from the interpreter, so they are valid).
std::u32string code_points(std::string_view s) {
    // The byte count is an upper bound on the number of code points, so the string never has to
    // grow.
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if (c < 0xE0) {
            cp = c & 0x1F;
            len = 2;
        } else if (c < 0xF0) {
            cp = c & 0x0F;
            len = 3;
        } else {
            cp = c & 0x07;
            len = 4;
        }
        // Each continuation byte adds six bits: C3 A9 starts as 3, then 3 * 64 + 41 gives 233,
        // which is U+00E9. The bound on i + k keeps a sequence cut off at the end from reading
        // past the text.
        for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

// The state of one split.
struct Split {
    // Both references are borrowed, so the parse and the callback must outlive the Split.
    const svo::ParseSnapshot& doc;
    const LeadInTest& is_lead_in;
    // Held in the order found until the splitter sorts it; the first entry put in is the
    // sentence's main intent verb.
    std::vector<int> intent_verbs;

    const svo::TokenSnapshot& tok(int i) const { return doc.tokens[static_cast<size_t>(i)]; }
    bool is_intent_verb(int i) const { return svo::contains(intent_verbs, i); }

    std::vector<int> children(int i) const {
        std::vector<int> out = tok(i).lefts;
        out.insert(out.end(), tok(i).rights.begin(), tok(i).rights.end());
        return out;
    }
    // Lefts come before rights, so with several objects the leftmost one is returned. Callers must
    // test for -1 before using the result as a position.
    int object_of(int verb) const {
        for (int c : children(verb))
            if (in(tok(c).dep, kObjectDeps)) return c;
        return -1;
    }
    // Lowercased lemmas of the noun and its compound parts, noun last, so that objects compare
    // regardless of case and inflection. "User roles" gives user, role and therefore differs from
    // plain "roles".
    std::vector<std::u32string> compound_lemmas(int noun) const {
        std::vector<std::u32string> out;
        for (int l : tok(noun).lefts)
            if (tok(l).dep == "compound") out.push_back(native::fuzzy::py_lower(code_points(tok(l).lemma)));
        out.push_back(native::fuzzy::py_lower(code_points(tok(noun).lemma)));
        return out;
    }
    // Climbs from the token's head and succeeds if it meets the verb before another verb, an
    // auxiliary, a clause label or the top of the tree. In "list users who logged in and changed
    // roles", the climb from "changed" stops at "logged", so it is not a step of "list". A head
    // equal to itself marks the top and ends the loop.
    bool in_main_clause_of(int token, int verb) const {
        int current = tok(token).head;
        while (true) {
            if (current == verb) return true;
            const svo::TokenSnapshot& t = tok(current);
            if (t.pos == "VERB" || t.pos == "AUX" || in(t.dep, kClauseDeps) || t.head == current) return false;
            current = t.head;
        }
    }
    // Decides whether a verb continues an earlier request instead of opening a new one: its object
    // is a pronoun ("delete it"), is owned by one ("delete their roles"), or has the same lemmas
    // as an earlier verb's object. A verb without an object never refers back.
    bool refers_back(int verb, const std::vector<int>& earlier) const {
        int object = object_of(verb);
        if (object < 0) return false;
        if (tok(object).pos == "PRON") return true;
        for (int c : children(object))
            if (tok(c).dep == "poss" && tok(c).pos == "PRON") return true;
        std::vector<std::u32string> own;
        bool own_known = false;
        for (int e : earlier) {
            int earlier_object = object_of(e);
            if (earlier_object < 0) continue;
            // The lemmas are built once, and not at all if no earlier verb has an object.
            if (!own_known) {
                own = compound_lemmas(object);
                own_known = true;
            }
            if (compound_lemmas(earlier_object) == own) return true;
        }
        return false;
    }
    void collect_intent_verbs(int verb) {
        for (int t : subtree_in_order(doc, verb)) {
            if (t == verb) continue;
            const svo::TokenSnapshot& token = tok(t);
            if (!in(token.dep, kStepDeps) || token.pos != "VERB" || !in_main_clause_of(t, verb)) continue;
            // The cheap form test runs before the lead-in callback, which may do a lookup in
            // Python. The verb it hangs from must have an object too, so "go and list users" stays
            // one intent.
            if (is_base_form_or_imperative_verb(token) && !is_lead_in(t) && object_of(verb) >= 0 &&
                !refers_back(t, intent_verbs) && !is_intent_verb(t))
                intent_verbs.push_back(t);
            // Recurses even when the verb was not accepted, since further steps may hang from it.
            // The verb is a strict descendant, so the recursion ends.
            collect_intent_verbs(t);
        }
    }
    // Adverbs such as "then" count as connectors if they modify an intent verb, so the answer
    // depends on the collected list.
    bool is_edge_connector(int i) const {
        const svo::TokenSnapshot& t = tok(i);
        return t.dep == "cc" || t.dep == "punct" || (t.dep == "advmod" && is_intent_verb(t.head));
    }
    // Drops connectors from both ends but keeps those inside: ", list the users and" becomes "list
    // the users". Spacing follows each token's own trailing-space flag.
    std::string text_of(const std::vector<int>& tokens) const {
        size_t from = 0, to = tokens.size();
        while (from < to && is_edge_connector(tokens[from]) && !is_intent_verb(tokens[from])) ++from;
        while (to > from && is_edge_connector(tokens[to - 1])) --to;
        std::string joined;
        for (size_t k = from; k < to; ++k) {
            joined += tok(tokens[k]).text;
            if (tok(tokens[k]).space) joined += ' ';
        }
        return std::string(native::sql_text::strip_ws(joined));
    }
};

}  // namespace

// The returned views point into morph and are valid only as long as its characters are. An empty
// morph or an absent feature gives an empty list.
std::vector<std::string_view> morph_values(std::string_view morph, std::string_view feature) {
    std::vector<std::string_view> out;
    size_t start = 0;
    // Using <= lets the last part, which has no separator after it, be handled; start then becomes
    // size + 1 and the loop ends. The comma loop below works the same way.
    while (start <= morph.size()) {
        size_t end = morph.find('|', start);
        if (end == std::string_view::npos) end = morph.size();
        std::string_view part = morph.substr(start, end - start);
        size_t eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == feature) {
            std::string_view values = part.substr(eq + 1);
            size_t v = 0;
            while (v <= values.size()) {
                size_t comma = values.find(',', v);
                if (comma == std::string_view::npos) comma = values.size();
                out.push_back(values.substr(v, comma - v));
                v = comma + 1;
            }
        }
        start = end + 1;
    }
    return out;
}

bool is_base_form_or_imperative_verb(const svo::TokenSnapshot& t) {
    if (t.pos != "VERB") return false;
    if (t.tag == "VB") return true;
    for (std::string_view v : morph_values(t.morph, "VerbForm"))
        if (v == "Inf") return true;
    for (std::string_view v : morph_values(t.morph, "Mood"))
        if (v == "Imp") return true;
    return false;
}

std::vector<int> subtree_in_order(const svo::ParseSnapshot& doc, int i) {
    std::vector<int> out = svo::subtree(doc, i);
    std::sort(out.begin(), out.end());
    return out;
}

int first_root(const svo::ParseSnapshot& doc) {
    for (int i = 0; i < doc.size(); ++i)
        if (doc.tokens[static_cast<size_t>(i)].dep == "ROOT") return i;
    return -1;
}

int intent_verb_of(const svo::ParseSnapshot& doc, int root, const LeadInTest& is_lead_in) {
    // A ROOT that is no lead-in is taken whatever its part of speech, so the result need not be a
    // verb.
    if (!is_lead_in(root)) return root;
    for (int t : subtree_in_order(doc, root))
        if (is_base_form_or_imperative_verb(doc.tokens[static_cast<size_t>(t)]) && !is_lead_in(t)) return t;
    return -1;
}

IntentText identify_intent_text(const svo::ParseSnapshot& doc, const LeadInTest& is_lead_in) {
    IntentText out;
    out.root = first_root(doc);
    if (out.root < 0) return out;
    out.intent_verb = intent_verb_of(doc, out.root, is_lead_in);
    if (out.intent_verb < 0) return out;
    std::vector<int> words = subtree_in_order(doc, out.intent_verb);
    std::vector<char> excluded(doc.tokens.size(), 0);
    for (int t : words) {
        // The intent verb may itself be labelled as a relative clause when it was found below a
        // lead-in; testing it would exclude the entire text.
        if (t == out.intent_verb) continue;
        std::string_view dep = doc.tokens[static_cast<size_t>(t)].dep;
        if (dep == "relcl" || dep == "acl:relcl" || is_lead_in(t))
            for (int s : svo::subtree(doc, t)) excluded[static_cast<size_t>(s)] = 1;
    }
    bool first = true;
    for (int t : words) {
        const svo::TokenSnapshot& token = doc.tokens[static_cast<size_t>(t)];
        if (excluded[static_cast<size_t>(t)] || token.is_punct) continue;
        // Words are joined by single spaces, not by the spacing of the sentence, unlike in
        // text_of.
        if (!first) out.text += ' ';
        out.text += token.text;
        first = false;
    }
    return out;
}

std::optional<std::vector<std::string>> split_into_intent_sentences(const svo::ParseSnapshot& doc,
                                                                    const LeadInTest& is_lead_in) {
    Split s{doc, is_lead_in, {}};
    int root = first_root(doc);
    if (root < 0) return std::nullopt;
    int first = intent_verb_of(doc, root, is_lead_in);
    if (first < 0) return std::nullopt;
    s.intent_verbs.push_back(first);
    s.collect_intent_verbs(first);
    if (s.intent_verbs.size() == 1) return std::nullopt;
    // Puts the output sentences in the order the requests are stated, since the recursive
    // collection need not find them that way.
    std::sort(s.intent_verbs.begin(), s.intent_verbs.end());

    // Context: the lead-in and what hangs from it outside the first intent, and the words attached
    // before the first intent verb (not its subject, auxiliaries, negation, punctuation or conjunction).
    std::vector<char> context(doc.tokens.size(), 0);
    std::vector<int> first_subtree = svo::subtree(doc, first);
    if (root != first) {
        std::vector<char> in_first(doc.tokens.size(), 0);
        for (int t : first_subtree) in_first[static_cast<size_t>(t)] = 1;
        for (int t : svo::subtree(doc, root))
            if (!in_first[static_cast<size_t>(t)]) context[static_cast<size_t>(t)] = 1;
    } else {
        for (int c : s.children(first))
            if (is_lead_in(c))
                for (int t : svo::subtree(doc, c)) context[static_cast<size_t>(t)] = 1;
    }
    // In "On Monday, list the users and delete the roles", this marks "On Monday", which then
    // precedes both sentences.
    for (int l : doc.tokens[static_cast<size_t>(first)].lefts)
        if (!in(doc.tokens[static_cast<size_t>(l)].dep, kNotContextDeps))
            for (int t : svo::subtree(doc, l)) context[static_cast<size_t>(t)] = 1;

    std::vector<int> context_tokens;
    for (int i = 0; i < doc.size(); ++i)
        if (context[static_cast<size_t>(i)]) context_tokens.push_back(i);
    std::string context_text = s.text_of(context_tokens);
    if (!context_text.empty() && context_text.back() != ':') {
        int last_word = -1;
        // Skips the same connectors text_of trimmed from the end, to find the last word that
        // stayed in the context.
        for (auto it = context_tokens.rbegin(); it != context_tokens.rend(); ++it)
            if (!s.is_edge_connector(*it)) {
                last_word = *it;
                break;
            }
        if (last_word >= 0) {
            bool colon_after = false;
            // text_of drops a closing colon labelled as punctuation, so it is looked for here and
            // put back in place of a comma.
            for (int t : context_tokens)
                if (t > last_word && doc.tokens[static_cast<size_t>(t)].text == ":") colon_after = true;
            const svo::TokenSnapshot& w = doc.tokens[static_cast<size_t>(last_word)];
            if (colon_after)
                context_text += ':';
            else if (!(w.dep == "intj" && w.head == first))
                context_text += ',';
        }
    }

    std::vector<std::string> sentences;
    for (int verb : s.intent_verbs) {
        std::vector<char> excluded = context;
        std::vector<int> own = subtree_in_order(doc, verb);
        // A later intent nested below this verb is cut out with its whole subtree, so its words
        // are left to its own sentence. The binary search relies on own being sorted.
        for (int later : s.intent_verbs)
            if (later > verb && std::binary_search(own.begin(), own.end(), later))
                for (int t : svo::subtree(doc, later)) excluded[static_cast<size_t>(t)] = 1;
        std::vector<int> kept;
        for (int t : own)
            if (!excluded[static_cast<size_t>(t)]) kept.push_back(t);
        std::string sentence = s.text_of(kept);
        sentences.push_back(context_text.empty() ? sentence : context_text + " " + sentence);
    }
    return sentences;
}

}  // namespace kestrum::vinsk::intent
