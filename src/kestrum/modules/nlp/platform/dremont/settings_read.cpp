// Options of the settings object read from its sections directly: what `getfloat`, `getint` and
// `getboolean` of the standard library's ConfigParser give, without their calls through `_get_conv`,
// `get`, `_unify_values` and a ChainMap, while every one of those is the library's own.
#include "cards.hpp"

#include <iterator>

#include "kestrum/native/py_bridge.hpp"

namespace kestrum::dremont::cards {

namespace {

// The names a typed read of a ConfigParser goes through, then those its boolean read adds.
constexpr const char* kReadNames[] = {"get",         "_get",     "_get_conv", "_unify_values",
                                      "optionxform", "getfloat", "getint",    "getboolean"};
constexpr std::size_t kReadCount = std::size(kReadNames);
constexpr const char* kBooleanNames[] = {"_convert_to_boolean", "BOOLEAN_STATES"};

struct Library {
    PyObject* parser_type = nullptr;         // configparser.ConfigParser
    PyObject* interpolation_type = nullptr;  // configparser.Interpolation (the one that changes nothing)
    PyObject* before_get = nullptr;          // Interpolation.before_get
    PyObject* reads[kReadCount] = {};
    PyObject* boolean_reads[2] = {};
};

// The library's classes and the functions their reads go through, as bound at load (kept for the
// process).
const Library& library() {
    static Library* lib = [] {
        auto* l = new Library();
        py::module_ configparser = py::module_::import("configparser");
        py::object parser = configparser.attr("ConfigParser");
        py::object interpolation = configparser.attr("Interpolation");
        auto lookup = [](const py::object& type, const char* name) {
            PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(type.ptr()),
                                             kestrum::native::interned(name).ptr());
            Py_XINCREF(found);
            return found;
        };
        l->parser_type = parser.release().ptr();
        l->interpolation_type = interpolation.ptr();
        l->before_get = lookup(interpolation, "before_get");
        interpolation.release();
        py::object held_parser = py::reinterpret_borrow<py::object>(l->parser_type);
        for (std::size_t i = 0; i < kReadCount; ++i) l->reads[i] = lookup(held_parser, kReadNames[i]);
        for (std::size_t i = 0; i < 2; ++i) l->boolean_reads[i] = lookup(held_parser, kBooleanNames[i]);
        return l;
    }();
    return *lib;
}

// The instance's own attribute dict (None when it has none).
py::object instance_dict(const py::handle& obj) {
    PyObject** slot = _PyObject_GetDictPtr(obj.ptr());
    if (slot == nullptr || *slot == nullptr) return py::none();
    return py::reinterpret_borrow<py::object>(*slot);
}

bool own_attribute(const py::object& dict, const char* name) {
    if (dict.is_none()) return false;
    PyObject* hit = PyDict_GetItemWithError(dict.ptr(), kestrum::native::interned(name).ptr());
    if (hit == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return hit != nullptr;
}

bool library_reads(PyObject* type, const char* const* names, PyObject* const* originals, std::size_t n,
                   const py::object& own) {
    for (std::size_t i = 0; i < n; ++i) {
        if (originals[i] == nullptr) return false;
        PyObject* now = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(type), kestrum::native::interned(names[i]).ptr());
        if (now != originals[i] || own_attribute(own, names[i])) return false;
    }
    return true;
}

}  // namespace

PlainSettings::PlainSettings(const py::object& config) : config_(config) {
    const Library& lib = library();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(config.ptr()));
    if (type != lib.parser_type) return;
    py::object own = instance_dict(config);
    if (own.is_none() || !PyDict_CheckExact(own.ptr())) return;
    if (!library_reads(type, kReadNames, lib.reads, kReadCount, own)) return;
    PyObject* sections = PyDict_GetItemWithError(own.ptr(), kestrum::native::interned("_sections").ptr());
    PyObject* defaults = PyDict_GetItemWithError(own.ptr(), kestrum::native::interned("_defaults").ptr());
    PyObject* interpolation = PyDict_GetItemWithError(own.ptr(), kestrum::native::interned("_interpolation").ptr());
    PyObject* default_section = PyDict_GetItemWithError(own.ptr(), kestrum::native::interned("default_section").ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    if (!sections || !defaults || !interpolation || !default_section || !PyDict_CheckExact(sections) ||
        !PyDict_CheckExact(defaults) || !PyUnicode_CheckExact(default_section))
        return;
    // The interpolation that hands values back unchanged, its before_get the library's own.
    if (reinterpret_cast<PyObject*>(Py_TYPE(interpolation)) != lib.interpolation_type || lib.before_get == nullptr)
        return;
    PyObject* before = _PyType_Lookup(Py_TYPE(interpolation), kestrum::native::interned("before_get").ptr());
    if (before != lib.before_get || own_attribute(instance_dict(interpolation), "before_get")) return;
    sections_ = py::reinterpret_borrow<py::object>(sections);
    defaults_ = py::reinterpret_borrow<py::object>(defaults);
    default_section_ = py::reinterpret_borrow<py::object>(default_section);
    plain_ = true;
    booleans_ = library_reads(type, kBooleanNames, lib.boolean_reads, 2, own);
    if (booleans_) {
        PyObject* states = lib.boolean_reads[1];
        booleans_ = PyDict_CheckExact(states);
        if (booleans_) states_ = py::reinterpret_borrow<py::object>(states);
    }
}

// `get(section, option)` of the library: the option's value in the section, else in the defaults;
// nullopt-like results are told apart by `found`. The option name is already lower case (optionxform).
PlainSettings::Value PlainSettings::lookup(const char* section, const char* option) const {
    Value out;
    py::str section_name(section);
    PyObject* options = PyDict_GetItemWithError(sections_.ptr(), section_name.ptr());
    if (options == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        int same = PyObject_RichCompareBool(section_name.ptr(), default_section_.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (!same) return out;  // NoSectionError
    }
    py::str key(option);
    PyObject* value = nullptr;
    if (options != nullptr) {
        // A section's options are in a mapping of the parser's dict type: read through it unless exact.
        if (!PyDict_CheckExact(options)) {
            out.plain = false;
            return out;
        }
        value = PyDict_GetItemWithError(options, key.ptr());
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    }
    if (value == nullptr) {
        value = PyDict_GetItemWithError(defaults_.ptr(), key.ptr());
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    }
    if (value == nullptr) return out;  // NoOptionError
    out.found = true;
    out.value = py::reinterpret_borrow<py::object>(value);
    return out;
}

std::optional<PlainSettings::Value> PlainSettings::read(const char* section, const char* option) const {
    if (!plain_) return std::nullopt;
    Value v = lookup(section, option);
    if (!v.plain) return std::nullopt;
    return v;
}

bool PlainSettings::get_boolean(const char* section, const char* option, bool fallback) const {
    if (plain_ && booleans_) {
        Value v = lookup(section, option);
        if (v.plain) {
            if (!v.found) return fallback;
            if (PyUnicode_CheckExact(v.value.ptr())) {
                py::object lowered = v.value.attr(kestrum::native::interned("lower"))();
                PyObject* state = PyDict_GetItemWithError(states_.ptr(), lowered.ptr());
                if (state == nullptr && PyErr_Occurred()) throw py::error_already_set();
                if (state != nullptr) return truthy(py::handle(state));
            }
            // Not a boolean word (or not a text): the library's read raises what it raises.
        }
    }
    py::dict kwargs;
    kwargs["fallback"] = py::bool_(fallback);
    return truthy(config_.attr("getboolean")(section, option, **kwargs));
}

}  // namespace kestrum::dremont::cards
