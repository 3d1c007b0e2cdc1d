#include "kestrum/native/plain_read.hpp"

#include "kestrum/native/interned_text.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::native {

namespace {

// The names the plain reads look up, made once for the process and kept: each lookup then finds its
// attribute without a text made, or a table searched, for the name.
struct Names {
    PyObject* dispatch;
    PyObject* engine_events[8];
    PyObject* execution_options;
    PyObject* should_log_info;
    PyObject* should_log_debug;
    PyObject* dialect;
    PyObject* dialect_events[3];
    PyObject* do_execute;
    PyObject* parent_listeners;
    PyObject* listeners;
    PyObject* raw_connection;
    PyObject* cursor;
    PyObject* execute;
    PyObject* fetchall;
    PyObject* close;
    PyObject* default_module;  // "sqlalchemy.engine.default"
    PyObject* default_dialect;
};

PyObject* kept_name(const char* spelling) {
    PyObject* text = PyUnicode_InternFromString(spelling);
    if (text == nullptr) throw py::error_already_set();
    return text;
}

const Names& names() {
    static const Names* made = [] {
        auto* n = new Names{};
        n->dispatch = kept_name("dispatch");
        const char* engine_events[8] = {"before_execute", "after_execute", "before_cursor_execute",
                                        "after_cursor_execute", "engine_connect", "begin", "commit", "rollback"};
        for (int i = 0; i < 8; ++i) n->engine_events[i] = kept_name(engine_events[i]);
        n->execution_options = kept_name("_execution_options");
        n->should_log_info = kept_name("_should_log_info");
        n->should_log_debug = kept_name("_should_log_debug");
        n->dialect = kept_name("dialect");
        const char* dialect_events[3] = {"do_execute", "do_execute_no_params", "do_executemany"};
        for (int i = 0; i < 3; ++i) n->dialect_events[i] = kept_name(dialect_events[i]);
        n->do_execute = kept_name("do_execute");
        n->parent_listeners = kept_name("parent_listeners");
        n->listeners = kept_name("listeners");
        n->raw_connection = kept_name("raw_connection");
        n->cursor = kept_name("cursor");
        n->execute = kept_name("execute");
        n->fetchall = kept_name("fetchall");
        n->close = kept_name("close");
        n->default_module = kept_name("sqlalchemy.engine.default");
        n->default_dialect = kept_name("DefaultDialect");
        return n;
    }();
    return *made;
}

py::object attr_of(PyObject* owner, PyObject* name) {
    PyObject* value = PyObject_GetAttr(owner, name);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

py::object call_method(PyObject* owner, PyObject* name) {
    PyObject* value = PyObject_CallMethodNoArgs(owner, name);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// The size of a listener collection's `name` member (a deque or list counted directly, anything else
// by len()).
Py_ssize_t member_size(PyObject* listeners, PyObject* name) {
    py::object member = attr_of(listeners, name);
    Py_ssize_t n = PyList_CheckExact(member.ptr()) ? PyList_GET_SIZE(member.ptr()) : PyObject_Size(member.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// len() of an instance's listeners of one event, as SQLAlchemy's collections tell it: an _EmptyListener
// (no listener of the instance's own yet) counts its class-level listeners, a _ListenerCollection those
// and its own; their deques and lists are counted directly (no Python call for their __len__). Any other
// collection by len().
Py_ssize_t listener_count(PyObject* listeners) {
    static PyObject* empty_type = nullptr;
    static PyObject* collection_type = nullptr;
    if (empty_type == nullptr) {
        py::module_ attr = loaded_module("sqlalchemy.event.attr");
        collection_type = py::object(attr.attr("_ListenerCollection")).release().ptr();  // held for the process
        empty_type = py::object(attr.attr("_EmptyListener")).release().ptr();
    }
    const Names& n = names();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(listeners));
    if (type == empty_type) return member_size(listeners, n.parent_listeners);
    if (type == collection_type) return member_size(listeners, n.parent_listeners) + member_size(listeners, n.listeners);
    Py_ssize_t size = PyObject_Size(listeners);
    if (size < 0) throw py::error_already_set();
    return size;
}

// The module `name` (an interned text) as importing it gives it: its sys.modules entry, else the import.
py::object loaded(PyObject* name) {
    PyObject* modules = PyImport_GetModuleDict();
    if (modules != nullptr && PyDict_CheckExact(modules)) {
        PyObject* found = PyDict_GetItemWithError(modules, name);  // borrowed
        if (found != nullptr && found != Py_None && !module_initializing(found))
            return py::reinterpret_borrow<py::object>(found);
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    }
    PyObject* module = PyImport_Import(name);
    if (module == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(module);
}

}  // namespace

Py_ssize_t event_listener_count(const py::handle& listeners) { return listener_count(listeners.ptr()); }

bool pysqlite_dialect(const py::object& dialect) {
    return KS("sqlite").equal(dialect.attr(KS("name"))) && KS("pysqlite").equal(dialect.attr(KS("driver")));
}

bool pool_gives_back_plainly(const py::object& engine) {
    py::object pool = engine.attr(KS("pool"));
    return event_listener_count(pool.attr(KS("dispatch")).attr(KS("reset"))) == 0 &&
           !truthy(pool.attr(KS("_should_log_debug"))());
}

bool engine_reads_plainly(const py::object& engine) {
    const Names& n = names();
    py::object dispatch = attr_of(engine.ptr(), n.dispatch);
    for (PyObject* event : n.engine_events) {
        if (listener_count(attr_of(dispatch.ptr(), event).ptr()) != 0) return false;
    }
    if (truthy(attr_of(engine.ptr(), n.execution_options))) return false;
    if (truthy(call_method(engine.ptr(), n.should_log_info)) || truthy(call_method(engine.ptr(), n.should_log_debug)))
        return false;
    py::object dialect = attr_of(engine.ptr(), n.dialect);
    py::object dialect_dispatch = attr_of(dialect.ptr(), n.dispatch);
    for (PyObject* event : n.dialect_events) {
        if (listener_count(attr_of(dialect_dispatch.ptr(), event).ptr()) != 0) return false;
    }
    py::object default_dialect = attr_of(loaded(n.default_module).ptr(), n.default_dialect);
    py::object plain = attr_of(default_dialect.ptr(), n.do_execute);
    py::object own = attr_of(reinterpret_cast<PyObject*>(Py_TYPE(dialect.ptr())), n.do_execute);
    return own.is(plain);
}

py::object plain_statement_form(const py::object& statement, const py::object& dialect) {
    py::object compiled = statement.attr("compile")(py::arg("dialect") = dialect);
    if (truthy(compiled.attr("_bind_processors")) || truthy(compiled.attr("post_compile_params")) ||
        truthy(compiled.attr("literal_execute_params")) || truthy(compiled.attr("escaped_bind_names")))
        return py::none();
    py::object names = py::none();
    if (truthy(compiled.attr("positional"))) names = py::tuple(compiled.attr("positiontup"));
    return py::make_tuple(compiled.attr("string"), names);
}

py::object plain_execution_form(const py::object& statement, const py::object& dialect, const py::object& names) {
    py::object compiled =
        statement.attr("compile")(py::arg("dialect") = dialect, py::arg("column_keys") = py::list(names));
    if (!truthy(compiled.attr("positional"))) return py::none();
    for (const char* extra : {"post_compile_params", "literal_execute_params", "escaped_bind_names", "insert_prefetch",
                              "update_prefetch", "effective_returning"}) {
        if (truthy(py::getattr(compiled, extra, py::bool_(true)))) return py::none();
    }
    py::object own = compiled.attr("params");
    py::object processors = compiled.attr("_bind_processors");
    py::list parameters;
    for (py::handle position : compiled.attr("positiontup")) {
        bool from_caller = false;
        for (py::handle n : names) {
            if (n.equal(position)) {
                from_caller = true;
                break;
            }
        }
        py::object value = from_caller ? py::object(py::none()) : py::object(own[position]);
        py::object processor = processors.attr("get")(position);
        parameters.append(py::make_tuple(position, py::bool_(from_caller), value, processor));
    }
    return py::make_tuple(compiled.attr("string"), py::tuple(parameters));
}

py::object plain_parameters(const py::object& form, const py::handle& values) {
    PyObject* parameters = PyTuple_GET_ITEM(form.ptr(), 1);
    const Py_ssize_t n = PyTuple_GET_SIZE(parameters);
    py::tuple out(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* p = PyTuple_GET_ITEM(parameters, i);
        PyObject* value = PyTuple_GET_ITEM(p, 2);
        if (PyTuple_GET_ITEM(p, 1) == Py_True) {
            value = PyDict_GetItemWithError(values.ptr(), PyTuple_GET_ITEM(p, 0));  // borrowed
            if (value == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return py::none();
            }
        }
        PyObject* processor = PyTuple_GET_ITEM(p, 3);
        py::object passed = py::reinterpret_borrow<py::object>(value);
        if (processor != Py_None) passed = py::reinterpret_borrow<py::object>(processor)(passed);
        PyTuple_SET_ITEM(out.ptr(), i, passed.release().ptr());
    }
    return out;
}

namespace {

// True for a function of sqlalchemy.pool.base (its globals that module's dict) named `qualname`.
bool pool_function(PyObject* fn, const char* qualname) {
    if (fn == nullptr || !PyFunction_Check(fn)) return false;
    PyObject* base = PyDict_GetItemWithError(PyImport_GetModuleDict(), KS("sqlalchemy.pool.base").ptr());
    if (base == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (!PyModule_Check(base) || PyFunction_GET_GLOBALS(fn) != PyModule_GetDict(base)) return false;
    PyObject* name = reinterpret_cast<PyFunctionObject*>(fn)->func_qualname;
    return name != nullptr && PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, qualname) == 0;
}

}  // namespace

py::object dbapi_calls_of(const py::object& raw) {
    static PyObject* fairy_type = nullptr;     // held for the process
    static PyObject* checked_cursor = nullptr;  // the cursor and __getattr__ last found the pool's own (held)
    static PyObject* checked_getattr = nullptr;
    if (fairy_type == nullptr) {
        PyObject* base = PyDict_GetItemWithError(PyImport_GetModuleDict(), KS("sqlalchemy.pool.base").ptr());
        if (base == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return raw;
        }
        PyObject* type = PyObject_GetAttr(base, KS("_ConnectionFairy").ptr());
        if (type == nullptr) throw py::error_already_set();
        fairy_type = type;
    }
    PyTypeObject* type = Py_TYPE(raw.ptr());
    if (reinterpret_cast<PyObject*>(type) != fairy_type) return raw;
    PyObject* object_getattribute =
        _PyType_Lookup(&PyBaseObject_Type, KS("__getattribute__").ptr());  // borrowed
    if (_PyType_Lookup(type, KS("__getattribute__").ptr()) != object_getattribute) return raw;
    if (_PyType_Lookup(type, KS("commit").ptr()) != nullptr ||
        _PyType_Lookup(type, KS("rollback").ptr()) != nullptr)
        return raw;
    PyObject* cursor = _PyType_Lookup(type, KS("cursor").ptr());          // borrowed
    PyObject* getattr_fn = _PyType_Lookup(type, KS("__getattr__").ptr());  // borrowed
    if (cursor == nullptr || getattr_fn == nullptr) return raw;
    if (cursor != checked_cursor || getattr_fn != checked_getattr) {
        if (!pool_function(cursor, "_ConnectionFairy.cursor") ||
            !pool_function(getattr_fn, "_ConnectionFairy.__getattr__"))
            return raw;
        Py_INCREF(cursor);
        Py_INCREF(getattr_fn);
        Py_XDECREF(checked_cursor);
        Py_XDECREF(checked_getattr);
        checked_cursor = cursor;
        checked_getattr = getattr_fn;
    }
    PyObject** dict_slot = _PyObject_GetDictPtr(raw.ptr());
    if (dict_slot != nullptr && *dict_slot != nullptr) {
        if (!PyDict_CheckExact(*dict_slot)) return raw;
        for (py::handle own : {KS("cursor"), KS("commit"), KS("rollback")}) {
            int held = PyDict_Contains(*dict_slot, own.ptr());
            if (held < 0) throw py::error_already_set();
            if (held) return raw;
        }
    }
    PyObject* dbapi = PyObject_GetAttr(raw.ptr(), KS("dbapi_connection").ptr());
    if (dbapi == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return raw;
    }
    py::object connection = py::reinterpret_steal<py::object>(dbapi);
    return connection.is_none() ? raw : connection;
}

namespace {

// The rows of one statement on a cursor of `raw` (closed after), None with `failed` set when the
// statement or its fetch raised; a failing cursor() or close() raises.
py::object statement_rows(const py::object& raw, const py::object& sql, const py::object& params, bool& failed) {
    const Names& n = names();
    py::object rows = py::none();
    failed = false;
    py::object cursor = call_method(dbapi_calls_of(raw).ptr(), n.cursor);
    try {
        PyObject* done = PyObject_CallMethodObjArgs(cursor.ptr(), n.execute, sql.ptr(), params.ptr(), nullptr);
        if (done == nullptr) throw py::error_already_set();
        Py_DECREF(done);
        rows = call_method(cursor.ptr(), n.fetchall);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        rows = py::none();
        failed = true;
    }
    call_method(cursor.ptr(), n.close);
    return rows;
}

}  // namespace

py::object plain_fetchall(const py::object& engine, const py::object& sql, const py::object& params) {
    const Names& n = names();
    py::object raw;
    try {
        raw = call_method(engine.ptr(), n.raw_connection);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    py::object rows = py::none();
    try {
        bool failed = false;
        rows = statement_rows(raw, sql, params, failed);
    } catch (py::error_already_set& e) {
        try {
            call_method(raw.ptr(), n.close);
        } catch (py::error_already_set&) {
        }
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    call_method(raw.ptr(), n.close);
    return rows;
}

namespace {

// True while the engine's pool does nothing at a checkout, checkin or reset that a caller could tell
// from one longer checkout: no listener of those events and no pool log.
bool pool_checkouts_plain(const py::object& engine) {
    py::object pool = attr_of(engine.ptr(), interned("pool").ptr());
    py::object dispatch = attr_of(pool.ptr(), names().dispatch);
    for (const char* event : {"checkout", "checkin", "reset"}) {
        if (listener_count(attr_of(dispatch.ptr(), interned(event).ptr()).ptr()) != 0) return false;
    }
    return !truthy(call_method(pool.ptr(), names().should_log_debug));
}

}  // namespace

PlainReads::~PlainReads() {
    if (!raw_) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
        give_back();
    } catch (py::error_already_set&) {
    }
    PyErr_Restore(type, value, traceback);
}

void PlainReads::give_back() {
    if (!raw_) return;
    py::object raw = std::move(raw_);
    raw_ = py::object();
    call_method(raw.ptr(), names().close);
}

py::object PlainReads::fetchall(const py::object& sql, const py::object& params) {
    const Names& n = names();
    if (!checked_) {
        checked_ = true;
        try {
            shared_ = pool_checkouts_plain(engine_);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            shared_ = false;
        }
    }
    if (!shared_) return plain_fetchall(engine_, sql, params);
    if (raw_) {
        // As the pool's reset at a give-back: the next read starts where a new checkout would.
        try {
            call_method(dbapi_calls_of(raw_).ptr(), KS("rollback").ptr());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            try {
                give_back();
            } catch (py::error_already_set& closing) {
                if (!closing.matches(PyExc_Exception)) throw;
                raw_ = py::object();
            }
        }
    }
    if (!raw_) {
        try {
            raw_ = call_method(engine_.ptr(), n.raw_connection);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return py::none();
        }
    }
    py::object rows = py::none();
    bool failed = false;
    try {
        rows = statement_rows(raw_, sql, params, failed);
    } catch (py::error_already_set& e) {
        try {
            give_back();
        } catch (py::error_already_set&) {
            raw_ = py::object();
        }
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    // A failed read gives its connection back, as plain_fetchall does after every read.
    if (failed) give_back();
    return rows;
}

}  // namespace kestrum::native
