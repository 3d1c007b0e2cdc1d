// The module's shared glue: its dict, truth and text of values, and the log lines.
#include <cstdio>
#include <unordered_map>

#include "hovand.hpp"
#include "kestrum/native/host_log.hpp"
#include "kestrum/native/lazy_text.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/py_text.hpp"
#include "kestrum/native/tool_params.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::hovand {

namespace {

PyObject* g_namespace = nullptr;

std::unordered_map<std::string, PyObject*>& own_objects() {
    static auto* table = new std::unordered_map<std::string, PyObject*>();
    return *table;
}

}  // namespace

void remember_namespace(py::handle dict) {
    Py_INCREF(dict.ptr());
    g_namespace = dict.ptr();
}

py::object bound(const char* name) {
    PyObject* value = PyDict_GetItemWithError(g_namespace, native::interned(name).ptr());
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

void note_own(const char* name, py::handle object) {
    Py_INCREF(object.ptr());
    own_objects()[name] = object.ptr();
}

bool is_own(const char* name) {
    auto it = own_objects().find(name);
    if (it == own_objects().end()) return false;
    return PyDict_GetItemWithError(g_namespace, native::interned(name).ptr()) == it->second;
}

py::object optional_attr(const py::handle& object, const char* name) {
    PyObject* value = nullptr;
    int r = _PyObject_LookupAttr(object.ptr(), native::interned(name).ptr(), &value);
    if (r < 0) throw py::error_already_set();
    if (r == 0) return py::none();
    return py::reinterpret_steal<py::object>(value);
}

bool compare(const py::handle& a, const py::handle& b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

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

py::object get(py::handle mapping, const char* key, py::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), native::interned(key).ptr());
        if (value == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::reinterpret_borrow<py::object>(fallback);
        }
        return py::reinterpret_borrow<py::object>(value);
    }
    return mapping.attr(KS("get"))(key, fallback);
}

py::object item(py::handle mapping, const char* key) {
    PyObject* k = native::interned(key).ptr();
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), k);
        if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    PyObject* value = PyObject_GetItem(mapping.ptr(), k);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

void set_item(const py::dict& mapping, const char* key, py::handle value) {
    if (PyDict_SetItem(mapping.ptr(), native::interned(key).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

bool is_mapping(py::handle value) {
    if (PyDict_Check(value.ptr())) return true;
    static PyObject* mapping = py::object(py::module_::import("collections.abc").attr(KS("Mapping"))).release().ptr();
    int r = PyObject_IsInstance(value.ptr(), mapping);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::string error_text(const py::error_already_set& e) { return text_of(e.value()); }

bool log_drops(int relevance) { return native::host_log_drops(bound("dw_log"), relevance); }

namespace {

void log_value(int relevance, const py::object& value, const char* colour) {
    py::object log = bound("dw_log");
    if (native::host_log_drops(log, relevance)) return;
    // dw_log(relevance, value[, text_color=colour]) through one vectorcall.
    static PyObject* kwnames = [] {
        PyObject* names = PyTuple_New(1);
        PyObject* key = KS("text_color").ptr();
        Py_INCREF(key);
        PyTuple_SET_ITEM(names, 0, key);
        return names;
    }();
    py::object level = py::int_(relevance);
    PyObject* args[3] = {level.ptr(), value.ptr(), colour ? native::interned(colour).ptr() : nullptr};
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
    if (value.is_none() && !py::hasattr(loaded, name))
        native::raise_python(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module + "'");
    return value;
}

py::object builtin(const char* name) {
    PyObject* value = PyDict_GetItemWithError(PyEval_GetBuiltins(), native::interned(name).ptr());
    if (value == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

const std::string& separator() {
    static const std::string line(84, '_');
    return line;
}

std::string two_decimals(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

py::list ignored_params() {
    py::list names;
    for (std::string_view name : native::kToolMachineryParams) names.append(py::str(name.data(), name.size()));
    return names;
}

py::object today_text() { return bound("date").attr(KS("today"))().attr(KS("isoformat"))(); }

py::object title_case(const py::object& text) { return text.attr(KS("title"))(); }

}  // namespace kestrum::hovand
