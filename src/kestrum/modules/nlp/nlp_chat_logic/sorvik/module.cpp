#include "kestrum/native/py_bridge.hpp"
#include "sorvik.hpp"

namespace py = pybind11;

PYBIND11_MODULE(sorvik, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Sentence action executors, their answer views and the engine's LLM client access.";
        using kestrum::native::import_name;
        // Neighbours bound at load; the functions read them from this module's dict at each call.
        m.attr("PROVIDER_REGISTRY") = import_name("kestrum.modules.nlp.nlp_chat_logic.yarrel", "PROVIDER_REGISTRY");
        m.attr("get_provider_spec") = import_name("kestrum.modules.nlp.nlp_chat_logic.yarrel", "get_provider_spec");
        m.attr("dw_obtain_config") = import_name("kestrum.modules.nlp.platform.tamberl", "dw_obtain_config");
        m.attr("dw_log") = import_name("kestrum.modules.nlp.platform.tamberl", "dw_log");
        m.attr("_") = import_name("kestrum.modules.nlp.platform.orrin", "_");
        kestrum::sorvik::bind_llm_access(m);
        kestrum::sorvik::bind_answer_extraction(m);
    });
}
