/*
 * Builds the Python module by running both bind functions inside module_init, so apply recognition
 * and schema stripping share one namespace.
 */
#include "cassow.hpp"

#include "kestrum/native/py_bridge.hpp"

PYBIND11_MODULE(cassow, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Apply actions: their recognition, and the previous query without the applied option.";
        kestrum::cassow::bind_apply(m);
        kestrum::cassow::bind_previous(m);
    });
}
