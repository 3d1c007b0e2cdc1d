#include "tamberl.hpp"

namespace kestrum::tamberl {

py::module_ self_module() { return py::module_::import(kModuleName); }

py::object state(const char* name) { return self_module().attr(name); }

void log_values(const py::tuple& values) {
    try {
        py::object dw_log = state("dw_log");
        dw_log(*values);
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
}

}  // namespace kestrum::tamberl
