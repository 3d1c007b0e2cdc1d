// Helpers shared by sorvik's feature files.
#include "kestrum/native/attr_default.hpp"

#include "kestrum/native/host_log.hpp"
#include "kestrum/native/html_text.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/py_text.hpp"
#include "sorvik.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::sorvik {

namespace {
PyObject* g_namespace = nullptr;  // the module's dict, kept for the life of the process
}

void set_namespace(const py::module_& m) {
    PyObject* d = PyModule_GetDict(m.ptr());
    Py_XINCREF(d);
    g_namespace = d;
}

py::dict namespace_dict() {
    if (g_namespace) return py::reinterpret_borrow<py::dict>(g_namespace);
    return py::module_::import(kModuleName).attr(KS("__dict__"));
}

py::object bound(const char* name) {
    py::dict ns = namespace_dict();
    PyObject* value = PyDict_GetItemString(ns.ptr(), name);
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

namespace {

struct LateName {
    const char* name;
    const char* module;
    const char* member;  // null: the module object itself
};

constexpr LateName kLateNames[] = {
    {"create_dw_agent_tools", "kestrum.modules.nlp.nlp_agentic_logic.arvell", "create_dw_agent_tools"},
    {"answer_ask_using_deterministic_planner_and_executor", "kestrum.modules.nlp.nlp_agentic_logic.hovand",
     "answer_ask_using_deterministic_planner_and_executor"},
    {"nodrin", "kestrum.modules.nlp.nlp_agentic_logic.nodrin", nullptr},
    {"varrick", "kestrum.modules.nlp.nlp_agentic_logic.varrick", nullptr},
};

const LateName* find_late_name(std::string_view name) {
    for (const LateName& late : kLateNames)
        if (name == late.name) return &late;
    return nullptr;
}

py::object load_late_name(const LateName& late) {
    py::module_ module = import_now(late.module);
    if (!late.member) return std::move(module);
    return module.attr(native::interned(late.member));
}

}  // namespace

bool is_late_bound(std::string_view name) { return find_late_name(name) != nullptr; }

py::object late_replacement(const char* name) {
    PyObject* value = PyDict_GetItemWithError(namespace_dict().ptr(), native::interned(name).ptr());
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object late_bound(const char* name) {
    py::object replaced = late_replacement(name);
    if (!replaced.is_none()) return replaced;
    const LateName* late = find_late_name(name);
    if (!late) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return load_late_name(*late);
}

void bind_late_names(py::module_& m) {
    // PEP 562: asked only for names the module's dict lacks. A late name is read from its deliverable
    // at each ask and never stored here, so a module put in place or taken away later is seen.
    m.def(
        "__getattr__",
        [](py::str name) -> py::object {
            std::string text = utf8(name);
            if (const LateName* late = find_late_name(text)) {
                try {
                    return load_late_name(*late);
                } catch (py::error_already_set& e) {
                    // An absent deliverable is an absent attribute (getattr with a default, hasattr).
                    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
                    py::raise_from(e, PyExc_AttributeError,
                                   ("module '" + std::string(kModuleName) + "' has no attribute '" + text +
                                    "': its deliverable cannot be imported")
                                       .c_str());
                    throw py::error_already_set();
                }
            }
            PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", kModuleName, name.ptr());
            throw py::error_already_set();
        },
        py::arg("name"), "The neighbours bound on first use, read from their deliverables now.");
    m.def(
        "__dir__",
        []() {
            py::list names(namespace_dict().attr(KS("keys"))());
            for (const LateName& late : kLateNames)
                if (!names.contains(late.name)) names.append(late.name);
            names.attr(KS("sort"))();
            return names;
        },
        "The module's names, the neighbours bound on first use among them.");
}

bool host_drops(const py::object& dw_log, int relevance) { return native::host_log_drops(dw_log, relevance); }

namespace {

// The host's `_` as bound at load, with the locale reader and the request's locale variable of its
// module (owned for the life of the process).
struct Translation {
    PyObject* translate = nullptr;
    PyObject* globals = nullptr;
    PyObject* locale_reader = nullptr;
    PyObject* locale_var = nullptr;
    PyObject* switch_key = nullptr;
    PyObject* reader_key = nullptr;
    PyObject* var_key = nullptr;
    PyObject* default_key = nullptr;
} g_translation;

PyObject* global_now(PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(g_translation.globals, key);
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// Whether `_`(text) is the text itself now, told without calling it: while `_`, its module's
// get_request_locale and request_locale are the ones bound at load and the module's DEFAULT_LOCALE is
// a str, `_` gives back a str unchanged when the request's locale (request_locale.get(), or the default
// when that is None or "") is the default. Any other locale is left to `_` itself.
bool translation_is_identity(PyObject* translate) {
    if (g_translation.translate == nullptr || translate != g_translation.translate) return false;
    PyObject* on = PyDict_GetItemWithError(namespace_dict().ptr(), g_translation.switch_key);
    if (on == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (on != Py_True) return false;
    if (global_now(g_translation.reader_key) != g_translation.locale_reader ||
        global_now(g_translation.var_key) != g_translation.locale_var)
        return false;
    PyObject* fallback = global_now(g_translation.default_key);
    if (fallback == nullptr || !PyUnicode_CheckExact(fallback)) return false;
    PyObject* locale = nullptr;
    if (PyContextVar_Get(g_translation.locale_var, nullptr, &locale) < 0) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(locale);
    if (locale == nullptr || locale == Py_None) return true;
    if (!PyUnicode_CheckExact(locale)) return false;
    if (PyUnicode_GET_LENGTH(locale) == 0) return true;
    int same = PyUnicode_Compare(locale, fallback) == 0;
    if (PyErr_Occurred()) throw py::error_already_set();
    return same;
}

}  // namespace

void keep_translation(const py::module_& m) {
    g_translation.switch_key = KS("_translation_direct").ptr();
    g_translation.reader_key = KS("get_request_locale").ptr();
    g_translation.var_key = KS("request_locale").ptr();
    g_translation.default_key = KS("DEFAULT_LOCALE").ptr();
    m.attr(KS("_translation_direct")) = true;
    py::object translate = m.attr(KS("_"));
    if (!PyFunction_Check(translate.ptr())) return;
    PyObject* globals = PyFunction_GET_GLOBALS(translate.ptr());
    PyObject* reader = PyDict_GetItemString(globals, "get_request_locale");
    PyObject* var = PyDict_GetItemString(globals, "request_locale");
    // The locale reader reads the variable and the default of the same module.
    if (reader == nullptr || var == nullptr || !PyContextVar_CheckExact(var) || !PyFunction_Check(reader) ||
        PyFunction_GET_GLOBALS(reader) != globals)
        return;
    Py_INCREF(globals);
    Py_INCREF(reader);
    Py_INCREF(var);
    g_translation.globals = globals;
    g_translation.locale_reader = reader;
    g_translation.locale_var = var;
    g_translation.translate = translate.release().ptr();
}

py::object tr(const char* text) {
    py::object translate = bound("_");
    if (translation_is_identity(translate.ptr())) return py::str(text);
    return translate(py::str(text));
}

std::string tr_utf8(const char* text) {
    py::object translate = bound("_");
    if (translation_is_identity(translate.ptr())) return text;
    return str_utf8(translate(py::str(text)));
}

void html_escape_append(std::string& out, std::string_view text) { native::html_escape_into(out, text); }

std::string html_escape(std::string_view text) { return native::html_escaped(text); }

std::string utf8(py::handle text) { return native::utf8_of(text); }

std::string str_utf8(py::handle value) { return native::str_utf8_of(value); }

py::str to_py(std::string_view text) { return native::py_text(text); }

bool truthy(py::handle value) { return native::py_truthy(value); }

py::object attr_or(py::handle obj, const char* name, py::handle fallback) {
    return native::getattr_or(obj, native::interned(name), fallback);
}

bool has_attr(py::handle obj, const char* name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), native::interned(name).ptr());
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    Py_DECREF(value);
    return true;
}

py::module_ import_now(const char* module) {
    // An imported module is read from sys.modules; anything else goes through the import system,
    // which raises ModuleNotFoundError naming a missing one.
    PyObject* found = PyImport_GetModule(py::str(module).ptr());
    if (found && found != Py_None && !native::module_initializing(found)) return py::reinterpret_steal<py::module_>(found);
    Py_XDECREF(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import(module);
}

py::object builtin(const char* name) {
    PyObject* value = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    if (!value) throw py::key_error(name);
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace kestrum::sorvik
