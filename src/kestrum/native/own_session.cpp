#include "kestrum/native/own_session.hpp"

namespace kestrum::native {

// Runs one update statement in a session of its own on the host engine, committed; returns the
// executor's success flag.
bool run_update_in_own_session(const py::object& statement) {
    py::object session_class = py::module_::import("corvane_framework.orm").attr("Session");
    py::object engine = py::module_::import("corvane_framework.db").attr("get_engine")();
    py::object session = session_class(engine, py::arg("expire_on_commit") = false);
    bool success = false;
    try {
        py::object execute = py::module_::import("kestrum.modules.nlp.platform.tamberl").attr("dw_execute_orm");
        py::object result = execute(py::none(), py::none(), statement, py::arg("dw_action") = "",
                                    py::arg("use_db_query_if_available") = false, py::arg("session") = session,
                                    py::arg("commit_session") = true);
        session.attr("commit")();
        py::object flag = py::reinterpret_borrow<py::object>(result).attr("__getitem__")(4);
        int truth = PyObject_IsTrue(flag.ptr());
        if (truth < 0) throw py::error_already_set();
        success = truth == 1;
    } catch (py::error_already_set&) {
        try {
            session.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    session.attr("close")();
    return success;
}

}  // namespace kestrum::native
