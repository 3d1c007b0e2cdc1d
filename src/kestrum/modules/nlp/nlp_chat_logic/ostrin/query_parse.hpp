#pragma once
// The query parse driver and the steps it owns (conversion of SVO sub-sentences, term resolution,
// relating sub-sentences, the insert parse): glue over the parser object, the SVO records and the
// schema elements, which stay Python objects; the matching and composition they call do the work.
#include <initializer_list>
#include <string>

#include "ostrin.hpp"

namespace kestrum::ostrin::parse {

// An attribute of an object (the parser, a record, an element).
// The names are spelled in the code: looked up by their interned texts.
inline py::object get(py::handle obj, const char* field) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), spelled(field).ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}
inline void set(py::handle obj, const char* field, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), spelled(field).ptr(), value.ptr()) < 0) throw py::error_already_set();
}
// getattr(obj, field, fallback), as py::getattr gives it (any failure of the lookup gives the fallback).
inline py::object get_or(py::handle obj, const char* field, py::handle fallback) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), spelled(field).ptr());
    if (!value) {
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return py::reinterpret_steal<py::object>(value);
}

inline bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `item in container`, by equality.
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool text_is(py::handle value, const char* text) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// A keyword result or name that means "nothing": the empty text or one blank (non-texts count as found).
inline bool nothing(py::handle value) { return is_blank(value); }

inline py::list new_list() { return py::list(); }
// A new list of the items of any iterable (py::list(x) would hand back x itself when it is a list).
inline py::list copy_list(py::handle items) {
    PyObject* l = PySequence_List(items.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}
inline py::list list_of(std::initializer_list<const char*> texts) {
    py::list l;
    for (const char* t : texts) l.append(py::str(t));
    return l;
}

inline std::size_t length(py::handle value) { return py::len(value); }

// The values of a step's result, as many as it must give (Python's unpacking error otherwise).
inline py::tuple unpack(const py::object& result, std::size_t n) {
    py::tuple values = py::reinterpret_steal<py::tuple>(PySequence_Tuple(result.ptr()));
    if (!values) throw py::error_already_set();
    std::size_t got = values.size();
    if (got < n)
        throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(got) + ")");
    if (got > n) throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    return values;
}

inline bool instance_of(py::handle value, const char* class_name) {
    int r = PyObject_IsInstance(value.ptr(), name(class_name).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool is_entity_type_element(py::handle value) { return instance_of(value, "schema_entity_type_class"); }
inline bool is_attribute_element(py::handle value) { return instance_of(value, "schema_attribute_class"); }

// The words of a term (split on runs of white space) and a phrase of words.
inline py::list words_of(py::handle term) { return py::str(term).attr(KS("split"))(); }
inline py::str joined(py::handle words) { return py::str(" ").attr(KS("join"))(words); }
// The word list without its last word (a new list: groups already recorded keep their words).
inline py::list without_last(const py::list& words) {
    py::list out;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) out.append(words[i]);
    return out;
}
inline py::list slice(const py::list& words, std::size_t from, std::size_t to) {
    py::list out;
    for (std::size_t i = from; i < to && i < words.size(); ++i) out.append(words[i]);
    return out;
}
// The most words of a term that its resolution tries as one phrase. A term is resolved by its leading
// phrases, longest first, each try costing about its phrase's length; no schema name, synonym or value
// that a question names runs this long, and the tries of a longer run of words (a pasted text) would
// grow with its square. The rest of a term whose leading phrase resolves is a term of its own.
constexpr std::size_t kMaxTermPhraseWords = 16;
// The words a term's resolution starts from: its leading kMaxTermPhraseWords words.
inline py::list leading_phrase_words(const py::list& words) {
    return words.size() > kMaxTermPhraseWords ? slice(words, 0, kMaxTermPhraseWords) : words;
}

// Replaces the contents of `target` (a list) by the items of `source`, keeping `target` the same object.
inline void replace_contents(py::handle target, py::handle source) {
    if (PySequence_SetSlice(target.ptr(), 0, PY_SSIZE_T_MAX, source.ptr()) < 0) throw py::error_already_set();
}

// An entity type element's name, "" for none.
inline py::object entity_type_name(py::handle element) {
    if (element.is_none()) return py::str("");
    return get_or(element, "schema_entity_type_name", py::str(""));
}

// A Python exception other than Exception's family (KeyboardInterrupt, SystemExit) is never caught.
inline bool is_ordinary_error(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// A term's letters and digits, lower-cased as Python lower-cases ("billing country", "BillingCountry" and
// "billing_country" are one spelling); "" for a value that is not a text.
std::string letters_of(py::handle text);

// The class gains the steps below as methods (first argument the parser).
void add_conversion_steps(py::object cls);
void add_resolution_steps(py::object cls);
// Whether a row of keyword type "attribute" of the synonyms names the attribute by the term.
bool attribute_named_by_vocabulary(py::handle term, py::handle attribute, py::handle synonyms_df);
// The entity type nearest the sentence's own among those owning the attribute alike, or None.
py::object nearest_owner_of(const py::object& attribute, const py::object& attributes_table, const py::object& relations,
                            const py::object& sub_sentence, const py::object& term, const py::object& subjects,
                            const py::object& objects, const py::object& synonyms_df);
void add_relating_steps(py::object cls);
void add_delimit_steps(py::object cls);

// step(*args, **keywords) of the resolution step `step` looked up on the parser `self`; the module's own,
// bound to it, is run without the call machinery.
py::object call_determine_and_append(py::handle self, const py::object& step, const py::tuple& args,
                                     const py::dict& keywords);

// Wraps a function whose first argument is the parser as a method of any class.
inline py::object as_method(py::cpp_function f) {
    return py::reinterpret_steal<py::object>(PyInstanceMethod_New(f.ptr()));
}

// The entity type a single-column foreign key `attribute` of `owner` refers to, by the many-to-one
// rows of a relations table; None when it is no such key.
py::object foreign_key_target(py::handle relations, py::handle owner, py::handle attribute);
// The entity type one relation away from `type_name` one of whose text attributes stores `word` whole,
// case aside: (related type, attribute, stored value), or None.
py::object related_stored_value(const py::object& type_name, const py::object& word, const py::object& relations,
                                const py::object& attributes, const py::object& connector);

inline const std::string kRule(62, '_');

}  // namespace kestrum::ostrin::parse

namespace kestrum::ostrin {
// True while a second call of determine_SO_entity_type_and_relation_in_schema with the arguments of the
// first can only give an equal answer and leave no other trace: it and every function it reaches through
// the namespace are the module's own, and no trace line of theirs is printed (the host's dw_log, here and
// in the semantic matcher, with a level below every line they write).
bool entity_relation_repeat_is_idle();
void bind_query_driver(py::module_& m);
void bind_insert_parse(py::module_& m);
}  // namespace kestrum::ostrin
