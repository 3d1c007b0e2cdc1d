// The sentence's negations and its state predicates, read from the dependency parse of the documents
// the parser's sub-sentences were made from.
#include "sentence_predicates.hpp"

#include <map>
#include <set>

#include "compose_helpers.hpp"

namespace kestrum::ostrin::predicates {

using compose::text;

namespace {

// The plain facts of one token the walks below need, read once.
struct Token {
    long i = 0, head = 0;
    std::string text, lemma, pos, tag, dep;
    std::vector<long> children;
};

std::vector<std::vector<Token>> read_docs(QueryParser* p) {
    std::vector<std::vector<Token>> docs;
    std::set<PyObject*> seen;
    py::list keep;  // the documents stay alive while their identity is compared
    for (py::handle sub : p->SVO_sub_sentences_structures_in_a_sentence) {
        py::object doc = py::none();
        for (const char* side : {"object_tokens", "subject_tokens", "verb_tokens"}) {
            py::object tokens = py::getattr(sub, spelled(side), py::none());
            if (tokens.is_none() || !PySequence_Check(tokens.ptr()) || py::len(tokens) == 0) continue;
            doc = py::getattr(tokens[py::int_(0)], KS("doc"), py::none());
            if (!doc.is_none()) break;
        }
        if (doc.is_none() || !seen.insert(doc.ptr()).second) continue;
        keep.append(doc);
        std::vector<Token> tokens;
        for (py::handle t : doc) {
            Token k;
            k.i = py::cast<long>(t.attr(KS("i")));
            k.head = py::cast<long>(t.attr(KS("head")).attr(KS("i")));
            k.text = text(py::str(t.attr(KS("text"))).attr(KS("lower"))());
            k.lemma = text(py::str(t.attr(KS("lemma_"))).attr(KS("lower"))());
            k.pos = text(t.attr(KS("pos_")));
            k.tag = text(t.attr(KS("tag_")));
            k.dep = text(t.attr(KS("dep_")));
            tokens.push_back(std::move(k));
        }
        // Token indices are the document's: children by their heads.
        const long base = tokens.empty() ? 0 : tokens.front().i;
        for (Token& k : tokens) {
            k.i -= base, k.head -= base;
            if (k.head != k.i && k.head >= 0 && k.head < long(tokens.size())) tokens[k.head].children.push_back(k.i);
        }
        docs.push_back(std::move(tokens));
    }
    return docs;
}

bool verbal(const Token& t) { return t.pos == "VERB" || t.pos == "AUX"; }
bool nominal(const Token& t) { return t.pos == "NOUN" || t.pos == "PROPN" || t.pos == "PRON"; }

bool has_negation(const std::vector<Token>& doc, const Token& t) {
    for (long c : t.children)
        if (doc[c].dep == "neg") return true;
    return false;
}

// Whether a negation governs the token: one on it, or on the words above it up to its clause's verb
// ("not in Paris": the preposition; "are not rock": the copula; "do not live in": the verb), never
// past the noun a preposition or a relative clause qualifies.
bool governed_by_negation(const std::vector<Token>& doc, long i) {
    // The words that leave out what they govern: "tracks except rock", "customers outside Brazil",
    // "customers other than those in Paris", "excluding those from Brazil", "apart from Lisbon".
    auto excluding = [&](const Token& t) {
        if (t.text == "except" || t.text == "excepting" || t.text == "excluding" || t.text == "outside" ||
            t.text == "besides")
            return true;
        if (t.head == t.i) return false;
        const Token& up = doc[t.head];
        return (t.text == "than" && up.lemma == "other") || (t.text == "from" && up.text == "apart");
    };
    for (int guard = 0; guard < 16; ++guard) {
        const Token& t = doc[i];
        if (has_negation(doc, t) || excluding(t)) return true;
        // A conjoined value stands under its first conjunct's negation ("not from Paris or Lyon"); a
        // conjoined preposition has its own ("in Paris but not in Lyon").
        if (verbal(t) || t.head == t.i || t.dep == "relcl" || t.dep == "acl" || (t.dep == "conj" && t.pos == "ADP"))
            return false;
        const Token& up = doc[t.head];
        // "is not higher than 4", "no more than 3": the negation written right before the comparative
        // turns the bound round, which the bound reads; the number itself is not negated.
        if (t.text == "than" && (up.tag == "JJR" || up.tag == "RBR") && up.i > 0 &&
            (doc[up.i - 1].text == "not" || doc[up.i - 1].text == "no"))
            return false;
        // A demonstrative standing for the noun ("those in Paris") passes its preposition on.
        const bool standing_for = up.pos == "PRON" && (up.lemma == "those" || up.lemma == "that" || up.lemma == "these" ||
                                                        up.lemma == "one");
        if (t.pos == "ADP" && nominal(up) && !standing_for) return false;
        i = t.head;
    }
    return false;
}

// The noun a predicate qualifies: the head of a relative clause or participle, else the clause's
// subject (on the predicate, or on its auxiliary or copula), a relative pronoun standing for the noun
// the clause qualifies.
std::string subject_noun(const std::vector<Token>& doc, const Token& t) {
    auto noun_of_clause = [&](const Token& clause) -> std::string {
        if ((clause.dep == "relcl" || clause.dep == "acl") && nominal(doc[clause.head])) return doc[clause.head].lemma;
        return "";
    };
    for (int guard = 0; guard < 4; ++guard) {
        std::vector<const Token*> places = {&t};
        for (long c : t.children)
            if (doc[c].dep == "aux" || doc[c].dep == "auxpass" || doc[c].dep == "cop") places.push_back(&doc[c]);
        for (const Token* place : places)
            for (long c : place->children) {
                const Token& s = doc[c];
                if (s.dep != "nsubj" && s.dep != "nsubjpass") continue;
                if (s.tag == "WDT" || s.tag == "WP") {
                    std::string noun = noun_of_clause(t);
                    if (!noun.empty()) return noun;
                    continue;
                }
                if (nominal(s) && s.pos != "PRON") return s.lemma;
            }
        std::string noun = noun_of_clause(t);
        if (!noun.empty()) return noun;
        if ((t.dep == "acomp" || t.dep == "attr" || t.dep == "conj") && t.head != t.i)
            return subject_noun(doc, doc[t.head]);
        return "";
    }
    return "";
}

bool be_form(const Token& t) { return t.lemma == "be"; }

// The predicates of one document.
void collect(const std::vector<Token>& doc, std::vector<Predicate>& out) {
    static const std::set<std::string> kPlainChildren = {"neg", "aux", "auxpass", "cop", "nsubj", "nsubjpass", "advmod",
                                                         "punct", "cc", "conj", "dobj", "det"};
    for (const Token& t : doc) {
        // A participle or adjective standing as the predicate: after a form of "be" ("are retired", "were
        // cancelled", "is not insured", "are pending"), or as a relative clause's participle; its only words
        // a negation, the auxiliaries and the subject.
        const bool participle = t.tag == "VBN" || t.tag == "VBG" || (t.pos == "ADJ" && t.tag == "JJ");
        if (participle) {
            bool after_be = t.dep == "acomp" && be_form(doc[t.head]);
            bool plain = true;
            for (long c : t.children) {
                const Token& k = doc[c];
                if ((k.dep == "auxpass" || k.dep == "cop" || k.dep == "aux") && be_form(k)) after_be = true;
                // A question word, whatever the parse attaches it as, is no complement ("which ... are
                // shipped", "which doctors are retired").
                if (k.tag == "WDT" || k.tag == "WP") continue;
                if (!kPlainChildren.count(k.dep) || k.dep == "dobj") plain = false;
            }
            if (t.dep == "conj" && t.head != t.i) {
                const Token& first = doc[t.head];
                for (long c : first.children)
                    if ((doc[c].dep == "auxpass" || doc[c].dep == "cop" || doc[c].dep == "aux") && be_form(doc[c]))
                        after_be = true;
                after_be = after_be || (first.dep == "acomp" && be_form(doc[first.head]));
            }
            if (after_be && plain) {
                Predicate pr;
                pr.words = t.text, pr.lemma = t.lemma, pr.noun = subject_noun(doc, t);
                pr.negated = governed_by_negation(doc, t.i) ||
                             (t.dep == "acomp" && has_negation(doc, doc[t.head]));
                out.push_back(pr);
            }
        }
        // A preposition with its noun ("in stock", "on sale", "out of stock" as not "in stock").
        if (t.pos == "ADP" && t.dep == "prep") {
            const Token* object = nullptr;
            bool out_of = false;
            for (long c : t.children) {
                if (doc[c].dep == "pobj") object = &doc[c];
                if (!object && t.text == "out" && doc[c].text == "of")
                    for (long cc : doc[c].children)
                        if (doc[cc].dep == "pobj") object = &doc[cc], out_of = true;
            }
            if (!object || object->pos != "NOUN") continue;
            bool bare = true;  // "in stock", not "in the stock room"
            for (long c : object->children) bare = bare && doc[c].dep == "neg";
            if (!bare) continue;
            Predicate pr;
            pr.words = std::string(out_of ? "in" : t.text) + " " + object->lemma;
            pr.lemma = pr.words;
            const Token& head = doc[t.head];
            if (nominal(head)) pr.noun = head.lemma;
            else if (verbal(head)) pr.noun = subject_noun(doc, head);
            pr.negated = governed_by_negation(doc, t.i) != out_of;
            out.push_back(pr);
        }
    }
}

// The memo of one parse: (lowered word -> negated everywhere, predicates).
struct Reading {
    std::map<std::string, bool> negated;  // true: every occurrence negated
    std::vector<Predicate> predicates;
    std::map<std::string, std::size_t> name_length;  // a proper name's word: the words of its whole name
};

// The words of the proper name a token belongs to (its chain of proper-noun compounds), lowered.
std::vector<std::string> whole_name(const std::vector<Token>& doc, long i) {
    long head = i;
    for (int guard = 0; guard < 8 && doc[head].dep == "compound" && doc[head].head != head &&
                        doc[doc[head].head].pos == "PROPN";
         ++guard)
        head = doc[head].head;
    std::vector<std::string> words;
    for (const Token& t : doc)
        if (t.pos == "PROPN" && (t.i == head || (t.dep == "compound" && t.head == head))) words.push_back(t.text);
    return words;
}

Reading& reading(QueryParser* p) {
    static PyObject* key = PyUnicode_FromString("\x01sentence predicates");
    PyObject* hit = PyDict_GetItemWithError(p->keyword_memo.ptr(), key);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (hit) return *static_cast<Reading*>(py::reinterpret_borrow<py::capsule>(hit).get_pointer());
    auto* held = new Reading();
    py::capsule kept(held, [](void* r) { delete static_cast<Reading*>(r); });
    try {
        for (const auto& doc : read_docs(p)) {
            for (const Token& t : doc) {
                if (t.dep == "neg" || t.pos == "PUNCT") continue;
                bool negated = governed_by_negation(doc, t.i);
                for (const std::string& w : {t.text, t.lemma}) {
                    auto it = held->negated.find(w);
                    if (it == held->negated.end()) held->negated.emplace(w, negated);
                    else it->second = it->second && negated;
                }
            }
            collect(doc, held->predicates);
            for (const Token& t : doc)
                if (t.pos == "PROPN") {
                    std::size_t n = whole_name(doc, t.i).size();
                    auto it = held->name_length.find(t.text);
                    if (it == held->name_length.end() || it->second < n) held->name_length[t.text] = n;
                }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        *held = Reading();
    }
    p->keyword_memo[py::handle(key)] = kept;
    return *held;
}

}  // namespace

bool value_negated(QueryParser* p, py::handle value) {
    if (!p || p->negations_suspended > 0 || !PyUnicode_Check(value.ptr())) return false;
    Reading& r = reading(p);
    if (r.negated.empty()) return false;
    py::list words = py::module_::import("re").attr(KS("findall"))(R"(\w+)", py::str(value).attr(KS("lower"))());
    bool any = false;
    for (py::handle w : words) {
        auto it = r.negated.find(text(w));
        if (it == r.negated.end()) continue;
        if (!it->second) return false;
        any = true;
    }
    return any;
}

bool part_of_a_name(QueryParser* p, py::handle value) {
    if (!p || !PyUnicode_Check(value.ptr())) return false;
    Reading& r = reading(p);
    py::list words = py::module_::import("re").attr(KS("findall"))(R"(\w+)", py::str(value).attr(KS("lower"))());
    if (py::len(words) == 0) return false;
    for (py::handle w : words) {
        auto it = r.name_length.find(text(w));
        if (it == r.name_length.end() || it->second <= py::len(words)) return false;
    }
    return true;
}

const std::vector<Predicate>& state_predicates(QueryParser* p) {
    static const std::vector<Predicate> none;
    if (!p) return none;
    return reading(p).predicates;
}

}  // namespace kestrum::ostrin::predicates
