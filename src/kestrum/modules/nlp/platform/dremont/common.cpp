// Module state, logging, translation and escaping shared by dremont's feature files.
#include "dremont.hpp"

#include "kestrum/native/html_text.hpp"
#include "kestrum/native/interned_text.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/py_text.hpp"

namespace kestrum::dremont {

namespace {
PyObject* g_module = nullptr;  // a strong reference, kept for the life of the process
}

void set_self_module(const py::module_& m) {
    Py_XDECREF(g_module);
    g_module = m.ptr();
    Py_INCREF(g_module);
}

py::module_ self_module() {
    if (g_module) return py::reinterpret_borrow<py::module_>(g_module);
    return py::module_::import(kModuleName);
}

py::object state(const char* name) {
    PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(self_module().ptr()), kestrum::native::interned(name).ptr());
    if (!value) {
        if (PyErr_Occurred()) throw py::error_already_set();
        std::string message = std::string("module '") + kModuleName + "' has no attribute '" + name + "'";
        PyErr_SetString(PyExc_AttributeError, message.c_str());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

namespace {
// The host's translation as bound at load, its module's globals and its request-locale reader there
// (strong references, kept for the life of the process).
PyObject* g_host_translate = nullptr;
PyObject* g_host_translate_globals = nullptr;
PyObject* g_host_locale_reader = nullptr;

// The global `name` of the host translation's module, borrowed; nullptr when there is none.
PyObject* host_global(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(g_host_translate_globals, name);
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return value;
}
}  // namespace

void remember_host_translation(const py::object& translate_function) {
    PyObject* fn = translate_function.ptr();
    if (!PyFunction_Check(fn)) return;
    PyObject* globals = PyFunction_GetGlobals(fn);
    if (globals == nullptr || !PyDict_CheckExact(globals)) return;
    PyObject* reader = PyDict_GetItemWithError(globals, KS("get_request_locale").ptr());
    if (reader == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    Py_INCREF(fn);
    Py_INCREF(globals);
    Py_INCREF(reader);
    g_host_translate = fn;
    g_host_translate_globals = globals;
    g_host_locale_reader = reader;
}

// While `_` is the host's translation as loaded and its module still reads the locale with its own
// reader (the request's context variable, else the default locale), a text asked in the default
// locale comes back as it is: that is decided here without the call.
bool translation_gives_texts_back() {
    if (g_host_translate == nullptr) return false;
    PyObject* d = PyModule_GetDict(self_module().ptr());
    if (!kestrum::native::switch_on(d, KS("_default_locale_direct").ptr(), true)) return false;
    PyObject* now = PyDict_GetItemWithError(d, KS("_").ptr());
    if (now != g_host_translate) {
        if (now == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (host_global(KS("get_request_locale").ptr()) != g_host_locale_reader) return false;
    if (host_global(KS("isinstance").ptr()) != nullptr || host_global(KS("str").ptr()) != nullptr) return false;
    PyObject* var = host_global(KS("request_locale").ptr());
    PyObject* fallback = host_global(KS("DEFAULT_LOCALE").ptr());
    if (var == nullptr || !PyContextVar_CheckExact(var) || fallback == nullptr || !PyUnicode_CheckExact(fallback))
        return false;
    PyObject* value = nullptr;
    if (PyContextVar_Get(var, nullptr, &value) < 0) throw py::error_already_set();
    if (value == nullptr) return false;  // no value and no default: the reader raises
    py::object locale = py::reinterpret_steal<py::object>(value);
    if (locale.is_none()) return true;  // `None or DEFAULT_LOCALE`
    if (!PyUnicode_CheckExact(value)) return false;
    if (PyUnicode_GET_LENGTH(value) == 0) return true;
    return PyUnicode_Compare(value, fallback) == 0;
}

py::object translate(const char* text) {
    if (translation_gives_texts_back()) return py::str(text);
    return state("_")(py::str(text));
}

std::string translate_utf8(const char* text) { return str_utf8(translate(text)); }

void log_values(const py::tuple& values) { state("dw_log")(*values); }

void html_escape_append(std::string& out, std::string_view text) { native::html_escape_into(out, text); }

std::string html_escape(std::string_view text) { return native::html_escaped(text); }

std::string utf8(py::handle text) { return native::utf8_of(text); }

std::string str_utf8(py::handle value) { return native::str_utf8_of(value); }

bool truthy(py::handle value) { return native::py_truthy(value); }

}  // namespace kestrum::dremont

namespace kestrum::dremont {
py::str to_py(std::string_view text) { return native::py_text(text); }
}  // namespace kestrum::dremont

namespace kestrum::dremont {
py::object attr_or(py::handle obj, const char* name, py::handle fallback) {
    PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(fallback);
}
}  // namespace kestrum::dremont
