/*
 * Loads the zamper module: the provider table and the settings, log and translation functions
 * become module attributes, where state() finds them at call time, and then the fetchers and the
 * listing are bound.
 */
#include "kestrum/native/py_bridge.hpp"
#include "zamper.hpp"

PYBIND11_MODULE(zamper, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Model lists of the LLM providers: live from the provider, cached six hours, else suggested.";
        using kestrum::native::import_name;
        m.attr("PROVIDER_REGISTRY") = import_name("kestrum.modules.nlp.nlp_chat_logic.yarrel", "PROVIDER_REGISTRY");
        m.attr("get_provider_spec") = import_name("kestrum.modules.nlp.nlp_chat_logic.yarrel", "get_provider_spec");
        m.attr("dw_obtain_config") = import_name("kestrum.modules.nlp.platform.tamberl", "dw_obtain_config");
        m.attr("dw_log") = import_name("kestrum.modules.nlp.platform.tamberl", "dw_log");
        m.attr("_") = import_name("kestrum.modules.nlp.platform.orrin", "_");
        kestrum::zamper::bind_fetchers(m);
        // Must follow bind_fetchers, whose functions it reads back from m.
        kestrum::zamper::bind_listing(m);
    });
}
