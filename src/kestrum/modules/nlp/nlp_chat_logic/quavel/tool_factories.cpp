// The NLP tool factories and the assembly of a chat's ordered agent tool list.
#include <string>

#include "agent_tools.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::quavel {

namespace {

// Assembles the Python lists of tools an agent may call, fetching the tool classes, ready-made
// tools and most partial factories by name through own. create_agent_tools is the entry that joins
// the parts: it resolves the chat's scope, builds the NLP, user-defined, API and domain lists,
// concatenates them in a fixed order and then adds the parts that depend on settings. The small
// factories each return a new list, left empty when their inputs do not allow the tool. Building
// the NLP tools also writes the chat's document URLs to a shared variable, so that call has an
// effect beyond its return value.
py::object tool_class(const char* name) { return own(name); }

py::list create_nlp_tools(const py::object& calling_class, const py::object& registry, const py::object& entity) {
    py::object scope = dep("resolve_chat_scope")(entity);
    // Set as a side effect of building the list: ask_asks_about_documents_to_llm is appended below
    // without a scope argument, whereas the three database tools receive the scope directly.
    own("_document_scope_urls_var").attr(KS("set"))(scope.attr(KS("document_urls")));
    py::list tools;
    tools.append(tool_class("parse_and_answer_NL_asks_for_an_ask_via_llm_tool")(
        calling_class, py::arg("shown_by_default") = true, py::arg("render_dw_commands_results") = false,
        py::arg("LLM_VuvedEdizIrid") = registry));
    tools.append(tool_class("get_all_database_names_tool")(calling_class, py::arg("chat_scope") = scope));
    tools.append(tool_class("get_current_database_name_tool")(calling_class, py::arg("chat_scope") = scope));
    tools.append(tool_class("ask_to_answer_query_requests_via_llm_tool")(calling_class, py::arg("chat_scope") = scope));
    // These last two are appended as the objects own returns, not called with calling_class, so
    // they carry nothing specific to this agent.
    tools.append(own("ask_asks_about_documents_to_llm"));
    tools.append(own("get_date_of_today_tool"));
    return tools;
}

py::list create_schema_related_nlp_tools(const py::object& calling_class, const py::object& types,
                                         const py::object& attributes, const py::object& relations,
                                         const py::object& synonyms_df, const py::object& command_type) {
    py::list tools;
    // One missing table is enough to drop the tool; synonyms_df and command_type are not tested
    // and may be None.
    if (types.is_none() || attributes.is_none() || relations.is_none()) return tools;
    // The first seven arguments go by position, including the empty text and the None, so their
    // order has to match the tool's constructor.
    tools.append(tool_class("provide_information_about_an_entity_type_tool")(
        calling_class, "", py::none(), types, attributes, relations, synonyms_df,
        py::arg("sentence_executable_command_type") = command_type));
    return tools;
}

py::list create_smart_datalake_related_nlp_tools(const py::object& calling_class, const py::object& registry) {
    py::list tools;
    // Tests for None alone: a registry object that holds nothing still produces the tool.
    if (registry.is_none()) return tools;
    tools.append(tool_class("answer_asks_via_pandasai_tool")(calling_class, registry));
    return tools;
}

py::list create_dataset_query_tool_list(const py::object& calling_class, const py::object& registry) {
    py::list tools;
    if (is_named_dataset_registry(registry)) tools.append(tool_class("query_dataset_tool")(calling_class, registry));
    return tools;
}

// Appends in iteration order and accepts whatever Python can iterate; an exception while iterating
// leaves the items already appended in place.
void extend(py::list& into, const py::object& items) {
    for (py::handle item : items) into.append(item);
}

// Loads the API tools first and narrows them to the scope's modules second, with a separate
// handler for each stage because only the second has tools to fall back on.
py::list api_tools_in_scope(const py::object& scope) {
    py::list kept;
    py::object tools;
    try {
        tools = loaded_module(kFennick).attr(KS("create_api_tools"))();
    } catch (py::error_already_set& e) {
        // An ImportError yields an empty list without a log line, so the API tools are optional;
        // other ordinary exceptions are logged.
        if (e.matches(PyExc_ImportError)) return kept;
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
        // instead of being swallowed.
        if (!e.matches(PyExc_Exception)) throw;
        log(1, py::str("create_agent_tools: failed to load API tools: ") + py::str(e.value()));
        return kept;
    }
    try {
        py::object modules = scope.attr(KS("modules"));
        // None means the scope sets no module limit, while an empty container matches no module
        // and so drops every tool.
        if (modules.is_none()) {
            extend(kept, tools);
            return kept;
        }
        // Collected apart from kept, so an exception halfway through the filter does not leave a
        // partial selection in the list the handler below fills with the full set.
        py::list filtered;
        py::object canonical = dep("canonical_module_id");
        for (py::handle t : tools) {
            py::object module = attr_or_none(t, "dw_tool_module");
            // A tool with no module gets the id "", so it stays only if modules itself contains
            // "".
            py::object id = truthy(module) ? canonical(module) : py::object(py::str(""));
            if (modules.contains(id)) filtered.append(t);
        }
        return filtered;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log(1, py::str("create_agent_tools: failed to load API tools: ") + py::str(e.value()));
        extend(kept, tools);
        return kept;
    }
}

// The domain toolsets' factories (arvell), each giving a list of tools.
py::list domain_tools(const py::object& calling_class) {
    py::list out;
    py::object factories = attr_or_none(loaded_module(kArvell), "DOMAIN_TOOL_FACTORIES");
    if (factories.is_none()) return out;
    // A dict contributes its values in insertion order; anything else is iterated as it stands.
    py::object items = PyDict_Check(factories.ptr()) ? factories.attr(KS("values"))() : factories;
    for (py::handle factory : items) extend(out, py::reinterpret_borrow<py::object>(factory)(calling_class));
    return out;
}

// Order matters here, since one factory is given the list built so far and submit_final_answer has
// to close it.
py::list create_agent_tools(const py::object& self, const py::object& types, const py::object& attributes,
                            const py::object& relations, const py::object& synonyms_df, const py::object& command_type,
                            const py::object& registry, const py::object& entity) {
    // Used here only to filter the API tools; create_nlp_tools resolves the scope again from
    // entity.
    py::object scope = dep("resolve_chat_scope")(entity);
    py::object config = settings();
    const bool results_switch = truthy(config.attr(KS("getboolean"))("nlp", "answer_asks_about_results_with_LLM_engine"));
    const bool pandasai_switch =
        truthy(config.attr(KS("getboolean"))("nlp", "answer_asks_via_pandasai_when_used_as_agent_tool"));
    py::object user_tools = own("ToolsCreator")().attr(KS("create_user_defined_tools"))();
    py::list api_tools = api_tools_in_scope(scope);
    py::list nlp_tools = own("create_nlp_tools")(self, py::arg("LLM_VuvedEdizIrid") = registry, py::arg("entity") = entity);
    // Extends nlp_tools and not agent_tools, which puts the schema tool before the user-defined
    // ones: with all three tables given, the six NLP tools become seven.
    if (results_switch)
        extend(nlp_tools, own("create_schema_related_nlp_tools")(self, types, attributes, relations, synonyms_df, command_type));
    py::list agent_tools;
    extend(agent_tools, nlp_tools);
    extend(agent_tools, user_tools);
    extend(agent_tools, api_tools);
    extend(agent_tools, domain_tools(self));
    // The argument is evaluated before anything is appended, so this factory sees the NLP,
    // user-defined, API and domain tools but not the PandasAI, dataset query or final answer tools
    // added below.
    extend(agent_tools, own("create_available_requests_tools")(agent_tools));
    if (pandasai_switch) extend(agent_tools, own("create_smart_datalake_related_nlp_tools")(self, registry));
    // The fallback leaves this switch on when the option is absent; the list can still come back
    // empty, depending on the kind of registry.
    if (truthy(config.attr(KS("getboolean"))("nlp", "jaspel_enabled", py::arg("fallback") = true)))
        extend(agent_tools, own("create_dataset_query_tool_list")(self, registry));
    agent_tools.append(own("submit_final_answer"));
    return agent_tools;
}

}  // namespace

// The argument names are part of the contract: create_agent_tools passes LLM_VuvedEdizIrid and
// entity to create_nlp_tools by keyword, so renaming them here breaks that call.
void bind_tool_factories(py::module_& m) {
    m.def("create_nlp_tools", &create_nlp_tools, py::arg("calling_class"), py::arg("LLM_VuvedEdizIrid") = py::none(),
          py::arg("entity") = py::none(),
          "The NLP tools every agent gets (direct LLM, database names, current database, database query, "
          "documents, today's date); sets the chat's document scope in the current context.");
    m.def("create_schema_related_nlp_tools", &create_schema_related_nlp_tools, py::arg("calling_class"),
          py::arg("schema_entity_types"), py::arg("schema_entity_attributes"), py::arg("schema_relations"),
          py::arg("synonyms_df"), py::arg("sentence_executable_command_type"),
          "The schema tool, when all three schema tables are given (else an empty list).");
    m.def("create_smart_datalake_related_nlp_tools", &create_smart_datalake_related_nlp_tools,
          py::arg("calling_class"), py::arg("LLM_VuvedEdizIrid"),
          "The PandasAI tool over the registry, unless the registry is None.");
    m.def("create_dataset_query_tool_list", &create_dataset_query_tool_list, py::arg("calling_class"),
          py::arg("LLM_VuvedEdizIrid"), "The dataset query tool, when the registry is a NamedDatasetRegistry.");
    m.def("create_agent_tools", &create_agent_tools, py::arg("self"), py::arg("schema_entity_types") = py::none(),
          py::arg("schema_entity_attributes") = py::none(), py::arg("schema_relations") = py::none(),
          py::arg("synonyms_df") = py::none(), py::arg("sentence_executable_command_type") = py::none(),
          py::arg("LLM_VuvedEdizIrid") = py::none(), py::arg("entity") = py::none(),
          "The chat's ordered agent tool list: NLP tools, user-defined tools, API tools of the chat's modules, "
          "domain tools, available-requests tools, [PandasAI], [dataset query], submit_final_answer last.");
}

}  // namespace kestrum::quavel
