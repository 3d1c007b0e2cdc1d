#pragma once
// Shared pieces of the database access files (connectors, connections, SQL execution): the host
// services and models reached at call time, and Python-object helpers.
#include "tamberl.hpp"

#include <functional>
#include <string>

namespace kestrum::tamberl::db {

inline constexpr const char* kLocalAlias = "local_app_db";

// A module attribute of tamberl when it is bound, else `fallback_module.fallback_name`; looked up
// at every call (tests and the host replace both).
py::object state_or(const char* name, const char* fallback_module, const char* fallback_name);

// The host's engine: tamberl's `get_engine` when bound, else the host framework's.
py::object host_engine();

// The DbConnector model class (tamberl's binding when present, else the package's models).
py::object connector_class();

// The plain text of a stored secret, revealed only where a connection is opened.
py::object reveal_secret(const py::handle& value);

// Python truthiness (raises what __bool__ / __len__ raise).
bool truthy(const py::handle& value);

// getattr(obj, name, None), with a falsy value replaced by `fallback`.
py::object attr_or(const py::handle& obj, const char* name, const py::object& fallback);

// Python's str(value).
std::string to_text(const py::handle& value);

// Python's str.strip() / str.lower() / str.capitalize() on a text, for exact Unicode semantics.
py::str py_strip(const py::handle& text);
py::str py_lower(const py::handle& text);

// The transient connector of the host database (defined with the registry).
py::object app_db_connector();
bool is_local_connector(const py::handle& connector);

// The database file an external connector of SQLite names (its database name, a text), as its DB-API
// connection opens it: None for the host database, another server type or a name that is not a text.
py::object sqlite_file_of(const py::object& connector);

// Runs `body`. An exception of Python's ordinary error class (`Exception`), or any C++ error, is
// caught and returned as a Python exception object; anything else (KeyboardInterrupt, SystemExit)
// passes on. Returns None when the body completed.
py::object catch_ordinary(const std::function<void()>& body);

}  // namespace kestrum::tamberl::db
