#pragma once
// The one place where identifiers and string literals are written for a SQLAlchemy dialect. Every
// table, column, key, link and join name the engine writes into SQL goes through quote_sql_identifier;
// every value written as a literal through quote_sql_string. Values never reach SQL text any other way.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "kestrum/native/sql_literals.hpp"

namespace kestrum::native {

namespace py = pybind11;

// The dialect to write for: None is the host engine's dialect, a text names a dialect ("sqlite",
// "postgresql", "mysql", "mariadb", also a whole URL such as "mysql+pymysql://..."), anything else is
// taken to be a dialect already. Made without connecting, with paramstyle "named".
py::object resolve_sql_dialect(py::handle dialect);

// The name as the dialect's preparer writes it where quoting is needed: quoted when it is a reserved
// word, holds capitals or other characters the dialect does not take bare; embedded quote characters
// doubled; backticks on MySQL and MariaDB, double quotes elsewhere. Plain lower-case names stay bare.
std::string quote_sql_identifier(py::handle dialect, std::string_view name);

// The name always quoted (the preparer's quote_identifier): for aliases the engine makes up.
std::string quote_sql_identifier_always(py::handle dialect, std::string_view name);

// How the dialect writes a string literal.
QuoteStyle quote_style_for_dialect(py::handle dialect);

// The value as a string literal of the dialect.
std::string quote_sql_string(py::handle dialect, std::string_view value);

}  // namespace kestrum::native
