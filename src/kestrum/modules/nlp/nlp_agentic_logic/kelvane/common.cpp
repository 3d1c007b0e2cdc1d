// Helpers shared by the generators: the module's own names, logging, settings and the LLM hop.
#include <cmath>

#include "kelvane.hpp"
#include "kestrum/native/host_log.hpp"
#include "kestrum/native/lazy_text.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::kelvane {

using namespace pybind11::literals;

namespace {
// The module's own namespace, as a Python function's globals: never the entry a test or a caller may put
// under the module's name in sys.modules. Set once when the module loads; kept for the process.
PyObject* own_dict = nullptr;
}  // namespace

void remember_module(py::module_& m) {
    own_dict = m.attr("__dict__").ptr();
    Py_INCREF(own_dict);
}

py::object own(const char* name) {
    PyObject* value = PyDict_GetItemString(own_dict, name);
    if (!value) {
        native::raise_python(PyExc_AttributeError,
                             std::string("module '") + kModuleName + "' has no attribute '" + name + "'");
    }
    return py::reinterpret_borrow<py::object>(value);
}

void set_own(const char* name, const py::object& value) {
    if (PyDict_SetItemString(own_dict, name, value.ptr()) < 0) throw py::error_already_set();
}

void log1(std::function<std::string()> render) {
    py::object log = own("dw_log");
    if (native::host_log_drops(log, 1)) return;
    log(1, native::lazy_text(std::move(render)));
}

bool truthy(const py::handle& value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::string text_of(const py::handle& value) { return py::str(value).cast<std::string>(); }

std::string error_text(const py::error_already_set& e) { return text_of(e.value()); }

py::object settings() { return own("dw_obtain_config")(); }

bool setting_bool(const py::object& config, const char* key, bool fallback) {
    return truthy(config.attr("getboolean")("nlp", key, "fallback"_a = fallback));
}

py::object setting_int(const py::object& config, const char* key, long long fallback) {
    return config.attr("getint")("nlp", key, "fallback"_a = fallback);
}

double setting_float(const py::object& config, const char* key, double fallback) {
    return config.attr("getfloat")("nlp", key, "fallback"_a = fallback).cast<double>();
}

py::object resolved_count(const py::object& count) {
    if (!count.is_none()) return count;
    try {
        return setting_int(settings(), "kelvane_count", 5);
    } catch (py::error_already_set&) {
        return py::int_(5);
    }
}

py::object reply_text(const py::object& reply) {
    if (py::hasattr(reply, "content")) return reply.attr("content");
    return py::str(reply);
}

py::object timed_invoke(const py::object& llm, const std::string& prompt) {
    py::str text(prompt);
    py::cpp_function call([llm, text]() { return llm.attr("invoke")(text); });
    py::object reply = own("_run_with_timeout")(call, "LLM call");
    return reply_text(reply);
}

namespace {

constexpr const char* kRegistryModule = "app.modules.common.models";

// Whether an import failure of the registry module says that the module itself, or a package above it, is
// not there (a module that its body imports and cannot find is a fault of the host's module instead).
bool registry_module_absent(const py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) return false;
    PyObject* raw = PyObject_GetAttrString(e.value().ptr(), "name");
    if (!raw) throw py::error_already_set();
    py::object missing = py::reinterpret_steal<py::object>(raw);
    if (!PyUnicode_Check(missing.ptr())) return false;
    const std::string name = text_of(missing);
    const std::string wanted = kRegistryModule;
    return !name.empty() && (name == wanted || wanted.rfind(name + ".", 0) == 0);
}

py::object registry_failed(const char* caller, const py::error_already_set& e) {
    std::string who = caller, message = error_text(e);
    log1([who, message] {
        return "kelvane." + who + ": could not import the host's entity registry from " + kRegistryModule + ": " +
               message;
    });
    return py::none();
}

}  // namespace

py::object host_entity_registry(const char* caller) {
    py::object module;
    try {
        module = py::module_::import(kRegistryModule);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        if (registry_module_absent(e)) return py::none();
        return registry_failed(caller, e);
    }
    PyObject* found = PyObject_GetAttrString(module.ptr(), "Entities");
    if (found) return py::reinterpret_steal<py::object>(found);
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return py::none();
    }
    py::error_already_set e;
    if (!e.matches(PyExc_ImportError)) throw e;
    return registry_failed(caller, e);
}

std::string repr_of(const py::handle& value) { return py::repr(value).cast<std::string>(); }

std::string language_name(const py::object& resolved) {
    return text_of(own("_LOCALE_LANGUAGE_NAMES")[resolved]);
}

std::string tools_text() {
    py::object tools = own("_load_actionable_tools")();
    std::string out;
    bool first = true;
    for (py::handle tool : tools) {
        if (!first) out += "\n";
        out += "- " + text_of(tool[py::str("name")]) + ": " + text_of(tool[py::str("description")]);
        first = false;
    }
    if (out.empty()) out = "(no actionable tools registered)";
    return out;
}

std::string candidates_block(const py::object& candidates) {
    std::string out;
    for (py::handle sentence : candidates) {
        if (!out.empty()) out += "\n";
        out += "- " + text_of(sentence);
    }
    if (out.empty()) out = "(none exist yet -- propose one)";
    return out;
}

std::string prompt_head(const py::object& resolved) {
    std::string prompt = text_of(own("native_syntax_reference_snippet")()) + "\n\n";
    const std::string vocabulary = text_of(own("_load_synonym_vocabulary")(resolved));
    if (!vocabulary.empty()) prompt += vocabulary + "\n\n";
    return prompt;
}

namespace {
// Whether a class's text form is the ORM's default one: its __str__ comes from object or from the ORM's
// or the validation library's base classes, never from the host model itself.
bool default_text_form(const py::handle& cls) {
    for (py::handle base : cls.attr("__mro__")) {
        const int own_str = PySequence_Contains(base.attr("__dict__").ptr(), py::str("__str__").ptr());
        if (own_str < 0) throw py::error_already_set();
        if (!own_str) continue;
        if (base.ptr() == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) return true;
        const std::string module = text_of(base.attr("__module__"));
        for (const char* root : {"corvane_framework.orm", "sqlmodel", "pydantic"}) {
            const std::string prefix(root);
            if (module == prefix || module.rfind(prefix + ".", 0) == 0) return true;
        }
        return false;
    }
    return true;
}
}  // namespace

py::object record_text(const py::object& record, const py::object& sensitive) {
    py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(record.ptr()));
    if (!py::hasattr(record, "__repr_args__") || !default_text_form(cls)) return py::str(record);
    // The ORM's own form, Model(name=value, ...), over the fields that are not credentials.
    std::string out = text_of(cls.attr("__name__")) + "(";
    bool first = true;
    for (py::handle pair : record.attr("__repr_args__")()) {
        py::object name = pair[py::int_(0)];
        if (truthy(sensitive(name))) continue;
        if (!first) out += ", ";
        out += text_of(name) + "=" + repr_of(pair[py::int_(1)]);
        first = false;
    }
    return py::str(out + ")");
}

}  // namespace kestrum::kelvane
