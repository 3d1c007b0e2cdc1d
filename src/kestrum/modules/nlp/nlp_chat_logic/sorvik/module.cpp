/*
 * Loads the Python module `sorvik` by filling its namespace in stages. The neighbouring engine
 * modules and outside libraries come first, then the late-bound names, then the groups of native
 * functions that the `bind_*` calls add. Those functions share one state, the module's own dict,
 * and look their collaborators up there by name when they run. The order matters:
 * `bind_native_support` reads `calvet` from the module while loading, and the closing loop fetches
 * functions that earlier stages have bound.
 */
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/attr_default.hpp"
#include "sorvik.hpp"
#include "kestrum/native/interned_text.hpp"

namespace py = pybind11;

namespace {

// Stores each imported object under its own name, so `bind_from(m, "html", {"escape"})` leaves
// `m.escape`. It is a copy of the binding: rebinding the name in the source module later does not
// change the one held here.
void bind_from(py::module_& m, const char* module, std::initializer_list<const char*> names) {
    for (const char* name : names) m.attr(name) = kestrum::native::import_name(module, name);
}

// The engine's deliverables and the libraries the executors and views call, bound at load; the
// functions read them from this module's dict at each call, so a replacement set here takes effect.
// The agent toolset, the plan executor, the plan files and the savings reports are bound on first use
// (late_bound, the module's __getattr__), not at load.
void bind_neighbours(py::module_& m) {
    bind_from(m, "kestrum.modules.nlp.platform.dremont",
              {"dw_render_html_from_rset", "render_query_results_as_dashboard_view_html", "dw_pretty_df",
               "dw_render_summary_table", "dw_plot_chart_from_DataFrame", "dw_plot_chart_in_metabase",
               "dw_append_view_content", "render_results_details_header", "render_results_details_footer",
               "add_nodes_to_cause_effect_elements", "plot_cause_effect_chart", "_dw_markdown_to_safe_html"});
    // Kept as a whole module, so `bound("calvet").attr(...)` in native_support.cpp sees a function
    // replaced inside `calvet` at the next call.
    m.attr(KS("calvet")) = py::module_::import("kestrum.modules.nlp.nlp_agentic_logic.calvet");
    bind_from(m, "kestrum.modules.nlp.nlp_chat_logic.ostrin",
              {"identify_keywords", "insert_nl_answer_and_associate_connector"});
    bind_from(m, "kestrum.modules.nlp.nlp_chat_logic.jaspel", {"publish_dataset", "scope_dataframe_to_target_entities"});
    bind_from(m, "kestrum.modules.nlp.nlp_chat_logic.yarrel", {"PROVIDER_REGISTRY", "get_provider_spec"});
    bind_from(m, "kestrum.modules.nlp.platform.tamberl",
              {"dw_obtain_config", "dw_execute_sql", "dw_execute_rql", "replace_df_values_with_rset_entity_names",
               "dw_connect_llm_to_db", "dw_obtain_db_connector", "dw_log"});
    bind_from(m, "kestrum.modules.nlp.platform.orrin", {"_"});
    m.attr(KS("ostrin")) = py::module_::import("kestrum.modules.nlp.nlp_chat_logic.ostrin");
    m.attr(KS("grellin")) = py::module_::import("kestrum.modules.nlp.nlp_chat_logic.grellin");
    m.attr(KS("lurrow")) = py::module_::import("kestrum.modules.nlp.nlp_chat_logic.lurrow");
    bind_from(m, "kestrum.modules.nlp.nlp_chat_logic", {"native_data_access_dialect"});
    // The module and three of its names are separate bindings. Replacing, say,
    // `identify_sentence_intent_text` inside `vinsk` leaves the copy bound below unchanged, and
    // the reverse holds too.
    m.attr(KS("vinsk")) = py::module_::import("kestrum.modules.nlp.nlp_chat_logic.vinsk");
    bind_from(m, "kestrum.modules.nlp.nlp_chat_logic.vinsk",
              {"SVO_sub_sentence_class", "obtain_existing_db_query_for_sentence", "identify_sentence_intent_text"});

    py::module_ pandas = py::module_::import("pandas");
    m.attr(KS("pd")) = pandas;
    m.attr(KS("DataFrame")) = pandas.attr(KS("DataFrame"));
    m.attr(KS("nx")) = py::module_::import("networkx");
    bind_from(m, "langchain_core.messages", {"AIMessage", "ToolMessage"});
    bind_from(m, "langchain_core.tools", {"tool"});
    bind_from(m, "langchain_community.tools", {"WikipediaQueryRun"});
    bind_from(m, "langchain_community.utilities", {"WikipediaAPIWrapper"});
    py::module_ json2html = py::module_::import("json2html");
    // Does the work of `from json2html import *`: the names in `__all__` if there is one,
    // otherwise each name without a leading underscore. With keys `a` and `_b` and no `__all__`,
    // only `a` is taken.
    py::object names = kestrum::native::getattr_or(json2html, "__all__", py::none());
    if (names.is_none()) {
        py::list all;
        for (auto key : json2html.attr(KS("__dict__")).attr(KS("keys"))())
            if (!py::str(key).attr(KS("startswith"))("_").cast<bool>()) all.append(key);
        names = all;
    }
    // These names are known only at run time and overwrite equal ones bound above, while the
    // bindings below win over them. A `json` exported here would be set back to the standard
    // module by the loop that follows.
    for (auto name : names) m.attr(name) = json2html.attr(name);
    bind_from(m, "numpy.char", {"isnumeric"});
    m.attr(KS("markdown_lib")) = py::module_::import("markdown");
    m.attr(KS("requests")) = py::module_::import("requests");
    for (const char* lib : {"logging", "base64", "io", "os", "ast", "re", "json"})
        m.attr(lib) = py::module_::import(lib);
    bind_from(m, "html", {"escape"});
}

}  // namespace

PYBIND11_MODULE(sorvik, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Sentence action executors, their answer views and the engine's LLM client access.";
        // Goes first because the functions bound later reach their collaborators through this
        // module's dict.
        kestrum::sorvik::set_namespace(m);
        bind_neighbours(m);
        // Python calls a module's `__getattr__` only for a name absent from its dict, so a value
        // set under a late name is found first.
        kestrum::sorvik::bind_late_names(m);
        // Plain text markers; the last eight are exception names from Python's DB-API, so no
        // database driver has to be imported for them.
        py::tuple markers = py::make_tuple("[TOOL_ERROR", "OperationalError", "IntegrityError", "ProgrammingError",
                                           "DataError", "InternalError", "NotSupportedError", "InterfaceError",
                                           "DatabaseError");
        m.attr(KS("_FAILED_TOOL_OR_QUERY_MARKERS")) = markers;
        kestrum::sorvik::bind_llm_access(m);
        kestrum::sorvik::bind_column_names(m);
        kestrum::sorvik::bind_answer_view(m);
        // Must follow `bind_neighbours`, since it keeps the `calvet` confidence function and three
        // functions of its own as bound at this moment. `native_support_made` later compares the
        // current bindings with these by identity and returns false on a mismatch, so rebinding
        // one of them afterwards turns the direct path off.
        kestrum::sorvik::bind_native_support(m);
        kestrum::sorvik::bind_knowledge_graph(m);
        kestrum::sorvik::bind_query_execution(m);
        kestrum::sorvik::bind_other_executors(m);
        kestrum::sorvik::bind_info_execution(m);
        kestrum::sorvik::bind_perform_execution(m);
        kestrum::sorvik::bind_answer_extraction(m);
        kestrum::sorvik::bind_answer_html(m);
        kestrum::sorvik::bind_agent_steps(m);
        kestrum::sorvik::bind_final_result(m);
        kestrum::sorvik::bind_answer_messages(m);
        // The functions of an answer's cards called with keywords, as bound now (see keyword_calls.cpp).
        kestrum::sorvik::bind_keyword_calls(m);
        kestrum::sorvik::keep_translation(m);
        // Runs last because `m.attr(name)` needs each name to resolve already: `dw_execute_sql`
        // comes from `bind_neighbours`, `compute_native_answer_badge_metrics` from
        // `bind_native_support`. What is handed over is the object bound now, not one set under
        // that name later.
        for (const char* name :
             {"dw_append_view_content", "dw_execute_sql", "replace_df_values_with_rset_entity_names",
              "render_results_details_header", "render_results_details_footer", "plot_cause_effect_chart",
              "add_nodes_to_cause_effect_elements", "dw_render_summary_table", "dw_plot_chart_from_DataFrame",
              "dw_render_html_from_rset", "dw_plot_chart_in_metabase", "_compose_database_reference_content",
              "compute_native_answer_badge_metrics", "show_knowledge_graph"})
            kestrum::sorvik::keep_for_keyword_calls(m.attr(name));
    });
}
