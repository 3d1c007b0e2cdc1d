#include "kestrum/native/entity_titles.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/native/plain_read.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/dict_items.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::native {

namespace {

PyObject* steal_or_throw(PyObject* made) {
    if (made == nullptr) throw py::error_already_set();
    return made;
}

bool plain_name(const std::string& name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)); });
}

// `select(model).where(key IN (...))` with the keys bound at run time through the expanding parameter,
// named and typed as the one a literal list of keys makes: the SQL sent and its parameters are those of
// the query built afresh for each chunk. Built once per model and key column (a few dozen at most);
// none when the key column's name is not a plain one (the query is then built afresh).
py::object objects_query(const py::object& select, const py::object& model, const py::object& pk,
                         std::string& parameter) {
    static auto* kept = new py::dict();  // model -> (key column, statement, parameter name)
    PyObject* hit = PyDict_GetItemWithError(kept->ptr(), model.ptr());
    if (hit) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(hit);
        if (py::object(entry[0]).is(pk)) {
            parameter = py::str(entry[2]).cast<std::string>();
            return entry[1];
        }
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    py::object column_key = pk.attr(KS("key"));
    if (!PyUnicode_Check(column_key.ptr())) return py::none();
    std::string name = column_key.cast<std::string>() + "_1";
    if (!plain_name(name)) return py::none();
    py::object bind = py::module_::import("sqlalchemy").attr(KS("bindparam"))(
        py::str(name), py::arg("expanding") = true, py::arg("type_") = pk.attr(KS("type")));
    py::object statement = select(model).attr(KS("where"))(pk.attr(KS("in_"))(bind));
    if (py::len(*kept) >= 64) kept->clear();
    (*kept)[model] = py::make_tuple(pk, statement, py::str(name));
    parameter = name;
    return statement;
}

// One title of a default-titled row (key, title columns...) as corvane_framework.models._titles_of_rows
// gives it: str() of the first value that is neither None nor "", else "<name> #<key>"; None when any of
// it raises an Exception.
py::object default_title(PyObject* row, const py::object& name, const py::object& blank) {
    try {
        const Py_ssize_t n = PyTuple_GET_SIZE(row);
        for (Py_ssize_t i = 1; i < n; ++i) {
            PyObject* value = PyTuple_GET_ITEM(row, i);
            int is_blank = PySequence_Contains(blank.ptr(), value);
            if (is_blank < 0) throw py::error_already_set();
            if (!is_blank) return py::reinterpret_steal<py::object>(steal_or_throw(PyObject_Str(value)));
        }
        py::str empty("");
        py::object head = py::reinterpret_steal<py::object>(steal_or_throw(PyObject_Format(name.ptr(), empty.ptr())));
        py::object key = py::reinterpret_steal<py::object>(steal_or_throw(PyObject_Format(PyTuple_GET_ITEM(row, 0), empty.ptr())));
        py::str sep(" #");
        return py::reinterpret_steal<py::object>(steal_or_throw(PyUnicode_Concat(
            py::reinterpret_steal<py::object>(steal_or_throw(PyUnicode_Concat(head.ptr(), sep.ptr()))).ptr(), key.ptr())));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// Titles the rows of corvane_framework.models._plain_title_read (rows, own, name) as its _titles_of_rows
// does, calling take(key, title) for each; false (nothing taken) when a row is not a plain tuple of the
// size the titling unpacks, which _titles_of_rows then titles itself.
bool take_titles_of_rows(const py::handle& read, const std::function<void(const py::object&, const py::object&)>& take) {
    if (!PyTuple_CheckExact(read.ptr()) || PyTuple_GET_SIZE(read.ptr()) != 3) return false;
    PyObject* rows = PyTuple_GET_ITEM(read.ptr(), 0);
    if (!PyList_CheckExact(rows)) return false;
    int own = PyObject_IsTrue(PyTuple_GET_ITEM(read.ptr(), 1));
    if (own < 0) throw py::error_already_set();
    const Py_ssize_t n = PyList_GET_SIZE(rows);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* row = PyList_GET_ITEM(rows, i);
        if (!PyTuple_CheckExact(row) || PyTuple_GET_SIZE(row) < 1 || (own && PyTuple_GET_SIZE(row) != 2)) return false;
    }
    py::object name = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(read.ptr(), 2));
    py::object blank = py::make_tuple(py::none(), py::str(""));
    py::list held = py::reinterpret_borrow<py::list>(rows);  // the rows stay alive while titled
    // Every title first, then the takes: a title that raises takes none, as with the titles' list.
    std::vector<std::pair<py::object, py::object>> titles;
    titles.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i >= PyList_GET_SIZE(held.ptr())) break;
        py::object row_held = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(held.ptr(), i));
        PyObject* row = row_held.ptr();  // a tuple, checked above
        py::object key = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(row, 0));
        py::object title;
        if (own) {
            PyObject* value = PyTuple_GET_ITEM(row, 1);
            title = value == Py_None ? py::object(py::none())
                                     : py::reinterpret_steal<py::object>(steal_or_throw(PyObject_Str(value)));
        } else {
            title = default_title(row, name, blank);
        }
        titles.emplace_back(std::move(key), std::move(title));
    }
    for (const auto& [key, title] : titles) take(key, title);
    return true;
}

// A value of the host's models module read as its functions read their globals (nullptr when absent).
PyObject* global_of(PyObject* globals, const char* name) { return dict_item(globals, name); }

py::object required_global(PyObject* globals, const char* name) {
    PyObject* value = global_of(globals, name);
    if (value == nullptr) raise_python(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return py::reinterpret_borrow<py::object>(value);
}

bool same_attribute(const py::handle& a, const py::handle& b, const char* name) {
    py::object x = a.attr(interned(name)), y = b.attr(interned(name));
    return x.is(y);
}

// What the host's `_session_reads_plainly(session)` gives, found here: the engine, or None. The
// listeners of the session's events are counted without their Python truth calls.
py::object session_reads_plainly(PyObject* globals, const py::object& session) {
    py::object sa_orm = required_global(globals, "sa_orm");
    py::object session_base = sa_orm.attr(KS("Session"));
    const int is_session = PyObject_IsInstance(session.ptr(), session_base.ptr());
    if (is_session < 0) throw py::error_already_set();
    if (!is_session) return py::none();
    py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(session.ptr()));
    if (!same_attribute(cls, session_base, "execute") || !same_attribute(cls, session_base, "get_bind") ||
        !same_attribute(cls, session_base, "_execute_internal"))
        return py::none();
    py::object own = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(session.ptr(), nullptr));
    if (!own) throw py::error_already_set();
    if (!PyDict_Check(own.ptr())) return py::none();
    for (py::handle name : required_global(globals, "_SESSION_METHODS")) {
        const int has = PyDict_Contains(own.ptr(), name.ptr());
        if (has < 0) throw py::error_already_set();
        if (has) return py::none();
    }
    if (truthy(session.attr(KS("in_transaction"))()) || truthy(session.attr(KS("binds"))) ||
        truthy(session.attr(KS("_new"))) || truthy(session.attr(KS("_deleted"))))
        return py::none();
    if (truthy(session.attr(KS("identity_map")).attr(KS("check_modified"))())) return py::none();
    py::object dispatch = session.attr(KS("dispatch"));
    for (py::handle event : required_global(globals, "_SESSION_EVENTS")) {
        if (event_listener_count(py::getattr(dispatch, event)) != 0) return py::none();
    }
    py::object engine = session.attr(KS("bind"));
    py::object engine_class = required_global(globals, "sa").attr(KS("engine")).attr(KS("Engine"));
    const int is_engine = PyObject_IsInstance(engine.ptr(), engine_class.ptr());
    if (is_engine < 0) throw py::error_already_set();
    if (!is_engine) return py::none();
    if (!pysqlite_dialect(engine.attr(KS("dialect")))) return py::none();
    return engine_reads_plainly(engine) ? engine : py::object(py::none());
}

// What the host's `_plain_title_read_waiting(session_class, engine, model, eids)` gives, read here while
// it, `_plain_title_rows` and `_session_reads_plainly` are the host's own (`globals` is their module's
// namespace): its (rows, own, name), or None. The rows are read on a pooled connection as there.
py::object plain_title_read_waiting(PyObject* globals, const py::object& session_class, const py::object& engine,
                                    const py::object& model, const py::list& eids) {
    if (PyList_GET_SIZE(eids.ptr()) == 0) return py::none();
    py::object query = required_global(globals, "_title_query")(model);
    if (query.is_none() || py::object(query[py::int_(1)]).is_none()) return py::none();
    py::object statement = query[py::int_(1)], parameter = query[py::int_(2)];
    py::object probes = required_global(globals, "_title_probe_sessions");
    py::tuple key = py::make_tuple(session_class, engine);
    py::object probe = probes.attr(KS("get"))(key);
    if (probe.is_none()) {
        if (py::len(probes) >= 8) probes.attr(KS("clear"))();
        probe = session_class(engine);
        probes[key] = probe;
    }
    py::object reading = session_reads_plainly(globals, probe);
    if (reading.is_none()) return py::none();
    py::object sql = required_global(globals, "_plain_title_form")(statement, parameter, reading.attr(KS("dialect")),
                                                                   PyList_GET_SIZE(eids.ptr()));
    if (sql.is_none()) return py::none();
    py::object rows = plain_fetchall(reading, sql, py::tuple(eids));
    if (rows.is_none()) return py::none();
    py::object title = py::getattr(model, KS("dc_title"), py::none());
    const bool own = !title.is(required_global(globals, "_DEFAULT_TITLE"));
    return py::make_tuple(rows, py::bool_(own), model.attr(KS("__name__")));
}

}  // namespace

bool session_can_wait(const py::object& session_class, const py::object& engine) {
    struct Loaded {
        PyTypeObject* base = nullptr;
        PyObject* init = nullptr;
        PyObject* get_bind = nullptr;
        PyObject* engine_class = nullptr;
    };
    static Loaded loaded = [] {
        Loaded l;
        py::module_ sa = py::module_::import("sqlalchemy");
        py::object base = sa.attr(KS("orm")).attr(KS("Session"));
        l.base = reinterpret_cast<PyTypeObject*>(base.release().ptr());
        l.init = _PyType_Lookup(l.base, KS("__init__").ptr());
        l.get_bind = _PyType_Lookup(l.base, KS("get_bind").ptr());
        Py_XINCREF(l.init);
        Py_XINCREF(l.get_bind);
        l.engine_class = py::object(sa.attr(KS("engine")).attr(KS("Engine"))).release().ptr();
        return l;
    }();
    if (loaded.init == nullptr || loaded.get_bind == nullptr) return false;
    if (!PyType_Check(session_class.ptr()) ||
        Py_TYPE(session_class.ptr()) != Py_TYPE(reinterpret_cast<PyObject*>(loaded.base)))
        return false;
    auto* cls = reinterpret_cast<PyTypeObject*>(session_class.ptr());
    return PyType_IsSubtype(cls, loaded.base) &&
           Py_TYPE(engine.ptr()) == reinterpret_cast<PyTypeObject*>(loaded.engine_class) &&
           cls->tp_new == loaded.base->tp_new && _PyType_Lookup(cls, KS("__init__").ptr()) == loaded.init &&
           _PyType_Lookup(cls, KS("get_bind").ptr()) == loaded.get_bind;
}

void load_titles_by_key(const py::object& session, const py::object& model, const py::list& keys,
                        const std::function<py::object(const py::object&)>& title_of,
                        const std::function<void(const py::object&, const py::object&)>& take) {
    load_titles_by_key([&]() { return session; }, py::none(), model, keys, title_of, take);
}

void load_titles_by_key(const std::function<py::object()>& session_of, const py::object& waiting,
                        const py::object& model, const py::list& keys,
                        const std::function<py::object(const py::object&)>& title_of,
                        const std::function<void(const py::object&, const py::object&)>& take) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(keys));
    if (n == 0) return;
    py::module_ sqlalchemy = loaded_module("sqlalchemy");
    py::object mapper = sqlalchemy.attr(KS("inspect"))(model);
    py::object pk = mapper.attr(KS("primary_key"));
    if (py::len(pk) != 1) return;
    pk = pk[py::int_(0)];
    // The host's title functions, read from its module's namespace by their interned names.
    py::module_ host_models = loaded_module("corvane_framework.models");
    PyObject* host_dict = PyModule_GetDict(host_models.ptr());
    auto host_value = [&](const char* name) -> py::object {
        PyObject* value = PyDict_GetItemWithError(host_dict, interned(name).ptr());  // borrowed
        if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::getattr(host_models, interned(name), py::none());
    };
    py::object plain_titles = host_value("load_plain_titles");
    if (plain_titles.is_none() && !py::hasattr(host_models, KS("load_plain_titles")))
        plain_titles = import_name("corvane_framework.models", "load_plain_titles");  // raises as the import does
    // While the host's title functions are its own, its rows are titled here, without the pairs of
    // titles made and read again.
    const bool own_titling = plain_titles.is(host_value("_own_load_plain_titles")) &&
                             host_value("_titles_of_rows").is(host_value("_own_titles_of_rows"));
    // What the objects' own reading needs (their key attribute, the select), read when a chunk first
    // needs the objects themselves.
    py::object select, key_attribute;
    std::string parameter;
    py::object object_query = py::none();
    bool query_built = false;
    auto build_object_query = [&]() {
        if (query_built) return;
        // The key is read from the attribute mapped to the key column: the value the mapper's own
        // reading gives for a freshly loaded object, at a fraction of its cost.
        key_attribute = mapper.attr(KS("get_property_by_column"))(pk).attr(KS("key"));
        select = sqlalchemy.attr(KS("select"));
        object_query = objects_query(select, model, pk, parameter);
        query_built = true;
    };
    constexpr Py_ssize_t kChunk = 500;
    for (Py_ssize_t from = 0; from < n; from += kChunk) {
        py::object chunk = keys[py::slice(from, std::min(n, from + kChunk), 1)];
        py::object titles;
        if (own_titling) {
            py::object read = py::none();
            bool read_waiting = false;
            if (!waiting.is_none()) {
                py::object reader = host_value("_plain_title_read_waiting");
                if (!reader.is_none() && host_value("_plain_title_read").is(host_value("_own_plain_title_read"))) {
                    const bool own_read = reader.is(host_value("_own_plain_title_read_waiting")) &&
                                          host_value("_plain_title_rows").is(host_value("_own_plain_title_rows")) &&
                                          host_value("_session_reads_plainly").is(host_value("_own_session_reads_plainly"));
                    read = own_read ? plain_title_read_waiting(host_dict, waiting[py::int_(0)], waiting[py::int_(1)],
                                                               model, py::reinterpret_borrow<py::list>(chunk))
                                    : reader(waiting[py::int_(0)], waiting[py::int_(1)], model, chunk);
                    read_waiting = !read.is_none();
                }
            }
            if (!read_waiting) read = host_models.attr(KS("_plain_title_read"))(session_of(), model, chunk);
            if (read.is_none()) {
                titles = py::none();
            } else if (take_titles_of_rows(read, take)) {
                continue;
            } else {
                titles = host_models.attr(KS("_titles_of_rows"))(*read);
            }
        } else {
            titles = plain_titles(session_of(), model, chunk);
        }
        if (!titles.is_none()) {
            for (py::handle pair : titles)
                take(py::reinterpret_borrow<py::object>(pair[py::int_(0)]),
                     py::reinterpret_borrow<py::object>(pair[py::int_(1)]));
            continue;
        }
        build_object_query();
        py::object result;
        if (object_query.is_none()) {
            result = session_of().attr(KS("execute"))(select(model).attr(KS("where"))(pk.attr(KS("in_"))(chunk)));
        } else {
            py::dict values;
            values[py::str(parameter)] = chunk;
            result = session_of().attr(KS("execute"))(object_query, values);
        }
        for (py::handle obj : result.attr(KS("scalars"))().attr(KS("all"))()) {
            py::object loaded = py::reinterpret_borrow<py::object>(obj);
            take(loaded.attr(key_attribute), title_of(loaded));
        }
    }
}

}  // namespace kestrum::native
