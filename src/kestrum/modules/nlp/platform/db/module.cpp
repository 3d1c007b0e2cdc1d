// db: the host's database engine, reached lazily as the module attribute `engine`.
#include <pybind11/pybind11.h>

#include "kestrum/native/py_bridge.hpp"

namespace py = pybind11;

PYBIND11_MODULE(db, m) {
    kestrum::native::module_init([&] {
        m.doc() = "The host's database engine (`engine`, read at each lookup), `get_engine` and `get_session`.";
        m.attr("get_engine") = kestrum::native::import_name("corvane_framework.db", "get_engine");
        m.attr("get_session") = kestrum::native::import_name("corvane_framework.db", "get_session");

        // Called by the interpreter only for names the module does not hold. Holding a borrowed
        // handle to the module dict avoids a reference cycle through the function's closure.
        py::handle module_dict = m.attr("__dict__");
        m.def(
            "__getattr__",
            [module_dict](const py::str& name) -> py::object {
                if (std::string(name) == "engine") {
                    // Nothing is cached: every lookup asks the host again.
                    return module_dict[py::str("get_engine")]();
                }
                py::object mod_name = module_dict[py::str("__name__")];
                kestrum::native::raise_python(
                    PyExc_AttributeError,
                    "module " + py::cast<std::string>(py::repr(mod_name)) + " has no attribute " +
                        py::cast<std::string>(py::repr(name)));
            },
            py::arg("name"));
    });
}
