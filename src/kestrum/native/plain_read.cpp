#include "kestrum/native/plain_read.hpp"

#include <memory>
#include <optional>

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
        collection_type = py::object(attr.attr(KS("_ListenerCollection"))).release().ptr();  // held for the process
        empty_type = py::object(attr.attr(KS("_EmptyListener"))).release().ptr();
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

namespace {

// What the answer's memo keeps under `key` for `owner`: a tuple of `size` items whose first is `owner`,
// borrowed; null outside an answer or when it keeps none for `owner`.
PyObject* kept_for_answer(const py::object& memo, PyObject* key, const py::object& owner, Py_ssize_t size) {
    if (memo.is_none()) return nullptr;
    PyObject* kept = PyDict_GetItemWithError(memo.ptr(), key);
    if (kept == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (kept == nullptr || !PyTuple_CheckExact(kept) || PyTuple_GET_SIZE(kept) != size ||
        PyTuple_GET_ITEM(kept, 0) != owner.ptr())
        return nullptr;
    return kept;
}

void keep_for_answer(const py::object& memo, PyObject* key, const py::tuple& entry) {
    if (!memo.is_none() && PyDict_SetItem(memo.ptr(), key, entry.ptr()) < 0) throw py::error_already_set();
}

bool engine_looks_plain(const py::object& engine) {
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

}  // namespace

bool engine_reads_plainly(const py::object& engine) {
    py::object memo = answer_file_memo();
    PyObject* key = interned("engine reads plainly").ptr();
    if (PyObject* kept = kept_for_answer(memo, key, engine, 2)) return PyTuple_GET_ITEM(kept, 1) == Py_True;
    const bool plain = engine_looks_plain(engine);
    keep_for_answer(memo, key, py::make_tuple(engine, py::bool_(plain)));
    return plain;
}

py::object plain_statement_form(const py::object& statement, const py::object& dialect) {
    py::object compiled = statement.attr(KS("compile"))(py::arg("dialect") = dialect);
    if (truthy(compiled.attr(KS("_bind_processors"))) || truthy(compiled.attr(KS("post_compile_params"))) ||
        truthy(compiled.attr(KS("literal_execute_params"))) || truthy(compiled.attr(KS("escaped_bind_names"))))
        return py::none();
    py::object names = py::none();
    if (truthy(compiled.attr(KS("positional")))) names = py::tuple(compiled.attr(KS("positiontup")));
    return py::make_tuple(compiled.attr(KS("string")), names);
}

py::object plain_execution_form(const py::object& statement, const py::object& dialect, const py::object& names) {
    py::object compiled =
        statement.attr(KS("compile"))(py::arg("dialect") = dialect, py::arg("column_keys") = py::list(names));
    if (!truthy(compiled.attr(KS("positional")))) return py::none();
    for (const char* extra : {"post_compile_params", "literal_execute_params", "escaped_bind_names", "insert_prefetch",
                              "update_prefetch", "effective_returning"}) {
        if (truthy(py::getattr(compiled, extra, py::bool_(true)))) return py::none();
    }
    py::object own = compiled.attr(KS("params"));
    py::object processors = compiled.attr(KS("_bind_processors"));
    py::list parameters;
    for (py::handle position : compiled.attr(KS("positiontup"))) {
        bool from_caller = false;
        for (py::handle n : names) {
            if (n.equal(position)) {
                from_caller = true;
                break;
            }
        }
        py::object value = from_caller ? py::object(py::none()) : py::object(own[position]);
        py::object processor = processors.attr(KS("get"))(position);
        parameters.append(py::make_tuple(position, py::bool_(from_caller), value, processor));
    }
    return py::make_tuple(compiled.attr(KS("string")), py::tuple(parameters));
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

// Whether `owner`'s own dict holds `name` (an instance dict that is no plain dict counts as holding it).
bool instance_holds(PyObject* owner, const char* name) {
    PyObject** dict_slot = _PyObject_GetDictPtr(owner);
    if (dict_slot == nullptr || *dict_slot == nullptr) return false;
    if (!PyDict_CheckExact(*dict_slot)) return true;
    int held = PyDict_Contains(*dict_slot, interned(name).ptr());
    if (held < 0) throw py::error_already_set();
    return held == 1;
}

// True for a plain function of the module `module_key` names (its globals that module's dict) named
// `qualname`.
bool plain_module_function(PyObject* fn, PyObject* module_key, const char* qualname) {
    if (fn == nullptr || !PyFunction_Check(fn)) return false;
    PyObject* module = PyDict_GetItemWithError(PyImport_GetModuleDict(), module_key);  // borrowed
    if (module == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (!PyModule_Check(module) || PyFunction_GET_GLOBALS(fn) != PyModule_GetDict(module)) return false;
    PyObject* name = reinterpret_cast<PyFunctionObject*>(fn)->func_qualname;
    return name != nullptr && PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, qualname) == 0;
}

// The same, a classmethod or staticmethod looked at through its function.
bool module_function(PyObject* fn, PyObject* module_key, const char* qualname) {
    if (fn != nullptr && (Py_IS_TYPE(fn, &PyClassMethod_Type) || Py_IS_TYPE(fn, &PyStaticMethod_Type))) {
        PyObject* inner = PyObject_GetAttr(fn, KS("__func__").ptr());
        if (inner == nullptr) {
            PyErr_Clear();
            return false;
        }
        bool own = module_function(inner, module_key, qualname);
        Py_DECREF(inner);
        return own;
    }
    return plain_module_function(fn, module_key, qualname);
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
        PyObject* base_key = KS("sqlalchemy.pool.base").ptr();
        if (!plain_module_function(cursor, base_key, "_ConnectionFairy.cursor") ||
            !plain_module_function(getattr_fn, base_key, "_ConnectionFairy.__getattr__"))
            return raw;
        Py_INCREF(cursor);
        Py_INCREF(getattr_fn);
        Py_XDECREF(checked_cursor);
        Py_XDECREF(checked_getattr);
        checked_cursor = cursor;
        checked_getattr = getattr_fn;
    }
    for (const char* own : {"cursor", "commit", "rollback"})
        if (instance_holds(raw.ptr(), own)) return raw;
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

// The steps of a checkout and a give-back a direct one stands for, as last found to be SQLAlchemy's own
// (and the host's), each held: a step found otherwise is checked again.
struct PoolSteps {
    PyObject* raw_connection = nullptr;  // Engine.raw_connection
    PyObject* pool_connect = nullptr;    // Pool.connect
    PyObject* host_connect = nullptr;    // the host pool's connect (it calls Pool.connect after its give-back)
    PyObject* fairy_type = nullptr;
    PyObject* record_type = nullptr;
    PyObject* fairy_steps[5] = {};       // _ConnectionFairy's _checkout, close, _checkin, _reset, and _finalize_fairy
    PyObject* record_checkout = nullptr; // _ConnectionRecord.checkout
    PyObject* queue_get = nullptr;       // QueuePool._do_get
    PyObject* queue_return = nullptr;    // QueuePool._do_return_conn
    PyObject* reset_rollback = nullptr;
    PyObject* default_rollback = nullptr;  // DefaultDialect.do_rollback
};

PoolSteps& pool_steps() {
    static PoolSteps* steps = new PoolSteps{};
    return *steps;
}

// `found` as the step kept in `slot` when it is that one, or once it is checked to be the module's own
// (then kept, held).
bool own_step(PyObject*& slot, PyObject* found, PyObject* module_key, const char* qualname) {
    if (found == nullptr) return false;
    if (found == slot) return true;
    if (!module_function(found, module_key, qualname)) return false;
    Py_INCREF(found);
    Py_XDECREF(slot);
    slot = found;
    return true;
}

// The item `name` of a type's own dict or its bases' (borrowed), as attribute lookup finds it there.
PyObject* type_item(PyObject* type, const char* name) {
    return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(type), interned(name).ptr());
}

// True while the internal steps of a checkout and a give-back through the proxy are SQLAlchemy's own.
bool proxy_steps_own(PoolSteps& steps) {
    PyObject* base = PyDict_GetItemWithError(PyImport_GetModuleDict(), KS("sqlalchemy.pool.base").ptr());
    if (base == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (steps.fairy_type == nullptr) {
        PyObject* fairy = PyObject_GetAttr(base, KS("_ConnectionFairy").ptr());
        if (fairy == nullptr) throw py::error_already_set();
        PyObject* record = PyObject_GetAttr(base, KS("_ConnectionRecord").ptr());
        if (record == nullptr) {
            Py_DECREF(fairy);
            throw py::error_already_set();
        }
        PyObject* rollback = PyObject_GetAttr(base, KS("reset_rollback").ptr());
        if (rollback == nullptr) {
            Py_DECREF(fairy);
            Py_DECREF(record);
            throw py::error_already_set();
        }
        steps.fairy_type = fairy;  // held for the process
        steps.record_type = record;
        steps.reset_rollback = rollback;
    }
    PyObject* key = KS("sqlalchemy.pool.base").ptr();
    static const char* const fairy_names[4] = {"_checkout", "close", "_checkin", "_reset"};
    static const char* const fairy_qualnames[4] = {"_ConnectionFairy._checkout", "_ConnectionFairy.close",
                                                   "_ConnectionFairy._checkin", "_ConnectionFairy._reset"};
    for (int i = 0; i < 4; ++i) {
        // The class's own dict item (a classmethod stays one there).
        PyObject* found = type_item(steps.fairy_type, fairy_names[i]);
        if (!own_step(steps.fairy_steps[i], found, key, fairy_qualnames[i])) return false;
    }
    PyObject* finalize = PyDict_GetItemWithError(PyModule_GetDict(base), KS("_finalize_fairy").ptr());
    if (finalize == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (!own_step(steps.fairy_steps[4], finalize, key, "_finalize_fairy")) return false;
    return own_step(steps.record_checkout, type_item(steps.record_type, "checkout"), key,
                    "_ConnectionRecord.checkout");
}

// The engine's pool when a checkout may take its record directly (see PooledConnection), with the host's
// give-back function in `give_back` (None for SQLAlchemy's own connect); an empty object otherwise.
py::object direct_checkout_pool_looked_at(const py::object& engine, py::object& give_back) {
    PoolSteps& steps = pool_steps();
    if (!own_step(steps.raw_connection, type_item(reinterpret_cast<PyObject*>(Py_TYPE(engine.ptr())), "raw_connection"),
                  KS("sqlalchemy.engine.base").ptr(), "Engine.raw_connection") ||
        instance_holds(engine.ptr(), "raw_connection"))
        return py::object();
    py::object pool = attr_of(engine.ptr(), KS("pool").ptr());
    PyObject* pool_type = reinterpret_cast<PyObject*>(Py_TYPE(pool.ptr()));
    PyObject* connect = type_item(pool_type, "connect");
    if (connect == nullptr || instance_holds(pool.ptr(), "connect")) return py::object();
    give_back = py::none();
    if (connect == steps.host_connect ||
        (connect != steps.pool_connect && !own_step(steps.pool_connect, connect, KS("sqlalchemy.pool.base").ptr(),
                                                    "Pool.connect"))) {
        // The host's connect: its give-back, then Pool.connect (its class's base's).
        PyTypeObject* base = Py_TYPE(pool.ptr())->tp_base;
        if (!own_step(steps.host_connect, connect, KS("corvane_framework.db").ptr(),
                      "host_pool_class.<locals>.HostQueuePool.connect") ||
            base == nullptr ||
            !own_step(steps.pool_connect, _PyType_Lookup(base, KS("connect").ptr()),
                      KS("sqlalchemy.pool.base").ptr(), "Pool.connect"))
            return py::object();
        // Its give-back, looked up in its globals as its body looks it up.
        PyObject* found = PyDict_GetItemWithError(PyFunction_GET_GLOBALS(connect), KS("_give_back_idle_connections").ptr());
        if (found == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::object();
        }
        give_back = py::reinterpret_borrow<py::object>(found);
    }
    // A QueuePool's own record steps (each record out of the queue held by one checkout at a time).
    PyObject* impl = KS("sqlalchemy.pool.impl").ptr();
    if (!own_step(steps.queue_get, type_item(pool_type, "_do_get"), impl, "QueuePool._do_get") ||
        !own_step(steps.queue_return, type_item(pool_type, "_do_return_conn"), impl, "QueuePool._do_return_conn") ||
        instance_holds(pool.ptr(), "_do_get") || instance_holds(pool.ptr(), "_do_return_conn"))
        return py::object();
    if (!proxy_steps_own(steps)) return py::object();
    py::object dispatch = attr_of(pool.ptr(), names().dispatch);
    for (const char* event : {"checkout", "checkin", "reset"}) {
        if (listener_count(attr_of(dispatch.ptr(), interned(event).ptr()).ptr()) != 0) return py::object();
    }
    if (truthy(attr_of(pool.ptr(), KS("_pre_ping").ptr()))) return py::object();
    if (!attr_of(pool.ptr(), KS("_reset_on_return").ptr()).is(py::handle(steps.reset_rollback)))
        return py::object();
    if (truthy(call_method(pool.ptr(), names().should_log_debug))) return py::object();
    py::object dialect = attr_of(pool.ptr(), KS("_dialect").ptr());
    if (truthy(attr_of(dialect.ptr(), KS("is_async").ptr()))) return py::object();
    PyObject* rollback = type_item(reinterpret_cast<PyObject*>(Py_TYPE(dialect.ptr())), "do_rollback");
    if (!own_step(steps.default_rollback, rollback, KS("sqlalchemy.engine.default").ptr(), "DefaultDialect.do_rollback") ||
        instance_holds(dialect.ptr(), "do_rollback"))
        return py::object();
    return pool;
}

// direct_checkout_pool_looked_at's answer, looked at once per answer as engine_reads_plainly is: kept in
// the answer's memo as (engine, pool or None, give-back or None) and taken while the engine still has
// that pool (a disposed engine's new pool is looked at anew).
py::object direct_checkout_pool(const py::object& engine, py::object& give_back) {
    py::object memo = answer_file_memo();
    PyObject* key = interned("pool taken directly").ptr();
    if (PyObject* kept = kept_for_answer(memo, key, engine, 3)) {
        PyObject* pool = PyTuple_GET_ITEM(kept, 1);
        if (pool == Py_None) return py::object();
        if (attr_of(engine.ptr(), KS("pool").ptr()).ptr() == pool) {
            give_back = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(kept, 2));
            return py::reinterpret_borrow<py::object>(pool);
        }
    }
    py::object found_give_back = py::none();
    py::object pool = direct_checkout_pool_looked_at(engine, found_give_back);
    if (pool) give_back = found_give_back;
    keep_for_answer(memo, key, py::make_tuple(engine, pool ? pool : py::object(py::none()), found_give_back));
    return pool;
}

// Logs `error` as the pool's give-back logs a failed reset ("Exception during reset or similar", with
// the error as the exception being handled).
void log_reset_failure(const py::object& pool, py::error_already_set& error) {
    PyObject *type, *value, *traceback;
    PyErr_GetExcInfo(&type, &value, &traceback);
    PyErr_SetExcInfo(error.type().inc_ref().ptr(), error.value().inc_ref().ptr(), error.trace().inc_ref().ptr());
    PyObject* logged = nullptr;
    PyObject* logger = PyObject_GetAttr(pool.ptr(), KS("logger").ptr());
    if (logger != nullptr) {
        py::dict options;
        options[KS("exc_info")] = py::bool_(true);
        py::tuple args = py::make_tuple(py::str("Exception during reset or similar"));
        PyObject* error_fn = PyObject_GetAttr(logger, KS("error").ptr());
        if (error_fn != nullptr) {
            logged = PyObject_Call(error_fn, args.ptr(), options.ptr());
            Py_DECREF(error_fn);
        }
        Py_DECREF(logger);
    }
    PyErr_SetExcInfo(type, value, traceback);
    if (logged == nullptr) throw py::error_already_set();
    Py_DECREF(logged);
}

// Within one answer, a connection taken directly from the host's pool (whose connect has the thread's
// idle connections given back first) and given back by a read on SQLite is parked in the answer's memo
// instead, reset (rolled back) as the pool would reset it, and the same thread's next read of that answer
// takes it again: an answer makes about ten small reads, and each checkout and checkin through the pool's
// queue costs more than the read itself. Nothing listens to the pool (see direct_checkout_pool), so
// nothing tells one checkout from several. The connection goes back to the pool when the answer's memo
// ends, and before the thread takes any other connection of the host (the host's pool asks
// corvane_framework.db._held.parked to give it back first, see _give_back_idle_connections): a thread
// still holds at most one connection at a time.
struct Parked {
    PyObject* record = nullptr;  // strong references while parked
    PyObject* pool = nullptr;
    unsigned long thread = 0;
};

constexpr const char* kParkedCapsule = "kestrum.parked_connection";
// The answer memo's keys of the parking place and of the function that gives its record back.
constexpr const char* kParkingKey = "connection parked for the answer";
constexpr const char* kGiverKey = "gives the parked connection back";

// Takes the parked record out of `parked` (the caller owns the references), leaving it empty.
Parked take_out(Parked& parked) {
    Parked out = parked;
    parked = Parked{};
    return out;
}

// Gives a parked record back to its pool (its connection was reset when parked).
void check_in(const Parked& out) {
    py::object record = py::reinterpret_steal<py::object>(out.record);
    py::object pool = py::reinterpret_steal<py::object>(out.pool);  // its reference let go with it
    record.attr(KS("checkin"))(py::arg("_fairy_was_created") = false);
}

// Gives back what `parked` holds, if anything; errors of the checkin dropped, a pending error kept.
void give_back_quietly(Parked& parked) {
    if (parked.record == nullptr) return;
    Parked out = take_out(parked);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
        check_in(out);
    } catch (py::error_already_set&) {
    }
    PyErr_Restore(type, value, traceback);
}

void parked_capsule_gone(PyObject* capsule) {
    auto* kept = static_cast<std::shared_ptr<Parked>*>(PyCapsule_GetPointer(capsule, kParkedCapsule));
    if (kept == nullptr) {
        PyErr_Clear();
        return;
    }
    give_back_quietly(**kept);
    delete kept;
}

// The answer's parking place (made at its first use when `make`), or null outside an answer.
std::shared_ptr<Parked> parking_of(const py::object& memo, bool make) {
    if (memo.is_none()) return nullptr;
    PyObject* key = interned(kParkingKey).ptr();
    PyObject* found = PyDict_GetItemWithError(memo.ptr(), key);
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (found != nullptr && PyCapsule_IsValid(found, kParkedCapsule))
        return *static_cast<std::shared_ptr<Parked>*>(PyCapsule_GetPointer(found, kParkedCapsule));
    if (!make) return nullptr;
    auto* kept = new std::shared_ptr<Parked>(std::make_shared<Parked>());
    PyObject* capsule = PyCapsule_New(kept, kParkedCapsule, parked_capsule_gone);
    if (capsule == nullptr) {
        delete kept;
        throw py::error_already_set();
    }
    std::shared_ptr<Parked> parking = *kept;
    const int set = PyDict_SetItem(memo.ptr(), key, capsule);
    Py_DECREF(capsule);
    if (set < 0) throw py::error_already_set();
    // The host's hook: a function that gives this parking's record back, set for the thread at each park.
    py::object giver = py::cpp_function([weak = std::weak_ptr<Parked>(parking)] {
        if (auto p = weak.lock(); p && p->thread == PyThread_get_thread_ident()) give_back_quietly(*p);
    });
    if (PyDict_SetItem(memo.ptr(), interned(kGiverKey).ptr(), giver.ptr()) < 0)
        throw py::error_already_set();
    return parking;
}

// Tells the host's pool of the thread's parked connection: corvane_framework.db._held.parked.
void note_parked(const py::object& memo) {
    PyObject* giver = PyDict_GetItemWithError(memo.ptr(), interned(kGiverKey).ptr());
    if (giver == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    PyObject* db = PyDict_GetItemWithError(PyImport_GetModuleDict(), KS("corvane_framework.db").ptr());
    if (db == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    py::object held = py::getattr(py::handle(db), KS("_held"), py::none());
    if (!held.is_none()) held.attr(KS("parked")) = py::handle(giver);
}

// Whether an answer's connections are parked between its reads: tamberl's `_park_answer_connections`.
bool parking_on() {
    PyObject* tamberl = PyDict_GetItemWithError(PyImport_GetModuleDict(), KS("kestrum.modules.nlp.platform.tamberl").ptr());
    if (tamberl == nullptr || !PyModule_Check(tamberl)) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    return switch_on(PyModule_GetDict(tamberl), KS("_park_answer_connections").ptr(), false);
}

// Whether `dbapi` is a connection of Python's own SQLite driver.
bool sqlite_connection(PyObject* dbapi) {
    static PyObject* const type = [] {
        py::object t = loaded_module("sqlite3").attr(KS("Connection"));
        return t.release().ptr();  // held for the process
    }();
    return Py_TYPE(dbapi) == reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

PooledConnection::PooledConnection(const py::object& engine) {
    py::object give_back_idle;
    py::object pool = direct_checkout_pool(engine, give_back_idle);
    if (!pool) {
        proxy_ = call_method(engine.ptr(), names().raw_connection);
        try {
            dbapi_ = dbapi_calls_of(proxy_);
        } catch (py::error_already_set&) {
            py::object proxy = std::move(proxy_);
            proxy_ = py::object();
            try {
                call_method(proxy.ptr(), names().close);
            } catch (py::error_already_set&) {
            }
            throw;
        }
        return;
    }
    // The answer's parked connection, when this thread parked it from this pool; one parked from a pool
    // the engine has since replaced goes back to that pool.
    py::object record;
    if (std::shared_ptr<Parked> parking = parking_of(answer_file_memo(), false);
        parking && parking->record != nullptr && parking->thread == PyThread_get_thread_ident()) {
        Parked out = take_out(*parking);
        if (out.pool == pool.ptr()) {
            record = py::reinterpret_steal<py::object>(out.record);
            Py_DECREF(out.pool);
        } else {
            check_in(out);
        }
    }
    if (!record) {
        if (!give_back_idle.is_none()) give_back_idle(pool);
        record = call_method(pool.ptr(), KS("_do_get").ptr());
    }
    // A parked record is asked for its connection as a checkout asks it: made anew when the pool was
    // invalidated or the record is past its recycle time meanwhile.
    py::object connection;
    try {
        connection = call_method(record.ptr(), KS("get_connection").ptr());
    } catch (py::error_already_set& e) {
        // As the record's checkout: the record invalidated and given back, the error raised again.
        py::object error = e.value();
        record.attr(KS("_checkin_failed"))(error, py::arg("_fairy_was_created") = false);
        throw;
    }
    pool_ = std::move(pool);
    record_ = std::move(record);
    dbapi_ = std::move(connection);
    parks_ = !give_back_idle.is_none();  // the host's pool (a parked record came from it too)
}

PooledConnection::~PooledConnection() {
    if (!dbapi_) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
        give_back();
    } catch (py::error_already_set&) {
    }
    PyErr_Restore(type, value, traceback);
}

void PooledConnection::give_back() {
    if (!dbapi_) return;
    py::object dbapi = std::move(dbapi_);
    dbapi_ = py::object();
    if (proxy_) {
        py::object proxy = std::move(proxy_);
        proxy_ = py::object();
        call_method(proxy.ptr(), names().close);
        return;
    }
    py::object pool = std::move(pool_), record = std::move(record_);
    pool_ = py::object();
    record_ = py::object();
    // The pool's reset: the connection rolled back; a failed reset logged and the record invalidated (an
    // error that is no Exception given back with the record and raised), as the pool's give-back does.
    try {
        call_method(dbapi.ptr(), KS("rollback").ptr());
    } catch (py::error_already_set& e) {
        log_reset_failure(pool, e);
        py::object error = e.value();
        if (!e.matches(PyExc_Exception)) {
            record.attr(KS("_checkin_failed"))(error, py::arg("_fairy_was_created") = false);
            throw;
        }
        record.attr(KS("invalidate"))(py::arg("e") = error);
        record.attr(KS("checkin"))(py::arg("_fairy_was_created") = false);
        return;
    }
    if (parks_ && sqlite_connection(dbapi.ptr()) && parking_on()) {
        py::object memo = answer_file_memo();
        if (std::shared_ptr<Parked> parking = parking_of(memo, true); parking && parking->record == nullptr) {
            parking->record = record.release().ptr();
            parking->pool = pool.release().ptr();
            parking->thread = PyThread_get_thread_ident();
            note_parked(memo);
            return;
        }
    }
    record.attr(KS("checkin"))(py::arg("_fairy_was_created") = false);
}

namespace {

// The rows of one statement on a cursor of `dbapi` (closed after), None with `failed` set when the
// statement or its fetch raised; a failing cursor() or close() raises.
py::object statement_rows(const py::object& dbapi, const py::object& sql, const py::object& params, bool& failed) {
    const Names& n = names();
    py::object rows = py::none();
    failed = false;
    py::object cursor = call_method(dbapi.ptr(), n.cursor);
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
    std::optional<PooledConnection> held;
    try {
        held.emplace(engine);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    py::object rows = py::none();
    try {
        bool failed = false;
        rows = statement_rows(held->dbapi(), sql, params, failed);
    } catch (py::error_already_set& e) {
        try {
            held->give_back();
        } catch (py::error_already_set&) {
        }
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    held->give_back();
    return rows;
}

namespace {

// True while the engine's pool does nothing at a checkout, checkin or reset that a caller could tell
// from one longer checkout: no listener of those events and no pool log.
bool pool_checkouts_plain(const py::object& engine) {
    py::object pool = attr_of(engine.ptr(), KS("pool").ptr());
    py::object dispatch = attr_of(pool.ptr(), names().dispatch);
    for (const char* event : {"checkout", "checkin", "reset"}) {
        if (listener_count(attr_of(dispatch.ptr(), interned(event).ptr()).ptr()) != 0) return false;
    }
    return !truthy(call_method(pool.ptr(), names().should_log_debug));
}

}  // namespace

void roll_back_or_give_back(std::unique_ptr<PooledConnection>& held) {
    if (!held) return;
    try {
        call_method(held->dbapi().ptr(), KS("rollback").ptr());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::unique_ptr<PooledConnection> failed = std::move(held);
        try {
            failed->give_back();
        } catch (py::error_already_set& closing) {
            if (!closing.matches(PyExc_Exception)) throw;
        }
    }
}

PlainReads::~PlainReads() = default;  // a connection still held is given back by its own destructor

void PlainReads::give_back() {
    if (!held_) return;
    std::unique_ptr<PooledConnection> held = std::move(held_);
    held->give_back();
}

py::object PlainReads::fetchall(const py::object& sql, const py::object& params) {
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
    // As the pool's reset at a give-back: the next read starts where a new checkout would.
    roll_back_or_give_back(held_);
    if (!held_) {
        try {
            held_ = std::make_unique<PooledConnection>(engine_);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return py::none();
        }
    }
    py::object rows = py::none();
    bool failed = false;
    try {
        rows = statement_rows(held_->dbapi(), sql, params, failed);
    } catch (py::error_already_set& e) {
        try {
            give_back();
        } catch (py::error_already_set&) {
            held_.reset();
        }
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    // A failed read gives its connection back, as plain_fetchall does after every read.
    if (failed) give_back();
    return rows;
}

py::object first_row_on_own_connection(const py::object& engine, const py::object& statement) {
    py::object connection = engine.attr("connect")();
    py::object row;
    try {
        row = connection.attr("execute")(statement).attr("first")();
    } catch (...) {
        connection.attr("close")();
        throw;
    }
    connection.attr("close")();
    return row;
}

}  // namespace kestrum::native
