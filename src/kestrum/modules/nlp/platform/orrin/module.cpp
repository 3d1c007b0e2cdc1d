// orrin: the host's translation function `_`.
#include <pybind11/pybind11.h>

#include "kestrum/native/py_bridge.hpp"

namespace py = pybind11;

PYBIND11_MODULE(orrin, m) {
    kestrum::native::module_init([&] {
        m.doc() = "The host framework's translation function `_`.";
        py::module_ host = py::module_::import("corvane_framework.utils.orrin");
        // Tested before the attribute is read, so a host without `_` fails as `from ... import _`
        // would, with ImportError; reading it directly would raise AttributeError.
        if (!py::hasattr(host, "_")) {
            kestrum::native::raise_python(PyExc_ImportError,
                                          "cannot import name '_' from 'corvane_framework.utils.orrin'");
        }
        m.attr("_") = host.attr("_");
    });
}
