// Usage signals read from the host database: the error counts moved into the stored row, the installation
// time and the milestone dates. Every query goes through the caller's session.
#include "kestrum/native/py_bridge.hpp"
#include "prandel.hpp"

namespace kestrum::prandel {

namespace {

py::object engine_model(const char* name) { return native::import_attr("kestrum.modules.nlp.models", name); }

// Merges the counts handed out by the counter's drain() into the JSON text kept in the row, then
// commits. With {"timeout": 2} stored and {"timeout": 3, "parse": 1} drained, the row ends up with
// {"timeout": 5, "parse": 1}. With no counter or nothing drained, it returns before touching the
// row or the session.
void collect_errors(py::object session, py::object row) {
    py::object counter = state("_error_counter");
    if (counter.is_none()) return;
    py::object fresh = counter.attr("drain")();
    // PyObject_Length gives -1 on an error and 0 for an empty object; both land here, and the
    // error check tells them apart.
    if (PyObject_Length(fresh.ptr()) <= 0) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    py::dict pending = read_stored_counts(row.attr("pending_error_counts"));
    // The borrow does no type check, so drain() has to return a real dict.
    for (auto item : py::reinterpret_borrow<py::dict>(fresh)) {
        // The lookup returns a borrowed reference, and null both for an absent key and for a
        // failed hash or comparison; only the latter sets an error.
        PyObject* stored = PyDict_GetItemWithError(pending.ptr(), item.first.ptr());
        if (!stored && PyErr_Occurred()) throw py::error_already_set();
        // Borrowing into an owning object keeps the old value alive through the addition, which is
        // Python's own and so cannot overflow.
        py::object total = stored ? py::reinterpret_borrow<py::object>(stored) + item.second
                                  : py::reinterpret_borrow<py::object>(item.second);
        pending[item.first] = total;
    }
    row.attr("pending_error_counts") = native::loaded_module("json").attr("dumps")(pending);
    session.attr("add")(row);
    session.attr("commit")();
}

py::object installed_at(py::object session) {
    py::object select = state("select");
    py::object record = session.attr("exec")(select(state("InstallationConfig"))).attr("first")();
    return record.is_none() ? py::none() : py::object(record.attr("created_at"));
}

// The earliest record of `model` created strictly after `after`, or None.
py::object first_created_after(py::object session, py::object model, py::object after) {
    // Calling the column's `__gt__` builds an SQL condition instead of comparing values here. Rows
    // whose creation date is NULL never satisfy it, and the ascending order with a limit of 1
    // leaves the choice of the earliest to the database.
    py::object created = model.attr("creation_date");
    py::object statement = state("select")(model)
                               .attr("where")(created.attr("__gt__")(after))
                               .attr("order_by")(created.attr("asc")())
                               .attr("limit")(1);
    return session.attr("exec")(statement).attr("first")();
}

// `installed` has to be a date: installed_at can give None, and the caller must deal with that
// first. The four keys are present in the result even when a milestone was not reached; its value
// is then None.
py::dict milestone_dates(py::object session, py::object installed) {
    py::object connector = first_created_after(session, engine_model("DbConnector"), installed);
    py::object answer = first_created_after(session, engine_model("NLAnswer"), installed);
    py::dict dates;
    dates["installed"] = installed;
    dates["first_db_connected"] = connector.is_none() ? py::none() : py::object(connector.attr("creation_date"));
    dates["first_answer"] = answer.is_none() ? py::none() : py::object(answer.attr("creation_date"));
    // Taken from the same record as first_db_connected, so the two entries describe one connector
    // and are None together.
    dates["first_db_class"] = connector.is_none()
                                  ? py::none()
                                  : py::object(state("db_class")(connector.attr("database_server_type")));
    return dates;
}

}  // namespace

void bind_signals(py::module_& m) {
    // The Python keyword for the stored row is `state`, unlike the C++ parameter name `row`.
    m.def("_collect_errors", &collect_errors, py::arg("session"), py::arg("state"),
          "Move the live error counts into the stored row so a restart keeps them.");
    m.def("_installed_at", &installed_at, py::arg("session"),
          "The creation time of the installation record, or None when there is none.");
    m.def("_milestone_dates", &milestone_dates, py::arg("session"), py::arg("installed_at"),
          "When the installation reached its milestones (records made after the installation only) and the "
          "class of its first DB connector.");
}

}  // namespace kestrum::prandel
