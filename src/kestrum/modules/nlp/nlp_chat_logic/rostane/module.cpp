#include <cmath>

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

py::list column(py::handle table, const char* name) { return table[py::str(name)].attr("tolist")(); }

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
