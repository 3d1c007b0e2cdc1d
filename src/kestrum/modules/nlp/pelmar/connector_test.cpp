// The connection test of a DB connector: a URL composed from its stored fields (never from the
// request), one connection on a fresh engine, the server's version, and a report of the outcome and
// the time it took. A failed connection is a normal answer; the password never reaches a log line
// or an answer (error texts are masked), and the engine is disposed of on every path.
#include <array>
#include <string_view>

#include "chat_endpoints.hpp"
#include "connector_endpoints.hpp"
#include "kestrum/native/connector_secrets.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "pelmar.hpp"

namespace kestrum::pelmar::connectors {

using namespace pybind11::literals;

namespace {

// One name serves as the registration key, the Python function's name and the prefix of the log
// lines, so the three stay in step.
constexpr const char* kHandler = "test_db_connector_connection";

struct DialectRow {
    std::string_view server_type;
    std::string_view dialect;
};
// The keys are lower-case and compared exactly, so a caller lower-cases the server type first. The
// array's size has to grow with each row added.
constexpr std::array<DialectRow, 13> kDialects{{
    {"postgres", "postgresql"},
    {"postgresql", "postgresql"},
    {"mysql", "mysql+pymysql"},
    {"mariadb", "mysql+pymysql"},
    {"sqlite", "sqlite"},
    {"mssql", "mssql+pyodbc"},
    {"oracle", "oracle+cx_oracle"},
    {"db2", "db2+ibm_db"},
    {"informix", "informix"},
    {"snowflake", "snowflake"},
    {"duckdb", "duckdb"},
    {"clickhouse", "clickhouse"},
    {"bigquery", "bigquery"},
}};

// Aliases share a dialect: "mariadb" gives "mysql+pymysql". A type missing from the table comes
// back unchanged, which leaves it to SQLAlchemy to accept or reject when the engine is created.
std::string dialect_of(const std::string& server_type) {
    for (const DialectRow& row : kDialects)
        if (row.server_type == server_type) return std::string(row.dialect);
    return server_type;
}

py::object field(const py::object& connector, const char* name) { return py::getattr(connector, name, py::none()); }

// The field, or `fallback` when it is empty.
py::object or_default(const py::object& value, const char* fallback) {
    // Emptiness is Python's truth value, so "" and 0 take the fallback as None does. A filled
    // value is returned as it is, not turned into a string.
    return (value.is_none() || !truthy(value)) ? py::object(py::str(fallback)) : value;
}

void log(int level, const std::string& message) { chat::attr("dw_log")(level, message); }

struct Composed {
    py::object url;
    py::object creator = py::none();  // SQLite on a file: opened read-only, never created
};

// The URL is built from separate parts, not by joining text, so a password containing "@" or "/"
// needs no escaping here. Python errors raised on the way are left to the caller, which answers
// them with a 400.
Composed compose(const std::string& dialect, const py::object& user, const py::object& password, const py::object& host,
                 const py::object& port, const py::object& database) {
    py::object create = kestrum::native::import_attr("sqlalchemy.engine", "URL").attr("create");
    Composed out;
    if (dialect == "sqlite") {
        const bool in_memory = !truthy(database);
        out.url = create("sqlite", "database"_a = in_memory ? py::object(py::str(":memory:")) : py::object(py::str(database)));
        if (!in_memory) {
            py::object quote = kestrum::native::import_attr("urllib.parse", "quote");
            // Quoting keeps the path from running into the query: "data/a?b.db" becomes
            // "file:data/a%3Fb.db?mode=ro". Unquoted, its own "?" would start the query and cut
            // the file name short.
            py::str uri = py::str("file:" + utf8(quote(py::str(database))) + "?mode=ro");
            // sqlite3 reads the "file:" form and its mode only with uri=True.
            // check_same_thread=False lets a thread other than the opening one use or close the
            // connection.
            out.creator = kestrum::native::import_attr("functools", "partial")(
                kestrum::native::import_attr("sqlite3", "connect"), uri, "uri"_a = true, "check_same_thread"_a = false);
        }
        return out;
    }
    // The bare dialect names SQLAlchemy's default driver of PostgreSQL (psycopg 3); the engine uses the one
    // this package installs, psycopg2, as the answering engine's own connections do.
    const std::string driver = dialect == "postgresql" ? "postgresql+psycopg2" : dialect;
    // Without a user name the password is dropped too, so the URL carries no credentials at all.
    const bool with_user = truthy(user);
    // A port stored as the text "5432" becomes the number 5432, and text that is no number raises
    // here. An empty port or 0 becomes None, which leaves the choice to the driver.
    py::object port_number = truthy(port) ? py::object(py::int_(port)) : py::object(py::none());
    out.url = create(py::str(driver), "username"_a = with_user ? py::object(py::str(user)) : py::object(py::none()),
                     "password"_a = with_user ? py::object(py::str(password)) : py::object(py::none()),
                     "host"_a = py::str(host), "port"_a = port_number, "database"_a = py::str(database));
    return out;
}

// Owns the engine for one scope. The destructor covers the paths that leave early; since it must
// not throw, a failing disposal there is only reported as unraisable.
struct Disposer {
    py::object engine = py::none();
    ~Disposer() {
        if (engine.is_none()) return;
        PyObject *type, *value, *trace;
        // A Python error may be pending while the scope unwinds. It is set aside during the call
        // to dispose() and put back afterwards.
        PyErr_Fetch(&type, &value, &trace);
        try {
            engine.attr("dispose")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("disposing of the connection test's engine");
        }
        PyErr_Restore(type, value, trace);
    }
    // Disposes with errors passed to the caller. The member is emptied first, so if dispose()
    // throws, the destructor does not try a second time.
    void now() {
        py::object held = engine;
        engine = py::none();
        if (!held.is_none()) held.attr("dispose")();
    }
};

// An unknown id ends in a 404 and a URL that cannot be composed in a 400. From there on, an
// ordinary Python exception while connecting becomes a report with status "error" instead of an
// HTTP error.
py::dict test_connection(py::object connector_id, py::object session) {
    const std::string id = utf8(connector_id);
    log(1, "API: POST /dbconnector/" + id + "/test-connection");
    py::object connector = chat::get_by_key(session, chat::record_model("DbConnector"), connector_id);
    if (connector.is_none()) {
        log(3, std::string(kHandler) + ": DbConnector id=" + id + " not found");
        chat::http_error(404, chat::translated("DbConnector not found"));
    }
    log(1, "  DbConnector: alias=" + utf8(field(connector, "database_alias")) +
               ", type=" + utf8(field(connector, "database_server_type")) + ", host=" + utf8(field(connector, "host_name")) +
               ", port=" + utf8(field(connector, "database_host_port")) + ", db=" + utf8(field(connector, "database_name")));

    // Collected before the password is revealed or used, because every error text below goes
    // through `masked`, which needs these forms.
    const std::vector<std::string> secrets = kestrum::native::connector_password_forms(connector);
    auto masked = [&](const py::handle& error) { return kestrum::native::masked_error_text(error, secrets); };

    // "PostgreSQL" is lowered to "postgresql" to match the table; an empty type counts as
    // "postgres", whose dialect is also "postgresql".
    const std::string server_type =
        utf8(py::str(or_default(field(connector, "database_server_type"), "postgres")).attr("lower")());
    const std::string dialect = dialect_of(server_type);
    py::object user = or_default(field(connector, "database_user_name"), "");
    py::object host = or_default(field(connector, "host_name"), "localhost");
    py::object port = field(connector, "database_host_port");
    py::object database = or_default(field(connector, "database_name"), "");

    Composed composed;
    try {
        py::object stored = or_default(field(connector, "database_password"), "");
        py::object password =
            truthy(stored) ? kestrum::native::import_attr("kestrum.modules.nlp.models", "reveal_secret")(stored) : stored;
        // compose() applies str() to the password, so a None left here would be sent as the text
        // "None".
        if (password.is_none()) password = py::str("");
        composed = compose(dialect, user, password, host, port, database);
    } catch (py::error_already_set& e) {
        // Exceptions outside Exception, such as KeyboardInterrupt and SystemExit, are not answers
        // about the connector and pass through.
        if (!e.matches(PyExc_Exception)) throw;
        const std::string error = masked(e.value());
        log(3, std::string(kHandler) + ": URL build error \u2014 " + error);
        chat::http_error(400, chat::translated("Error building connection URL: {error}").attr("replace")("{error}", error));
    }
    log(2, "  Connection URL: " + dialect + "://*****@" + utf8(host) + ":" + utf8(port) + "/" + utf8(database));

    py::dict report;
    report["status"] = "pending";
    report["connector_id"] = connector_id;
    report["dialect"] = dialect;
    report["server_type"] = server_type;
    // A monotonic clock keeps the duration right when the system time is changed during the test.
    // Composing the URL is not counted; disposing of the engine is.
    py::object clock = kestrum::native::import_attr("time", "monotonic");
    const double started = clock().cast<double>();

    py::module_ sa = py::module_::import("sqlalchemy");
    py::object dbapi_error = sa.attr("exc").attr("DBAPIError"), sa_error = sa.attr("exc").attr("SQLAlchemyError");
    {
        // Declared outside the try so that the engine outlives the handler and is released before
        // the elapsed time is taken.
        Disposer engine;
        try {
            if (dialect == "sqlite") {
                engine.engine = composed.creator.is_none() ? sa.attr("create_engine")(composed.url)
                                                           : sa.attr("create_engine")(composed.url, "creator"_a = composed.creator);
            } else {
                // sqlite3's connect() does not know this keyword, hence the separate branch above.
                // psycopg2 and PyMySQL read it as seconds, which bounds the wait for a silent
                // host.
                py::dict connect_args;
                connect_args["connect_timeout"] = 10;
                engine.engine = sa.attr("create_engine")(composed.url, "connect_args"_a = connect_args);
            }
            // create_engine() opens nothing by itself; the database is first contacted here.
            py::object connection = engine.engine.attr("connect")();
            py::object version = py::none();
            try {
                try {
                    // Being connected is what counts as success. SQLite, for one, has no version()
                    // function, so the query fails there and the report still says "success", with
                    // a server_version of None.
                    version = connection.attr("execute")(sa.attr("text")("SELECT version()")).attr("scalar")();
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    version = py::none();
                }
                report["status"] = "success";
                py::object shown = version.is_none() ? py::object(py::none()) : py::object(py::str(version));
                report["server_version"] = (shown.is_none() || !truthy(shown)) ? py::object(py::none()) : shown;
            } catch (...) {
                connection.attr("close")();
                throw;
            }
            // Closing hands the connection back to the pool. It comes before the disposal because
            // dispose() closes only connections that are checked in.
            connection.attr("close")();
            engine.now();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object error = e.value();
            report["status"] = "error";
            // SQLAlchemy wraps a driver's exception and keeps it in `orig`. The driver's own class
            // name and text are reported where present, without the statement details the wrapper
            // adds.
            if (py::isinstance(error, dbapi_error)) {
                py::object orig = py::getattr(error, "orig", py::none());
                py::str message = py::str(masked(orig.is_none() ? error : orig));
                // The text is masked before it is cut: a cut through a password would leave a
                // piece the mask no longer matches. Only the log line is limited to 200
                // characters; the report has the whole message.
                log(3, std::string(kHandler) + ": DBAPIError \u2014 " + utf8(message[py::slice(0, 200, 1)]));
                report["error_type"] = orig.is_none() ? py::str("DBAPIError") : py::str(py::type::of(orig).attr("__name__"));
                report["error_message"] = message;
            } else {
                // Reached, for instance, when the dialect is unknown to SQLAlchemy or its driver
                // module is not installed. The SQLAlchemyError check only picks the wording of the
                // log line.
                const std::string message = masked(error);
                log(3, std::string(kHandler) + (py::isinstance(error, sa_error) ? ": SQLAlchemyError \u2014 "
                                                                                 : ": unexpected error \u2014 ") +
                           message);
                report["error_type"] = py::type::of(error).attr("__name__");
                report["error_message"] = message;
            }
        }
    }  // the engine disposed of here on every path
    // Seconds become milliseconds with one decimal: 0.01234 s is reported as 12.3.
    py::object elapsed = py::module_::import("builtins").attr("round")((clock().cast<double>() - started) * 1000.0, 1);
    report["duration_ms"] = elapsed;
    log(1, std::string(kHandler) + ": result=" + utf8(report["status"]) + ", elapsed=" + utf8(elapsed) + "ms");
    return report;
}

}  // namespace

void bind_connection_test(py::module_& m) {
    // The module must already have `_register_handler` when this runs, since it is called at once.
    m.attr("_register_handler")(kHandler, py::cpp_function(&test_connection, py::name(kHandler), py::arg("connector_id"),
                                                           py::arg("session") = py::none()));
}

}  // namespace kestrum::pelmar::connectors
