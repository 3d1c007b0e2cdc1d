#pragma once
// lurrow: colloquial terms of a sentence piece. An organisation's own names for a filtered set of
// one entity type are found in the piece, replaced by a word for the entity type before parsing,
// interpreted by their Delimit sentences and explained to the other answering methods.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrum::lurrow {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_chat_logic.lurrow";
inline constexpr const char* kVinskModule = "kestrum.modules.nlp.nlp_chat_logic.vinsk";

// The module itself and one attribute of its dict, read now (tests and other modules replace them).
py::module_ self_module();
py::object state(const char* name);

// Calls the current dw_log with the given parts (relevance first); a failing log is dropped.
void log_values(const py::tuple& values);
template <class... Values>
void log(Values&&... values) {
    log_values(py::make_tuple(std::forward<Values>(values)...));
}

// Python's str.lower / str.strip of a text.
py::str lower(const py::handle& text);
py::str strip(const py::handle& text);

// Code points of a str and back (offsets and lengths are counted in code points).
std::u32string to_u32(const py::handle& text);
py::str from_u32(const std::u32string& text);

// The current translation of a message template (through the module's `_`).
py::str translate(const char* message);

// Fills the named placeholders "{name}" of a template in one pass: a value that itself holds a
// placeholder is not filled again, and unknown or unbalanced braces stay as written.
std::u32string fill_placeholders(const std::u32string& message,
                                 const std::vector<std::pair<std::u32string, std::u32string>>& values);

// html.escape(text, quote=True).
std::u32string html_escape(const std::u32string& text);

// Shared between the feature files.
py::list colloquial_term_rows(const py::object& synonyms_df);
py::str normalized_name(const py::handle& name);
py::object current_sentence_context();
// Whether `search` is the module's own find_colloquial_term_matches as bound at load (it reads the words'
// texts, lemmas, offsets and punctuation flags of the document, never its entities).
bool is_own_term_search(const py::handle& search);

void bind_records(py::module_& m);
void bind_rows(py::module_& m);
void bind_matching(py::module_& m);
void bind_context(py::module_& m);
void bind_texts(py::module_& m);
void bind_definition_check(py::module_& m);

}  // namespace kestrum::lurrow
