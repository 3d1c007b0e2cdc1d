#include "nodrin.hpp"

#include "kestrum/native/py_bridge.hpp"

PYBIND11_MODULE(nodrin, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Plan files, LLM token capture and token-savings accounting.";
        // The only names bound from other modules at load; everything else is imported when used.
        pybind11::module_ tamberl = pybind11::module_::import("kestrum.modules.nlp.platform.tamberl");
        m.attr("dw_obtain_config") = tamberl.attr("dw_obtain_config");
        m.attr("dw_log") = tamberl.attr("dw_log");
        m.attr("_") = pybind11::module_::import("kestrum.modules.nlp.platform.orrin").attr("_");
        kestrum::nodrin::bind_plan_files(m);
        kestrum::nodrin::bind_savings(m);
    });
}
