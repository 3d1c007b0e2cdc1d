// The savings side's shared helpers (module state, logging, lenient counts, Python-exact sums) and
// its entry, which binds token capture, execution savings, the reports and the charts.
#include "savings.hpp"

#include "kestrum/native/module_glue.hpp"
#include "kestrum/native/py_bridge.hpp"

#include <cmath>

namespace kestrum::nodrin {

namespace savings {

py::module_ loaded_module(const char* name) { return native::loaded_module(name); }

py::module_ self_module() { return loaded_module(kModuleName); }

py::object state(const char* name) { return self_module().attr(name); }

// Takes text that is already built, which suits short messages; `log_lazy` is for text that is
// costly to make.
void log_line(const std::string& text, const char* colour) { native::glue::log_line(state("dw_log"), 1, text, colour); }

void log_lazy(std::function<std::string()> render, const char* colour) {
    native::glue::log_lazy(state("dw_log"), 1, std::move(render), colour);
}

// PyNumber_Long behaves like int(): it truncates floats toward zero and parses text. It returns a
// new reference, which the wrapper takes over.
py::object python_int(py::handle value) {
    PyObject* r = PyNumber_Long(value.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object lenient_count(py::handle value) {
    // The truth test comes first because int(None) and int("") would raise. "0" is a non-empty
    // text, so it goes through int() and still gives 0.
    if (!truthy(value)) return py::int_(0);
    return python_int(value);
}

py::object get_or_none(py::handle mapping, const char* key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject* hit = PyDict_GetItemString(mapping.ptr(), key);
        // The dict lookup returns a borrowed reference, so a new one is taken for the caller.
        return hit ? py::reinterpret_borrow<py::object>(hit) : py::none();
    }
    return mapping.attr("get")(key);
}

bool is_mapping(py::handle value) {
    if (PyDict_Check(value.ptr())) return true;
    // The Mapping type is looked up once and then reused, as this check may run for many values.
    // Its reference is released on purpose so that it is never freed.
    static PyObject* mapping_type = [] {
        py::object t = py::module_::import("collections.abc").attr("Mapping");
        return t.release().ptr();  // kept for the life of the process
    }();
    int r = PyObject_IsInstance(value.ptr(), mapping_type);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void Number::add(const Number& other) {
    // Two integers add exactly. Once a float joins, the total stays a float: 3 plus 0.5 gives 3.5,
    // and adding 2 then gives 5.5.
    if (!is_float && !other.is_float) {
        whole += other.whole;
        return;
    }
    double left = is_float ? real : static_cast<double>(whole);
    double right = other.is_float ? other.real : static_cast<double>(other.whole);
    // From here on `real` holds the total and `whole` is stale, so readers must check `is_float`
    // first.
    is_float = true;
    real = left + right;
}

py::object python_int_of(__int128 value) {
    // Values that fit in 64 bits convert directly; wider ones go through decimal text, as pybind11
    // has no conversion for 128-bit integers.
    if (value >= INT64_MIN && value <= INT64_MAX) return py::int_(static_cast<long long>(value));
    bool negative = value < 0;
    // The most negative 128-bit value has no positive counterpart, so 1 is added before negating
    // and given back in unsigned arithmetic. For -5 that is -(-4) + 1 = 5.
    unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-(value + 1)) + 1
                                           : static_cast<unsigned __int128>(value);
    std::string digits;
    while (magnitude > 0) {
        // Digits come out lowest first, so each goes in at the front: 120 yields 0, then 2, then
        // 1.
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    }
    if (negative) digits.insert(digits.begin(), '-');
    PyObject* r = PyLong_FromString(digits.c_str(), nullptr, 10);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object Number::truncated() const {
    if (!is_float) return python_int_of(whole);
    // Truncates toward zero, so 7.9 gives 7 and -7.9 gives -7. Finite values can still add up to
    // infinity, and the conversion then raises OverflowError.
    PyObject* r = PyLong_FromDouble(real);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

Number number_of(py::handle value) {
    Number n;
    PyObject* p = value.ptr();
    // bool is a subclass of int in Python, so it is tested first; True counts as 1 and False as 0.
    if (PyBool_Check(p)) {
        n.whole = p == Py_True ? 1 : 0;
    } else if (PyLong_Check(p)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
        if (overflow == 0) {
            // -1 is both a valid value and the error marker, so the error indicator decides.
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            n.whole = v;
        } else {
            // Wider than 64 bits: through its digits (no token count comes near 128 bits).
            std::string digits = py::str(value).cast<std::string>();
            bool negative = !digits.empty() && digits[0] == '-';
            // Any 38-digit number fits in a signed 128-bit integer, whose limit is about 1.7 times
            // 10 to the 38th. A negative number gets one more character for its sign.
            if (digits.size() > (negative ? 39u : 38u)) {
                PyErr_SetString(PyExc_OverflowError, "token count too large");
                throw py::error_already_set();
            }
            __int128 acc = 0;
            for (char c : digits) {
                if (c >= '0' && c <= '9') acc = acc * 10 + (c - '0');
            }
            n.whole = negative ? -acc : acc;
        }
    } else if (PyFloat_Check(p)) {
        double v = PyFloat_AS_DOUBLE(p);
        // NaN and infinity leave `n` at integer 0, so one missing value in a column does not spoil
        // the whole sum.
        if (std::isfinite(v)) {
            n.is_float = true;
            n.real = v;
        }
    } else {
        // numpy scalars and other numbers: through float or int as Python would add them.
        PyObject* as_index = PyNumber_Index(p);
        if (as_index != nullptr) {
            py::object i = py::reinterpret_steal<py::object>(as_index);
            return number_of(i);
        }
        PyErr_Clear();
        // Float conversion also parses text, so "12" counts as 12.0, while "abc" and None fail
        // here and count as 0.
        PyObject* as_float = PyNumber_Float(p);
        if (as_float != nullptr) {
            py::object f = py::reinterpret_steal<py::object>(as_float);
            return number_of(f);
        }
        PyErr_Clear();
    }
    return n;
}

py::module_ pandas() { return loaded_module("pandas"); }

namespace {

constexpr const char* kSavingsColumns[] = {
    "creation_date",          "execution_mode",        "executed_plan_name",
    "agentic_baseline_input_tokens", "agentic_baseline_output_tokens",
    "saved_input_tokens",     "saved_output_tokens",   "baseline_source",
};

}  // namespace

py::list savings_column_list() {
    // A new list is built for each call, so a caller may change its copy without affecting others.
    py::list columns;
    for (const char* c : kSavingsColumns) columns.append(c);
    return columns;
}

py::object empty_savings_frame() { return pandas().attr("DataFrame")(py::arg("columns") = savings_column_list()); }

bool frame_empty(const py::object& df) { return df.is_none() || py::len(df) == 0; }

py::object naive_utc_timestamps(const py::object& column) {
    py::module_ pd = pandas();
    // utc=True reads naive values as UTC and converts aware ones to it; dropping the zone then leaves
    // naive values as they were and aware ones at their UTC time. "mixed" reads each text by itself.
    auto convert = [&](const py::object& values) {
        // With "coerce", a value that cannot be read becomes NaT instead of failing the column. A
        // time of 12:00+02:00 is converted to 10:00 UTC, and a naive 12:00 stays 12:00.
        py::object stamps = pd.attr("to_datetime")(values, py::arg("errors") = "coerce", py::arg("utc") = true,
                                                   py::arg("format") = "mixed");
        return stamps.attr("dt").attr("tz_convert")(py::none());
    };
    try {
        return convert(column);
    } catch (py::error_already_set& e) {
        // Interrupts and exits are passed on; other failures lead to one more attempt from text,
        // and an error in that attempt reaches the caller.
        if (!e.matches(PyExc_Exception)) throw;
        // Values pandas will not take together (flags among dates): each read from its text.
        return convert(column.attr("astype")("str"));
    }
}

}  // namespace savings

void bind_savings(py::module_& m) {
    savings::bind_token_capture(m);
    savings::bind_execution_savings(m);
    savings::bind_savings_reports(m);
    savings::bind_savings_charts(m);
}

}  // namespace kestrum::nodrin
