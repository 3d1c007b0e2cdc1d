#include "kestrum/native/py_bridge.hpp"
#include "quavel.hpp"

namespace py = pybind11;

PYBIND11_MODULE(quavel, m) {
    kestrum::native::module_init([&] {
        m.doc() = "The NL sentence answering pipeline: entry, low-confidence retries, attempts, the answering-method "
                  "ladder, the native parse and execution, action determination and the shared answer records.";
        // The context variables come first, before anything is bound from other deliverables.
        kestrum::quavel::bind_module_state(m);
        using kestrum::native::import_name;
        m.attr("dw_obtain_config") = import_name("kestrum.modules.nlp.platform.tamberl", "dw_obtain_config");
        m.attr("dw_log") = import_name("kestrum.modules.nlp.platform.tamberl", "dw_log");
        m.attr("_") = import_name("kestrum.modules.nlp.platform.orrin", "_");
        m.attr("native_data_access_dialect") =
            import_name("kestrum.modules.nlp.nlp_chat_logic", "native_data_access_dialect");
        kestrum::quavel::bind_records(m);
        kestrum::quavel::bind_action_determination(m);
        kestrum::quavel::bind_answering_schema(m);
        kestrum::quavel::bind_entry(m);
        kestrum::quavel::bind_attempt(m);
        kestrum::quavel::bind_ladder(m);
        kestrum::quavel::bind_native(m);
        kestrum::quavel::bind_insert_relations(m);
        kestrum::quavel::bind_export(m);
    });
}
