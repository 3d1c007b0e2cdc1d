#pragma once
// Plain reads on the host engine: a SELECT run on a pooled DBAPI connection of the engine, without the
// Connection and result objects around it, while that is all a Connection would do with it.
#include <pybind11/pybind11.h>

namespace kestrum::native {

namespace py = pybind11;

// True while a read on a pooled DBAPI connection is all a Connection would do: nothing listens to the
// engine's execution or transaction events, the engine logs no SQL and has no execution options of its
// own, the dialect runs statements with the default do_execute and nothing listens to its execution
// events.
bool engine_reads_plainly(const py::object& engine);

// (SQL text, positional parameter names or None for named parameters) of `statement` compiled on
// `dialect`, or None when the compiled statement does more with its bound values than pass them on (a
// bind processor, an expansion at execution, escaped names).
py::object plain_statement_form(const py::object& statement, const py::object& dialect);

// cursor.fetchall() of `sql` with `params` on a DBAPI connection checked out of the engine's pool and
// returned to it (its reset rolls the read's transaction back, as a Connection's close does); None when
// anything failed on the way (a Connection then meets the same failure and reports it).
py::object plain_fetchall(const py::object& engine, const py::object& sql, const py::object& params);

}  // namespace kestrum::native
