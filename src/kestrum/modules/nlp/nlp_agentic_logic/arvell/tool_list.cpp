// The agent tool list, the provider tool cap and the domain tool factories.
#include "arvell.hpp"

#include <algorithm>
#include <unordered_set>

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::arvell {

// The subtraction is signed so that more curated tools than the limit cannot wrap round to a huge
// count: limit 120 with 125 curated tools gives -5, returned as 0.
long long remaining_budget(long long limit, std::size_t curated) {
    long long left = limit - static_cast<long long>(curated);
    return left > 0 ? left : 0;
}

// Fills the places that the providers leave with the first positions not flagged, in ranked order.
// With budget 5 and 2 providers it keeps up to 3 positions. The comparison comes before the
// unsigned subtraction, so providers that use up the budget leave 0 places instead of a wrapped
// number.
std::vector<std::size_t> relevant_positions(const std::vector<bool>& is_provider, std::size_t budget,
                                            std::size_t providers) {
    std::size_t take = budget > providers ? budget - providers : 0;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < is_provider.size() && kept.size() < take; ++i) {
        if (!is_provider[i]) kept.push_back(i);
    }
    return kept;
}

namespace {

constexpr long long kDefaultMaxTools = 120;
constexpr int kDomainFactories = 13;

// hasattr(tool, "dw_tool_module"): only an AttributeError means "absent".
bool is_api_tool(const py::handle& tool) {
    // The attribute's presence decides, not its value: a tool whose dw_tool_module is None still
    // counts as an API tool.
    PyObject* value = PyObject_GetAttr(tool.ptr(), KS("dw_tool_module").ptr());
    if (value) {
        Py_DECREF(value);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return false;
    }
    throw py::error_already_set();
}

// The name is stripped and lowered before the lookup, so " OpenAI " finds the entry "openai". A
// name without an entry gets _DEFAULT_MAX_TOOLS.
long long provider_limit(const py::object& llm_type) {
    py::str key("");
    if (!llm_type.is_none() && PyObject_IsTrue(llm_type.ptr())) key = py::str(llm_type).attr(KS("strip"))().attr(KS("lower"))();
    py::object limit = state("PROVIDER_TOOL_LIMITS").attr(KS("get"))(key, state("_DEFAULT_MAX_TOOLS"));
    return py::int_(limit).cast<long long>();
}

// Splits the tools into curated and API ones, keeps the curated ones whole and fills what is left
// of the limit with API tools. The two groups change the order: in a cut list the curated tools
// come first, wherever they stood before.
py::object cap_agent_tools_for_llm_provider(py::object agent_tools, py::object llm_type, py::object max_tools,
                                            py::object query_text) {
    long long limit;
    if (max_tools.is_none()) {
        limit = provider_limit(llm_type);
    } else {
        // PyNumber_Index takes integers and objects with __index__, so a float such as 3.5 raises
        // TypeError instead of being rounded down.
        PyObject* index = PyNumber_Index(max_tools.ptr());
        if (!index) throw py::error_already_set();
        limit = py::reinterpret_steal<py::int_>(index).cast<long long>();
    }
    Py_ssize_t n = PyObject_Length(agent_tools.ptr());
    if (n < 0) throw py::error_already_set();
    // The caller gets its own list object back here, not a copy, while a cut list is a new one.
    if (n <= limit) return agent_tools;

    py::list curated, api;
    for (py::handle tool : agent_tools) {
        if (is_api_tool(tool)) {
            api.append(tool);
        } else {
            curated.append(tool);
        }
    }
    // This must be computed before any append below: result and curated are the same Python list,
    // so its length grows as API tools are added.
    long long budget = remaining_budget(limit, py::len(curated));
    py::list result = curated;
    std::size_t api_count = py::len(api);
    // Ranking runs only when there is a request text and more API tools than places. With a budget
    // of 0 there is nothing to choose.
    bool by_relevance = !query_text.is_none() && PyObject_IsTrue(query_text.ptr()) == 1 && budget > 0 &&
                        api_count > static_cast<std::size_t>(budget);
    if (by_relevance) {
        py::list ranked = rank_api_tools(api, query_text);
        py::list providers = provider_tools_for(ranked, budget);
        // Providers are recognised by object identity, not equality. The raw pointers stay valid
        // because the providers list holds references to the tools.
        std::unordered_set<PyObject*> chosen;
        for (py::handle tool : providers) chosen.insert(tool.ptr());
        std::vector<bool> is_provider;
        is_provider.reserve(py::len(ranked));
        for (py::handle tool : ranked) is_provider.push_back(chosen.count(tool.ptr()) > 0);
        // With limit 10, 4 curated and 9 API tools the budget is 6. If 2 of them are providers,
        // the 4 best ranked others go in first and the 2 providers close the list.
        for (std::size_t position : relevant_positions(is_provider, static_cast<std::size_t>(budget), py::len(providers))) {
            result.append(ranked[position]);
        }
        for (py::handle tool : providers) result.append(tool);
        return std::move(result);
    }
    // Takes API tools in list order. With limit 10 and 12 curated tools the budget is 0, so the
    // result is all 12 curated tools, above the limit.
    std::size_t take = std::min(api_count, static_cast<std::size_t>(budget));
    for (std::size_t i = 0; i < take; ++i) result.append(api[i]);
    return std::move(result);
}

py::object create_dw_agent_tools(py::object self, py::object schema_entity_types, py::object schema_entity_attributes,
                                 py::object schema_relations, py::object synonyms_df,
                                 py::object sentence_executable_command_type, py::object LLM_VuvedEdizIrid,
                                 py::object entity) {
    // Imported at call time, so loading this module does not load the builder, and an import
    // failure shows up in the caller of this function.
    py::object builder =
        py::module_::import("kestrum.modules.nlp.nlp_chat_logic.quavel").attr(KS("create_agent_tools"));
    return builder(self, py::arg("schema_entity_types") = schema_entity_types,
                   py::arg("schema_entity_attributes") = schema_entity_attributes,
                   py::arg("schema_relations") = schema_relations, py::arg("synonyms_df") = synonyms_df,
                   py::arg("sentence_executable_command_type") = sentence_executable_command_type,
                   py::arg("LLM_VuvedEdizIrid") = LLM_VuvedEdizIrid, py::arg("entity") = entity);
}

}  // namespace

// Publishes the limits as module attributes under the names provider_limit asks state() for, so
// renaming one means changing both places.
void bind_tool_list(py::module_& m) {
    py::dict limits;
    limits["openai"] = 128;
    limits["azure_openai"] = 128;
    m.attr(KS("PROVIDER_TOOL_LIMITS")) = limits;
    m.attr(KS("_DEFAULT_MAX_TOOLS")) = kDefaultMaxTools;

    m.def("cap_agent_tools_for_llm_provider", &cap_agent_tools_for_llm_provider, py::arg("agent_tools"),
          py::arg("llm_type") = py::none(), py::arg("max_tools") = py::none(), py::arg("query_text") = py::none(),
          "The agent tools cut to the provider's tool limit (or `max_tools`): curated tools always stay, API "
          "tools fill the places left, in list order or, with a request text, by relevance with the tools "
          "feeding their inputs. The list itself when it fits.");
    m.def("create_dw_agent_tools", &create_dw_agent_tools, py::arg("self"),
          py::arg("schema_entity_types") = py::none(), py::arg("schema_entity_attributes") = py::none(),
          py::arg("schema_relations") = py::none(), py::arg("synonyms_df") = py::none(),
          py::arg("sentence_executable_command_type") = py::none(), py::arg("LLM_VuvedEdizIrid") = py::none(),
          py::arg("entity") = py::none(),
          "The full agent tool list of the agent tool builder, for the request at hand.");

    py::list factories;
    for (int i = 1; i <= kDomainFactories; ++i) {
        std::string name = "create_domain_tools_" + std::to_string(i);
        // Each turn makes a separate function object with its own name. The argument is accepted
        // but not used, and since every call returns a fresh list, a caller may append to it
        // without affecting later calls.
        py::cpp_function factory([](py::object /*calling_class*/) { return py::list(); }, py::name(name.c_str()),
                                 py::scope(m), py::arg("calling_class"),
                                 "A domain tool factory: no domain tools of its own (a new empty list).");
        m.attr(name.c_str()) = factory;
        // The tuple holds the same function objects as the named attributes, in number order from
        // 1 to 13.
        factories.append(factory);
    }
    m.attr(KS("DOMAIN_TOOL_FACTORIES")) = py::tuple(factories);
}

}  // namespace kestrum::arvell
