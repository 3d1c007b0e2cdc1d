// Matching colloquial terms in a parsed sentence: word forms are interned once per call at the
// boundary, the search and the overlap settlement run in the plain core without the GIL, and the
// kept matches become ColloquialTermMatch records with offsets in the document text.
#include "lurrow.hpp"
#include "matcher_core.hpp"

#include "kestrum/native/attr_default.hpp"
#include "kestrum/native/interned_text.hpp"

#include <string>
#include <unordered_map>

namespace kestrum::lurrow {

namespace native = kestrum::native;

namespace {

// Gives equal texts equal ids, counted up from 0, so -1 stays free for a form that is absent. Ids
// can be compared only when they come from the same interner.
class Interner {
public:
    std::int32_t id(const py::handle& text) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (data == nullptr) throw py::error_already_set();
        // The size is read before the insertion, so the first text gets 0 and the next new one
        // gets 1. A text already known keeps its id.
        auto [it, inserted] = ids_.try_emplace(std::string(data, static_cast<std::size_t>(size)),
                                               static_cast<std::int32_t>(ids_.size()));
        return it->second;
    }

private:
    std::unordered_map<std::string, std::int32_t> ids_;
};

// Truth of a token attribute. A missing attribute counts as false, so simple token objects work
// too; any other error, also one raised by the truth test, is passed on.
bool flag(const py::handle& token, const char* name) {
    PyObject* value = PyObject_GetAttrString(token.ptr(), name);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    int truth = PyObject_IsTrue(value);
    Py_DECREF(value);
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

// The lower-cased lemma of a token, or None when it has none (missing or empty).
py::object lowered_lemma(const py::handle& token) {
    py::object lemma = native::getattr_or(token, "lemma_", py::none());
    if (lemma.is_none() || !PyObject_IsTrue(lemma.ptr())) return py::none();
    return lower(lemma);
}

// Candidate positions index this list, not the document's tokens. As punctuation is left out, the
// words of "north, east" are neighbours and can match the term "north east".
py::list words_of(const py::handle& doc) {
    py::list words;
    for (py::handle token : doc)
        if (!flag(token, "is_punct") && !flag(token, "is_space")) words.append(token);
    return words;
}

// A set, so a word whose lemma equals its lower-cased text has one form. Its order does not matter
// to replacement_text, which returns the token's text whichever form fits.
py::set token_forms(const py::handle& token) {
    py::set forms;
    forms.add(lower(token.attr(KS("text"))));
    py::object lemma = lowered_lemma(token);
    if (!lemma.is_none()) forms.add(lemma);
    return forms;
}

// The same two forms as token_forms, as ids for the core. Without a lemma the id stays -1, which
// share_a_form never matches.
core::Forms interned_forms(Interner& interner, const py::handle& token) {
    core::Forms forms;
    forms.text = interner.id(lower(token.attr(KS("text"))));
    py::object lemma = lowered_lemma(token);
    if (!lemma.is_none()) forms.lemma = interner.id(lemma);
    return forms;
}

// Compares normalised names, so the term "dw_cost_center" and the word "CostCenter" both become
// "costcenter" and the word is returned as typed. The first fitting word of the span wins.
py::object replacement_text(const py::object& span_tokens, const py::object& term) {
    py::str wanted = normalized_name(term);
    for (py::handle token : span_tokens) {
        for (py::handle form : token_forms(token)) {
            if (normalized_name(form).equal(wanted)) return token.attr(KS("text"));
        }
    }
    // No single word names the term: "sales_region" gives "sales region".
    return py::str(term).attr(KS("replace"))("_", " ");
}

// Sentence and terms go through one interner, which makes their ids comparable. The position of a
// definition in defs is also its index in terms and in each Candidate, and that index leads from a
// kept match back to its definition.
py::list find_colloquial_term_matches(const py::object& sentence_doc, const py::object& definitions,
                                      const py::object& nlp) {
    py::list result;
    py::list defs(definitions);
    if (defs.empty()) return result;  // the pipeline is not touched

    Interner interner;
    py::list words = words_of(sentence_doc);
    std::vector<core::Forms> sentence;
    sentence.reserve(words.size());
    for (py::handle word : words) sentence.push_back(interned_forms(interner, word));

    py::list synonym_texts;
    for (py::handle definition : defs) synonym_texts.append(py::reinterpret_borrow<py::object>(definition)["synonym"]);
    std::vector<std::vector<core::Forms>> terms;
    terms.reserve(defs.size());
    for (py::handle doc : nlp.attr(KS("pipe"))(synonym_texts)) {
        // A pipe that yields more documents than definitions is cut off here, so a definition
        // index cannot run past defs.
        if (terms.size() == defs.size()) break;
        std::vector<core::Forms> term;
        for (py::handle word : words_of(doc)) term.push_back(interned_forms(interner, word));
        // Added even when the text held no words: skipping it would shift the following terms onto
        // the wrong definitions. The core passes over empty terms.
        terms.push_back(std::move(term));
    }

    std::vector<core::Candidate> kept;
    {
        // Only integer vectors are used in this block. Python objects may be touched again only
        // after it ends and the GIL is held.
        py::gil_scoped_release release;
        kept = core::match_terms(sentence, terms);
    }

    py::object record = state("ColloquialTermMatch");
    py::object text = sentence_doc.attr(KS("text"));
    for (const core::Candidate& c : kept) {
        py::list span;
        for (std::uint32_t i = c.start; i < c.end; ++i) span.append(words[i]);
        py::handle first = words[c.start], last = words[c.end - 1];
        Py_ssize_t start_char = first.attr(KS("idx")).cast<Py_ssize_t>();
        // The end is exclusive and counted in code points: a last word "units" at offset 10 ends
        // at 15. Punctuation between the first and last word falls inside the matched text.
        Py_ssize_t end_char = last.attr(KS("idx")).cast<Py_ssize_t>() + py::len(last.attr(KS("text")));
        py::object definition = defs[c.definition];
        py::object term = definition["term"];
        py::object matched = text[py::slice(start_char, end_char, 1)];
        // The values are passed by position, so their order has to follow the fields that
        // bind_records gives ColloquialTermMatch.
        result.append(record(term, definition["synonym"], definition["interpretation"], matched,
                             replacement_text(span, term), start_char, end_char));
    }
    return result;
}

// Python's clamping of a slice bound.
std::size_t slice_bound(Py_ssize_t index, std::size_t length) {
    // For length 10, -2 becomes 8, -12 becomes 0 and 15 becomes 10. The result never exceeds the
    // length, so substr cannot throw for it.
    auto n = static_cast<Py_ssize_t>(length);
    if (index < 0) index = std::max<Py_ssize_t>(index + n, 0);
    return static_cast<std::size_t>(std::min(index, n));
}

// Offsets refer to the unchanged sentence text, as find_colloquial_term_matches reports them for
// the document text. The matches may come in any order; without matches the text is returned as it
// is.
py::str replace_matches_in_text(const py::object& sentence_text, const py::object& matches) {
    struct Cut {
        Py_ssize_t start, end;
        std::u32string replacement;
    };
    std::vector<Cut> cuts;
    for (py::handle match : matches)
        cuts.push_back({match.attr(KS("start_char")).cast<Py_ssize_t>(), match.attr(KS("end_char")).cast<Py_ssize_t>(),
                        to_u32(match.attr(KS("replacement_text")))});
    if (cuts.empty()) return py::str(sentence_text);
    // Working from the back keeps the remaining offsets valid: replacing [8, 12) first leaves [0,
    // 3) where it was, whatever the length of the replacement.
    std::stable_sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.start > b.start; });
    std::u32string text = to_u32(sentence_text);
    for (const Cut& cut : cuts) {
        // text[:start] + replacement + text[end:]
        std::size_t start = slice_bound(cut.start, text.size());
        std::size_t end = slice_bound(cut.end, text.size());
        text = text.substr(0, start) + cut.replacement + text.substr(end);
    }
    return from_u32(text);
}

// The core on prepared forms (benchmarks): forms are iterables of at most two texts.
struct PreparedForms {
    // The ids here and in terms come from the same interner and mean nothing outside this object.
    std::vector<core::Forms> sentence;
    std::vector<std::vector<core::Forms>> terms;
};

// The first text fills one slot, the second the other, and further ones are ignored. Since
// share_a_form compares both slots crosswise, the order of the two texts does not affect matching.
// Texts are interned as given, without lower-casing.
core::Forms forms_of(Interner& interner, const py::handle& texts) {
    core::Forms forms;
    int i = 0;
    for (py::handle text : texts) {
        if (i == 0) forms.text = interner.id(text);
        else if (i == 1) forms.lemma = interner.id(text);
        ++i;
    }
    return forms;
}

// Does the interning ahead of time, so that match_prepared can be run repeatedly on the same data
// without going through Python texts again.
PreparedForms prepare_forms(const py::object& sentence_forms, const py::object& term_forms) {
    Interner interner;
    PreparedForms prepared;
    for (py::handle word : sentence_forms) prepared.sentence.push_back(forms_of(interner, word));
    for (py::handle term : term_forms) {
        std::vector<core::Forms> words;
        for (py::handle word : term) words.push_back(forms_of(interner, word));
        prepared.terms.push_back(std::move(words));
    }
    return prepared;
}

// Returns word positions with an exclusive end, not character offsets: (2, 0, 3) means that the
// third term matched the first three words.
py::list match_prepared(const PreparedForms& prepared) {
    std::vector<core::Candidate> kept;
    {
        py::gil_scoped_release release;
        kept = core::match_terms(prepared.sentence, prepared.terms);
    }
    py::list out;
    for (const core::Candidate& c : kept) out.append(py::make_tuple(c.definition, c.start, c.end));
    return out;
}

}  // namespace

namespace {

// The module's own term search as bound at load (kept for the process).
PyObject* g_own_term_search = nullptr;

}  // namespace

// Compares identity, so a replacement put into the module under the same name is not taken for the
// original, even if it behaves alike.
bool is_own_term_search(const py::handle& search) { return search.ptr() == g_own_term_search; }

void bind_matching(py::module_& m) {
    m.def("find_colloquial_term_matches", &find_colloquial_term_matches, py::arg("sentence_doc"),
          py::arg("definitions"), py::arg("nlp"),
          "The colloquial terms of a parsed sentence, longest first on overlaps, in sentence order.");
    // Has to follow the def above, which creates the function. The released reference is never
    // given back, so the object stays alive after the module attribute is replaced and its address
    // cannot pass to another object.
    g_own_term_search = py::object(m.attr(KS("find_colloquial_term_matches"))).release().ptr();
    m.def("replace_matches_in_text", &replace_matches_in_text, py::arg("sentence_text"), py::arg("matches"),
          "The text with every match replaced by its replacement text.");
    m.def("_token_forms", &token_forms, py::arg("token"), "The lower-cased text and lemma of a token.");
    m.def("_words", &words_of, py::arg("doc"), "The word tokens (no punctuation, no whitespace) of a text.");
    m.def("_replacement_text", &replacement_text, py::arg("span_tokens"), py::arg("term"),
          "The matched word that names the Term, as typed, else the Term with underscores as spaces.");

    py::class_<PreparedForms>(m, "_PreparedForms", "Interned word forms of a sentence and of its terms.");
    m.def("_prepare_forms", &prepare_forms, py::arg("sentence_forms"), py::arg("term_forms"));
    m.def("_match_prepared", &match_prepared, py::arg("prepared"),
          "(definition index, start word, end word) of every kept match of prepared forms.");
}

}  // namespace kestrum::lurrow
