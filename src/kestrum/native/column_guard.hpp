#pragma once
// Guards that add the engine's columns to host tables created before those columns existed.
//
// One routine serves every guard. A guard is done (its flag set) only once every column is present;
// a failed run is retried by a later call, at most once a minute. ALTER TABLE waits for every open
// transaction that read the table (PostgreSQL's ACCESS EXCLUSIVE lock, MariaDB's metadata lock,
// SQLite's write lock), so each run bounds that wait to three seconds instead of hanging its
// request and queueing the table's readers behind it.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace kestrum::native {

namespace py = pybind11;

// Seconds a guard's ALTER TABLE waits for a table lock, and between two attempts of a failed guard.
inline constexpr int kColumnGuardLockWaitSeconds = 3;
inline constexpr double kColumnGuardRetrySeconds = 60.0;

struct GuardTable {
    const char* table;         // table name, as in the schema
    const char* columns_attr;  // module attribute: dict column name -> SQL type
    const char* added_line;    // log line before the added names ("🧱 Added ... columns: ")
};

struct ColumnGuard {
    const char* module;         // dotted name of the module that owns the guard's state
    const char* flag_attr;      // module attribute: true once every column is present
    const char* retry_attr;     // module attribute: monotonic time before which no new attempt runs
    const char* failure_line;   // log line before the error text ("⚠️ Could not ensure ...: ")
    std::vector<GuardTable> tables;
};

// Runs the guard: returns at once when its flag is set or a failed run is too recent; otherwise
// adds each table's missing columns in order (one GREEN line per table that got some), sets the
// flag when all is done, or logs one YELLOW line and schedules the next attempt. Never raises an
// ordinary error.
void run_column_guard(const ColumnGuard& guard);

// The missing columns of `table` (in the order of `columns`), added in one transaction on `engine`
// with the lock wait bounded. Returns the added names; raises on failure.
py::list add_missing_columns(py::handle engine, const std::string& table, const py::dict& columns);

// Seconds on the clock that Python's time.monotonic() reads.
double monotonic_seconds();

}  // namespace kestrum::native
