#pragma once
// Best-effort writes of the engine's bookkeeping: one update statement in a session of its own on
// the host engine, never the caller's.
#include <pybind11/pybind11.h>

#include <optional>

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

// `statement`, a table's UPDATE its caller keeps, with its bound values and SET values given by `values`
// (bound parameter names and column keys), run on a pooled DBAPI connection of the host's SQLite engine
// and committed, while that is all the steps above would do with it: the update would run on a
// Connection (no session event has a listener, the executor is tamberl's own), the Connection would do
// no more than the DBAPI connection (native::engine_reads_plainly, no pool reset listener or pool log) and
// the compiled statement passes its values through their bind processors alone (plain_execution_form).
// The same row written with the same values in one transaction. nullopt when these steps do not apply or
// anything failed on the way (rolled back, nothing written: the caller's steps then run it and report).
std::optional<UpdateOutcome> run_plain_update_in_own_session(const py::object& statement, const py::dict& values);

// run_plain_update_in_own_session of `update(table).where(table.c.eid == eid)` with the SET values
// `values` (left as they are), the statement built once for the table and kept with it (built again for
// another table) so that its compiled and cursor forms are found again on every run: nullopt when that
// route does not apply (the caller's own statement then runs).
std::optional<UpdateOutcome> run_kept_eid_update_plainly(const py::object& table, const py::object& update,
                                                         const py::object& eid, const py::dict& values);

// A session of `session_class`, made once and never used, whose dispatch shows the class's listeners
// (its collections read the class's own, so listeners added later are seen). One entry, replaced when
// another class is asked for.
py::object probe_session(const py::object& session_class);

}  // namespace kestrum::native
