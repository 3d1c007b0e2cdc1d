#pragma once
// tamberl: settings, DB connectors, SQL and ORM execution, result sets and data utilities.
// Each feature file binds its own names; module.cpp calls them in dependency order.
#include <pybind11/pybind11.h>

#include "kestrum/native/interned_text.hpp"

#include <utility>

namespace kestrum::tamberl {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.platform.tamberl";

// The tamberl module itself, for reading its state (dw_log, caches, services) at call time:
// other modules and tests replace those attributes.
py::module_ self_module();

// True when looking `name` up on tamberl's module `module` finds nothing: not in its dict nor its type, the
// module's type and module-level __getattr__ those set at load, and `name` none of the names they make on
// a lookup. False whenever that cannot be told so (the lookup itself then answers).
bool name_unbound(const py::module_& module, const char* name);

// Notes the module-level __getattr__ the module was loaded with (see name_unbound).
void remember_loaded_module_getattr(const py::module_& m);

// A top-level module by its import name, spelled in the code: its sys.modules entry, as `import` gives
// it once loaded, or the import itself. (A dotted name is imported: the import of a loaded submodule
// still fails while its package's entry is None.)
#define LOADED_MODULE(name) ::kestrum::native::loaded_module_by_key(KS(name), (name))

// The current value of one module attribute.
py::object state(const char* name);

// Whether the module's switch under the interned `key` (a fast path's `_..._direct` attribute, KS(name))
// is on: missing counts as off.
bool switch_on(const py::handle& key);

// Calls the module's current dw_log with positional values (relevance first). Never raises: a
// failing log is dropped.
void log_values(const py::tuple& values);

template <class... Values>
void log(Values&&... values) {
    py::gil_scoped_acquire gil;
    try {
        log_values(py::make_tuple(std::forward<Values>(values)...));
    } catch (py::error_already_set& e) {
        e.restore();
        PyErr_Clear();
    }
}

void bind_signals(pybind11::module_& m);
void bind_state(pybind11::module_& m);
void bind_settings(pybind11::module_& m);
void bind_rset(pybind11::module_& m);
void bind_query_text(pybind11::module_& m);
void bind_frames(pybind11::module_& m);
void bind_model_lookup(pybind11::module_& m);
void bind_mutability(pybind11::module_& m);
void bind_connectors(pybind11::module_& m);
void bind_connections(pybind11::module_& m);
void bind_sql_exec(pybind11::module_& m);
void bind_orm_query(pybind11::module_& m);
void bind_model_helpers(pybind11::module_& m);
void bind_entities(pybind11::module_& m);
void bind_cell_entity(pybind11::module_& m);
void bind_orm_exec(pybind11::module_& m);
void bind_dates(pybind11::module_& m);
void bind_main_attributes(pybind11::module_& m);
void bind_cause_effect(pybind11::module_& m);

inline py::module_ sa() { return py::module_::import("sqlalchemy"); }

}  // namespace kestrum::tamberl
