/*
 * Assembles the quavel Python module when it is imported, by running the bind functions of the
 * pipeline's parts one after another on the same module object. Shared state comes first, then
 * names taken from other modules, then the pipeline steps, and last the LLM methods, tools and
 * agent runners. The parts meet through the module's namespace, where own() finds functions and
 * state by name at call time, so a name has to be bound before the first call that reads it.
 */
#include "kestrum/native/py_bridge.hpp"
#include "agent_method.hpp"
#include "quavel.hpp"
#include "kestrum/native/interned_text.hpp"

namespace py = pybind11;

PYBIND11_MODULE(quavel, m) {
    kestrum::native::module_init([&] {
        m.doc() = "The NL sentence answering pipeline: entry, low-confidence retries, attempts, the answering-method "
                  "ladder, the native parse and execution, action determination and the shared answer records.";
        // The context variables come first, before anything is bound from other deliverables.
        kestrum::quavel::bind_module_state(m);
        using kestrum::native::import_name;
        // Kept as attributes of this module because the shared helpers read them from its
        // namespace: log_drops looks up dw_log there and translate looks up _.
        m.attr(KS("dw_obtain_config")) = import_name("kestrum.modules.nlp.platform.tamberl", "dw_obtain_config");
        m.attr(KS("dw_log")) = import_name("kestrum.modules.nlp.platform.tamberl", "dw_log");
        m.attr(KS("_")) = import_name("kestrum.modules.nlp.platform.orrin", "_");
        m.attr(KS("native_data_access_dialect")) =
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
        // The LLM rungs and the agents' tools: the light tool and PandasAI-interface layers load here, the
        // document, SQL and PandasAI engines only when a call needs them.
        kestrum::quavel::bind_agent_records_tool(m);
        // Each tool is published here under the name it has in its own module, so own() can find
        // it like a function bound in C++.
        for (const char* name :
             {"provide_information_about_an_entity_type_tool", "parse_and_answer_NL_asks_for_an_ask_via_llm_tool",
              "answer_asks_via_pandasai_tool", "query_dataset_tool", "get_current_database_name_tool",
              "get_all_database_names_tool", "ask_to_answer_query_requests_via_llm_tool", "available_requests_tool",
              "create_available_requests_tools"})
            m.attr(name) = import_name(kestrum::quavel::kToolClasses, name);
        kestrum::quavel::bind_humanize(m);
        kestrum::quavel::bind_database_names(m);
        kestrum::quavel::bind_result_html(m);
        kestrum::quavel::bind_native_query(m);
        kestrum::quavel::bind_sql_chain(m);
        kestrum::quavel::bind_query_tools(m);
        kestrum::quavel::bind_documents(m);
        kestrum::quavel::bind_direct_llm(m);
        kestrum::quavel::bind_pandasai(m);
        kestrum::quavel::bind_user_tools(m);
        kestrum::quavel::bind_tool_factories(m);
        kestrum::quavel::bind_agent_method(m);
        kestrum::quavel::bind_agent_runner(m);
        // Its memory lookup reads the langchain_agent_memories dict that bind_module_state puts on
        // the module.
        kestrum::quavel::bind_langchain_runner(m);
    });
}
