#include "fennick.hpp"

#include "kestrum/native/py_bridge.hpp"

PYBIND11_MODULE(fennick, m) {
    kestrum::native::module_init([&] {
        m.doc() = "The API tools registry: registry file, route discovery and merge, tool metadata, the agent tools and their calls, listing and refresh.";
        // The only name bound from another module at load; everything else is imported when used.
        m.attr("dw_log") = pybind11::module_::import("kestrum.modules.nlp.platform.tamberl").attr("dw_log");
        kestrum::fennick::bind_registry(m);
        kestrum::fennick::bind_tool_list(m);
    });
}
