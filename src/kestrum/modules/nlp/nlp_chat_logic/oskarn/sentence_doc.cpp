// The parsed sentence being answered, carried in a context variable ("dw_matching_sentence_doc"),
// and the verb-lemma lookup the keyword matcher falls back to.
#include <string>

#include "oskarn.hpp"

namespace kestrum::oskarn {

namespace {

py::object doc_var() { return state(KS("dw_matching_sentence_doc")); }

py::object verb_lemma_in_sentence(py::object text) {
    py::object doc = doc_var().attr(KS("get"))();
    py::list words = py::str(text).attr(KS("lower"))().attr(KS("split"))();
    if (doc.is_none() || words.empty()) return py::none();
    py::object verb_pos = state(KS("_VERB_POS"));
    py::list lemmas;
    for (py::handle word : words) {
        py::object found;
        for (py::handle token : doc) {
            if (py::str(token.attr(KS("text"))).attr(KS("lower"))().equal(word)) {
                found = py::reinterpret_borrow<py::object>(token);
                break;
            }
        }
        if (!found || !verb_pos.contains(found.attr(KS("pos_")))) return py::none();
        lemmas.append(py::str(found.attr(KS("lemma_"))).attr(KS("lower"))());
    }
    py::str space(" ");
    py::str lemma = space.attr(KS("join"))(lemmas);
    if (py::len(lemma) == 0 || lemma.equal(space.attr(KS("join"))(words))) return py::none();
    return std::move(lemma);
}

}  // namespace

void bind_sentence_doc(py::module_& m) {
    m.attr(KS("dw_matching_sentence_doc")) =
        py::module_::import("contextvars").attr(KS("ContextVar"))("dw_matching_sentence_doc", py::arg("default") = py::none());
    py::list pos;
    pos.append("VERB");
    pos.append("AUX");
    m.attr(KS("_VERB_POS")) = py::module_::import("builtins").attr(KS("frozenset"))(pos);

    m.def("set_matching_sentence_doc", [](py::object doc) { return doc_var().attr(KS("set"))(doc); },
          py::arg("sentence_doc"), "Makes `sentence_doc` the current sentence parse; returns the token for the reset.");
    m.def("reset_matching_sentence_doc", [](py::object token) { doc_var().attr(KS("reset"))(token); }, py::arg("token"),
          "Restores the sentence parse in effect before the set that returned `token`.");
    m.def("current_matching_sentence_doc", []() { return doc_var().attr(KS("get"))(); },
          "The sentence parse of the current context, or None.");
    m.def("verb_lemma_in_sentence", &verb_lemma_in_sentence, py::arg("text"),
          "The lower-cased lemma of `text` when the current sentence uses each of its words as a verb, else None.");
}

}  // namespace kestrum::oskarn
