/*
 * Fills the Python module from the tool-list and ranking binders at import, and gives them two
 * helpers that look up module names and the log function on every call, so a replaced Python
 * function takes effect at its next use.
 */
#include "arvell.hpp"

#include "kestrum/native/py_bridge.hpp"

namespace kestrum::arvell {

py::object state(const char* name) { return native::loaded_module(kModuleName).attr(name); }

void log_warning(const std::string& text) {
    py::object log = py::module_::import("kestrum.modules.nlp.platform.tamberl").attr("dw_log");
    py::dict kwargs;
    kwargs["text_color"] = "YELLOW";
    log(1, py::str(text), **kwargs);
}

}  // namespace kestrum::arvell

PYBIND11_MODULE(arvell, m) {
    kestrum::native::module_init([&] {
        m.doc() = "The agent tool list, the provider tool cap with its relevance ranking and provider share, "
                  "and the domain tool factories.";
        kestrum::arvell::bind_tool_list(m);
        kestrum::arvell::bind_ranking(m);
    });
}
