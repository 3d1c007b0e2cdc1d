#include <pybind11/pybind11.h>

#include "kestrum/native/py_bridge.hpp"

namespace kestrum::onboarding {
void bind_consent(pybind11::module_& m);
}

PYBIND11_MODULE(onboarding, m) {
    kestrum::native::module_init([&] {
        m.doc() = "The consent record of usage reporting: its table, the single row (made on first use) and "
                  "the user's decision.";
        kestrum::onboarding::bind_consent(m);
    });
}
