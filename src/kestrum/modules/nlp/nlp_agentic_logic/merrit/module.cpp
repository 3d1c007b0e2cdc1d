/*
 * Loads the extension module by filling its namespace with the Python neighbours it needs and then
 * adding the bindings of each feature. The module's dict is registered before anything is put into
 * it, because bound() looks names up there at each call. An attribute set here is therefore also
 * the point where a replacement takes effect.
 */
#include "kestrum/native/py_bridge.hpp"
#include "merrit.hpp"

namespace py = pybind11;

PYBIND11_MODULE(merrit, m) {
    kestrum::native::module_init([&] {
        namespace k = kestrum::merrit;
        m.doc() = "Tool chaining: an ask answered by an automatically built chain of API tools, without any LLM.";
        k::module_dict().remember(m.attr("__dict__"));
        m.attr("inspect") = py::module_::import("inspect");
        constexpr const char* kHovand = "kestrum.modules.nlp.nlp_agentic_logic.hovand";
        for (const char* name : {"extract_intent_text", "map_attributes_to_tool_parameters",
                                 "walk_deterministic_plan_graph", "extract_final_answer_from_deterministic_executor"})
            m.attr(name) = kestrum::native::import_name(kHovand, name);
        constexpr const char* kOstrin = "kestrum.modules.nlp.nlp_chat_logic.ostrin";
        for (const char* name : {"score_candidates_by_semantic_and_word_overlap",
                                 "select_best_candidate_by_combined_score"}) {
            py::object scorer = kestrum::native::import_name(kOstrin, name);
            m.attr(name) = scorer;
            // Keeps note of the imported function itself, so that a later replacement under the
            // same name can be told from it.
            k::module_dict().note_own(name, scorer);
        }
        for (const char* name : {"dw_obtain_config", "dw_log"})
            m.attr(name) = kestrum::native::import_name("kestrum.modules.nlp.platform.tamberl", name);
        m.attr("_") = kestrum::native::import_name("kestrum.modules.nlp.platform.orrin", "_");
        m.attr("nodrin") = py::module_::import("kestrum.modules.nlp.nlp_agentic_logic.nodrin");
        m.attr("calvet") = py::module_::import("kestrum.modules.nlp.nlp_agentic_logic.calvet");
        k::bind_inputs(m);
        k::bind_goal(m);
        k::bind_providers(m);
        k::bind_chain(m);
        k::bind_answer(m);
    });
}
