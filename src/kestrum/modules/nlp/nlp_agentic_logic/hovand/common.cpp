// The module's shared glue: its dict, truth and text of values, and the log lines.
#include <cstdio>
#include <unordered_map>

#include "hovand.hpp"
#include "kestrum/native/module_dict.hpp"
#include "kestrum/native/host_log.hpp"
#include "kestrum/native/lazy_text.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/py_text.hpp"
#include "kestrum/native/tool_params.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::hovand {

// The object is created on first use and never deleted, so no destructor releases Python
// references at process exit, when the interpreter may already be gone.
native::ModuleDict& module_dict() {
    static auto* dict = new native::ModuleDict();
    return *dict;
}

// PyObject_RichCompareBool answers 1, 0 or -1, and -1 means a Python error is pending, which has
// to be thrown rather than read as false. Under Py_EQ an object equals itself without its __eq__
// being asked, so a NaN compared with the same NaN object gives true.
bool compare(const py::handle& a, const py::handle& b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The C call hands back a new reference, so it is stolen; borrowing it would leak one reference
// per call. A null result carries the Python error, such as ZeroDivisionError for 1 / 0.
py::object number_divide(const py::handle& a, const py::handle& b) {
    PyObject* r = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object number_multiply(const py::handle& a, const py::handle& b) {
    PyObject* r = PyNumber_Multiply(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool truthy(py::handle value) { return native::py_truthy(value); }

std::string text_of(py::handle value) { return native::str_utf8_of(value); }

std::string repr_of(py::handle value) { return native::utf8_of(py::repr(value)); }

// An exact dict is looked up directly. Dict subclasses and other mappings go through
// PyObject_GetItem, so their own __getitem__ or __missing__ still applies. A key missing from an
// exact dict also falls through to that call, which raises the KeyError.
py::object item(py::handle mapping, const char* key) {
    PyObject* k = native::interned(key).ptr();
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), k);
        // The dict lookup returns a borrowed reference and PyObject_GetItem a new one, hence
        // borrow here and steal below; swapping them would unbalance the reference count.
        if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
        // Null means either a missing key or an error while hashing or comparing; only the second
        // is thrown here.
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    PyObject* value = PyObject_GetItem(mapping.ptr(), k);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// PyDict_SetItem takes its own references to key and value, so the caller's stay valid. It writes
// straight to the dict's storage, without calling a subclass's __setitem__.
void set_item(const py::dict& mapping, const char* key, py::handle value) {
    if (PyDict_SetItem(mapping.ptr(), native::interned(key).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// This is the message alone, without the exception type: a KeyError for x gives 'x' with its
// quotes.
std::string error_text(const py::error_already_set& e) { return text_of(e.value()); }

bool log_drops(int relevance) { return native::host_log_drops(bound("dw_log"), relevance); }

namespace {

// The drop check is made on the same object that is then called, because the name is looked up
// again here and may be bound to something else since the caller's own check.
void log_value(int relevance, const py::object& value, const char* colour) {
    py::object log = bound("dw_log");
    if (native::host_log_drops(log, relevance)) return;
    // dw_log(relevance, value[, text_color=colour]) through one vectorcall.
    static PyObject* kwnames = [] {
        PyObject* names = PyTuple_New(1);
        PyObject* key = KS("text_color").ptr();
        // PyTuple_SET_ITEM steals a reference, so the extra one gives the tuple a reference of its
        // own. The tuple is built once and kept for the life of the process.
        Py_INCREF(key);
        PyTuple_SET_ITEM(names, 0, key);
        return names;
    }();
    py::object level = py::int_(relevance);
    PyObject* args[3] = {level.ptr(), value.ptr(), colour ? native::interned(colour).ptr() : nullptr};
    // The count 2 covers the positional arguments only; a keyword's value follows them in the
    // array and its name sits in kwnames. With colour "RED" the third slot is read as text_color,
    // and without a colour kwnames is null and that slot is ignored.
    PyObject* r = PyObject_Vectorcall(log.ptr(), args, 2, colour ? kwnames : nullptr);
    if (r == nullptr) throw py::error_already_set();
    Py_DECREF(r);
}

}  // namespace

void log_line(int relevance, const std::string& text, const char* colour) {
    if (log_drops(relevance)) return;
    log_value(relevance, native::py_text(text), colour);
}

void log_lazy(int relevance, std::function<std::string()> render, const char* colour) {
    // Put together only for a line that is printed (or a log function that is not the host's, which
    // gets every line).
    if (log_drops(relevance)) return;
    log_value(relevance, native::py_text(render()), colour);
}

// The parts become separate positional arguments after the relevance: parts ("a", "b") with colour
// "RED" call dw_log(relevance, "a", "b", text_color="RED").
void log_parts(int relevance, const py::tuple& parts, const char* colour) {
    py::object log = bound("dw_log");
    if (native::host_log_drops(log, relevance)) return;
    py::list args;
    args.append(relevance);
    for (py::handle part : parts) args.append(part);
    py::dict kwargs;
    if (colour != nullptr) kwargs["text_color"] = colour;
    PyObject* r = PyObject_Call(log.ptr(), py::tuple(args).ptr(), colour ? kwargs.ptr() : nullptr);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

py::object imported(const char* module, const char* name) {
    py::module_ loaded = native::loaded_module(module);
    py::object value = optional_attr(loaded, name);
    // A None value can be the attribute's real content, so hasattr decides whether the name is
    // truly absent before ImportError is raised.
    if (value.is_none() && !py::hasattr(loaded, name))
        native::raise_python(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module + "'");
    return value;
}

py::object builtin(const char* name) {
    PyObject* value = PyDict_GetItemWithError(PyEval_GetBuiltins(), native::interned(name).ptr());
    if (value == nullptr) {
        // NameError is set only when no error is pending, so a failure inside the lookup itself
        // keeps its own exception.
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

const std::string& separator() {
    static const std::string line(84, '_');
    return line;
}

py::list ignored_params() {
    py::list names;
    // A string_view need not end in a null byte, so the length is passed along with the pointer.
    for (std::string_view name : native::kToolMachineryParams) names.append(py::str(name.data(), name.size()));
    return names;
}

py::object today_text() { return bound("date").attr(KS("today"))().attr(KS("isoformat"))(); }

py::object title_case(const py::object& text) { return text.attr(KS("title"))(); }

}  // namespace kestrum::hovand
