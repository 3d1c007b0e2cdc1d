#include "kestrum/native/plain_read.hpp"

#include "kestrum/native/py_bridge.hpp"

namespace kestrum::native {

namespace {

bool truthy(const py::handle& value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// len() of an instance's listeners of one event, as SQLAlchemy's collections tell it: an _EmptyListener
// (no listener of the instance's own yet) counts its class-level listeners, a _ListenerCollection those
// and its own; their deques and lists are counted directly (no Python call for their __len__). Any other
// collection by len().
Py_ssize_t listener_count(const py::handle& listeners) {
    static PyObject* empty_type = nullptr;
    static PyObject* collection_type = nullptr;
    if (empty_type == nullptr) {
        py::module_ attr = loaded_module("sqlalchemy.event.attr");
        collection_type = py::object(attr.attr("_ListenerCollection")).release().ptr();  // held for the process
        empty_type = py::object(attr.attr("_EmptyListener")).release().ptr();
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(listeners.ptr()));
    auto size_of = [&](const char* name) {
        Py_ssize_t n = PyObject_Size(py::object(listeners.attr(interned(name))).ptr());
        if (n < 0) throw py::error_already_set();
        return n;
    };
    if (type == empty_type) return size_of("parent_listeners");
    if (type == collection_type) return size_of("parent_listeners") + size_of("listeners");
    return py::len(listeners);
}

}  // namespace

bool engine_reads_plainly(const py::object& engine) {
    py::object dispatch = engine.attr("dispatch");
    for (const char* event : {"before_execute", "after_execute", "before_cursor_execute", "after_cursor_execute",
                              "engine_connect", "begin", "commit", "rollback"}) {
        if (listener_count(dispatch.attr(interned(event))) != 0) return false;
    }
    if (truthy(engine.attr("_execution_options"))) return false;
    if (truthy(engine.attr("_should_log_info")()) || truthy(engine.attr("_should_log_debug")())) return false;
    py::object dialect = engine.attr("dialect");
    py::object dialect_dispatch = dialect.attr("dispatch");
    for (const char* event : {"do_execute", "do_execute_no_params", "do_executemany"}) {
        if (listener_count(dialect_dispatch.attr(interned(event))) != 0) return false;
    }
    py::object plain = loaded_module("sqlalchemy.engine.default").attr("DefaultDialect").attr("do_execute");
    py::object own = py::type::of(dialect).attr("do_execute");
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

py::object plain_fetchall(const py::object& engine, const py::object& sql, const py::object& params) {
    py::object raw;
    try {
        raw = engine.attr("raw_connection")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    py::object rows = py::none();
    try {
        py::object cursor = raw.attr("cursor")();
        try {
            cursor.attr("execute")(sql, params);
            rows = cursor.attr("fetchall")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            rows = py::none();
        }
        cursor.attr("close")();
    } catch (py::error_already_set& e) {
        try {
            raw.attr("close")();
        } catch (py::error_already_set&) {
        }
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    raw.attr("close")();
    return rows;
}

}  // namespace kestrum::native
