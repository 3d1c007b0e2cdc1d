#pragma once
// Re-export of a moved module under its old import path.
#include <pybind11/pybind11.h>

#include <initializer_list>

namespace kestrum::native {

// Logs `deprecation` once through the host's dw_log (relevance 1), then binds into `m` every
// public name of `new_home` and the `extra` names, in that order. An ImportError on the way
// (the new home or a listed name missing) is dropped, keeping what was bound before it.
void reexport_moved_module(pybind11::module_& m, const char* new_home, const char* deprecation,
                           std::initializer_list<const char*> extra);

}  // namespace kestrum::native
