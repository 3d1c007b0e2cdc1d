#include "wendle.hpp"

#include "kestrum/native/py_bridge.hpp"

namespace kestrum::wendle {

// The module as importing it gives it (its sys.modules entry once loaded).
py::module_ self_module() { return native::loaded_module(kModuleName); }

py::object state(const char* name) { return self_module().attr(name); }

void log_values(const py::tuple& values) {
    try {
        state("dw_log")(*values);
    } catch (py::error_already_set&) {
        PyErr_Clear();  // the log must never break its caller
    }
}

}  // namespace kestrum::wendle

PYBIND11_MODULE(wendle, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Chat Delimit scope, host module discovery and the schema filter by modules.";
        // The only names bound from other modules at load; everything else is imported when used.
        m.attr("dw_log") = pybind11::module_::import("kestrum.modules.nlp.platform.tamberl").attr("dw_log");
        m.attr("_") = pybind11::module_::import("kestrum.modules.nlp.platform.orrin").attr("_");
        kestrum::wendle::bind_scope(m);
        kestrum::wendle::bind_modules(m);
        kestrum::wendle::bind_module_map(m);
    });
}
