/*
 * Logs a deprecation, imports the new home and copies its names into the old module as one-time
 * bindings, so a name rebound in the new home later is not seen through the old one.
 */
#include "kestrum/native/reexport.hpp"

#include <string>

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::native {

namespace py = pybind11;

void reexport_moved_module(py::module_& m, const char* new_home, const char* deprecation,
                           std::initializer_list<const char*> extra) {
    // Not guarded: without the host's log function the import fails.
    py::object dw_log = import_name("corvane_framework.utils.dremont", "dw_log");
    dw_log(1, deprecation);

    try {
        py::module_ home = py::module_::import(new_home);
        if (py::hasattr(home, KS("__all__"))) {
            for (py::handle name : home.attr(KS("__all__"))) {
                py::str key = py::reinterpret_borrow<py::str>(name);
                m.attr(key) = home.attr(key);
            }
        } else {
            // Without __all__, every name with no leading underscore is taken, including those the
            // home itself imported.
            for (auto item : py::reinterpret_borrow<py::dict>(home.attr(KS("__dict__")))) {
                std::string key = py::cast<std::string>(item.first);
                if (!key.empty() && key[0] != '_') m.attr(item.first) = item.second;
            }
        }
        for (const char* name : extra) {
            // Raised inside the try, so the handler below ends the loop: with a, b, c listed and b
            // missing, a stays bound and c is not tried.
            if (!py::hasattr(home, name)) {
                raise_python(PyExc_ImportError,
                             std::string("cannot import name '") + name + "' from '" + new_home + "'");
            }
            m.attr(name) = home.attr(name);
        }
    } catch (py::error_already_set& e) {
        // Other errors, such as an AttributeError for an __all__ entry the home lacks, reach the
        // caller.
        if (!e.matches(PyExc_ImportError)) throw;
    }
}

}  // namespace kestrum::native
