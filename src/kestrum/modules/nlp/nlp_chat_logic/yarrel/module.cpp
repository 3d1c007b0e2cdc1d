/*
 * Builds the Python module, binding the factories first because the registry rows look them up by
 * name.
 */
#include "yarrel.hpp"

#include "kestrum/native/py_bridge.hpp"

PYBIND11_MODULE(yarrel, m) {
    kestrum::native::module_init([&] {
        m.doc() = "The supported LLM providers, their credentials, suggested models and client factories.";
        kestrum::yarrel::bind_factories(m);
        kestrum::yarrel::bind_registry(m);
    });
}
