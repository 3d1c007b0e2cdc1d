#include "dunmere.hpp"

#include "kestrum/native/py_bridge.hpp"

namespace kestrum::dunmere {

py::object state(const char* name) { return native::loaded_module(kModuleName).attr(name); }

}  // namespace kestrum::dunmere

PYBIND11_MODULE(dunmere, m) {
    kestrum::native::module_init([&] {
        m.doc() = "The shipped catalogue of pre-configured API tool candidates and their promotion.";
        m.attr("dw_log") = pybind11::module_::import("kestrum.modules.nlp.platform.tamberl").attr("dw_log");
        kestrum::dunmere::bind_catalogue(m);
        kestrum::dunmere::bind_promotion(m);
    });
}
