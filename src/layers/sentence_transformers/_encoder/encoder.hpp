/*
 * Declares the function that adds the encoder's Python bindings to a module.
 */
#pragma once
#include <pybind11/pybind11.h>

namespace kestrum::encoder {
namespace py = pybind11;
void bind_encoder(py::module_& m);
}  // namespace kestrum::encoder
