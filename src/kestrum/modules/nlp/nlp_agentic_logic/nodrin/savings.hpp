#pragma once
// Token capture, execution savings and their stamping, and the plan-savings reports and charts:
// the declarations their feature files share.
#include "nodrin.hpp"
#include "vocabulary.hpp"
#include "kestrum/native/module_glue.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrum::nodrin::savings {

// The module itself, and a name of its dict read now (tests and other modules replace them).
py::module_ self_module();
py::object state(const char* name);
py::module_ loaded_module(const char* name);

// One dw_log line at relevance 1 in `colour`; `log_lazy` renders its text only when it is printed.
void log_line(const std::string& text, const char* colour);
void log_lazy(std::function<std::string()> render, const char* colour);

// The text of a caught Python error; str(value) as UTF-8; str(value) for a log line, never raising.
using native::glue::error_text;
using native::glue::text_of;
using native::glue::loose_text;

// Python truthiness; a failing __bool__ raises.
inline bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// int(value) as Python computes it (raises as int() does).
py::object python_int(py::handle value);

// A token count read leniently: a falsy value is 0, anything else int(value) (raising as int() does).
py::object lenient_count(py::handle value);

// mapping.get(key) (None when absent) for any mapping.
py::object get_or_none(py::handle mapping, const char* key);

// Whether `value` is a mapping (collections.abc.Mapping).
bool is_mapping(py::handle value);

// A whole number for Python: an exact integer or a double (Python's int + float rules), summed in row order.
struct Number {
    bool is_float = false;
    __int128 whole = 0;
    double real = 0.0;

    void add(const Number& other);
    // int(self) (toward zero) as a Python int.
    py::object truncated() const;
};

// A Python int or float as a Number; anything else (and a float that is not finite) is 0.
Number number_of(py::handle value);

// An integer as a Python int (exact for any width).
py::object python_int_of(__int128 value);

// pandas, loaded at first use.
py::module_ pandas();

// The savings table's eight columns, in order, and an empty table with them.
py::list savings_column_list();
py::object empty_savings_frame();

// Whether a frame is None or holds no row.
bool frame_empty(const py::object& df);

// A column of timestamps from any values: unreadable values are missing, time-zone-aware ones are
// converted to UTC and made naive (naive ones are kept as they are).
py::object naive_utc_timestamps(const py::object& column);

void bind_token_capture(py::module_& m);
void bind_execution_savings(py::module_& m);
void bind_savings_reports(py::module_& m);
void bind_savings_charts(py::module_& m);

// Whether `value` is a text equal to `text` (no other value equals one; pandas' missing markers,
// whose truth raises, are not compared).
inline bool equals_text(py::handle value, const char* text) {
    if (!PyUnicode_Check(value.ptr())) return false;
    PyObject* r = PyObject_RichCompare(value.ptr(), py::str(text).ptr(), Py_EQ);
    if (r == nullptr) throw py::error_already_set();
    int truth = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

}  // namespace kestrum::nodrin::savings
