// nostell: the package's models DbConnector, NLAnswer and connects_via_db_connection under the
// older import path. They are the very objects of the models module.
#include <pybind11/pybind11.h>

#include <string>

#include "kestrum/native/py_bridge.hpp"

namespace py = pybind11;

PYBIND11_MODULE(nostell, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Re-exports DbConnector, NLAnswer and connects_via_db_connection of the package's models.";
        // Two package levels up from this module, then `models`.
        std::string name = kestrum::native::module_name(m);
        for (int level = 0; level < 2; ++level) {
            auto pos = name.rfind('.');
            if (pos == std::string::npos) {
                kestrum::native::raise_python(PyExc_ImportError,
                                              "attempted relative import beyond top-level package");
            }
            name.erase(pos);
        }
        py::module_ models = py::module_::import((name + ".models").c_str());
        for (const char* attr : {"DbConnector", "NLAnswer", "connects_via_db_connection"}) {
            if (!py::hasattr(models, attr)) {
                kestrum::native::raise_python(PyExc_ImportError,
                                              std::string("cannot import name '") + attr + "' from '" +
                                                  name + ".models'");
            }
            m.attr(attr) = models.attr(attr);
        }
    });
}
