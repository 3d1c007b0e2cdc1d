// Reads of a ConfigParser from its own section dicts (see config_reads.hpp).
#include "kestrum/native/config_reads.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

#include <iterator>

namespace kestrum::native {

namespace {

constexpr const char* kReadNames[] = {"get",        "_get",     "_get_conv", "_unify_values",       "optionxform",
                                      "getboolean", "getfloat", "getint",    "_convert_to_boolean", "BOOLEAN_STATES"};
constexpr std::size_t kReadCount = std::size(kReadNames);
constexpr std::size_t kStates = kReadCount - 1;  // BOOLEAN_STATES

struct Library {
    PyObject* parser_type = nullptr;         // configparser.ConfigParser
    PyObject* interpolation_type = nullptr;  // configparser.Interpolation
    PyObject* before_get = nullptr;          // Interpolation.before_get
    PyObject* chain_map = nullptr;           // configparser._ChainMap
    PyObject* module_dict = nullptr;         // configparser's globals
    PyObject* names[kReadCount] = {};        // interned kReadNames
    PyObject* reads[kReadCount] = {};        // what the class gave for them
    PyObject* sections = nullptr;            // interned "_sections", "_defaults", ...
    PyObject* defaults = nullptr;
    PyObject* interpolation = nullptr;
    PyObject* default_section = nullptr;
    PyObject* before_get_name = nullptr;
    PyObject* chain_map_name = nullptr;
    PyObject* lower = nullptr;
};

Library* noted = nullptr;  // kept for the process

PyObject* class_member(PyObject* type, PyObject* key) {
    PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(type), key);
    Py_XINCREF(found);
    return found;
}

const Library& library() {
    if (noted == nullptr) remember_config_reads();
    return *noted;
}

PyObject* own_dict(PyObject* obj) {
    PyObject** slot = _PyObject_GetDictPtr(obj);
    return slot ? *slot : nullptr;
}

// The item of an exact dict (nullptr when missing; errors raised).
PyObject* item(PyObject* dict, PyObject* key) {
    PyObject* hit = PyDict_GetItemWithError(dict, key);
    if (!hit && PyErr_Occurred()) throw py::error_already_set();
    return hit;
}

}  // namespace

void remember_config_reads() {
    if (noted != nullptr) return;
    auto* l = new Library();
    py::module_ configparser = py::module_::import("configparser");
    l->parser_type = py::object(configparser.attr(KS("ConfigParser"))).release().ptr();
    l->interpolation_type = py::object(configparser.attr(KS("Interpolation"))).release().ptr();
    l->chain_map = py::object(configparser.attr(KS("_ChainMap"))).release().ptr();
    l->module_dict = py::object(configparser.attr(KS("__dict__"))).release().ptr();
    l->sections = KS("_sections").ptr();
    l->defaults = KS("_defaults").ptr();
    l->interpolation = KS("_interpolation").ptr();
    l->default_section = KS("default_section").ptr();
    l->before_get_name = KS("before_get").ptr();
    l->chain_map_name = KS("_ChainMap").ptr();
    l->lower = KS("lower").ptr();
    l->before_get = class_member(l->interpolation_type, l->before_get_name);
    for (std::size_t i = 0; i < kReadCount; ++i) {
        l->names[i] = interned(kReadNames[i]).ptr();
        l->reads[i] = class_member(l->parser_type, l->names[i]);
    }
    noted = l;
}

PlainConfig::PlainConfig(py::handle config) {
    const Library& lib = library();
    PyObject* cfg = config.ptr();
    if (reinterpret_cast<PyObject*>(Py_TYPE(cfg)) != lib.parser_type) return;
    PyObject* own = own_dict(cfg);
    if (!own || !PyDict_CheckExact(own)) return;
    for (std::size_t i = 0; i < kReadCount; ++i) {
        if (!lib.reads[i] || _PyType_Lookup(Py_TYPE(cfg), lib.names[i]) != lib.reads[i] || item(own, lib.names[i]))
            return;
    }
    if (!PyDict_CheckExact(lib.reads[kStates]) || item(lib.module_dict, lib.chain_map_name) != lib.chain_map) return;
    PyObject* sections = item(own, lib.sections);
    PyObject* defaults = item(own, lib.defaults);
    PyObject* interpolation = item(own, lib.interpolation);
    PyObject* default_section = item(own, lib.default_section);
    if (!sections || !defaults || !interpolation || !default_section || !PyDict_CheckExact(sections) ||
        !PyDict_CheckExact(defaults) || !PyUnicode_CheckExact(default_section))
        return;
    if (reinterpret_cast<PyObject*>(Py_TYPE(interpolation)) != lib.interpolation_type || !lib.before_get) return;
    PyObject* interpolation_own = own_dict(interpolation);
    if (_PyType_Lookup(Py_TYPE(interpolation), lib.before_get_name) != lib.before_get ||
        (interpolation_own && (!PyDict_CheckExact(interpolation_own) || item(interpolation_own, lib.before_get_name))))
        return;
    sections_ = py::reinterpret_borrow<py::object>(sections);
    defaults_ = py::reinterpret_borrow<py::object>(defaults);
    default_section_ = py::reinterpret_borrow<py::object>(default_section);
    plain_ = true;
}

PlainConfig::Found PlainConfig::raw(py::handle section, py::handle option, py::object& value) const {
    if (!plain_) return Found::parser;
    PyObject* options = item(sections_.ptr(), section.ptr());
    if (options && !PyDict_CheckExact(options)) return Found::parser;  // a mapping of the parser's own dict type
    if (!options) {
        int same = PyObject_RichCompareBool(section.ptr(), default_section_.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (!same) return Found::missing;  // NoSectionError
    }
    PyObject* found = options ? item(options, option.ptr()) : nullptr;
    if (!found) found = item(defaults_.ptr(), option.ptr());
    if (!found) return Found::missing;  // NoOptionError
    value = py::reinterpret_borrow<py::object>(found);
    return Found::value;
}

std::optional<py::object> PlainConfig::typed(Kind kind, py::handle section, py::handle option,
                                             py::handle fallback) const {
    py::object value;
    switch (raw(section, option, value)) {
        case Found::parser: return std::nullopt;
        case Found::missing: return py::reinterpret_borrow<py::object>(fallback);
        case Found::value: break;
    }
    if (!PyUnicode_CheckExact(value.ptr())) return std::nullopt;
    PyObject* made = nullptr;
    if (kind == Kind::real) {
        made = PyFloat_FromString(value.ptr());
    } else if (kind == Kind::whole) {
        made = PyLong_FromUnicodeObject(value.ptr(), 10);
    } else {
        const Library& lib = library();
        PyObject* lowered = PyObject_CallMethodNoArgs(value.ptr(), lib.lower);
        if (lowered) {
            made = PyDict_GetItemWithError(lib.reads[kStates], lowered);
            Py_DECREF(lowered);
            Py_XINCREF(made);
        }
    }
    if (made) return py::reinterpret_steal<py::object>(made);
    // Not a value the conversion takes (or an error of the conversion): the library's read raises it.
    PyErr_Clear();
    return std::nullopt;
}

py::object boolean_setting(const py::object& settings, py::handle section, py::handle option,
                           const py::object* fallback, bool plain) {
    // Stands for "no such option" where the caller gave no fallback (the method then raises as it does).
    static PyObject* const missing = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    if (missing != nullptr && plain) {
        const py::handle given = fallback ? py::handle(*fallback) : py::handle(missing);
        std::optional<py::object> read = PlainConfig(settings).typed(PlainConfig::Kind::boolean, section, option, given);
        if (read && !read->is(py::handle(missing))) return *read;
    }
    py::object getboolean = settings.attr(KS("getboolean"));
    if (fallback) return getboolean(section, option, py::arg("fallback") = *fallback);
    return getboolean(section, option);
}

}  // namespace kestrum::native
