#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kestrum::belcroft {

namespace py = pybind11;

// An origin as a request would reach it: scheme, host (lower case) and port, the default port filled in.
struct Origin {
    std::string scheme;
    std::string host;
    long port = 0;
    bool operator==(const Origin&) const = default;
};

void bind_loading(py::module_& m);
void bind_operations(py::module_& m);

}  // namespace kestrum::belcroft
