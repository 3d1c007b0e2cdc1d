#pragma once
// Answer confidence: the answering-method vocabulary, the request context and attempt banner,
// confidence columns and stamps, settings and heuristics, the retry loop's queries and the
// confidence reports.
#include <pybind11/pybind11.h>

#include "kestrum/native/module_glue.hpp"
#include "kestrum/native/py_bridge.hpp"

#include <functional>
#include <string>

namespace kestrum::calvet {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_agentic_logic.calvet";

// The module itself, and a name of its dict read now (tests and other modules replace them).
// The module as importing it gives it: its sys.modules entry when it is there (importing it again
// only looks it up), else the import itself.
using native::loaded_module;
py::module_ self_module();
py::object state(const char* name);

// One dw_log line at `relevance`, with a colour or without (nullptr).
void log_line(int relevance, const std::string& text, const char* colour = nullptr);

// As log_line, for a line put together from values: `render` runs only when the line is printed.
void log_lazy(int relevance, std::function<std::string()> render, const char* colour = nullptr);

// The text of a caught Python error; str(value) as UTF-8; the same for a log line, never raising.
using native::glue::error_text;
using native::glue::text_of;
using native::glue::loose_text;



// Python truthiness; a failing __bool__ raises.
inline bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `_`(text) of the module dict, as text.
py::object translated(const char* text);

// get_current_answer_retries(), for the stamps.
py::object current_answer_retries();

void bind_vocabulary(py::module_& m);
void bind_context(py::module_& m);
void bind_stamps(py::module_& m);
void bind_heuristics(py::module_& m);
void bind_retry(py::module_& m);
void bind_reports(py::module_& m);
void bind_charts(py::module_& m);

inline bool is_empty(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) {
        PyErr_Clear();
        return false;
    }
    return r == 0;
}

inline py::object python_int(py::handle value) {
    PyObject* r = PyNumber_Long(value.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

inline py::object equals(py::handle left, py::handle right) {
    PyObject* r = PyObject_RichCompare(left.ptr(), right.ptr(), Py_EQ);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace kestrum::calvet
