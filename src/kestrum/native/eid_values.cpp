/*
 * Turns table cells into integer ids and tests them against an EidSet. coerce_eid_value defines
 * which cells count as ids, and eid_membership_mask repeats its rules on raw ints, floats and
 * strings so that common cells need no Python call. Ids that fit 64 bits and larger ones live in
 * separate stores, and adding and lookup must split them the same way. A change to the coercion
 * rules therefore has to be made in both paths, or the mask stops agreeing with the coercion.
 */
#include "kestrum/native/eid_values.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::native {

namespace {

// None means the text is no id, Small that the value was written to the out parameter, Big that it
// is all digits but too large. The out parameter is left untouched except for Small.
enum class TextEid { None, Small, Big };

// Reads a str the way coerce_eid_value does, without calling Python for the common forms:
// surrounding white space (str.isspace) is skipped, then every character must be a decimal digit
// of any script. Returns Big when the digits do not fit 64 bits (the caller then asks Python).
TextEid read_text_eid(PyObject* text, std::int64_t& out) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t begin = 0, end = n;
    while (begin < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, begin))) ++begin;
    while (end > begin && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
    if (begin == end) return TextEid::None;
    std::uint64_t value = 0;
    bool overflow = false;
    for (Py_ssize_t i = begin; i < end; ++i) {
        int digit = Py_UNICODE_TODECIMAL(PyUnicode_READ(kind, data, i));
        // A sign or a decimal point ends the reading here, so "-5" and "3.0" are no ids although
        // the int -5 and the float 3.0 are.
        if (digit < 0) return TextEid::None;
        // After an overflow the scan goes on without accumulating, because a later non-digit must
        // still turn the result into None rather than Big.
        if (!overflow) {
            // Tests before multiplying, so value never passes the signed maximum
            // 9223372036854775807. With value 922337203685477580, a digit 7 gives exactly that
            // maximum, while a digit 8 lowers the limit to 922337203685477579 and overflows.
            if (value > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - digit) / 10) {
                overflow = true;
            } else {
                value = value * 10 + static_cast<std::uint64_t>(digit);
            }
        }
    }
    if (overflow) return TextEid::Big;
    out = static_cast<std::int64_t>(value);
    return TextEid::Small;
}

}  // namespace

py::object digits_text_to_int(py::handle text) {
    py::object stripped = text.attr(KS("strip"))();
    if (!truthy(stripped.attr(KS("isdecimal"))())) return py::none();
    return py::int_(stripped);
}

py::object coerce_eid_value(py::handle value) {
    try {
        PyObject* v = value.ptr();
        // Must come before the integer test: bool is a subclass of int, so True would otherwise
        // become id 1.
        if (PyBool_Check(v)) return py::none();
        if (PyLong_Check(v)) {
            PyObject* r = PyNumber_Long(v);
            if (r == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        }
        if (PyFloat_Check(v)) {
            double d = PyFloat_AsDouble(v);
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            if (!std::isfinite(d) || std::floor(d) != d) return py::none();
            return py::reinterpret_steal<py::object>(PyLong_FromDouble(d));
        }
        return digits_text_to_int(py::str(value));
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they still reach the
        // caller.
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

void EidSet::add(py::handle python_int) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(python_int.ptr(), &overflow);
    // -1 is both a valid id and the error return, so only a pending Python error tells them apart.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0) {
        small_.insert(static_cast<std::int64_t>(v));
    } else {
        big_.push_back(py::reinterpret_borrow<py::object>(python_int));
    }
}

bool EidSet::contains_python(py::handle python_int) const {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(python_int.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // add puts every id that fits 64 bits in small_, so big_ need not be searched for one.
    if (overflow == 0) return contains_small(static_cast<std::int64_t>(v));
    for (const py::object& big : big_) {
        int eq = PyObject_RichCompareBool(big.ptr(), python_int.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq == 1) return true;
    }
    return false;
}

std::vector<char> eid_membership_mask(const py::list& cells, const EidSet& ids) {
    Py_ssize_t n = PyList_GET_SIZE(cells.ptr());
    std::vector<char> mask(static_cast<std::size_t>(n), 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* cell = PyList_GET_ITEM(cells.ptr(), i);
        bool hit = false;
        if (PyBool_Check(cell)) {
            hit = false;
        } else if (PyLong_CheckExact(cell)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(cell, &overflow);
            hit = overflow == 0 ? ids.contains_small(v) : ids.contains_python(cell);
        } else if (PyFloat_CheckExact(cell)) {
            double d = PyFloat_AS_DOUBLE(cell);
            if (std::isfinite(d) && std::floor(d) == d) {
                // The bounds lie just inside the 64-bit range of about 9.223e18, so the cast is
                // always defined. A float between them and the true limit, such as 9.21e18, takes
                // the Python int path, where contains_python still looks in small_.
                if (d >= -9.2e18 && d <= 9.2e18) {
                    hit = ids.contains_small(static_cast<std::int64_t>(d));
                } else {
                    py::object big = py::reinterpret_steal<py::object>(PyLong_FromDouble(d));
                    hit = ids.contains_python(big);
                }
            }
        } else if (PyUnicode_CheckExact(cell)) {
            std::int64_t v = 0;
            switch (read_text_eid(cell, v)) {
                case TextEid::None: hit = false; break;
                case TextEid::Small: hit = ids.contains_small(v); break;
                case TextEid::Big: {
                    py::object eid = coerce_eid_value(cell);
                    hit = !eid.is_none() && ids.contains_python(eid);
                    break;
                }
            }
        } else if (cell == Py_None) {
            hit = false;
        } else {
            // Subclasses of int, float and str land here too, since the tests above accept exact
            // types only and a subclass may convert itself differently.
            py::object eid = coerce_eid_value(cell);
            hit = !eid.is_none() && ids.contains_python(eid);
        }
        mask[static_cast<std::size_t>(i)] = hit ? 1 : 0;
    }
    return mask;
}

}  // namespace kestrum::native
