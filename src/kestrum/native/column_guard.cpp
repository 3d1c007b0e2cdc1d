/*
 * Adds columns that a database table lacks, at most until one full pass has succeeded.
 * run_column_guard reads a done flag and a retry time from a Python module, then hands each table
 * to add_missing_columns, which compares it with the wanted columns and alters it in one
 * transaction under a bounded lock wait. Success sets the flag; a failure is logged and moves the
 * retry time forward. That state lives in the module's attributes, so it is shared by whatever
 * uses the same module.
 */
#include "kestrum/native/column_guard.hpp"
#include "kestrum/native/interned_text.hpp"

#include <chrono>

namespace kestrum::native {

namespace {

// Turning an exception into text runs its own `__str__`, which can fail as well; the fixed word
// then stands in for it.
std::string error_text(const py::error_already_set& e) {
    try {
        return py::str(e.value()).cast<std::string>();
    } catch (...) {
        return "error";
    }
}

// A Python error while logging, including a module without dw_log, is dropped so that it cannot
// change the outcome of the guard.
void log_line(const py::object& module, const std::string& text, const char* colour) {
    try {
        py::dict kwargs;
        kwargs["text_color"] = colour;
        module.attr(KS("dw_log"))(1, text, **kwargs);
    } catch (py::error_already_set&) {
    }
}

// The dialect's way of bounding the lock wait of the statements run on `conn`; returns what
// restores the previous setting (None when nothing needs restoring).
py::object bound_lock_wait(const py::object& conn, const std::string& dialect, const py::object& text) {
    if (dialect == "postgresql") {
        // Reset by the end of the transaction.
        conn.attr(KS("execute"))(text("SET LOCAL lock_timeout = '" + std::to_string(kColumnGuardLockWaitSeconds) + "s'"));
        return py::none();
    }
    if (dialect == "mysql" || dialect == "mariadb") {
        // Read before it is overwritten: this setting belongs to the session and outlives the
        // transaction, so restore_lock_wait needs the old value.
        py::object previous = conn.attr(KS("execute"))(text("SELECT @@SESSION.lock_wait_timeout")).attr(KS("scalar"))();
        conn.attr(KS("execute"))(text("SET SESSION lock_wait_timeout = " + std::to_string(kColumnGuardLockWaitSeconds)));
        return previous;
    }
    if (dialect == "sqlite") {
        py::object previous = conn.attr(KS("exec_driver_sql"))("PRAGMA busy_timeout").attr(KS("scalar"))();
        // SQLite counts this timeout in milliseconds, MySQL and MariaDB count theirs in seconds.
        conn.attr(KS("exec_driver_sql"))("PRAGMA busy_timeout = " + std::to_string(kColumnGuardLockWaitSeconds * 1000));
        return previous;
    }
    // Other dialects keep their own lock wait, and None tells restore_lock_wait to do nothing.
    return py::none();
}

void restore_lock_wait(const py::object& conn, const std::string& dialect, const py::object& previous,
                       const py::object& text) {
    if (previous.is_none()) return;
    // The previous value is an integer the server gave; it is written back as its decimal digits.
    std::string digits = py::str(py::int_(previous)).cast<std::string>();
    if (dialect == "mysql" || dialect == "mariadb") {
        conn.attr(KS("execute"))(text("SET SESSION lock_wait_timeout = " + digits));
    } else if (dialect == "sqlite") {
        conn.attr(KS("exec_driver_sql"))("PRAGMA busy_timeout = " + digits);
    }
}

}  // namespace

// A steady clock does not jump when the system time is changed. Its zero point is arbitrary, so
// values are only good for comparison with others from the same clock.
double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

py::list add_missing_columns(py::handle engine, const std::string& table, const py::dict& columns) {
    py::module_ sa = py::module_::import("sqlalchemy");
    py::object text = sa.attr(KS("text"));
    py::object inspector = sa.attr(KS("inspect"))(engine);
    py::set present;
    for (py::handle column : inspector.attr(KS("get_columns"))(table)) present.add(column["name"]);
    py::list missing;
    for (auto item : columns) {
        if (!present.contains(item.first)) missing.append(py::make_tuple(item.first, item.second));
    }
    py::list added;
    // With nothing to add, no transaction is opened and no lock is asked for beyond what the
    // inspection needs.
    if (missing.empty()) return added;

    std::string dialect = py::str(engine.attr(KS("dialect")).attr(KS("name"))).cast<std::string>();
    // Runs the engine's begin() block by hand, as a Python `with` would: `__exit__` must be called
    // on both ways out, with the error to roll back or with three Nones to commit.
    py::object transaction = engine.attr(KS("begin"))();
    py::object conn = transaction.attr(KS("__enter__"))();
    try {
        py::object previous = bound_lock_wait(conn, dialect, text);
        try {
            for (py::handle entry : missing) {
                std::string name = py::str(entry[py::int_(0)]).cast<std::string>();
                std::string type = py::str(entry[py::int_(1)]).cast<std::string>();
                conn.attr(KS("execute"))(text("ALTER TABLE " + table + " ADD COLUMN " + name + " " + type));
                added.append(py::str(name));
            }
        } catch (py::error_already_set&) {
            // A failed restore is swallowed here so that the bare throw below passes on the error
            // of the ALTER statement, which is the one worth reporting.
            try {
                restore_lock_wait(conn, dialect, previous, text);
            } catch (py::error_already_set&) {
            }
            throw;
        }
        // Has to come before `__exit__`, while the connection is still open; otherwise it could
        // return to the pool with the shortened wait.
        restore_lock_wait(conn, dialect, previous, text);
    } catch (py::error_already_set& e) {
        transaction.attr(KS("__exit__"))(e.type(), e.value(), e.trace());
        throw;
    }
    transaction.attr(KS("__exit__"))(py::none(), py::none(), py::none());
    return added;
}

// Errors below the import that derive from Exception are logged and not passed on, so a caller can
// go ahead without the columns. An import failure of the guard's own module does reach the caller.
void run_column_guard(const ColumnGuard& guard) {
    py::object module = py::module_::import(guard.module);
    try {
        int done = PyObject_IsTrue(py::object(module.attr(guard.flag_attr)).ptr());
        if (done < 0) throw py::error_already_set();
        if (done == 1) return;
        double retry_at = py::cast<double>(module.attr(guard.retry_attr));
        // After a failure at clock value 500, calls return here until 500 +
        // kColumnGuardRetrySeconds, which spares the database a new attempt on every call.
        if (monotonic_seconds() < retry_at) return;
    } catch (py::error_already_set&) {
        // A flag or time replaced by something unreadable: run the guard.
    }
    try {
        py::object engine = py::module_::import("corvane_framework.db").attr(KS("get_engine"))();
        for (const GuardTable& table : guard.tables) {
            py::dict columns = module.attr(table.columns_attr);
            py::list added = add_missing_columns(engine, table.table, columns);
            if (!added.empty()) {
                std::string names = py::str(", ").attr(KS("join"))(added).cast<std::string>();
                log_line(module, std::string(table.added_line) + names, "GREEN");
            }
        }
        // Reached only when every table went through. If the second of two tables fails, the flag
        // stays unset; the next run inspects both again and finds the first one's columns already
        // there, since each table has its own transaction.
        module.attr(guard.flag_attr) = true;
    } catch (py::error_already_set& e) {
        // An interrupt or a system exit goes on to the caller and sets no retry time.
        if (!e.matches(PyExc_Exception)) throw;
        log_line(module, std::string(guard.failure_line) + error_text(e), "YELLOW");
        module.attr(guard.retry_attr) = monotonic_seconds() + kColumnGuardRetrySeconds;
    }
}

}  // namespace kestrum::native
