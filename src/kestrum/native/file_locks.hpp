#pragma once
// The lock of a shared file, from the process-wide per-file lock registry (one threading.Lock per
// file name, whichever extension module asks: each module links its own copy of this library, so
// the registry itself lives in the module kestrum.modules.nlp.platform.file_locks).
#include <pybind11/pybind11.h>

namespace kestrum::native {

pybind11::object file_lock(const char* name);

}  // namespace kestrum::native
