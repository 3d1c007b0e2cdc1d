/*
 * Tells native callers what the host's dw_log would do with a message, without calling it. Each
 * query first checks that the function handed in really is the host module's own, then reads that
 * function's module globals. The cheap query trusts the cached level only while the clock and the
 * settings objects show it to be current; the stronger one falls back on the host's own refresh.
 * Doubt or a failed lookup gives false, with Python errors from the checks cleared, so false means
 * "not known" rather than "will print". The Python API is used throughout, so the GIL must be
 * held.
 */
#include "kestrum/native/host_log.hpp"

namespace kestrum::native {

namespace {

// Compared with the __name__ in a function's globals, so it must match the host module's import
// path exactly.
constexpr const char* kHostLogModule = "corvane_framework.utils._log";

// Whether a function is the host log module's own function of that name: its code once seen to be (held in
// `known_code`), or a function of that name whose globals are the host module's.
bool is_host_function(PyObject* f, const char* qualified_name, PyObject*& known_code) {
    PyObject* code = PyFunction_GET_CODE(f);
    if (code == known_code) return true;
    PyObject* name = PyDict_GetItemString(PyFunction_GET_GLOBALS(f), "__name__");
    PyObject* qualname = reinterpret_cast<PyFunctionObject*>(f)->func_qualname;
    if (!name || !qualname || !PyUnicode_Check(name) || !PyUnicode_Check(qualname) ||
        PyUnicode_CompareWithASCIIString(name, kHostLogModule) != 0 ||
        PyUnicode_CompareWithASCIIString(qualname, qualified_name) != 0)
        return false;
    // The slot owns a reference: a code object kept alive cannot have its address reused by
    // another, which the pointer comparison above relies on. A function with new code, as after a
    // module reload, goes through the names again and replaces the slot.
    Py_INCREF(code);
    Py_XDECREF(known_code);
    known_code = code;
    return true;
}

// Whether a function is the host module's own dw_log.
bool is_host_log(PyObject* f) {
    static PyObject* known_code = nullptr;
    return is_host_function(f, "dw_log", known_code);
}

PyObject* new_interned(const char* text) { return PyUnicode_InternFromString(text); }

}  // namespace

bool host_log_drops(const py::handle& log_function, double relevance) {
    PyObject* f = log_function.ptr();
    if (!f || !PyFunction_Check(f)) return false;
    if (!is_host_log(f)) return false;
    // Created once and kept for the life of the process; interned keys let the dictionary lookups
    // succeed on pointer identity.
    static PyObject* k_clock = new_interned("_clock");
    static PyObject* k_after = new_interned("_level_refresh_after");
    static PyObject* k_data = new_interned("_environ_data");
    static PyObject* k_key = new_interned("_level_key");
    static PyObject* k_seen_var = new_interned("_level_seen_variable");
    static PyObject* k_memo = new_interned("_memo");
    static PyObject* k_seen_host = new_interned("_level_seen_host_settings");
    static PyObject* k_engine = new_interned("_engine_dict");
    static PyObject* k_seen_engine = new_interned("_level_seen_engine_settings");
    static PyObject* k_cache = new_interned("_dw_config_cache");
    static PyObject* k_level = new_interned("_level");
    PyObject* globals = PyFunction_GET_GLOBALS(f);
    auto value = [&](PyObject* key) { return PyDict_GetItemWithError(globals, key); };  // borrowed
    PyObject* clock = value(k_clock);
    PyObject* after = value(k_after);
    PyObject* data = value(k_data);
    PyObject* key = value(k_key);
    PyObject* seen_var = value(k_seen_var);
    PyObject* memo = value(k_memo);
    PyObject* seen_host = value(k_seen_host);
    PyObject* engine = value(k_engine);
    PyObject* seen_engine = value(k_seen_engine);
    PyObject* level = value(k_level);
    // A null from these lookups can mean an absent key or an error, so the error is cleared here
    // and absence is handled next.
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    // The exact type checks must precede the unchecked PyFloat_AS_DOUBLE reads and the dictionary
    // lookups below.
    if (!clock || !after || !data || !key || !seen_var || !memo || !seen_host || !engine || !seen_engine || !level ||
        !PyFloat_CheckExact(after) || !PyFloat_CheckExact(level) || !PyDict_CheckExact(data) || !PyDict_CheckExact(engine))
        return false;
    // The host's test, in its order: the clock first, then the three identities.
    PyObject* now = PyObject_CallNoArgs(clock);
    if (!now) {
        PyErr_Clear();
        return false;
    }
    const double now_value = PyFloat_CheckExact(now) ? PyFloat_AS_DOUBLE(now) : -1.0;
    const bool float_now = PyFloat_CheckExact(now);
    Py_DECREF(now);
    // At the refresh time itself the cached level already counts as stale.
    if (!float_now || now_value >= PyFloat_AS_DOUBLE(after)) return false;
    PyObject* variable = PyDict_GetItemWithError(data, key);
    if (!variable && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    // None stands for an unset variable. The comparison is by identity, so an equal but different
    // object counts as a change.
    if ((variable ? variable : Py_None) != seen_var) return false;
    if (memo != seen_host) return false;
    PyObject* engine_settings = PyDict_GetItemWithError(engine, k_cache);
    if (!engine_settings && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if ((engine_settings ? engine_settings : Py_None) != seen_engine) return false;
    // Strictly greater: with a level of 2.0, relevance 3.0 is dropped and 2.0 is not.
    return relevance > PyFloat_AS_DOUBLE(level);
}

bool host_log_drops_now(const py::handle& log_function, double relevance) {
    // Only a true settles it; on false the refresh below runs, even if the cached level was
    // current and let the message through.
    if (host_log_drops(log_function, relevance)) return true;
    PyObject* f = log_function.ptr();
    if (!f || !PyFunction_Check(f) || !is_host_log(f)) return false;
    PyObject* refresh = PyDict_GetItemString(PyFunction_GET_GLOBALS(f), "refresh_log_level");  // borrowed
    if (!refresh) return false;
    PyObject* level = PyObject_CallNoArgs(refresh);
    if (!level) {
        PyErr_Clear();
        return false;
    }
    const double value = PyFloat_AsDouble(level);
    Py_DECREF(level);
    // -1.0 is also a possible level, so only a pending exception marks a failed conversion.
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return relevance > value;
}

bool host_log_prints_str(const py::handle& log_function) {
    PyObject* f = log_function.ptr();
    if (!f || !PyFunction_Check(f) || !is_host_log(f)) return false;
    // Its _as_text: the host module's own function (str() of any value but an exception), by its code.
    static PyObject* known_code = nullptr;
    PyObject* as_text = PyDict_GetItemString(PyFunction_GET_GLOBALS(f), "_as_text");  // borrowed
    return as_text && PyFunction_Check(as_text) && is_host_function(as_text, "_as_text", known_code);
}

}  // namespace kestrum::native
