#pragma once
// The glue a module whose functions read every neighbour from its own dict at each call shares: the
// dict itself, kept from the load, the neighbours it bound there (to tell whether one was replaced
// since), and the small attribute and mapping reads their code makes everywhere.
#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>

namespace kestrum::native {

namespace py = pybind11;

class ModuleDict {
public:
    // The module's dict, kept from the load (the module lives as long as the process).
    void remember(py::handle dict);

    // The dict's entry `name`, read now (NameError when it is gone).
    py::object bound(const char* name) const;

    // Remembers `object` as the neighbour bound at load under `name`; is_own tells whether the entry
    // is still that object.
    void note_own(const char* name, py::handle object);
    bool is_own(const char* name) const;

private:
    PyObject* dict_ = nullptr;
    std::unordered_map<std::string, PyObject*> own_;
};

// getattr(object, name, None), without an exception made for a missing attribute.
py::object optional_attr(const py::handle& object, const char* name);
py::object optional_attr(const py::handle& object, py::handle name);  // the same, by an interned name

// mapping.get(key, fallback) for a dict (or any object with .get), the key text interned.
py::object mapping_get(py::handle mapping, const char* key, py::handle fallback);

// isinstance(value, collections.abc.Mapping).
bool is_mapping(py::handle value);

// "{:.2f}" of a number.
std::string two_decimals(double value);

}  // namespace kestrum::native
