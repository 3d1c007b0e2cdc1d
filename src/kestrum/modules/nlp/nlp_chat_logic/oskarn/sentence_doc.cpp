// The parsed sentence being answered, carried in a context variable ("dw_matching_sentence_doc"),
// and the verb-lemma lookup the keyword matcher falls back to.
#include <string>

#include "oskarn.hpp"

namespace kestrum::oskarn {

namespace {

py::object doc_var() { return state(KS("dw_matching_sentence_doc")); }

// The position of the first token of each lower-cased text of the last spaCy document asked (held
// weakly, with the number of tokens it had then): one walk of a sentence parse for all the words looked
// up in it, where each word walked its tokens again. The token found is still checked to write the word
// (a document retokenized in place is walked again).
struct FirstTokens {
    py::object doc_ref;  // weakref.ref of the document, or None
    Py_ssize_t length = -1;
    py::dict position_of;
};
FirstTokens& first_tokens() {
    static FirstTokens* kept = new FirstTokens{py::none(), -1, py::dict()};  // lives as long as the process
    return *kept;
}

bool writes(py::handle token, py::handle word) {
    return py::str(token.attr(KS("text"))).attr(KS("lower"))().equal(word);
}

PyTypeObject* spacy_doc_type() {
    static PyTypeObject* type = []() -> PyTypeObject* {
        try {
            py::object t = py::module_::import("spacy.tokens").attr(KS("Doc"));
            return PyType_Check(t.ptr()) ? reinterpret_cast<PyTypeObject*>(t.release().ptr()) : nullptr;
        } catch (py::error_already_set&) {
            return nullptr;
        }
    }();
    return type;
}

// The first token of `doc` whose lower-cased text is `word`, or None.
py::object first_token_writing(const py::object& doc, py::handle word) {
    PyTypeObject* doc_type = spacy_doc_type();
    if (!doc_type || Py_TYPE(doc.ptr()) != doc_type || !PyUnicode_CheckExact(word.ptr()) ||
        !native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_first_tokens_direct").ptr(), true)) {
        for (py::handle token : doc)
            if (writes(token, word)) return py::reinterpret_borrow<py::object>(token);
        return py::none();
    }
    FirstTokens& kept = first_tokens();
    const Py_ssize_t length = PyObject_Length(doc.ptr());
    if (length < 0) throw py::error_already_set();
    auto token_at = [&](PyObject* position) -> py::object {
        py::object token = doc[py::handle(position)];
        return writes(token, word) ? token : py::object();
    };
    if (!kept.doc_ref.is_none() && PyWeakref_GetObject(kept.doc_ref.ptr()) == doc.ptr() && kept.length == length) {
        PyObject* hit = PyDict_GetItemWithError(kept.position_of.ptr(), word.ptr());
        if (!hit && PyErr_Occurred()) throw py::error_already_set();
        if (!hit) return py::none();
        if (py::object token = token_at(hit)) return token;
    }
    kept.doc_ref = py::none();
    py::dict position_of;
    Py_ssize_t i = 0;
    for (py::handle token : doc) {
        py::object lower = py::str(token.attr(KS("text"))).attr(KS("lower"))();
        py::int_ at(i++);
        if (PyDict_SetDefault(position_of.ptr(), lower.ptr(), at.ptr()) == nullptr) throw py::error_already_set();
    }
    kept.position_of = position_of;
    kept.length = length;
    kept.doc_ref = py::module_::import("weakref").attr(KS("ref"))(doc);
    PyObject* hit = PyDict_GetItemWithError(position_of.ptr(), word.ptr());
    if (!hit && PyErr_Occurred()) throw py::error_already_set();
    if (!hit) return py::none();
    py::object token = token_at(hit);
    return token ? token : py::object(py::none());
}

py::object verb_lemma_in_sentence(py::object text) {
    py::object doc = doc_var().attr(KS("get"))();
    py::list words = py::str(text).attr(KS("lower"))().attr(KS("split"))();
    if (doc.is_none() || words.empty()) return py::none();
    py::object verb_pos = state(KS("_VERB_POS"));
    py::list lemmas;
    for (py::handle word : words) {
        py::object found = first_token_writing(doc, word);
        if (found.is_none() || !verb_pos.contains(found.attr(KS("pos_")))) return py::none();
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
    m.attr(KS("_first_tokens_direct")) = true;  // off: each word walks the tokens
    m.def("verb_lemma_in_sentence", &verb_lemma_in_sentence, py::arg("text"),
          "The lower-cased lemma of `text` when the current sentence uses each of its words as a verb, else None.");
}

}  // namespace kestrum::oskarn
