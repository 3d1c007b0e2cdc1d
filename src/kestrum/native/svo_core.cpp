/*
 * Reads a dependency parse and finds its verbs with their subjects and objects, its copular
 * clauses, the place to cut off a subordinate clause, and the modifiers of verbs and entities.
 * link_children must run first, since the tree walks use the child lists and word-class flags it
 * sets, and it must run again after a head, label or tag changes. find_svos then picks the verbs
 * and fills in their subjects and objects; its lists are in the form that find_copular_clauses,
 * verb_modifiers and so_modifiers take as arguments. Tokens are passed around as indexes into the
 * snapshot, and compound names are cached in the snapshot itself, behind a const reference.
 */
#include "kestrum/native/svo_core.hpp"

#include <algorithm>
#include <functional>

namespace kestrum::native::svo {

namespace {

// The label lists mix two schemes, spaCy's English labels ("nsubjpass", "dobj") and Universal
// Dependencies ("nsubj:pass", "obj"), so that parses in either are understood. Labels are compared
// whole, so a subtype counts only where it is listed itself.
const std::vector<std::string> kSubjectDeps{"nsubj", "nsubjpass", "nsubj:pass", "csubj", "csubjpass", "expl"};
const std::vector<std::string> kObjectDeps{"dobj", "dative", "attr", "oprd", "obj", "iobj", "pobj"};
const std::vector<std::string> kSubjectsPos{"NOUN", "PROPN", "PRON"};
const std::vector<std::string> kObjectsPos{"NOUN", "PROPN", "PRON", "NUM"};
const std::vector<std::string> kCausalDeps{"relcl", "acl:relcl", "advcl"};
const std::vector<std::string> kModifierPos{"NUM", "ADV"};
const std::vector<std::string> kComparisonPos{"ADJ"};
const std::vector<std::string> kConjunctionPos{"CCONJ"};
const std::vector<std::string> kCompoundDeps{"compound", "flat", "flat:name", "fixed"};
// "oprd" stands here and in kObjectDeps, so such a token is an object of its verb and is also
// taken by token_predicates, which tests predicate_dep before it looks at the object flag.
const std::vector<std::string> kPredicateDeps{"advmod", "acomp", "xcomp", "oprd", "npadvmod", "prep", "agent",
                                              "obl", "amod", "nummod"};
const std::vector<std::string> kNounAttachDeps{"nmod"};
const std::vector<std::string> kNeighbourhoodSkip{"cc", "punct"};

void push_unique(std::vector<int>& out, int value) {
    if (!contains(out, value)) out.push_back(value);
}

void collect_side(const ParseSnapshot& doc, const std::vector<int>& kids, bool only_compound, std::vector<int>& out);

// In-order walk: left children, the token, right children, which gives sentence order when no
// branches cross. With only_compound, a child without a compound label is dropped with everything
// under it, while the starting token is taken untested. The recursion has no depth limit or
// visited set, so it relies on the heads forming a tree.
void collect_tree(const ParseSnapshot& doc, int i, bool only_compound, std::vector<int>& out) {
    collect_side(doc, doc.tokens[i].lefts, only_compound, out);
    out.push_back(i);
    collect_side(doc, doc.tokens[i].rights, only_compound, out);
}

void collect_side(const ParseSnapshot& doc, const std::vector<int>& kids, bool only_compound, std::vector<int>& out) {
    for (int kid : kids) {
        if (only_compound && !doc.tokens[kid].compound) continue;
        collect_tree(doc, kid, only_compound, out);
    }
}

// A token's children, left ones then right ones, without copying them.
struct Children {
    // References into the snapshot: the view holds good only while the token's child lists stay
    // unchanged. The iterator points back at the Children object, which a range-for keeps alive
    // for the whole loop even when it is a temporary.
    const std::vector<int>& lefts;
    const std::vector<int>& rights;
    struct Iterator {
        const Children* c;
        size_t p;
        // One position runs over both lists: with 2 lefts and 1 right, positions 0 and 1 read the
        // lefts and position 2 reads rights[0].
        int operator*() const { return p < c->lefts.size() ? c->lefts[p] : c->rights[p - c->lefts.size()]; }
        Iterator& operator++() {
            ++p;
            return *this;
        }
        bool operator!=(const Iterator& o) const { return p != o.p; }
    };
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, lefts.size() + rights.size()}; }
};

Children children(const ParseSnapshot& doc, int i) { return {doc.tokens[i].lefts, doc.tokens[i].rights}; }

// A token and the tokens coordinated with it ("customers and vendors").
// Whether a number coordinated with a noun is another number of that noun ("in year 2014 or 2015":
// the noun has a number of its own before it), a value of the noun rather than a term beside it.
bool another_number_of(const ParseSnapshot& doc, int noun, int conjunct) {
    // For "in year 2014 or 2015", with 2015 attached to "year" as a conjunct, 2014 is a "nummod"
    // number that stands before it, so the answer is true and 2015 is not listed beside "year".
    // When the noun is itself a number, a plain list of numbers, the answer is false.
    if (doc.tokens[conjunct].pos != "NUM" || doc.tokens[noun].pos == "NUM") return false;
    for (int kid : doc.tokens[noun].rights)
        if (kid < conjunct && doc.tokens[kid].dep == "nummod" && doc.tokens[kid].pos == "NUM") return true;
    return false;
}

// Follows chains, since in "A, B and C" a parser may hang C from B rather than from A. A token
// already in the list ends the walk there, so its conjuncts are not looked at again and no token
// is listed twice.
void with_conjuncts(const ParseSnapshot& doc, int i, std::vector<int>& out) {
    if (contains(out, i)) return;
    out.push_back(i);
    for (int kid : doc.tokens[i].rights)
        if (doc.tokens[kid].dep == "conj" && !another_number_of(doc, i, kid)) with_conjuncts(doc, kid, out);
}

// Tries the verb's own subjects first. Failing that, a coordinated or open-complement verb borrows
// those of its head: in "customers who pay and leave", "leave" takes the subject of "pay". The
// climb stops after 16 steps. The participle rule below is tested at the verb where the climb
// ends, so "packed" in "shipments handled and packed" reaches "shipments" through "handled".
std::vector<int> subjects_of(const ParseSnapshot& doc, int verb, int depth = 0) {
    std::vector<int> out;
    for (int kid : children(doc, verb))
        if (doc.tokens[kid].subject_dep) with_conjuncts(doc, kid, out);
    const auto& v = doc.tokens[verb];
    if (out.empty() && depth < 16 && v.head != verb && (v.dep == "conj" || v.dep == "xcomp"))
        return subjects_of(doc, v.head, depth + 1);
    // A participle that qualifies a noun ("shipments handled by ...", "customers served by ...") says
    // something of that noun, as a passive clause would of its subject.
    if (out.empty() && v.head != verb && (v.dep == "acl" || v.dep == "amod")) {
        const auto& h = doc.tokens[v.head];
        if (h.pos == "NOUN" || h.pos == "PROPN") with_conjuncts(doc, v.head, out);
    }
    return out;
}

// Nouns hanging from an object through a preposition or a nominal attachment are objects too.
void expand_object(const ParseSnapshot& doc, int object, std::vector<int>& out) {
    if (contains(out, object)) return;
    // The conjuncts go into a list of their own, not straight into `out`: once in `out`, they
    // would be taken for tokens already expanded, and the nouns hanging from them would be missed.
    std::vector<int> group;
    with_conjuncts(doc, object, group);
    for (int o : group) {
        // Expanding an earlier member of the group may already have reached this one.
        if (contains(out, o)) continue;
        out.push_back(o);
        // A name that owns the object ("Leonie Köhler's invoices") names the record it belongs to, as
        // "the invoices of Leonie Köhler" does.
        for (int kid : doc.tokens[o].lefts)
            if (doc.tokens[kid].dep == "poss" && doc.tokens[kid].pos == "PROPN") expand_object(doc, kid, out);
        for (int kid : doc.tokens[o].rights) {
            const auto& k = doc.tokens[kid];
            if (k.dep == "prep") {
                for (int p : children(doc, kid))
                    if (doc.tokens[p].dep == "pobj") expand_object(doc, p, out);
            } else if (contains(kNounAttachDeps, k.dep)) {
                expand_object(doc, kid, out);
            }
        }
    }
}

// Takes direct objects, and nouns behind a preposition or a passive agent, each with the nouns
// hanging from it: "shipped the orders of customers to France" gives orders, customers and France
// when "to" hangs from the verb.
std::vector<int> objects_of(const ParseSnapshot& doc, int verb) {
    std::vector<int> out;
    for (int kid : children(doc, verb)) {
        const auto& k = doc.tokens[kid];
        if (k.object_dep) {
            expand_object(doc, kid, out);
        } else if (k.dep == "prep" || k.dep == "agent") {
            for (int p : children(doc, kid))
                if (doc.tokens[p].dep == "pobj") expand_object(doc, p, out);
        }
    }
    return out;
}

// The order of the tests matters: the two participle exclusions come before the part-of-speech
// test, because such words may well be tagged VERB and would be accepted there. The last two tests
// admit sentence roots that are not tagged VERB.
bool is_verb(const ParseSnapshot& doc, int i) {
    const auto& t = doc.tokens[i];
    // "sorted by capacity descending": the order's direction, no action of its own.
    if (t.tag == "VBG" && (t.lemma == "descend" || t.lemma == "ascend")) return false;
    // "the best paid doctor", "the top-rated agents", "the longest-serving member": a participle under a
    // superlative adverb before its noun qualifies the noun as an adjective does, no action of its own.
    // So does a bare past participle before its noun ("insured patients", "cancelled orders").
    if ((t.tag == "VBN" || t.tag == "VBG") && t.dep == "amod" && t.head > i) {
        // A participle with words of its own passes this test and is refused only by the
        // superlative test below. One that follows its noun ("orders cancelled in May") has its
        // head before it and does not enter this block at all.
        if (t.tag == "VBN" && t.lefts.empty() && t.rights.empty()) return false;
        for (int kid : children(doc, i)) {
            const auto& k = doc.tokens[kid];
            if (kid < i && (k.tag == "RBS" || k.tag == "JJS" || k.lemma == "top")) return false;
        }
    }
    if (t.pos == "VERB") return t.dep != "aux" && t.dep != "auxpass" && t.dep != "aux:pass";
    // A copula that places its subject ("which shipments are in transit", "how many warehouses are in
    // France") relates the subject to the noun after the preposition.
    if (t.pos == "AUX" && t.dep == "ROOT") {
        // Both are required: "customers are active" has a subject but no preposition, so "are" is
        // left for find_copular_clauses.
        bool subject = false, placed = false;
        for (int kid : children(doc, i)) {
            subject = subject || doc.tokens[kid].subject_dep;
            placed = placed || doc.tokens[kid].dep == "prep";
        }
        if (subject && placed) return true;
    }
    // An imperative the tagger took for a noun ("Show customers") still governs its object.
    if (t.dep == "ROOT" && t.pos != "AUX") {
        for (int kid : children(doc, i))
            if (doc.tokens[kid].dep == "dobj" || doc.tokens[kid].dep == "obj") return true;
    }
    return false;
}

void sort_unique(std::vector<int>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

const std::vector<int>& whole_entity_tokens(const ParseSnapshot& doc, int i);

// Works out the list memberships once per token, so that the walks test flags instead of comparing
// strings. The flags go stale if pos or dep is changed afterwards.
void set_tests(TokenSnapshot& t) {
        t.comparison = contains(kComparisonPos, t.pos);
        t.conjunction = contains(kConjunctionPos, t.pos);
        t.modifier = contains(kModifierPos, t.pos);
        t.compound = contains(kCompoundDeps, t.dep);
        t.subject_dep = contains(kSubjectDeps, t.dep);
        t.object_dep = contains(kObjectDeps, t.dep);
        t.predicate_dep = contains(kPredicateDeps, t.dep);
        t.neighbourhood_skip = contains(kNeighbourhoodSkip, t.dep);
        t.causal = contains(kCausalDeps, t.dep);
}

// Rebuilds the child lists from the heads. Pass with_tests as false only when the flags already
// match the tokens' pos and dep, since they are then left as they stand.
void ParseSnapshot::link_children(bool with_tests) {
    // Cached compound names depend on the child lists and the compound flag, so they are dropped
    // before either changes.
    entity_known.clear();
    entity_cache.clear();
    for (auto& t : tokens) {
        t.lefts.clear();
        t.rights.clear();
        if (with_tests) set_tests(t);
    }
    // Going through the tokens in ascending order leaves lefts and rights sorted: if tokens 1, 2
    // and 5 have head 3, token 3 gets lefts 1, 2 and rights 5.
    for (int i = 0; i < size(); ++i) {
        int h = tokens[i].head;
        // A root is its own head and must not become its own child, or the tree walks would never
        // end. A token whose head is out of range stays without a parent.
        if (h == i || h < 0 || h >= size()) continue;
        (i < h ? tokens[h].lefts : tokens[h].rights).push_back(i);
    }
}

const std::vector<std::string>& subject_deps() { return kSubjectDeps; }
const std::vector<std::string>& object_deps() { return kObjectDeps; }
const std::vector<std::string>& subjects_pos() { return kSubjectsPos; }
const std::vector<std::string>& objects_pos() { return kObjectsPos; }
const std::vector<std::string>& causal_modifier_deps() { return kCausalDeps; }
const std::vector<std::string>& modifier_pos() { return kModifierPos; }
const std::vector<std::string>& modifier_comparison_pos() { return kComparisonPos; }
const std::vector<std::string>& conjunctions_pos() { return kConjunctionPos; }

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}
bool contains(const std::vector<int>& list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::vector<int> subtree(const ParseSnapshot& doc, int i) {
    std::vector<int> out;
    collect_tree(doc, i, false, out);
    return out;
}

std::vector<int> left_tokens(const ParseSnapshot& doc, int i, bool only_compound) {
    std::vector<int> out;
    collect_side(doc, doc.tokens[i].lefts, only_compound, out);
    return out;
}

std::vector<int> right_tokens(const ParseSnapshot& doc, int i, bool only_compound) {
    std::vector<int> out;
    collect_side(doc, doc.tokens[i].rights, only_compound, out);
    return out;
}

// The filter is applied token by token: a conjunction or punctuation mark is left out, but
// anything hanging from it stays. The token asked for is kept whatever its label, so the result is
// never empty.
std::vector<int> surrounding_tokens(const ParseSnapshot& doc, int i) {
    std::vector<int> out;
    for (int t : subtree(doc, i))
        if (t == i || !doc.tokens[t].neighbourhood_skip) out.push_back(t);
    return out;
}

// The token with its chain of compound children: for "the New York office", where "New" hangs from
// "York" and "York" from "office", it gives New, York, office, without the article. The result is
// computed on first use. Filling one entry does not move the others, so several returned
// references can be held together until link_children clears the cache. Because a const snapshot
// is written to here, calls on the same one must not run at the same time.
const std::vector<int>& whole_entity_tokens(const ParseSnapshot& doc, int i) {
    if (doc.entity_known.size() != doc.tokens.size()) {
        doc.entity_known.assign(doc.tokens.size(), 0);
        doc.entity_cache.assign(doc.tokens.size(), {});
    }
    if (!doc.entity_known[i]) {
        collect_tree(doc, i, true, doc.entity_cache[i]);
        doc.entity_known[i] = 1;
    }
    return doc.entity_cache[i];
}

WholeEntity whole_entity(const ParseSnapshot& doc, int i) {
    WholeEntity e;
    e.tokens = whole_entity_tokens(doc, i);
    for (size_t k = 0; k < e.tokens.size(); ++k) {
        // The words are joined by single spaces, so the text can differ from the sentence where
        // the words touch there, as around a hyphen.
        if (k) e.text += ' ';
        e.text += doc.tokens[e.tokens[k]].text;
    }
    return e;
}

bool is_modifier_tagged(const ParseSnapshot& doc, int i) {
    return doc.tokens[i].tagged();
}

// Takes children with a predicate label and, if include_modifier_pos is set, tagged children that
// are neither subject nor object. A preposition brings the noun it governs along, right after it:
// "departs on Monday" gives on, Monday.
std::vector<int> token_predicates(const ParseSnapshot& doc, int i, bool include_modifier_pos) {
    std::vector<int> out;
    for (int kid : children(doc, i)) {
        const auto& k = doc.tokens[kid];
        if (k.is_punct || k.dep == "cc" || k.dep == "punct") continue;
        bool take = k.predicate_dep || (include_modifier_pos && k.tagged() && !k.subject_dep && !k.object_dep);
        if (!take) continue;
        push_unique(out, kid);
        if (k.dep == "prep" || k.dep == "agent")
            for (int p : children(doc, kid))
                if (doc.tokens[p].dep == "pobj") push_unique(out, p);
    }
    return out;
}

// One sign is enough, be it the label, the tag or the morphology, as parses differ in which of
// them they provide.
bool is_possessive(const ParseSnapshot& doc, int i) {
    const auto& t = doc.tokens[i];
    return t.dep == "poss" || t.dep == "nmod:poss" || t.tag == "POS" || t.tag == "PRP$" ||
           t.morph.find("Poss=Yes") != std::string::npos;
}

// An adjective with a subject of its own, as when "ratings" in "ratings higher than 4" is parsed
// as the subject of "higher". so_modifiers uses this to reach the adjective from the noun, since
// the adjective is then the noun's head and not among its children.
bool is_small_clause_comparison(const ParseSnapshot& doc, int i) {
    if (!doc.tokens[i].comparison) return false;
    for (int kid : children(doc, i))
        if (doc.tokens[kid].subject_dep) return true;
    return false;
}

namespace {

// The nouns a participle qualifies that took the participle's subject place ("movies" in "movies
// directed by ..."): its head noun, when the participle has no subject of its own.
std::vector<int> participle_heads(const ParseSnapshot& doc, const SvoFindings& f) {
    // Relies on find_svos having filled the items: the subjects read here are those subjects_of
    // took from the participle's head noun, with its conjuncts.
    std::vector<int> out;
    for (const auto& item : f.items) {
        const auto& v = doc.tokens[item.verb];
        if ((v.dep != "acl" && v.dep != "amod") || v.head == item.verb) continue;
        bool own_subject = false;
        for (int kid : children(doc, item.verb)) own_subject = own_subject || doc.tokens[kid].subject_dep;
        if (own_subject) continue;
        for (int s : item.subjects)
            if (!contains(out, s)) out.push_back(s);
    }
    return out;
}

// A noun qualified by a participle inside a longer noun phrase ("the screenings of movies directed by
// Ana", "the invoices of customers served by Jane") is a term of that phrase, not the sentence's
// subject: the phrase's head is what the sentence asks for. The phrase's nouns are objects (of the
// sentence's verb, or of the implied one of a phrase with no verb), and the qualified noun leaves the
// subjects.
void qualified_nouns_under_their_phrase(const ParseSnapshot& doc, SvoFindings& f) {
    // For "the screenings of movies directed by Ana", subjects start as movies and objects as Ana.
    // The root "screenings" expands to screenings, movies; that phrase holds the qualified noun,
    // so both join the objects and movies leaves the subjects. In plain "movies directed by Ana"
    // the root is itself the qualified noun, so nothing is added and movies stays a subject.
    std::vector<int> heads = participle_heads(doc, f);
    if (heads.empty()) return;
    int root = -1;
    for (int i = 0; i < doc.size(); ++i)
        if (doc.tokens[i].head == i && !doc.tokens[i].is_punct) {
            root = i;
            break;
        }
    // A root that is already a subject or an object needs no expanding, as its phrase has been
    // dealt with through its verb.
    if (root >= 0 && (doc.tokens[root].pos == "NOUN" || doc.tokens[root].pos == "PROPN") &&
        !contains(heads, root) && !contains(f.objects, root) && !contains(f.subjects, root)) {
        std::vector<int> phrase;
        expand_object(doc, root, phrase);
        bool holds_head = false;
        for (int h : heads) holds_head = holds_head || contains(phrase, h);
        if (holds_head)
            for (int o : phrase)
                if (!contains(f.objects, o)) f.objects.push_back(o);
    }
    std::vector<int> kept;
    // Both conditions are needed: a qualified noun that is not among the objects would otherwise
    // vanish from the findings altogether.
    for (int s : f.subjects)
        if (!(contains(heads, s) && contains(f.objects, s))) kept.push_back(s);
    f.subjects = std::move(kept);
}

}  // namespace

// Gathers one item per verb, in sentence order, and the merged subject and object lists. The items
// keep their own subjects even when the later step takes a noun out of the merged list, so the two
// can differ.
SvoFindings find_svos(const ParseSnapshot& doc) {
    SvoFindings f;
    for (int i = 0; i < doc.size(); ++i) {
        if (!is_verb(doc, i)) continue;
        SvoItem item;
        item.verb = i;
        item.subjects = subjects_of(doc, i);
        item.objects = objects_of(doc, i);
        // "tracks sorted by price": a participle of ordering that qualifies a noun orders that noun's
        // records, which are its object.
        const auto& v = doc.tokens[i];
        if (item.subjects.empty() && item.objects.empty() && v.dep == "acl" && v.head != i &&
            (doc.tokens[v.head].pos == "NOUN" || doc.tokens[v.head].pos == "PROPN") &&
            (v.lemma == "sort" || v.lemma == "order" || v.lemma == "rank" || v.lemma == "arrange"))
            with_conjuncts(doc, v.head, item.objects);
        f.verbs.push_back(i);
        f.subjects.insert(f.subjects.end(), item.subjects.begin(), item.subjects.end());
        f.objects.insert(f.objects.end(), item.objects.begin(), item.objects.end());
        f.items.push_back(std::move(item));
    }
    // Runs once all verbs are collected, because it compares nouns across them, and before the
    // sorting, because it appends objects at the end of the list.
    qualified_nouns_under_their_phrase(doc, f);
    sort_unique(f.subjects);
    sort_unique(f.objects);
    return f;
}

// Pairs each copula that is not in `verbs` with its subjects, which may be an empty list. In
// "customers are active", "are" has an "acomp" child and gives the pair 1 and [0].
std::vector<std::pair<int, std::vector<int>>> find_copular_clauses(const ParseSnapshot& doc,
                                                                   const std::vector<int>& verbs) {
    std::vector<std::pair<int, std::vector<int>>> out;
    for (int i = 0; i < doc.size(); ++i) {
        if (contains(verbs, i)) continue;
        const auto& t = doc.tokens[i];
        // In Universal Dependencies the copula hangs from the predicate word and the subject hangs
        // from that word too, so the subjects are looked up at the head.
        if (t.dep == "cop") {
            out.emplace_back(i, t.head != i ? subjects_of(doc, t.head) : std::vector<int>{});
            continue;
        }
        if (t.pos != "AUX" || t.dep == "aux" || t.dep == "auxpass" || t.dep == "aux:pass") continue;
        bool predicative = false;
        for (int kid : children(doc, i))
            if (doc.tokens[kid].dep == "acomp" || doc.tokens[kid].dep == "attr") predicative = true;
        if (predicative) out.emplace_back(i, subjects_of(doc, i));
    }
    return out;
}

// Looks at the first token with a causal label only, and returns the sentence length when there is
// none. For a clause inside or after the main one, the result is where the clause starts:
// "customers who pay late" gives 1, the index of "who".
int cut_index(const ParseSnapshot& doc) {
    const int n = doc.size();
    for (int i = 0; i < n; ++i) {
        if (!doc.tokens[i].causal) continue;
        std::vector<int> lefts = left_tokens(doc, i, false);
        int cut = lefts.empty() ? i : lefts.front();
        // The clause opens the sentence and its governor comes later, so cutting at its start
        // would leave nothing before the cut. The result is then where the rest begins: in "When
        // prices rise, customers leave" the clause covers 0 to 2, the comma is 3, and the cut is
        // 4. If nothing follows the clause, the result is 0.
        if (cut == 0 && doc.tokens[i].head > i) {
            std::vector<int> tree = subtree(doc, i);
            // The maximum is taken rather than the last element, since the walk order is not
            // ascending when branches cross.
            int e = *std::max_element(tree.begin(), tree.end()) + 1;
            while (e < n && doc.tokens[e].is_punct) ++e;
            cut = e < n ? e : 0;
        }
        return cut;
    }
    return n;
}

std::vector<int> verb_modifiers(const ParseSnapshot& doc, int verb, const std::vector<int>& subjects,
                                const std::vector<int>& objects) {
    std::vector<int> list;
    // With a "cop" label, what is said of the subject is the head word and its predicates, not the
    // children of the copula.
    if (doc.tokens[verb].dep == "cop") {
        int head = doc.tokens[verb].head;
        std::vector<int> raw{head};
        for (int p : token_predicates(doc, head, true)) raw.push_back(p);
        for (int t : raw) {
            if (contains(list, t) || t == verb) continue;
            const auto& tok = doc.tokens[t];
            // A pronoun in one of these roles is a participant in the clause, not something said
            // of the subject.
            if (tok.pos == "PRON" && (tok.dep == "obl" || tok.dep == "nsubj" || tok.dep == "obj")) continue;
            list.push_back(t);
        }
    } else {
        for (int p : token_predicates(doc, verb, true)) push_unique(list, p);
    }
    // Words inside a subject's or object's compound name belong to that name, so they are not
    // reported as modifiers of the verb as well.
    std::vector<int> entity_tokens;
    for (const auto* side : {&subjects, &objects})
        for (int s : *side)
            for (int t : whole_entity_tokens(doc, s)) entity_tokens.push_back(t);
    std::vector<int> kept;
    for (int t : list) {
        // "how many doctors are there per specialty": the existential "there" says nothing of a value.
        const auto& k = doc.tokens[t];
        if ((k.dep == "expl" || k.dep == "advmod") && (k.text == "there" || k.text == "There")) continue;
        if (!contains(entity_tokens, t)) kept.push_back(t);
    }
    // If one kept token lies inside the compound name of another, only the outer one is reported,
    // so the same word does not appear twice once names are written out.
    std::vector<int> out;
    for (int t : kept) {
        bool inside_other = false;
        for (int u : kept)
            if (u != t && contains(whole_entity_tokens(doc, u), t)) inside_other = true;
        if (!inside_other) out.push_back(t);
    }
    // "who are not active", "that is not fragile": a copula's negation goes with what it says of the
    // subject, before it.
    const auto& v = doc.tokens[verb];
    // For "are not active" this turns active into not, active. A negation with nothing left to
    // negate is not added, and at most one is.
    if (!out.empty() && (v.pos == "AUX" || v.lemma == "be"))
        for (int kid : children(doc, verb))
            if (doc.tokens[kid].dep == "neg" && !contains(out, kid)) {
                out.insert(out.begin(), kid);
                break;
            }
    return out;
}

// Collects the modifiers next to an entity, then sorts them and the modifiers below them into
// groups of related words. Groups of two or more come first; the ungrouped words together form the
// last group. A token is placed at most once, and `flat` lists the tokens in group order, which
// need not be sentence order.
ModifierGroups so_modifiers(const ParseSnapshot& doc, int entity, const std::vector<int>& subjects,
                            const std::vector<int>& objects, bool as_object, bool record_steps) {
    const std::vector<int>& compound = whole_entity_tokens(doc, entity);
    std::vector<int> around;
    for (int c : compound) {
        around.insert(around.end(), doc.tokens[c].lefts.begin(), doc.tokens[c].lefts.end());
        around.insert(around.end(), doc.tokens[c].rights.begin(), doc.tokens[c].rights.end());
    }
    const auto& e = doc.tokens[entity];
    if (as_object && (e.dep == "nsubj" || e.dep == "nsubjpass") && is_small_clause_comparison(doc, e.head))
        around.push_back(e.head);
    std::vector<int> adjacent;
    for (int t : around) {
        if (contains(subjects, t) || contains(objects, t)) continue;
        if (is_modifier_tagged(doc, t) && !is_possessive(doc, t)) adjacent.push_back(t);
    }

    // Tokens that belong to another subject or object are kept out of the neighbourhoods, so one
    // entity does not pick up parts of its neighbour's name.
    std::vector<int> others;
    for (const auto* side : {&subjects, &objects})
        for (int s : *side)
            if (s != entity)
                for (int t : whole_entity_tokens(doc, s)) others.push_back(t);
    // N(x) depends only on x within one call: worked out once per token.
    std::vector<std::vector<int>> memo(static_cast<size_t>(doc.size()));
    std::vector<char> known(static_cast<size_t>(doc.size()), 0);
    // The tagged tokens under `token`, itself included, less possessives and the words of this or
    // another entity. `memo` has its full size from the start, so the references handed out stay
    // valid while further entries are filled.
    auto neighbourhood = [&](int token) -> const std::vector<int>& {
        if (known[token]) return memo[token];
        std::vector<int>& out = memo[token];
        for (int t : surrounding_tokens(doc, token)) {
            if (!is_modifier_tagged(doc, t) || is_possessive(doc, t) || contains(compound, t)) continue;
            if (!contains(others, t)) out.push_back(t);
        }
        known[token] = 1;
        return out;
    };
    auto is_comparison = [&](int t) { return doc.tokens[t].comparison; };
    auto is_conjunction = [&](int t) { return doc.tokens[t].conjunction; };

    ModifierGroups r;
    r.adjacent = adjacent;
    std::vector<int> singles;
    auto placed = [&](int t) {
        if (contains(singles, t)) return true;
        for (const auto& g : r.groups)
            if (contains(g, t)) return true;
        return false;
    };
    for (int a : adjacent) {
        const std::vector<int> around_a = neighbourhood(a);
        for (int t : around_a) {
            const std::vector<int>& walk = neighbourhood(t);
            if (walk.size() < 2) continue;
            std::vector<int> group;
            for (size_t p = 0; p < walk.size(); ++p) {
                // A further adjective starts a new description, unless a conjunction ties it to an
                // adjective just before. A walk of adjective, number, adjective stops at position
                // 2 and keeps the first two; adjective, conjunction, adjective keeps all three.
                if (p >= 2 && is_comparison(walk[p]) && !(is_conjunction(walk[p - 1]) && is_comparison(walk[p - 2])))
                    break;
                if (!placed(walk[p])) group.push_back(walk[p]);
            }
            // A group reduced to one token, because the others were placed earlier, is dropped
            // here.
            if (group.size() >= 2) r.groups.push_back(std::move(group));
        }
        // Done after the groups are formed, so that a token without modifiers of its own joins a
        // larger group when one takes it, and becomes a single only if none did.
        for (int t : around_a)
            if (neighbourhood(t).size() <= 1 && !placed(t)) singles.push_back(t);
        // A number can still be unplaced here, for example when it is part of the entity's
        // compound and so left out of its own neighbourhood. It joins the numbers under it: if
        // token 5 has the neighbourhood 6, and 6 is a single, the singles become 6, 5 and are
        // sorted to 5, 6.
        if (doc.tokens[a].pos == "NUM" && !around_a.empty() && !placed(a) &&
            std::all_of(around_a.begin(), around_a.end(), [&](int t) { return doc.tokens[t].pos == "NUM"; })) {
            std::vector<int>* target = &singles;
            for (auto& g : r.groups) {
                if (std::any_of(around_a.begin(), around_a.end(), [&](int t) { return contains(g, t); })) {
                    target = &g;
                    break;
                }
            }
            target->push_back(a);
            std::stable_sort(target->begin(), target->end());
        }
        // Each step is a copy of the groups as they stand after one adjacent modifier; the singles
        // are not in it, since they become a group only after the loop.
        if (record_steps) r.steps.push_back(r.groups);
    }
    if (!singles.empty()) r.groups.push_back(singles);
    for (const auto& g : r.groups)
        for (int t : g) push_unique(r.flat, t);
    return r;
}

}  // namespace kestrum::native::svo
