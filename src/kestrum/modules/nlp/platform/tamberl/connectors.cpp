// DB connector registry: the stored connectors in priority order, lookup by name or eid, the host
// database as the transient connector `local_app_db`, and the candidate list a sentence is tried
// against.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db_access.hpp"
#include "kestrum/native/config_reads.hpp"
#include "kestrum/native/direct_record.hpp"
#include "kestrum/native/interned_text.hpp"
#include "kestrum/native/key_ranges.hpp"
#include "kestrum/native/plain_read.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::tamberl {

// ---------------------------------------------------------------------------------------------
// Shared helpers of the database access files.
namespace db {

// The module's own `name` where it has one (a replacement set on it), else the fallback module's.
// A name the module is known not to have goes to the fallback without a lookup that fails.
py::object state_or(const char* name, const char* fallback_module, const char* fallback_name) {
    py::module_ self = self_module();
    if (name_unbound(self, name)) return native::loaded_module(fallback_module).attr(native::interned(fallback_name));
    PyObject* own = PyObject_GetAttr(self.ptr(), native::interned(name).ptr());
    if (own != nullptr) return py::reinterpret_steal<py::object>(own);
    PyErr_Clear();  // as hasattr's false
    return native::loaded_module(fallback_module).attr(native::interned(fallback_name));
}

py::object host_engine() { return state_or("get_engine", "corvane_framework.db", "get_engine")(); }

py::object connector_class() { return state_or("DbConnector", "kestrum.modules.nlp.models", "DbConnector"); }

py::object reveal_secret(const py::handle& value) {
    if (value.is_none()) return py::none();
    return py::module_::import("kestrum.modules.nlp.models").attr(KS("reveal_secret"))(value);
}

bool truthy(const py::handle& value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::object attr_or(const py::handle& obj, const char* name, const py::object& fallback) {
    py::object value = py::getattr(obj, name, py::none());
    return truthy(value) ? value : fallback;
}

std::string to_text(const py::handle& value) { return py::cast<std::string>(py::str(value)); }

py::str py_strip(const py::handle& text) { return text.attr(KS("strip"))(); }
py::str py_lower(const py::handle& text) { return text.attr(KS("lower"))(); }

py::object catch_ordinary(const std::function<void()>& body) {
    try {
        body();
        return py::none();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return e.value();
    } catch (py::builtin_exception& e) {
        e.set_error();
        py::error_already_set err;
        return err.value();
    } catch (std::exception& e) {
        return LOADED_MODULE("builtins").attr(KS("RuntimeError"))(e.what());
    }
}

}  // namespace db

// ---------------------------------------------------------------------------------------------
// Plain C++ cores.
namespace {

std::string server_type_from_driver(const std::string& driver_lower,
                                    const std::string& capitalised_head) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kPrefixes{{
        {"postgres", "Postgres"},
        {"sqlite", "Sqlite"},
        {"mysql", "Mysql"},
        {"mariadb", "Mariadb"},
        {"mssql", "Mssql"},
        {"oracle", "Oracle"},
        {"snowflake", "Snowflake"},
        {"duckdb", "Duckdb"},
        {"clickhouse", "Clickhouse"},
        {"bigquery", "Bigquery"},
        {"db2", "Db2"},
        {"informix", "Informix"},
    }};
    for (const auto& [prefix, type] : kPrefixes) {
        if (std::string_view(driver_lower).starts_with(prefix)) return std::string(type);
    }
    return capitalised_head.empty() ? std::string("Sqlite") : capitalised_head;
}

std::string escape_like(const std::string& text, char escape) {
    std::string out;
    out.reserve(text.size() + 4);
    for (char c : text) {
        if (c == escape || c == '%' || c == '_') out.push_back(escape);
        out.push_back(c);
    }
    return out;
}

// A session on the host engine, closed when the scope ends.
class HostSession {
public:
    HostSession() {
        py::object session_cls = db::state_or("Session", "corvane_framework.orm", "Session");
        session_ = session_cls(db::host_engine());
    }
    ~HostSession() {
        if (!session_) return;
        try {
            session_.attr(KS("close"))();
        } catch (py::error_already_set&) {
            // Closing never masks the result or the error of the work done in the session.
        }
    }
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;
    py::object& operator*() { return session_; }
    py::object* operator->() { return &session_; }

private:
    py::object session_;
};

py::object select_fn() { return db::state_or("select", "corvane_framework.orm", "select"); }

py::object sa_attr(const char* name) { return LOADED_MODULE("sqlalchemy").attr(name); }

py::object first_detached(HostSession& session, const py::object& statement) {
    py::object row = (*session).attr(KS("exec"))(statement).attr(KS("first"))();
    if (!row.is_none()) (*session).attr(KS("expunge"))(row);
    return row;
}

}  // namespace

namespace db {

namespace {

// The transient host connector's fields that come of the host engine's URL (every field but the alias
// and the emptied credentials is fixed by it), made once for the URL object they were made of while
// that is SQLAlchemy's URL, which is immutable (another engine, or another URL, has them made again;
// any other object standing for a URL has them made at every call). One entry, held for the process.
struct HostUrlFields {
    PyObject* url = nullptr;
    PyObject* fields = nullptr;  // a dict of keyword values for the connector class
};

py::dict host_url_fields(const py::object& url) {
    static HostUrlFields kept;  // references held for the process
    static PyObject* url_type = py::object(LOADED_MODULE("sqlalchemy.engine.url").attr(KS("URL"))).release().ptr();
    bool keepable = reinterpret_cast<PyObject*>(Py_TYPE(url.ptr())) == url_type;
    if (keepable && kept.url == url.ptr() && kept.fields != nullptr)
        return py::reinterpret_borrow<py::dict>(kept.fields);
    py::object driver = url.attr(KS("drivername"));
    py::str driver_text = driver.is_none() ? py::str("") : py::str(driver);
    std::string lower = py::cast<std::string>(py_lower(driver_text));
    std::string head = py::cast<std::string>(driver_text.attr(KS("split"))("+", 1)[py::int_(0)]);
    std::string capitalised = py::cast<std::string>(py::str(head).attr(KS("capitalize"))());
    std::string type = server_type_from_driver(lower, capitalised);

    py::object database = url.attr(KS("database"));
    py::object host = url.attr(KS("host"));
    py::object port = url.attr(KS("port"));
    // The host database is always reached through the host's engine: its user name and password
    // are not copied into the transient record.
    py::dict fields;
    fields["database_alias"] = kLocalAlias;
    fields["database_name"] = truthy(database) ? database : py::str("");
    fields["database_server_type"] = type;
    fields["host_name"] = truthy(host) ? host : py::str("localhost");
    fields["database_password"] = "";
    fields["database_host_port"] = truthy(port) ? port : py::int_(0);
    fields["database_user_name"] = "";
    fields["database_analytical_db_id"] = 0;
    fields["eid"] = 0;
    if (!keepable) return fields;
    // The entry replaced whole before the old one is released (nothing runs in between).
    PyObject* old_url = kept.url;
    PyObject* old_fields = kept.fields;
    kept.url = py::object(url).release().ptr();
    kept.fields = py::object(fields).release().ptr();
    Py_XDECREF(old_url);
    Py_XDECREF(old_fields);
    return fields;
}

}  // namespace

// The pieces of a record's construction, remembered when the module loaded after the host's models, else at
// the first host connector made (see native::remember_loaded_construction).
void remember_construction_once() {
    static bool tried = false;
    if (tried) return;
    tried = true;
    native::remember_loaded_construction();
}

py::object app_db_connector() {
    py::dict fields = host_url_fields(host_engine().attr(KS("url")));
    py::object cls = connector_class();
    // Written directly as the class's constructor writes it, while the module's `_direct_host_connector`
    // is on and that is all the constructor would do (its password's validator called as it calls it).
    PyObject* own = PyModule_GetDict(self_module().ptr());
    if (native::switch_on(own, KS("_direct_host_connector").ptr(), false)) {
        remember_construction_once();
        py::object made = native::direct_record(cls, fields, own);
        if (made) return made;
    }
    return cls(**fields);  // the call's keywords are a dict of their own
}

bool is_local_connector(const py::handle& connector) {
    if (connector.is_none()) return true;
    py::object alias = py::getattr(connector, KS("database_alias"), py::none());
    return KS(kLocalAlias).equal(alias);
}

}  // namespace db

namespace {

// The registry's emptiness check, `SELECT 1 FROM <connector table> LIMIT 1`, made once for the table
// it names, with its plain form on the engine's dialect: (SQL text, the statement's own bound values in
// their order) or None when it cannot be read plainly (see native::plain_statement_form). Kept in the
// module's `_no_connectors_read` as (table, statement, dialect, form); the statement is made again for
// another table, the form for another dialect.
struct NoConnectorsRead {
    py::object statement;
    py::object form;
};

py::object plain_form_of(const py::object& statement, const py::object& dialect) {
    try {
        py::object form = native::plain_statement_form(statement, dialect);
        if (form.is_none()) return form;
        py::object values = statement.attr(KS("compile"))(py::arg("dialect") = dialect).attr(KS("params"));
        py::object names = form[py::int_(1)];
        if (names.is_none()) return py::make_tuple(form[py::int_(0)], py::dict(values));
        py::list ordered;
        for (py::handle n : names) ordered.append(values[n]);
        return py::make_tuple(form[py::int_(0)], py::tuple(ordered));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

NoConnectorsRead no_connectors_read(const py::object& table, const py::object& dialect) {
    py::module_ self = self_module();
    PyObject* kept = PyDict_GetItemString(PyModule_GetDict(self.ptr()), "_no_connectors_read");
    py::object statement;
    if (kept != nullptr && PyTuple_Check(kept) && PyTuple_GET_SIZE(kept) == 4 &&
        PyTuple_GET_ITEM(kept, 0) == table.ptr()) {
        statement = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(kept, 1));
        if (PyTuple_GET_ITEM(kept, 2) == dialect.ptr())
            return {statement, py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(kept, 3))};
    } else {
        py::object sa = LOADED_MODULE("sqlalchemy");
        statement = sa.attr(KS("select"))(sa.attr(KS("literal_column"))("1")).attr(KS("select_from"))(table).attr(KS("limit"))(1);
    }
    py::object form = plain_form_of(statement, dialect);
    self.attr(KS("_no_connectors_read")) = py::make_tuple(table, statement, dialect, form);
    return {statement, form};
}

bool reads_plainly(const py::object& engine) {
    try {
        return native::engine_reads_plainly(engine);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// True when the connector table of the host database holds no row: one plain query, without an ORM
// session (on a pooled DBAPI connection while that is all a Connection would do, else on a
// Connection of the host engine). False when that cannot be told (the session's read says). With
// `reads`, the plain read is one of theirs (on their connection).
bool no_stored_connectors(native::PlainReads* reads) {
    try {
        py::object table = db::connector_class().attr(KS("__table__"));
        py::object engine = db::host_engine();
        if (reads != nullptr && !reads->engine().is(engine)) reads = nullptr;
        NoConnectorsRead read = no_connectors_read(table, engine.attr(KS("dialect")));
        if (!read.form.is_none() && reads_plainly(engine)) {
            py::object rows = reads != nullptr ? reads->fetchall(read.form[py::int_(0)], read.form[py::int_(1)])
                                               : native::plain_fetchall(engine, read.form[py::int_(0)], read.form[py::int_(1)]);
            if (!rows.is_none()) return py::len(rows) == 0;
        }
        py::object connection = engine.attr(KS("connect"))();
        py::object row;
        try {
            row = connection.attr(KS("execute"))(read.statement).attr(KS("first"))();
        } catch (py::error_already_set&) {
            connection.attr(KS("close"))();
            throw;
        }
        connection.attr(KS("close"))();
        return row.is_none();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// Inside an answer the stored connectors are read once: the rows read first are kept in the answer's
// memo (tamberl's `_answer_file_memo`, dropped with the answer's scope) with the host engine and the
// connector class they were read from, and later reads of the same answer get a new list of them.
// Outside an answer, or with another engine or class, every call reads the table.
constexpr const char* kConnectorsMemoKey = "dw_get_db_connectors";

// The registry's full read, `select(DbConnector).order_by(database_priority)`, made once for the select
// function and class it is made of, with its plain form on the engine's dialect (see plain_form_of).
// Kept in the module's `_connectors_read` as (select function, class, statement, dialect, form).
NoConnectorsRead connectors_read(const py::object& select, const py::object& cls, const py::object& dialect) {
    py::module_ self = self_module();
    PyObject* kept = PyDict_GetItemString(PyModule_GetDict(self.ptr()), "_connectors_read");
    py::object statement;
    if (kept != nullptr && PyTuple_Check(kept) && PyTuple_GET_SIZE(kept) == 5 &&
        PyTuple_GET_ITEM(kept, 0) == select.ptr() && PyTuple_GET_ITEM(kept, 1) == cls.ptr()) {
        statement = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(kept, 2));
        if (PyTuple_GET_ITEM(kept, 3) == dialect.ptr())
            return {statement, py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(kept, 4))};
    } else {
        statement = select(cls).attr(KS("order_by"))(cls.attr(KS("database_priority")));
    }
    py::object form = plain_form_of(statement, dialect);
    self.attr(KS("_connectors_read")) = py::make_tuple(select, cls, statement, dialect, form);
    return {statement, form};
}

// The connector table's rows as a plain read gives them (one of `reads`' when given), or None when it
// cannot be read plainly.
py::object plain_connector_rows(const py::object& engine, const NoConnectorsRead& read,
                                native::PlainReads* reads = nullptr) {
    if (read.form.is_none() || !reads_plainly(engine)) return py::none();
    try {
        if (reads != nullptr) return reads->fetchall(read.form[py::int_(0)], read.form[py::int_(1)]);
        return native::plain_fetchall(engine, read.form[py::int_(0)], read.form[py::int_(1)]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

bool equal(PyObject* a, PyObject* b) {
    const int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// From answer to answer the connectors read last are given again while nothing they were read from or
// handed out as changed: tamberl's `_kept_connectors` (one entry) holds the host engine, the read's
// statement, the table's rows as read plainly around the session's read, the detached connectors and
// a copy of each one's attribute dict. They are given again (a new list) when a plain read of the table
// gives the same rows and each connector is still detached (no session took it) with the same
// attributes; else the session reads the table afresh.
constexpr const char* kKeptConnectors = "_kept_connectors";

py::object kept_connectors(const py::object& engine, const NoConnectorsRead& read, const py::object& rows) {
    PyObject* kept = PyDict_GetItemString(PyModule_GetDict(self_module().ptr()), kKeptConnectors);
    if (kept == nullptr || !PyTuple_Check(kept) || PyTuple_GET_SIZE(kept) != 5 ||
        PyTuple_GET_ITEM(kept, 0) != engine.ptr() || PyTuple_GET_ITEM(kept, 1) != read.statement.ptr() ||
        !equal(PyTuple_GET_ITEM(kept, 2), rows.ptr()))
        return py::none();
    PyObject* connectors = PyTuple_GET_ITEM(kept, 3);
    PyObject* dicts = PyTuple_GET_ITEM(kept, 4);
    const Py_ssize_t n = PyList_GET_SIZE(connectors);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle connector(PyList_GET_ITEM(connectors, i));
        py::object state = py::getattr(connector, KS("_sa_instance_state"), py::none());
        if (state.is_none() || !py::getattr(state, KS("session_id"), py::none()).is_none() ||
            py::getattr(state, KS("key"), py::none()).is_none())
            return py::none();
        py::object attributes = py::getattr(connector, KS("__dict__"), py::none());
        if (!PyDict_Check(attributes.ptr()) || !equal(attributes.ptr(), PyList_GET_ITEM(dicts, i))) return py::none();
    }
    return py::reinterpret_steal<py::object>(PySequence_List(connectors));
}

void keep_connectors(const py::object& engine, const NoConnectorsRead& read, const py::object& rows,
                     const py::list& connectors) {
    py::list dicts;
    for (py::handle connector : connectors) {
        py::object attributes = py::getattr(connector, KS("__dict__"), py::none());
        if (!PyDict_Check(attributes.ptr())) return;
        dicts.append(py::reinterpret_steal<py::object>(PyDict_Copy(attributes.ptr())));
    }
    py::object entry = py::make_tuple(engine, read.statement, rows,
                                      py::reinterpret_steal<py::list>(PySequence_List(connectors.ptr())), dicts);
    self_module().attr(kKeptConnectors) = entry;
}

py::list get_db_connectors(const py::object& /*entity*/) {
    py::object memo = native::answer_file_memo();
    py::object engine = py::none(), cls = py::none();
    if (!memo.is_none()) {
        engine = db::host_engine();
        cls = db::connector_class();
        PyObject* kept = PyDict_GetItemString(memo.ptr(), kConnectorsMemoKey);  // borrowed
        if (kept != nullptr && PyTuple_Check(kept) && PyTuple_GET_SIZE(kept) == 3 &&
            PyTuple_GET_ITEM(kept, 0) == engine.ptr() && PyTuple_GET_ITEM(kept, 1) == cls.ptr() &&
            PyList_Check(PyTuple_GET_ITEM(kept, 2)))
            return py::reinterpret_steal<py::list>(PySequence_List(PyTuple_GET_ITEM(kept, 2)));
    }
    auto kept_for_answer = [&](const py::list& rows) {
        if (memo.is_none()) return;
        py::tuple entry = py::make_tuple(engine, cls, py::reinterpret_steal<py::list>(PySequence_List(rows.ptr())));
        if (PyDict_SetItemString(memo.ptr(), kConnectorsMemoKey, entry.ptr()) < 0) throw py::error_already_set();
    };
    py::list result;
    // The emptiness check and the plain read of the rows, run back to back, share one pooled connection.
    std::optional<native::PlainReads> reads;
    try {
        reads.emplace(engine.is_none() ? db::host_engine() : engine);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // the check meets the same failure
    }
    native::PlainReads* shared = reads ? &*reads : nullptr;
    // Most hosts register no connector: then the list is known without building a session.
    if (no_stored_connectors(shared)) {
        if (reads) reads->give_back();
        kept_for_answer(result);
        return result;
    }
    // The rows as read plainly before the session's read: the connectors read last are given again
    // while they are the same (see kept_connectors).
    if (engine.is_none()) engine = db::host_engine();
    if (shared != nullptr && !shared->engine().is(engine)) shared = nullptr;
    NoConnectorsRead read;
    py::object plain_rows = py::none();
    try {
        read = connectors_read(select_fn(), db::connector_class(), engine.attr(KS("dialect")));
        plain_rows = plain_connector_rows(engine, read, shared);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        read = NoConnectorsRead{};  // the session's read meets the same failure and reports it
    }
    // Given back before anything else takes a connection.
    if (reads) reads->give_back();
    if (!plain_rows.is_none()) {
        py::object again = kept_connectors(engine, read, plain_rows);
        if (!again.is_none()) {
            result = py::reinterpret_steal<py::list>(again.release().ptr());
            kept_for_answer(result);
            return result;
        }
    }
    py::object error = db::catch_ordinary([&] {
        HostSession session;
        py::object statement = read.statement;
        if (!statement) {
            py::object cls = db::connector_class();
            statement = select_fn()(cls).attr(KS("order_by"))(cls.attr(KS("database_priority")));
        }
        py::list rows(py::iter((*session).attr(KS("exec"))(statement).attr(KS("all"))()));
        for (const auto& row : rows) (*session).attr(KS("expunge"))(row);
        result = rows;
    });
    if (!error.is_none()) {
        log(2, "dw_get_db_connectors: could not load DbConnector rows:", error);
        return py::list();
    }
    // Kept only when the table read the same rows before and after the session's read.
    if (!plain_rows.is_none()) {
        py::object after = plain_connector_rows(engine, read);
        if (!after.is_none() && equal(after.ptr(), plain_rows.ptr())) keep_connectors(engine, read, plain_rows, result);
    }
    kept_for_answer(result);
    return result;
}

py::tuple obtain_db_connector(const py::object& /*self*/, const py::object& database_name,
                              const py::object& log_level) {
    if (!db::truthy(database_name) ||
        std::string(db::py_lower(db::py_strip(py::str(database_name)))) == db::kLocalAlias) {
        return py::make_tuple(db::app_db_connector(), py::none());
    }
    py::str search = db::py_strip(py::str(database_name));
    std::string search_text = search;
    py::object found = py::none();
    if (!search_text.empty()) {
        py::object error = db::catch_ordinary([&] {
            HostSession session;
            py::object cls = db::connector_class();
            py::object name_col = cls.attr(KS("database_name"));
            py::object alias_col = cls.attr(KS("database_alias"));
            // The name is matched literally: LIKE wildcards in it are escaped.
            std::string literal = escape_like(search_text, '\\');
            py::str exact_pattern(literal);
            py::str contains_pattern("%" + literal + "%");
            auto ilike = [](const py::object& column, const py::str& pattern) {
                return column.attr(KS("ilike"))(pattern, py::arg("escape") = "\\");
            };
            py::object or_ = sa_attr("or_");
            py::object exact = or_(ilike(name_col, exact_pattern), ilike(alias_col, exact_pattern));
            py::object contains =
                or_(ilike(name_col, contains_pattern), ilike(alias_col, contains_pattern));
            // An exact (case-insensitive) name or alias wins over a containment match; the lowest
            // eid breaks ties.
            py::object rank = sa_attr("case")(py::make_tuple(exact, 0), py::arg("else_") = 1);
            py::object statement = select_fn()(cls)
                                       .attr(KS("where"))(contains)
                                       .attr(KS("order_by"))(rank, cls.attr(KS("eid")))
                                       .attr(KS("limit"))(1);
            found = first_detached(session, statement);
        });
        if (!error.is_none()) {
            log(log_level, "dw_obtain_db_connector lookup failed:", error);
            return py::make_tuple(db::app_db_connector(), py::none());
        }
    }
    if (found.is_none()) {
        log(log_level, "dw_obtain_db_connector: no DB connector named " +
                           py::cast<std::string>(py::repr(search)) + ", using the host database");
        return py::make_tuple(db::app_db_connector(), py::none());
    }
    return py::make_tuple(found, py::none());
}

py::tuple obtain_db_connector_by_eid(const py::object& connector_eid) {
    if (!db::truthy(connector_eid)) {
        return py::make_tuple(py::none(), py::none());
    }
    py::object found = py::none();
    py::object error = db::catch_ordinary([&] {
        py::object cls = db::connector_class();
        // An eid beyond the key column's range on the host database names no connector.
        if (!native::fits_record_key(cls, connector_eid, py::none())) return;
        HostSession session;
        py::object statement =
            select_fn()(cls).attr(KS("where"))(cls.attr(KS("eid")).attr(KS("__eq__"))(connector_eid));
        found = first_detached(session, statement);
    });
    if (!error.is_none()) {
        log(2, "dw_obtain_db_connector_by_eid lookup failed:", error);
        return py::make_tuple(py::none(), py::none());
    }
    return py::make_tuple(found, py::none());
}

double host_database_priority() {
    double priority = 0.0;
    py::object error = db::catch_ordinary([&] {
        py::object config = self_module().attr(KS("dw_obtain_config"))();
        static const py::str section("nlp"), option("dw_database_priority");
        // The option's text from the parser's own dicts where it is a plain one (a missing section or
        // option is the KeyError the item reads raise), else through its item reads.
        native::PlainConfig plain(config);
        py::object value;
        native::PlainConfig::Found found =
            plain.plain() ? plain.raw(section, option, value) : native::PlainConfig::Found::parser;
        if (found == native::PlainConfig::Found::missing) throw py::key_error("dw_database_priority");
        if (found == native::PlainConfig::Found::parser) value = config[section][option];
        priority = py::cast<double>(py::float_(value));
    });
    return error.is_none() ? priority : 0.0;
}

// The candidate databases in trial order. Without `with_host`, the same list but for the host connector
// the call would build and place among them (nothing else changes place: the order is a stable sort),
// for callers that pass over the host database: neither that record nor its priority is made.
py::list connectors_in_trial_order(const py::object& entity, const py::object& explicit_connectors,
                                   bool with_host) {
    py::list result;
    std::vector<py::object> others;
    py::set seen_eids;
    bool host_taken = false;

    auto add = [&](const py::handle& connector, auto&& push) {
        if (connector.is_none()) return;
        py::object alias = py::getattr(connector, KS("database_alias"), py::none());
        if (py::str(db::kLocalAlias).equal(alias)) {
            if (host_taken) return;
            host_taken = true;
            push(connector);
            return;
        }
        py::object eid = py::getattr(connector, KS("eid"), py::none());
        if (db::truthy(eid)) {
            if (seen_eids.contains(eid)) return;
            seen_eids.add(eid);
        }
        push(connector);
    };
    auto into_result = [&](const py::handle& c) { result.append(c); };
    auto into_others = [&](const py::handle& c) { others.push_back(py::reinterpret_borrow<py::object>(c)); };

    if (!explicit_connectors.is_none()) {
        for (const auto& connector : py::iter(explicit_connectors)) add(connector, into_result);
    }
    py::object host = py::none();
    if (with_host) {
        double priority = host_database_priority();
        host = db::app_db_connector();
        host.attr(KS("database_priority")) = py::float_(priority);
    }

    for (const auto& row : get_db_connectors(entity)) add(row, into_others);
    if (!host_taken && with_host) add(host, into_others);

    // Ascending priority, a falsy priority counting as 0.0; stable, so equal keys keep the
    // registry order and the host database (added last) follows them.
    std::vector<std::pair<py::object, py::object>> keyed;
    keyed.reserve(others.size());
    for (auto& connector : others) {
        py::object key = py::getattr(connector, KS("database_priority"), py::none());
        if (!db::truthy(key)) key = py::float_(0.0);
        keyed.emplace_back(key, connector);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        int less = PyObject_RichCompareBool(a.first.ptr(), b.first.ptr(), Py_LT);
        if (less < 0) throw py::error_already_set();
        return less == 1;
    });
    for (auto& [key, connector] : keyed) result.append(connector);
    return result;
}

py::list get_db_connectors_plus_app_own_db(const py::object& entity, const py::object& explicit_connectors) {
    return connectors_in_trial_order(entity, explicit_connectors, true);
}

}  // namespace

void bind_connectors(py::module_& m) {
    m.attr(KS("_direct_host_connector")) = true;
    m.attr(KS("_kept_record_fields")) = true;
    if (native::module_if_loaded(KS("corvane_framework.orm")) != nullptr) db::remember_construction_once();
    m.def("_app_db_connector", &db::app_db_connector,
          "The host database as a transient DbConnector (alias local_app_db), built anew at each call.");
    m.def(
        "_is_local_connector",
        [](const py::object& DbConnector_entity) { return db::is_local_connector(DbConnector_entity); },
        py::arg("DbConnector_entity"),
        "True for None or a connector whose alias is local_app_db (the host database).");
    m.def("dw_get_db_connectors", &get_db_connectors, py::arg("entity"),
          "All stored DbConnector rows, detached, by ascending database_priority.");
    m.def("dw_obtain_db_connector", &obtain_db_connector, py::arg("self"), py::arg("database_name"),
          py::arg("log_level") = 2,
          "(connector, None): the stored connector named or aliased database_name (an exact match "
          "before a containment match), else the host connector.");
    m.def("dw_obtain_db_connector_by_eid", &obtain_db_connector_by_eid, py::arg("connector_eid"),
          "(row, None) for the stored connector with that eid, else (None, None).");
    m.def("dw_get_db_connectors_plus_app_own_db", &get_db_connectors_plus_app_own_db, py::arg("entity"),
          py::arg("DbConnector_entities") = py::none(),
          "The candidate databases in trial order: the given connectors first, then the stored ones "
          "and the host database by ascending priority, each once.");
    m.def(
        "_db_connectors_besides_host",
        [](const py::object& entity, const py::object& given) { return connectors_in_trial_order(entity, given, false); },
        py::arg("entity"), py::arg("DbConnector_entities") = py::none(),
        "dw_get_db_connectors_plus_app_own_db's list without the host connector it builds (a given one "
        "with the host's alias stays), for callers that pass over the host database.");
    // The function the list above stands in for: a caller takes it while its own name still holds this one.
    m.attr(KS("_db_connectors_besides_host_of")) = m.attr(KS("dw_get_db_connectors_plus_app_own_db"));
}

}  // namespace kestrum::tamberl
