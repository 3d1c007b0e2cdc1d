#include "kestrum/native/own_session.hpp"

#include <limits>

namespace kestrum::native {

namespace {

// The rows the executor reports for the update (its result set's rowcount); 0 when it reports none.
long long reported_rows(const py::object& result) {
    py::object rset = result.attr("__getitem__")(0);
    py::object count = py::getattr(rset, "rowcount", py::none());
    if (count.is_none()) return 0;
    int overflow = 0;
    long long rows = PyLong_AsLongLongAndOverflow(py::int_(count).ptr(), &overflow);
    if (rows == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return std::numeric_limits<long long>::max();
    return rows > 0 ? rows : 0;
}

}  // namespace

bool run_update_in_own_session(const py::object& statement) {
    return run_counted_update_in_own_session(statement).success;
}

// Runs one update statement in a session of its own on the host engine, committed; returns the
// executor's success flag and the rows it matched.
UpdateOutcome run_counted_update_in_own_session(const py::object& statement) {
    py::object session_class = py::module_::import("corvane_framework.orm").attr("Session");
    py::object engine = py::module_::import("corvane_framework.db").attr("get_engine")();
    py::object session = session_class(engine, py::arg("expire_on_commit") = false);
    UpdateOutcome outcome;
    try {
        py::object execute = py::module_::import("kestrum.modules.nlp.platform.tamberl").attr("dw_execute_orm");
        py::object result = execute(py::none(), py::none(), statement, py::arg("dw_action") = "",
                                    py::arg("use_db_query_if_available") = false, py::arg("session") = session,
                                    py::arg("commit_session") = true);
        session.attr("commit")();
        py::object flag = py::reinterpret_borrow<py::object>(result).attr("__getitem__")(4);
        int truth = PyObject_IsTrue(flag.ptr());
        if (truth < 0) throw py::error_already_set();
        outcome.success = truth == 1;
        if (outcome.success) outcome.rows = reported_rows(result);
    } catch (py::error_already_set&) {
        try {
            session.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    session.attr("close")();
    return outcome;
}

}  // namespace kestrum::native
