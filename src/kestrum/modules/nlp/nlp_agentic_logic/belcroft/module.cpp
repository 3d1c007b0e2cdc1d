/*
 * Defines the Python module belcroft, binding document loading and then operation reading to it
 * within native::module_init.
 */
#include "belcroft.hpp"

#include "kestrum/native/py_bridge.hpp"

PYBIND11_MODULE(belcroft, m) {
    kestrum::native::module_init([&] {
        m.doc() = "The OpenAPI importer: document loading from a URL or an upload, and operation records.";
        kestrum::belcroft::bind_loading(m);
        kestrum::belcroft::bind_operations(m);
    });
}
