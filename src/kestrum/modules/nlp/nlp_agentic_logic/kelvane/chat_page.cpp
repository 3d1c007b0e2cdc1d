// The NL Chat page panel: one grounded prompt for the follow-up and tool categories (and the connector
// and documents extras when they apply), answered in one JSON array.
#include <string>

#include "kelvane.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::kelvane {

namespace {

// Bounds how much of the conversation goes into the prompt.
constexpr Py_ssize_t kPriorSentences = 10;

// Collects the conversation, tables, tools and optional sources, then asks for all categories in
// one LLM call. The result is an empty list when the panel is off, no LLM is available, or the
// call or the reading of its reply fails.
py::list generate_chat_page_suggestions(const py::object& nl_chat, const py::object& /*session*/,
                                        const py::object& count_arg, const py::object& locale) {
    py::object config = settings();
    if (!setting_bool(config, "enable_kelvane_panel", true)) return py::list();
    py::object pair = own("_llm_and_availability")();
    py::object llm = pair[py::int_(0)];
    if (!truthy(pair[py::int_(1)]) || llm.is_none()) return py::list();
    // A count of None is replaced by the configured one, or by 5 when that cannot be read.
    py::object count = resolved_count(count_arg);

    py::list prior;
    py::object sentences = nl_chat.attr("has_nl_sentence");
    // A conversation may hold None here, which counts as having no sentences yet.
    if (!sentences.is_none()) {
        for (py::handle sentence : sentences) {
            py::object text = sentence.attr("nl_sentence");
            if (!text.is_none() && truthy(text)) prior.append(text);
        }
    }
    // Keeps the most recent sentences: of 14, those from index 4 on. The length test is needed
    // because a start below zero would count from the end in Python; with 7 sentences, a start of
    // -3 would leave only the last three.
    if (py::len(prior) > static_cast<size_t>(kPriorSentences)) {
        prior = prior[py::slice(static_cast<Py_ssize_t>(py::len(prior)) - kPriorSentences,
                                static_cast<Py_ssize_t>(py::len(prior)), 1)];
    }
    py::list tables = own("_extract_referenced_tables")(nl_chat);
    const std::string tools = tools_text();
    py::object resolved = own("_resolve_suggestion_locale")(locale);
    const std::string language = language_name(resolved);
    const std::string vocabulary = text_of(own("_load_synonym_vocabulary")(resolved));

    // Stays empty when the setting is off or there is nothing to offer. The tests on it further
    // down keep the section, the extra count and the category in step, so all of them must use the
    // same condition.
    std::string connectors;
    if (setting_bool(config, "kelvane_include_dbconnectors", true)) {
        py::object cap = own("_resolve_max_dbconnectors_considered")(config);
        connectors = text_of(own("_connector_grounding_context")(cap));
    }
    bool documents = setting_bool(config, "kelvane_include_unstructured_documents", true);
    // Availability is asked only when the setting allows documents.
    if (documents) documents = truthy(own("_documents_capability_is_available")());

    // Each optional source adds exactly one suggestion on top of the requested count. With a count
    // of 5 and both sources the total is 7.
    int extras = (connectors.empty() ? 0 : 1) + (documents ? 1 : 0);
    py::object total = count + py::int_(extras);
    // A plain int is needed for the slice at the end, so a count such as 5.0 is converted here.
    total = py::module_::import("builtins").attr("int")(total);
    // Taken from count and not from total, because the prompt states the extras separately.
    const std::string n = text_of(count);

    std::string prompt = text_of(own("native_syntax_reference_snippet")()) + "\n\n";
    if (!vocabulary.empty()) prompt += vocabulary + "\n\n";
    prompt += "You are suggesting what a user could ask next in an ongoing NL Chat conversation.\nConversation so far (most recent last): ";
    // The repr of the list keeps each sentence quoted and apart from its neighbours.
    prompt += py::len(prior) ? repr_of(prior) : std::string("(no prior sentences yet)");
    prompt += "\nDatabase tables referenced by this conversation's answers so far: ";
    prompt += py::len(tables) ? repr_of(tables) : std::string("(none yet)");
    prompt += "\n\nActionable tools available (a sentence phrased to invoke one triggers it via the agent/deterministic layer):\n";
    prompt += tools + "\n\n";
    if (!connectors.empty()) {
        prompt += "External Database Connectors available (real tables you may reference for a \"connector_data\" "
                  "suggestion -- use ONLY these real table names, never an invented or guessed one):\n";
        prompt += connectors + "\n\n";
    }
    if (documents) {
        prompt += "An Unstructured Documents corpus (files/web pages, a knowledge base) is also available to answer "
                  "questions from.\n\n";
    }
    prompt += "Produce exactly " + n + " suggestions total, split across these 3 categories:\n";
    prompt +=
        "1. \"follow_up\" -- a natural follow-up question phrased using the native syntax guidelines above, so it can "
        "be answered without an LLM.\n2. \"tool_on_model\" -- a sentence phrased naturally (no native-syntax "
        "constraints) that would invoke one of the actionable tools above, relevant to the kind of data discussed. "
        "Describe the action in plain language only -- never mention a tool's internal name, key, or any HTTP "
        "method/path syntax.\n3. \"tool_on_object\" -- a sentence phrased naturally that would invoke one of the "
        "actionable tools above, scoped to a specific record from the conversation if one is identifiable; otherwise "
        "another tool_on_model-style suggestion. Same plain-language rule as above.\n";
    // Without this section the LLM is asked for the three basic categories alone; the extras are
    // worded as additions so that they do not use up the main count.
    if (extras > 0) {
        prompt += "Also produce these " + std::to_string(extras) +
                  " additional suggestion(s), one each, NOT counted against the " + n + " above:\n";
        if (!connectors.empty()) {
            prompt += "- \"connector_data\" -- exactly ONE additional sentence (on top of the " + n +
                      " above), phrased using the native syntax guidelines above, asking something from one of the "
                      "External Database Connectors listed above. Use only the real table names given.\n";
        }
        if (documents) {
            prompt += "- \"unstructured_documents\" -- exactly ONE additional sentence (on top of the " + n +
                      " above), phrased naturally, asking something that would be answered from that "
                      "documents/knowledge base corpus.\n";
        }
    }
    // The reply format names an optional category only if its source was described above, which
    // keeps the LLM from being offered a category it has no material for.
    std::string categories = "\"follow_up\"|\"tool_on_model\"|\"tool_on_object\"";
    if (!connectors.empty()) categories += "|\"connector_data\"";
    if (documents) categories += "|\"unstructured_documents\"";
    prompt += "Write every suggestion's \"text\" in " + language +
              ", regardless of the language of the conversation above.\nReturn ONLY a JSON array, no prose, no "
              "markdown fences: [{\"category\": " +
              categories + ", \"text\": \"...\"}, ...]";

    py::object suggestions;
    // The call, the parsing and the sanitizing share one handler, so an ordinary failure in any of
    // them is logged and gives an empty list.
    try {
        py::object raw = timed_invoke(llm, prompt);
        suggestions = own("_sanitize_suggestions")(own("_parse_json_suggestions")(raw));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string message = error_text(e);
        log1([message] { return "kelvane.generate_chat_page_suggestions: LLM call failed: " + message; });
        return py::list();
    }
    // A null start and step stand for None, which makes this suggestions[:total]. With a total of
    // 7, nine entries are cut to the first seven and four stay four. The cut goes by position,
    // whatever the categories.
    py::slice cut = py::reinterpret_steal<py::slice>(PySlice_New(nullptr, total.ptr(), nullptr));
    if (!cut) throw py::error_already_set();
    return suggestions[cut];
}

}  // namespace

void bind_chat_page(py::module_& m) {
    m.def("generate_chat_page_suggestions", &generate_chat_page_suggestions, py::arg("nl_chat"), py::arg("session"),
          py::arg("count") = py::none(), py::arg("locale") = py::none());
}

}  // namespace kestrum::kelvane
