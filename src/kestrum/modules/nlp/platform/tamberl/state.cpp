// Module state of tamberl: host services, optional terminal colours, the save signals and the
// module-level constants.
//
// Importing tamberl opens no file, database or network connection and reads no setting. The names
// whose values need the ORM or pandas (the model base, the package models, the empty RQL log frame)
// are produced on their first read by the module type's attribute hook and then stored in the
// module dict, where later reads find them and tests may replace them.
#include "tamberl.hpp"
#include "kestrum/native/interned_text.hpp"

#include <string>
#include <string_view>

namespace kestrum::tamberl {

namespace {

constexpr const char* kNoAnswerFallback =
    "I could not answer your request with the information provided. Could you rephrase it or "
    "provide more context?";
constexpr const char* kNoLlmConfiguredFallback =
    "This request needs an AI language model (LLM) to answer, but none is configured for this "
    "installation. Ask an administrator to set an LLM provider and API key (see the AI Management "
    "Console).";

constexpr const char* kColourNames[] = {"RED", "GREEN", "BLUE", "YELLOW", "CYAN", "MAGENTA", "WHITE", "BLACK"};

// Plain stand-in for colorama's namespaces: every attribute reads as the empty text.
struct NoColor {};

py::object ignore_everything(py::args, py::kwargs) { return py::none(); }

// `package.module` -> `package`
std::string parent_package(const std::string& name) {
    auto pos = name.rfind('.');
    return pos == std::string::npos ? std::string() : name.substr(0, pos);
}

// The module's type and module-level __getattr__ as set at load (references held for the process).
PyObject* g_loaded_module_type = nullptr;
PyObject* g_loaded_module_getattr = nullptr;
PyObject* g_loaded_type_getattr = nullptr;  // the type's __getattr__ (module_getattr)

// The names the module's lookups make when its dict has none: the lazily built ones below, and `engine`
// (the module-level __getattr__'s, read at each lookup).
constexpr const char* kMadeOnLookup[] = {"StandardModel", "DbConnector", "NLAnswer", "connects_via_db_connection",
                                         "dw_rql_executions", "engine"};

py::object build_lazy_attribute(const py::module_& module, const std::string& name) {
    if (name == "StandardModel") return py::module_::import("corvane_framework.orm").attr(KS("SQLModel"));
    if (name == "DbConnector" || name == "NLAnswer" || name == "connects_via_db_connection") {
        std::string package = parent_package(module.attr(KS("__name__")).cast<std::string>());
        return py::module_::import((package + ".nostell").c_str()).attr(name.c_str());
    }
    if (name == "dw_rql_executions") {
        py::list columns;
        for (const char* column : {"entity_eid", "dw_action", "start_time", "end_time", "duration"})
            columns.append(column);
        return py::module_::import("pandas").attr(KS("DataFrame"))(py::arg("columns") = columns);
    }
    return py::object();
}

// Class-level __getattr__ of the module type: called once the module's own lookup (its dict, and a
// module-level __getattr__ when one is defined) found nothing.
py::object module_getattr(const py::object& module, const py::str& name_obj) {
    std::string name = name_obj.cast<std::string>();
    py::object value = build_lazy_attribute(py::reinterpret_borrow<py::module_>(module), name);
    if (!value) {
        std::string message = "module " + py::repr(module.attr(KS("__name__"))).cast<std::string>() +
                              " has no attribute " + py::repr(name_obj).cast<std::string>();
        PyErr_SetString(PyExc_AttributeError, message.c_str());
        throw py::error_already_set();
    }
    // Keep the first value stored when two threads race here.
    py::dict dict = module.attr(KS("__dict__"));
    PyObject* stored = PyDict_SetDefault(dict.ptr(), name_obj.ptr(), value.ptr());
    if (stored == nullptr) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(stored);
}

void install_lazy_attributes(py::module_& m) {
    py::object module_type = py::module_::import("types").attr(KS("ModuleType"));
    py::dict namespace_;
    namespace_["__module__"] = kModuleName;
    namespace_["__slots__"] = py::tuple();
    namespace_["__doc__"] = "Module type of tamberl: produces the ORM- and pandas-backed names on first use.";
    py::object type = py::module_::import("builtins").attr(KS("type"));
    py::object cls = type("TamberlModule", py::make_tuple(module_type), namespace_);
    cls.attr(KS("__getattr__")) = py::cpp_function(&module_getattr, py::name("__getattr__"), py::is_method(cls),
                                               py::arg("name"));
    m.attr(KS("__class__")) = cls;
    g_loaded_type_getattr = py::object(cls.attr(KS("__dict__"))["__getattr__"]).release().ptr();
    g_loaded_module_type = cls.release().ptr();
}

void bind_colours(py::module_& m) {
    py::object fore, style, init;
    try {
        py::module_ colorama = py::module_::import("colorama");
        fore = colorama.attr(KS("Fore"));
        style = colorama.attr(KS("Style"));
        init = colorama.attr(KS("init"));
    } catch (py::error_already_set&) {
        // colorama missing or broken: one plain namespace serves as both Fore and Style.
        py::class_<NoColor>(m, "_NoColor", "Every attribute that the class does not define reads as \"\".")
            .def(py::init<>())
            .def("__getattr__", [](const NoColor&, const py::str&) { return py::str(""); }, py::arg("name"));
        fore = m.attr(KS("_NoColor"))();
        style = fore;
        init = py::cpp_function(&ignore_everything, py::name("init"));
    }
    m.attr(KS("Fore")) = fore;
    m.attr(KS("Style")) = style;
    m.attr(KS("init")) = init;
}

}  // namespace

void remember_loaded_module_getattr(const py::module_& m) {
    PyObject* hook = PyDict_GetItemString(PyModule_GetDict(m.ptr()), "__getattr__");  // borrowed
    if (hook == nullptr) return;
    Py_INCREF(hook);  // held for the process
    g_loaded_module_getattr = hook;
}

bool name_unbound(const py::module_& module, const char* name) {
    if (g_loaded_module_type == nullptr || g_loaded_module_getattr == nullptr) return false;
    if (reinterpret_cast<PyObject*>(Py_TYPE(module.ptr())) != g_loaded_module_type) return false;
    PyObject* dict = PyModule_GetDict(module.ptr());
    if (PyDict_GetItemString(dict, "__getattr__") != g_loaded_module_getattr) return false;
    for (const char* made : kMadeOnLookup)
        if (std::string_view(made) == name) return false;
    PyObject* hook = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(g_loaded_module_type)->tp_dict, "__getattr__");
    if (hook == nullptr || hook != g_loaded_type_getattr) return false;
    // Nothing of the module's type (or of ModuleType) by that name, and none in the module's dict.
    PyObject* text = PyUnicode_InternFromString(name);
    if (text == nullptr) throw py::error_already_set();
    py::object key = py::reinterpret_steal<py::object>(text);
    if (_PyType_Lookup(Py_TYPE(module.ptr()), key.ptr()) != nullptr) return false;
    return PyDict_GetItemWithError(dict, key.ptr()) == nullptr && !PyErr_Occurred();
}

void bind_state(py::module_& m) {
    // Host services, read by every function at call time from the module dict.
    m.attr(KS("_")) = py::module_::import("corvane_framework.utils.orrin").attr(KS("_"));
    m.attr(KS("dw_log")) = py::module_::import("corvane_framework.utils.tamberl").attr(KS("dw_log"));
    m.attr(KS("get_engine")) = py::module_::import("corvane_framework.db").attr(KS("get_engine"));
    m.attr(KS("_configparser")) = py::module_::import("configparser");

    bind_colours(m);

    m.attr(KS("pre_save")) = m.attr(KS("SimpleSignal"))();
    m.attr(KS("post_save")) = py::cpp_function(&ignore_everything, py::name("post_save"));

    m.attr(KS("dw_action_db_query_prefix")) = "dw_action: ";
    m.attr(KS("NLP_NO_ANSWER_FALLBACK")) = kNoAnswerFallback;
    m.attr(KS("NLP_NO_LLM_CONFIGURED_FALLBACK")) = kNoLlmConfiguredFallback;

    py::object fore = m.attr(KS("Fore"));
    py::dict colour_map;
    for (const char* colour : kColourNames) colour_map[colour] = fore.attr(colour);
    m.attr(KS("COLOR_MAP")) = colour_map;

    install_lazy_attributes(m);
}

}  // namespace kestrum::tamberl
