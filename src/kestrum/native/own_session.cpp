#include "kestrum/native/own_session.hpp"

#include <limits>
#include <optional>

#include "kestrum/native/interned_text.hpp"
#include "kestrum/native/plain_read.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::native {

namespace {

// The rows the executor reports for the update (its result set's rowcount); 0 when it reports none.
long long reported_rows(const py::object& result) {
    py::object rset = result.attr(KS("__getitem__"))(0);
    py::object count = py::getattr(rset, KS("rowcount"), py::none());
    if (count.is_none()) return 0;
    int overflow = 0;
    long long rows = PyLong_AsLongLongAndOverflow(py::int_(count).ptr(), &overflow);
    if (rows == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return std::numeric_limits<long long>::max();
    return rows > 0 ? rows : 0;
}

constexpr const char* kTamberl = "kestrum.modules.nlp.platform.tamberl";

// The events a session of its own fires while it runs one update and commits it (a clean session
// flushes nothing, so the flush events are not among them).
constexpr const char* kSessionEvents[] = {"do_orm_execute", "after_transaction_create", "after_transaction_end",
                                          "after_begin",    "before_commit",            "after_commit",
                                          "after_soft_rollback", "after_rollback"};

}  // namespace

py::object probe_session(const py::object& session_class) {
    static PyObject* probe_class = nullptr;
    static PyObject* probe = nullptr;
    if (probe == nullptr || probe_class != session_class.ptr()) {
        py::object made = session_class();
        Py_XDECREF(probe);
        Py_XDECREF(probe_class);
        probe = made.release().ptr();
        probe_class = py::object(session_class).release().ptr();
    }
    return py::reinterpret_borrow<py::object>(probe);
}

namespace {

bool session_events_quiet(const py::object& session_class) {
    py::object dispatch = probe_session(session_class).attr(KS("dispatch"));
    for (const char* event : kSessionEvents) {
        if (event_listener_count(dispatch.attr(interned(event))) != 0) return false;
    }
    return true;
}

// The update run on a Connection of the engine in one transaction, as a session of its own runs it
// (the session's execution of a table's update is the Connection's, and its commit that of the
// Connection's transaction), while nothing could tell the two apart: the executor is tamberl's own (a
// replaced one is always called), no records-only mark is waiting for its next call, the statement is a
// table's UPDATE and no session event has a listener. nullopt when these steps do not apply, or when the
// update fails on the way (rolled back: the executor's steps then meet the failure and report it).
// True while a Connection of the engine running the update in one transaction does what a session of
// its own would (see direct_update).
bool update_runs_on_connection(const py::object& statement, const py::object& session_class) {
    py::module_ tamberl = loaded_module(kTamberl);
    py::object execute = tamberl.attr(KS("dw_execute_orm"));
    if (!PyCFunction_Check(execute.ptr()) || !py::str(kTamberl).equal(py::getattr(execute, KS("__module__"), py::none())))
        return false;
    if (truthy(tamberl.attr(KS("_records_only")).attr(KS("get"))())) return false;
    static PyObject* update_class = nullptr;
    if (update_class == nullptr)
        update_class = py::object(loaded_module("sqlalchemy.sql.dml").attr(KS("Update"))).release().ptr();  // kept
    int is_update = PyObject_IsInstance(statement.ptr(), update_class);
    if (is_update < 0) throw py::error_already_set();
    return is_update && session_events_quiet(session_class);
}

std::optional<UpdateOutcome> direct_update(const py::object& statement, const py::object& engine,
                                           const py::object& session_class) {
    if (!update_runs_on_connection(statement, session_class)) return std::nullopt;
    py::object connection = engine.attr(KS("connect"))();
    UpdateOutcome outcome;
    try {
        py::object transaction = connection.attr(KS("begin"))();
        py::object result = connection.attr(KS("execute"))(statement);
        py::object count = py::getattr(result, KS("rowcount"), py::none());
        transaction.attr(KS("commit"))();
        outcome.success = true;
        if (!count.is_none()) {
            int overflow = 0;
            long long rows = PyLong_AsLongLongAndOverflow(py::int_(count).ptr(), &overflow);
            if (rows == -1 && PyErr_Occurred()) throw py::error_already_set();
            outcome.rows = overflow > 0 ? std::numeric_limits<long long>::max() : (rows > 0 ? rows : 0);
        }
    } catch (py::error_already_set& e) {
        try {
            connection.attr(KS("close"))();
        } catch (py::error_already_set&) {
        }
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    connection.attr(KS("close"))();
    return outcome;
}

// The cursor forms of kept updates (see native::plain_execution_form), by (statement, dialect, value
// names), the statement and the dialect held: at most 8, all made anew past that.
py::object plain_update_form(const py::object& statement, const py::object& dialect, const py::tuple& names) {
    static PyObject* forms = nullptr;  // a dict held for the process
    if (forms == nullptr || PyDict_GET_SIZE(forms) >= 8) {
        PyObject* made = PyDict_New();
        if (made == nullptr) throw py::error_already_set();
        Py_XDECREF(forms);
        forms = made;
    }
    py::object key = py::make_tuple(statement, dialect, names);
    PyObject* kept = PyDict_GetItemWithError(forms, key.ptr());
    if (kept != nullptr) return py::reinterpret_borrow<py::object>(kept);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object form = plain_execution_form(statement, dialect, names);
    if (PyDict_SetItem(forms, key.ptr(), form.ptr()) < 0) throw py::error_already_set();
    return form;
}

// Calls `target.method()` and ignores its error; with `ordinary_only`, an error that is no Exception (an
// interrupt) still raises.
void call_quietly(const py::object& target, const char* method, bool ordinary_only) {
    try {
        target.attr(method)();
    } catch (py::error_already_set& e) {
        if (ordinary_only && !e.matches(PyExc_Exception)) throw;
    }
}

// The rows the cursor reports for the update (its rowcount); 0 when it reports none or a negative count.
long long cursor_rows(const py::object& cursor) {
    py::object count = py::getattr(cursor, KS("rowcount"), py::none());
    if (count.is_none()) return 0;
    int overflow = 0;
    long long rows = PyLong_AsLongLongAndOverflow(py::int_(count).ptr(), &overflow);
    if (rows == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return std::numeric_limits<long long>::max();
    return rows > 0 ? rows : 0;
}

}  // namespace

std::optional<UpdateOutcome> run_plain_update_in_own_session(const py::object& statement, const py::dict& values) {
    py::object session_class = loaded_module("corvane_framework.orm").attr(KS("Session"));
    py::object engine = loaded_module("corvane_framework.db").attr(KS("get_engine"))();
    py::object dialect = engine.attr(KS("dialect"));
    if (!pysqlite_dialect(dialect)) return std::nullopt;
    if (!update_runs_on_connection(statement, session_class) || !engine_reads_plainly(engine)) return std::nullopt;
    if (!pool_gives_back_plainly(engine)) return std::nullopt;
    py::object form, parameters;
    try {
        form = plain_update_form(statement, dialect, py::tuple(values.attr(KS("keys"))()));
        if (form.is_none()) return std::nullopt;
        parameters = plain_parameters(form, values);
        if (parameters.is_none()) return std::nullopt;
    } catch (py::error_already_set& e) {
        // A statement that does not compile for these values, or a value its type does not take: the
        // caller's steps meet the same failure and report it.
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    std::optional<PooledConnection> held;
    try {
        held.emplace(engine);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    // Gives the connection back; with `ordinary_only`, an error that is no Exception still raises.
    auto give_back_quietly = [&](bool ordinary_only) {
        try {
            held->give_back();
        } catch (py::error_already_set& e) {
            if (ordinary_only && !e.matches(PyExc_Exception)) throw;
        }
    };
    py::object cursor;
    const py::object dbapi = held->dbapi();  // what the cursor, commit and rollback are called on
    try {
        cursor = dbapi.attr(KS("cursor"))();
        cursor.attr(KS("execute"))(form[py::int_(0)], parameters);
        UpdateOutcome outcome;
        outcome.rows = cursor_rows(cursor);
        outcome.success = true;
        dbapi.attr(KS("commit"))();
        // Written: what the closes meet no longer changes the outcome.
        call_quietly(cursor, "close", true);
        give_back_quietly(true);
        return outcome;
    } catch (py::error_already_set& e) {
        // Rolled back and given back: the caller's steps then meet the failure and report it.
        if (cursor) call_quietly(cursor, "close", false);
        call_quietly(dbapi, "rollback", false);
        give_back_quietly(false);
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

bool run_update_in_own_session(const py::object& statement) {
    return run_counted_update_in_own_session(statement).success;
}

// Runs one update statement in a session of its own on the host engine, committed; returns the
// executor's success flag and the rows it matched.
UpdateOutcome run_counted_update_in_own_session(const py::object& statement) {
    py::object session_class = py::module_::import("corvane_framework.orm").attr(KS("Session"));
    py::object engine = py::module_::import("corvane_framework.db").attr(KS("get_engine"))();
    if (std::optional<UpdateOutcome> direct = direct_update(statement, engine, session_class)) return *direct;
    py::object session = session_class(engine, py::arg("expire_on_commit") = false);
    UpdateOutcome outcome;
    try {
        py::object execute = py::module_::import("kestrum.modules.nlp.platform.tamberl").attr(KS("dw_execute_orm"));
        py::object result = execute(py::none(), py::none(), statement, py::arg("dw_action") = "",
                                    py::arg("use_db_query_if_available") = false, py::arg("session") = session,
                                    py::arg("commit_session") = true);
        session.attr(KS("commit"))();
        py::object flag = py::reinterpret_borrow<py::object>(result).attr(KS("__getitem__"))(4);
        int truth = PyObject_IsTrue(flag.ptr());
        if (truth < 0) throw py::error_already_set();
        outcome.success = truth == 1;
        if (outcome.success) outcome.rows = reported_rows(result);
    } catch (py::error_already_set&) {
        try {
            session.attr(KS("close"))();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    session.attr(KS("close"))();
    return outcome;
}

namespace {

// The bound name of the record's eid in the kept statements (no column of a table has this key).
constexpr const char* kKeptUpdateEid = "stamp_nlanswer_eid";

py::object kept_eid_update(const py::object& table, const py::object& update) {
    static PyObject* kept_table = nullptr;      // held for the process
    static PyObject* kept_statement = nullptr;  // likewise
    if (kept_table != table.ptr() || kept_statement == nullptr) {
        py::object eid = loaded_module("sqlalchemy").attr(KS("bindparam"))(kKeptUpdateEid);
        PyObject* where = PyObject_RichCompare(table.attr(KS("c")).attr(KS("eid")).ptr(), eid.ptr(), Py_EQ);
        if (where == nullptr) throw py::error_already_set();
        py::object made = update(table).attr(KS("where"))(py::reinterpret_steal<py::object>(where));
        Py_XDECREF(kept_statement);
        Py_XDECREF(kept_table);
        kept_statement = made.release().ptr();
        kept_table = py::object(table).release().ptr();
    }
    return py::reinterpret_borrow<py::object>(kept_statement);
}

}  // namespace

std::optional<UpdateOutcome> run_kept_eid_update_plainly(const py::object& table, const py::object& update,
                                                         const py::object& eid, const py::dict& values) {
    PyObject* copied = PyDict_Copy(values.ptr());
    if (copied == nullptr) throw py::error_already_set();
    py::dict bound = py::reinterpret_steal<py::dict>(copied);
    bound[kKeptUpdateEid] = eid;
    return run_plain_update_in_own_session(kept_eid_update(table, update), bound);
}

}  // namespace kestrum::native
