// The registry group: the module's shared state, the registry file, discovery and its merge, and the
// tool entries read from routes.
#include "fennick.hpp"

#include "kestrum/native/module_glue.hpp"
#include "kestrum/native/host_log.hpp"
#include "kestrum/native/lazy_text.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "registry_common.hpp"

namespace kestrum::fennick {

namespace registry {

py::module_ self_module() { return native::loaded_module(kModuleName); }

// The attribute is fetched anew at each call, so a replaced lock, logger or helper takes effect on
// the next use. Keeping the result in a static would break that.
py::object state(const char* name) { return self_module().attr(name); }

void log_line(int relevance, const std::string& text, const char* colour) {
    native::glue::log_line(state("dw_log"), relevance, text, colour);
}

void log_lazy(int relevance, std::function<std::string()> render, const char* colour) {
    native::glue::log_lazy(state("dw_log"), relevance, std::move(render), colour);
}

py::object attr_or_none(py::handle o, const char* name) {
    PyObject* v = PyObject_GetAttrString(o.ptr(), name);
    if (v == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        // A missing attribute and one that holds None look the same to the caller. Where the
        // difference matters, a separate presence test is needed, as in type_name.
        return py::none();
    }
    return py::reinterpret_steal<py::object>(v);
}

py::str utc_stamp() {
    py::module_ dt = py::module_::import("datetime");
    return dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc")).attr("isoformat")();
}

// If __enter__ raises, the constructor does not finish and the destructor does not run, so
// __exit__ is not called for a manager that was never entered.
Held::Held(py::object manager) : manager_(std::move(manager)) { manager_.attr("__enter__")(); }

Held::~Held() {
    try {
        // The manager is told of no exception even when the scope is left by one. An error from
        // __exit__ itself is reported as unraisable, since throwing out of a destructor would end
        // the process.
        manager_.attr("__exit__")(py::none(), py::none(), py::none());
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable(__func__);
    }
}

}  // namespace registry

void bind_registry(py::module_& m) {
    registry::bind_module_state(m);
    registry::bind_registry_file(m);
    registry::bind_routes(m);
    registry::bind_discovery(m);
}

}  // namespace kestrum::fennick
