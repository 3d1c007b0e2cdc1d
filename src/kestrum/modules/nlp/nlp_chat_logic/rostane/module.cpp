#include <cmath>
#include <cstdint>

#include "kestrum/native/py_bridge.hpp"
#include "rostane.hpp"

namespace kestrum::rostane {

bool is_missing(py::handle value) {
    if (value.is_none()) return true;
    if (PyFloat_Check(value.ptr())) return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
    static PyObject* floating = [] {
        PyObject* f = py::module_::import("numpy").attr("floating").ptr();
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

py::list read_column(py::handle table, const char* name) { return table[py::str(name)].attr("tolist")(); }


// The (table, values) entry under key of a dict, read when missing; the table is held so that no other
// takes its address while the entry lives.
py::list kept_column(PyObject* store, py::handle table, const char* name, const py::tuple& key, Py_ssize_t bound) {
    PyObject* hit = PyDict_GetItemWithError(store, key.ptr());
    if (!hit && PyErr_Occurred()) throw py::error_already_set();
    py::list values;
    if (hit && PyTuple_Check(hit) && PyTuple_GET_SIZE(hit) == 2 && PyTuple_GET_ITEM(hit, 0) == table.ptr() &&
        PyList_Check(PyTuple_GET_ITEM(hit, 1))) {
        values = py::reinterpret_borrow<py::list>(PyTuple_GET_ITEM(hit, 1));
    } else {
        values = read_column(table, name);
        if (bound > 0 && PyDict_Size(store) >= bound) PyDict_Clear(store);
        py::tuple entry = py::make_tuple(py::reinterpret_borrow<py::object>(table), values);
        if (PyDict_SetItem(store, key.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    }
    // The caller's own list.
    return py::reinterpret_steal<py::list>(PyList_GetSlice(values.ptr(), 0, PyList_GET_SIZE(values.ptr())));
}

}  // namespace

bool is_process_table(py::handle table) {
    // Only a loaded grellin keeps such tables.
    return native::held_in_module_cache(kGrellin, "_schema_cache", table) ||
           native::held_in_module_cache(kGrellin, "_synonyms_cache", table);
}

// A process table's columns are read once for the process (the module's `_host_schema_columns`);
// another table's once per sentence's query parse (while the parse memo is set: the tables a parse is
// given do not change while it runs); else at each call.
py::list column(py::handle table, const char* name) {
    py::object id = py::int_(reinterpret_cast<std::uintptr_t>(table.ptr()));
    if (is_process_table(table)) {
        py::object cache = state("_host_schema_columns");
        if (PyDict_Check(cache.ptr())) return kept_column(cache.ptr(), table, name, py::make_tuple(id, name), 256);
        return read_column(table, name);
    }
    py::object memo = parse_memo();
    if (PyDict_Check(memo.ptr())) return kept_column(memo.ptr(), table, name, py::make_tuple("column", id, name), 0);
    return read_column(table, name);
}

py::object parse_memo() { return state("_declared_synonyms_memo").attr(native::interned("get"))(); }

bool has_column(py::handle table, const char* name) { return table.attr("columns").contains(py::str(name)); }

}  // namespace kestrum::rostane

namespace py = pybind11;

PYBIND11_MODULE(rostane, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Semantic schema matching: settings, attribute-term guard, label embeddings, ranked matches.";
        m.attr("monotonic") = py::module_::import("time").attr("monotonic");
        m.attr("pd") = py::module_::import("pandas");
        m.attr("dw_log") = py::module_::import("kestrum.modules.nlp.platform.dremont").attr("dw_log");
        kestrum::rostane::bind_settings(m);
        kestrum::rostane::bind_labels(m);
        kestrum::rostane::bind_matching(m);
    });
}
