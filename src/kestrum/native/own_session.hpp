#pragma once
// Best-effort writes of the engine's bookkeeping: one update statement in a session of its own on
// the host engine, never the caller's.
#include <pybind11/pybind11.h>

namespace kestrum::native {

namespace py = pybind11;

// Runs `statement` through tamberl's dw_execute_orm in a new session on the host engine (objects
// not expired on commit), commits, and closes the session in every case. Returns the executor's
// success flag; errors outside the executor raise.
bool run_update_in_own_session(const py::object& statement);

}  // namespace kestrum::native
