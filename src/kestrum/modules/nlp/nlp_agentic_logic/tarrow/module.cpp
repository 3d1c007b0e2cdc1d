/*
 * Builds the module and gives its binding code small helpers for reading tables and for reaching
 * names in the module's dict. Loading first publishes the imported names, next remembers the dict,
 * and then runs the two binders, so own() has its dict before they start. A name replaced in that
 * dict takes effect at the next call of own(), while the table helpers keep no state.
 */
#include "tarrow.hpp"

#include "kestrum/native/py_bridge.hpp"

namespace kestrum::tarrow {

namespace {
// The module's own namespace (set once when it loads), never a stand-in under its name in sys.modules.
PyObject* own_dict = nullptr;
}  // namespace

void remember_module(py::module_& m) {
    own_dict = m.attr("__dict__").ptr();
    // The pointer is borrowed from a temporary, so the extra reference keeps the dict alive for
    // later own() calls.
    Py_INCREF(own_dict);
}

py::object own(const char* name) {
    PyObject* value = PyDict_GetItemString(own_dict, name);
    if (!value) {
        PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%s'", kModuleName, name);
        throw py::error_already_set();
    }
    // The dict lookup gives a borrowed reference, so the result takes a reference of its own and
    // outlives a replacement of the name.
    return py::reinterpret_borrow<py::object>(value);
}

bool empty_cell(const py::handle& value) {
    if (value.is_none()) return true;
    if (PyFloat_Check(value.ptr())) {
        double v = PyFloat_AS_DOUBLE(value.ptr());
        // NaN is the one float that differs from itself; 0.0 therefore counts as a filled cell.
        return v != v;
    }
    if (PyUnicode_Check(value.ptr())) return PyUnicode_GET_LENGTH(value.ptr()) == 0;
    return false;
}

bool no_rows(const py::handle& table) {
    if (table.is_none()) return true;
    return py::len(table) == 0;
}

bool has_column(const py::handle& table, const char* name) {
    py::object columns = table.attr("columns");
    return columns.attr("__contains__")(py::str(name)).cast<bool>();
}

py::list column_values(const py::handle& table, const char* name) {
    py::object column = table[py::str(name)];
    return column.attr("tolist")();
}

py::object row_at(const py::handle& table, Py_ssize_t i) {
    // Selects by position, not by index label, so i counts rows from 0 even after filtering or
    // sorting.
    return table.attr("iloc")[py::int_(i)];
}

}  // namespace kestrum::tarrow

PYBIND11_MODULE(tarrow, m) {
    kestrum::native::module_init([&] {
        namespace py = pybind11;
        m.doc() = "The suggestion entity adapter and the display labels of models, fields and connector names.";
        py::module_ typing = py::module_::import("typing");
        m.attr("Callable") = typing.attr("Callable");
        m.attr("Optional") = typing.attr("Optional");
        m.attr("dw_pretty_df_column_names") =
            py::module_::import("kestrum.modules.nlp.platform.tamberl").attr("dw_pretty_df_column_names");
        m.attr("_") = py::module_::import("kestrum.modules.nlp.platform.orrin").attr("_");
        kestrum::tarrow::remember_module(m);
        kestrum::tarrow::bind_labels(m);
        kestrum::tarrow::bind_entities(m);
    });
}
