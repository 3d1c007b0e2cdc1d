#pragma once
// rostane: the semantic tier of schema matching: its settings, the attribute-term guard, label
// texts and their embeddings, and the ranking of entity types and attributes by meaning.
#include <pybind11/pybind11.h>

#include "kestrum/native/interned_text.hpp"

#include "kestrum/native/py_bridge.hpp"

#include <utility>

namespace kestrum::rostane {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_chat_logic.rostane";
inline constexpr const char* kTamberl = "kestrum.modules.nlp.platform.tamberl";
inline constexpr const char* kGrellin = "kestrum.modules.nlp.nlp_chat_logic.grellin";
inline constexpr const char* kOstrin = "kestrum.modules.nlp.nlp_chat_logic.ostrin";
inline constexpr const char* kOskarn = "kestrum.modules.nlp.nlp_chat_logic.oskarn";

// The module as importing it gives it (its sys.modules entry, read there directly).
inline py::module_ self_module() { return native::loaded_module_by_key(KS(kModuleName), kModuleName); }
inline py::object state(const char* name) { return self_module().attr(name); }
inline py::object state(py::handle name) { return self_module().attr(name); }
// Another deliverable's name, looked up now.
inline py::object other(const char* module, const char* name) { return native::loaded_module(module).attr(name); }
// The same, for a module and a name spelled at the call site (read through their interned texts).
#define ROSTANE_OTHER(module, name) (::kestrum::native::loaded_module_by_key(KS(module), module).attr(KS(name)))

// Calls the module's current dw_log; a failing log is dropped.
template <class... Values>
void log(Values&&... values) {
    try {
        state(KS("dw_log"))(std::forward<Values>(values)...);
    } catch (py::error_already_set&) {
    }
}

// None, a float NaN or a NumPy floating NaN.
bool is_missing(py::handle value);
// A table that is None or has no rows.
bool no_rows(py::handle table);
// True for one of the tables grellin keeps for the process: a host schema table (its `_schema_cache`) or
// a locale's synonyms table read from its file (its `_synonyms_cache`). Those are shared by every answer
// and never changed in place; a new host schema or a changed file gives new tables.
bool is_process_table(py::handle table);
// The column's values as a list (the caller's own).
py::list column(py::handle table, const char* name);
// The memo dict of the current sentence's query parse, or None outside one.
py::object parse_memo();
bool has_column(py::handle table, const char* name);

// True while _embed_labels and _embed_query_term are the module's own, as bound at load.
bool embeddings_are_own(const py::module_& self);
// True while _declared_synonyms_by_owner is the module's own, as bound at load.
bool declared_synonyms_are_own(const py::module_& self);

void bind_settings(py::module_& m);
void bind_labels(py::module_& m);
void bind_matching(py::module_& m);

}  // namespace kestrum::rostane
