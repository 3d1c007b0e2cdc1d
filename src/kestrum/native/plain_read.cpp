#include "kestrum/native/plain_read.hpp"

#include "kestrum/native/py_bridge.hpp"

namespace kestrum::native {

namespace {

bool truthy(const py::handle& value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

bool engine_reads_plainly(const py::object& engine) {
    py::object dispatch = engine.attr("dispatch");
    for (const char* event : {"before_execute", "after_execute", "before_cursor_execute", "after_cursor_execute",
                              "engine_connect", "begin", "commit", "rollback"}) {
        if (py::len(dispatch.attr(event)) != 0) return false;
    }
    if (truthy(engine.attr("_execution_options"))) return false;
    if (truthy(engine.attr("_should_log_info")()) || truthy(engine.attr("_should_log_debug")())) return false;
    py::object dialect = engine.attr("dialect");
    py::object dialect_dispatch = dialect.attr("dispatch");
    for (const char* event : {"do_execute", "do_execute_no_params", "do_executemany"}) {
        if (py::len(dialect_dispatch.attr(event)) != 0) return false;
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
