#pragma once
// Best-effort writes of the engine's bookkeeping: one update statement in a session of its own on
// the host engine, never the caller's.
#include <pybind11/pybind11.h>

namespace kestrum::native {

namespace py = pybind11;

// What one update did: the executor's success flag and the number of rows it matched (0 when it failed).
struct UpdateOutcome {
    bool success = false;
    long long rows = 0;
};

// Runs `statement` through tamberl's dw_execute_orm in a new session on the host engine (objects
// not expired on commit), commits, and closes the session in every case. Returns the executor's
// success flag and row count; errors outside the executor raise. A table's UPDATE runs on a Connection
// of the host engine in one transaction instead while nothing could tell the two apart (the executor
// is tamberl's own, no session event has a listener).
UpdateOutcome run_counted_update_in_own_session(const py::object& statement);

// As above, the success flag alone.
bool run_update_in_own_session(const py::object& statement);

}  // namespace kestrum::native
