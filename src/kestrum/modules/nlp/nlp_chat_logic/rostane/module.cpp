#include <cmath>
#include <cstdint>

#include "kestrum/native/py_bridge.hpp"
#include "rostane.hpp"

namespace kestrum::rostane {

bool is_missing(py::handle value) {
    if (value.is_none()) return true;
    if (PyFloat_Check(value.ptr())) return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
    static PyObject* floating = [] {
        PyObject* f = py::module_::import("numpy").attr(KS("floating")).ptr();
        Py_INCREF(f);
        return f;
    }();
    int is_floating = PyObject_IsInstance(value.ptr(), floating);
    if (is_floating < 0) throw py::error_already_set();
    if (!is_floating) return false;
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return std::isnan(v);
}

bool no_rows(py::handle table) { return table.is_none() || py::len(table) == 0; }

namespace {

py::list read_column(py::handle table, const char* name) { return table[py::str(name)].attr(KS("tolist"))(); }

}  // namespace

bool is_process_table(py::handle table) {
    // Only a loaded grellin keeps such tables: the host's schema and synonyms, and each connector's schema
    // kept for answering.
    return native::held_in_module_cache(kGrellin, "_schema_cache", table) ||
           native::held_in_module_cache(kGrellin, "_synonyms_cache", table) ||
           native::held_in_module_cache_entries(kGrellin, "_answering_schema_cache", 3, 2, table);
}

// A process table's columns are read once for the process (the module's `_host_schema_columns`);
// another table's once per sentence's query parse (while the parse memo is set: the tables a parse is
// given do not change while it runs); else at each call.
py::list column(py::handle table, const char* name) {
    py::object id = py::int_(reinterpret_cast<std::uintptr_t>(table.ptr()));
    auto read = [&] { return read_column(table, name); };
    if (is_process_table(table)) {
        py::object cache = state(KS("_host_schema_columns"));
        if (PyDict_Check(cache.ptr())) return native::kept_column(cache.ptr(), table, py::make_tuple(id, name), 256, read);
        return read();
    }
    py::object memo = parse_memo();
    if (PyDict_Check(memo.ptr())) return native::kept_column(memo.ptr(), table, py::make_tuple("column", id, name), 0, read);
    return read();
}

py::object parse_memo() { return state(KS("_declared_synonyms_memo")).attr(KS("get"))(); }

bool has_column(py::handle table, const char* name) { return table.attr(KS("columns")).contains(py::str(name)); }

}  // namespace kestrum::rostane

namespace py = pybind11;

PYBIND11_MODULE(rostane, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Semantic schema matching: settings, attribute-term guard, label embeddings, ranked matches.";
        m.attr(KS("monotonic")) = py::module_::import("time").attr(KS("monotonic"));
        m.attr(KS("pd")) = py::module_::import("pandas");
        m.attr(KS("dw_log")) = py::module_::import("kestrum.modules.nlp.platform.dremont").attr(KS("dw_log"));
        kestrum::rostane::bind_settings(m);
        kestrum::rostane::bind_labels(m);
        kestrum::rostane::bind_matching(m);
    });
}
