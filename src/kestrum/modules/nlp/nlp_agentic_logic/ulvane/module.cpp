/*
 * Sets up the module that holds the text and date-time executors, along with the helpers they
 * share for module names, logging, JSON and truthiness. Loading creates BUILTIN_EXECUTORS and
 * _register first, because both binders register their executors through them. At run time the
 * executors read patterns, clock and logger back through state(), so replacing a module name
 * affects the next call.
 */
#include "ulvane.hpp"

#include "kestrum/native/host_log.hpp"
#include "kestrum/native/lazy_text.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::ulvane {

py::object state(const char* name) { return native::loaded_module(kModuleName).attr(name); }

void log_progress(std::function<std::string()> render) {
    py::object log = state("dw_log");
    // Asked first so that a line the log would drop costs neither a wrapper nor the rendering.
    if (native::host_log_drops(log, 0)) return;
    log(0, native::lazy_text(std::move(render)));
}

py::str json_text(const py::handle& value) {
    return py::module_::import("json").attr("dumps")(value);
}

bool truthy(const py::handle& value) {
    int r = PyObject_IsTrue(value.ptr());
    // A negative result means that a Python error is already set, and it is passed on unchanged.
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace kestrum::ulvane

namespace py = pybind11;

namespace {

// The registering decorator: stores the function under its key and gives it back unchanged.
// The table is looked up in the module's namespace at each registration.
py::cpp_function registering_decorator(py::dict names, py::str key) {
    return py::cpp_function(
        [names, key](py::object function) {
            py::object table = names["BUILTIN_EXECUTORS"];
            table[key] = function;
            return function;
        },
        py::arg("function"));
}

}  // namespace

PYBIND11_MODULE(ulvane, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Built-in utility executors of the agent tools: e-mail, domain and tracking-number "
                  "extraction and date-time normalisation, run in-process.";
        m.attr("dw_log") = pybind11::module_::import("kestrum.modules.nlp.platform.tamberl").attr("dw_log");
        m.attr("BUILTIN_EXECUTORS") = pybind11::dict();
        // This is the live dict, not a copy, so the decorator sees a table assigned to the module
        // later.
        pybind11::dict names = m.attr("__dict__");
        m.def("_register", [names](pybind11::str key) { return registering_decorator(names, std::move(key)); },
              pybind11::arg("key"),
              "A decorator that stores the function it is applied to in BUILTIN_EXECUTORS under `key` and "
              "returns the function unchanged.");
        kestrum::ulvane::bind_extraction(m);
        kestrum::ulvane::bind_datetime(m);
    });
}
