// Connection URLs, engines and connections: a connector (or the host database) turned into an
// SQLAlchemy URL, an engine, a DB-API connection or an SQLAlchemy connection. The host database is
// always reached through the host's engine and its pool; external connectors get a new engine or
// driver connection at every call.
#include <string>
#include <string_view>

#include "db_access.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::tamberl {

namespace {

// Every byte of the UTF-8 text other than the unreserved characters becomes %XX.
std::string percent_encode(std::string_view text) {
    // Encodes byte by byte, so a character outside ASCII gives several escapes: "@" becomes %40
    // and "é", two bytes in UTF-8, becomes %C3%A9. The loop variable is unsigned because a
    // negative char shifted right would index before kHex.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

// The dialect name of a trimmed, lower-cased server type.
std::string dialect_of(const std::string& type) {
    // Only the bare names are mapped; "postgresql+asyncpg" passes through with its driver.
    if (type == "postgres" || type == "postgresql") return "postgresql";
    return type;
}

// The SQLAlchemy driver to name for a bare dialect: the drivers this package installs (PyMySQL for
// MySQL and MariaDB, psycopg2 for PostgreSQL), not SQLAlchemy's default DBAPI of the dialect, so
// engines and reflection over these URLs work. A stored dialect+driver name is kept.
std::string with_driver(const std::string& dialect) {
    // Exact comparison is what keeps a stored driver: "mysql" becomes "mysql+pymysql", but
    // "mysql+pymysql" matches nothing here and is not extended twice.
    if (dialect == "mysql" || dialect == "mariadb") return dialect + "+pymysql";
    if (dialect == "postgresql") return dialect + "+psycopg2";
    return dialect;
}

// Without a "+", find returns npos and substr keeps the whole name; "mysql+pymysql" gives "mysql".
std::string base_dialect(const std::string& dialect) { return dialect.substr(0, dialect.find('+')); }

// compose_url joins these texts as they stand, so whatever needs escaping must be escaped before
// it is stored here.
struct UrlParts {
    std::string dialect;   // scheme, with the driver when one is named
    std::string userinfo;  // encoded credentials, may be empty
    std::string host;
    std::string port;      // text form, empty when none
    std::string database;
};

std::string compose_url(const UrlParts& p) {
    std::string_view d = p.dialect;
    if (d.starts_with("sqlite")) return "sqlite:///" + p.database;
    if (d.starts_with("duckdb")) return "duckdb:///" + p.database;
    if (d.starts_with("bigquery")) {
        std::string project = p.host == "localhost" ? "" : p.host;
        if (!project.empty()) return "bigquery://" + project + "/" + p.database;
        return "bigquery:///" + p.database;
    }
    std::string url = p.dialect + "://";
    if (!p.userinfo.empty()) url += p.userinfo + "@";
    url += p.host;
    if (!p.port.empty()) url += ":" + p.port;
    return url + "/" + p.database;
}

// Trims and lower-cases first, as dialect_of expects: " Postgres " gives "postgresql".
py::str normalise_driver(const py::str& stype) {
    return py::str(dialect_of(py::cast<std::string>(db::py_lower(db::py_strip(stype)))));
}

std::string text_field(const py::handle& connector, const char* name) {
    py::object value = db::attr_or(connector, name, py::str(""));
    return db::to_text(value);
}

// SQLAlchemy engines connect lazily, so a wrong host or password shows up at the first connection
// and not here.
py::object create_engine(const py::object& url) {
    return py::module_::import("sqlalchemy").attr(KS("create_engine"))(url);
}

}  // namespace

namespace db {

// The URL of an external connector, with its password revealed: for opening a connection only.
py::str external_sqlalchemy_url(const py::handle& connector) {
    std::string stype = py::cast<std::string>(py_strip(py::str(attr_or(connector, "database_server_type", py::str("")))));
    std::string dialect = py::cast<std::string>(normalise_driver(py::str(stype)));

    // The default port is looked up by dialect without its driver, as the table's keys have none:
    // "mysql+pymysql" finds 3306. A dialect absent from the table gives None, then an empty text,
    // and the URL has no port.
    py::object port = attr_or(connector, "database_host_port", py::none());
    if (port.is_none()) {
        py::object defaults = state("_DEFAULT_PORTS");
        port = defaults.attr(KS("get"))(py::str(base_dialect(dialect)));
    }
    std::string port_text = truthy(port) ? to_text(port) : std::string();

    std::string user = text_field(connector, "database_user_name");
    py::object stored_password = attr_or(connector, "database_password", py::str(""));
    py::object password = reveal_secret(stored_password);
    std::string password_text = truthy(password) ? to_text(password) : std::string();

    UrlParts parts;
    // The driver is added only for the URL.
    parts.dialect = with_driver(dialect);
    // Name and password are encoded separately, so the ":" between them stays a separator while
    // one inside either becomes %3A. With no user name the password is left out as well.
    if (!user.empty()) {
        parts.userinfo = percent_encode(user);
        if (!password_text.empty()) parts.userinfo += ":" + percent_encode(password_text);
    }
    parts.host = text_field(connector, "host_name");
    if (parts.host.empty()) parts.host = "localhost";
    parts.port = port_text;
    parts.database = text_field(connector, "database_name");
    return py::str(compose_url(parts));
}

// Gives the database path only when the type is exactly "sqlite" after trimming and lower-casing;
// "sqlite+pysqlite" gives None. A path that is not a plain str, such as a Path object or a str
// subclass, gives None too.
py::object sqlite_file_of(const py::object& connector) {
    if (is_local_connector(connector)) return py::none();
    py::object type_value = attr_or(connector, "database_server_type", py::str(""));
    std::string type = py::cast<std::string>(py_lower(py_strip(py::str(type_value))));
    if (type != "sqlite") return py::none();
    py::object path = attr_or(connector, "database_name", py::str(":memory:"));
    if (!PyUnicode_CheckExact(path.ptr())) return py::none();
    return path;
}

}  // namespace db

namespace {

// Nothing here keeps the external engine, so disposing of it and its pool falls to the caller.
py::object obtain_db(const py::object& connector) {
    if (db::is_local_connector(connector)) return db::host_engine();
    return create_engine(db::external_sqlalchemy_url(connector));
}

// Calls the driver directly for the types it knows, passing credentials as arguments, so they need
// no percent-encoding. The type is compared without dialect_of, which is why both PostgreSQL
// spellings are listed; a name with a driver, like "postgresql+psycopg2", takes the engine path at
// the end.
py::object native_connection(const py::object& connector) {
    py::object type_value = db::attr_or(connector, "database_server_type", py::str(""));
    std::string type = py::cast<std::string>(db::py_lower(db::py_strip(py::str(type_value))));
    py::object port = py::getattr(connector, KS("database_host_port"), py::none());
    py::object host = db::attr_or(connector, "host_name", py::str("localhost"));
    auto field = [&](const char* name) { return py::getattr(connector, name, py::none()); };
    // A port stored as text is converted, "5433" to 5433, and an unset one takes the fallback.
    // Text that is no number raises ValueError, which connect_to_db logs and passes on.
    auto int_port = [&](int fallback) -> py::object {
        if (db::truthy(port)) return py::module_::import("builtins").attr(KS("int"))(port);
        return py::int_(fallback);
    };

    if (type == "postgres" || type == "postgresql") {
        return py::module_::import("psycopg2").attr(KS("connect"))(
            py::arg("host") = host, py::arg("port") = int_port(5432),
            py::arg("dbname") = field("database_name"), py::arg("user") = field("database_user_name"),
            py::arg("password") = db::reveal_secret(field("database_password")));
    }
    if (type == "mysql" || type == "mariadb") {
        return py::module_::import("pymysql").attr(KS("connect"))(
            py::arg("host") = host, py::arg("port") = int_port(3306),
            py::arg("database") = field("database_name"), py::arg("user") = field("database_user_name"),
            py::arg("password") = db::reveal_secret(field("database_password")));
    }
    if (type == "sqlite") {
        py::object path = db::attr_or(connector, "database_name", py::str(":memory:"));
        return py::module_::import("sqlite3").attr(KS("connect"))(path);
    }
    // Other types go through a throwaway engine. raw_connection() returns a pooled wrapper with
    // the DB-API methods, not the bare driver connection.
    return create_engine(db::external_sqlalchemy_url(connector)).attr(KS("raw_connection"))();
}

py::object connect_to_db(const py::object& connector, const py::object& log_level) {
    // Stands outside the try block, so a failure of the host database reaches the caller without
    // the log line meant for external ones.
    if (db::is_local_connector(connector)) return db::host_engine().attr(KS("raw_connection"))();
    auto log_failure = [&](const py::object& error) {
        py::object alias = py::getattr(connector, KS("database_alias"), py::none());
        log(log_level, "dw_connect_to_db: failed to connect to external DB " +
                           py::cast<std::string>(py::repr(alias)) + ":",
            error);
    };
    try {
        return native_connection(connector);
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit don't derive from Exception, so they pass through
        // without being logged as connection failures.
        if (!e.matches(PyExc_Exception)) throw;
        log_failure(e.value());
        throw;
    } catch (py::builtin_exception& e) {
        // pybind11's own C++ exceptions, such as a failed cast, carry no Python error object.
        // set_error() raises the matching Python error and error_already_set picks it up, which
        // gives a value to log and to throw.
        e.set_error();
        py::error_already_set err;
        log_failure(err.value());
        throw err;
    }
}

// Accepts a log level like dw_connect_to_db but doesn't use it: failures propagate unlogged.
py::object connect_via_sqlalchemy(const py::object& connector, const py::object& /*log_level*/) {
    if (db::is_local_connector(connector)) return db::host_engine().attr(KS("connect"))();
    return create_engine(db::external_sqlalchemy_url(connector)).attr(KS("connect"))();
}

}  // namespace

void bind_connections(py::module_& m) {
    py::dict ports;
    for (const auto& [name, port] : {std::pair<const char*, int>{"postgresql", 5432},
                                    {"postgres", 5432},
                                    {"mysql", 3306},
                                    {"mariadb", 3306},
                                    {"mssql", 1433},
                                    {"oracle", 1521},
                                    {"snowflake", 443},
                                    {"clickhouse", 8123},
                                    {"db2", 50000},
                                    {"informix", 9088}}) {
        ports[py::str(name)] = py::int_(port);
    }
    // external_sqlalchemy_url reads this table from the module at each call, so a changed entry
    // affects the next URL. native_connection has its own fallback ports for PostgreSQL and MySQL,
    // which must be kept in step.
    m.attr(KS("_DEFAULT_PORTS")) = ports;

    m.def("_normalise_driver", &normalise_driver, py::arg("stype"),
          "The SQLAlchemy dialect name of a server type (Postgres gives postgresql).");
    m.def(
        "_external_sqlalchemy_url",
        [](const py::object& DbConnector_entity) { return db::external_sqlalchemy_url(DbConnector_entity); },
        py::arg("DbConnector_entity"), "The SQLAlchemy URL of an external connector, with default ports.");
    m.def("dw_obtain_db", &obtain_db, py::arg("DbConnector_entity"),
          "An SQLAlchemy engine: the host's for the host database, a new one for an external connector.");
    m.def("dw_connect_to_db", &connect_to_db, py::arg("DbConnector_entity"), py::arg("log_level") = 2,
          "A DB-API connection to the connector's database (the host's pool for the host database).");
    m.def("dw_connect_to_db_via_sqlalchemy", &connect_via_sqlalchemy, py::arg("DbConnector_entity"),
          py::arg("log_level") = 2, "An SQLAlchemy connection to the connector's database.");
}

}  // namespace kestrum::tamberl
