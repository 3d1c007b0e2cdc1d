#pragma once
// Items of Python dicts (module namespaces, function globals) looked up by names spelled in the code.
#include <pybind11/pybind11.h>

namespace kestrum::native {

// dict[name] looked up by the interned text of `name`, borrowed; nullptr when absent (a failed lookup
// raises).
PyObject* dict_item(PyObject* dict, const char* name);

}  // namespace kestrum::native
