// A plan's fully agentic token baseline: estimated from its step count and the baselines measured on
// other plans, or measured by one real fully agentic run of a sample question. Every save is one
// read-modify-write under the registry's locks, on a fresh load that refuses an unreadable file; the
// agent run itself happens with no lock held, so plan edits saved meanwhile survive.
#include <string>

#include "chat_endpoints.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "pelmar.hpp"
#include "plan_manager.hpp"

namespace kestrum::pelmar::plans {

using namespace pybind11::literals;

namespace {

constexpr const char* kRunFailed = "Could not run the fully-agentic agent: ";

// The system prompt of the measuring agent; the graph fills in the two names.
constexpr const char* kAgentTemplate =
    "You are a workflow agent. Use the available tools to answer the user's request. "
    "Tools: {tools_list}. Today's date is {today_str}.";

py::object package_module(const char* relative) {
    const std::string name = kestrum::native::module_name(chat::mod());
    const std::string package = name.substr(0, name.rfind('.'));
    return py::module_::import((package + relative).c_str());
}

// A whole count of tokens: an absent or null value is 0, anything else goes through int().
py::int_ count_of(const py::object& usage, const char* key) {
    py::object value = usage.attr("get")(key);
    if (value.is_none()) return py::int_(0);
    return py::int_(value);
}

py::dict token_block(const py::handle& input_tokens, const py::handle& output_tokens) {
    py::dict block;
    block["input_tokens"] = py::int_(py::reinterpret_borrow<py::object>(input_tokens));
    block["output_tokens"] = py::int_(py::reinterpret_borrow<py::object>(output_tokens));
    return block;
}

// Stores the baseline on the plan in place: its token block replaced whole, its source named.
void put_baseline(PyObject* plan, const py::dict& block, const char* source_name) {
    py::object nodrin = chat::attr("nodrin");
    if (PyDict_SetItem(plan, nodrin.attr("FULL_AGENTIC_TOKENS_KEY").ptr(), block.ptr()) < 0 ||
        PyDict_SetItem(plan, nodrin.attr("BASELINE_SOURCE_KEY").ptr(), nodrin.attr(source_name).ptr()) < 0)
        throw py::error_already_set();
}

Py_ssize_t step_count(PyObject* plan) {
    PyObject* nodes = member(plan, "nodes");
    return nodes != nullptr && PyDict_Check(nodes) ? PyDict_GET_SIZE(nodes) : 0;
}

py::dict estimate_baseline(py::object plan_key) {
    py::object plan;
    {
        const std::string path = registry_file();
        FileHold hold(registry_lock(), &path);
        py::dict registry = load_registry_for_update();
        PyObject* stored = plan_of(registry, plan_key);
        if (stored == nullptr) chat::http_error(404, kPlanNotFound);
        plan = py::reinterpret_borrow<py::object>(stored);
        py::tuple estimate = py::tuple(
            chat::attr("nodrin").attr("estimate_full_agentic_tokens")(py::int_(step_count(stored)), registry));
        put_baseline(stored, token_block(estimate[0], estimate[1]), "BASELINE_SOURCE_ESTIMATED");
        save_registry(registry);
    }
    return plan_to_record(plan_key, plan);
}

// One fully agentic run of the question on a transient sentence (never stored), no checkpointer;
// (input tokens, output tokens) of all the LLM calls of the run.
py::tuple run_full_agentic_baseline(py::str question) {
    py::object sentence_type = chat::record_model("NLSentence");
    py::object create_agent_tools = package_module(".nlp_chat_logic.quavel").attr("create_agent_tools");
    py::object obtain_chat_llm = package_module(".nlp_chat_logic.sorvik").attr("obtain_chat_llm");
    py::object create_app = package_module(".nlp_agentic_logic.gorsten").attr("create_workflow_agent_app");
    py::object human_message = kestrum::native::import_attr("langchain_core.messages", "HumanMessage");

    py::object sentence = sentence_type("nl_sentence"_a = question, "nl_asks_sentence"_a = question);
    py::object tools = create_agent_tools(sentence, "LLM_VuvedEdizIrid"_a = py::list(), "entity"_a = sentence);
    py::object llm = py::tuple(obtain_chat_llm())[0];
    py::object app = create_app(llm, tools, "system_prompt_template"_a = kAgentTemplate, "checkpointer"_a = py::none());

    py::list messages;
    messages.append(human_message("content"_a = question));
    py::dict request;
    request["messages"] = messages;

    py::object capture = chat::attr("nodrin").attr("capture_token_usage")();
    py::object usage = capture.attr("__enter__")();
    try {
        app.attr("invoke")(request);
    } catch (py::error_already_set& e) {
        // The error leaves through the capture, as a with statement lets it.
        py::object suppressed = capture.attr("__exit__")(
            e.type() ? py::reinterpret_borrow<py::object>(e.type()) : py::object(py::none()),
            e.value() ? py::reinterpret_borrow<py::object>(e.value()) : py::object(py::none()),
            e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none()));
        if (!PyObject_IsTrue(suppressed.ptr())) throw;
        return py::make_tuple(count_of(usage, "input_tokens"), count_of(usage, "output_tokens"));
    }
    capture.attr("__exit__")(py::none(), py::none(), py::none());
    return py::make_tuple(count_of(usage, "input_tokens"), count_of(usage, "output_tokens"));
}

py::dict measure_baseline(py::object plan_key, py::dict body) {
    py::str question = trimmed_member(body, "sample_question");
    if (PyUnicode_GET_LENGTH(question.ptr()) == 0) chat::http_error(400, "sample_question is required");
    {
        FileHold hold(registry_lock(), nullptr);
        py::dict registry = load_registry_for_update();
        if (plan_of(registry, plan_key) == nullptr) chat::http_error(404, kPlanNotFound);
    }
    // Without an LLM the agent cannot run: said as the AI assist says it, not as the run's failure.
    py::tuple availability = py::tuple(chat::attr("kelvane").attr("_llm_and_availability")());
    if (!truthy(availability[1])) chat::http_error(503, "No LLM is configured");

    py::tuple tokens;
    try {
        tokens = py::tuple(chat::attr("_run_full_agentic_baseline")(question));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        chat::http_error(502, kRunFailed + utf8(py::str(e.value())));
    }
    py::dict block = token_block(tokens[0], tokens[1]);

    py::object plan;
    {
        const std::string path = registry_file();
        FileHold hold(registry_lock(), &path);
        py::dict registry = load_registry_for_update();
        PyObject* stored = plan_of(registry, plan_key);
        if (stored == nullptr) chat::http_error(404, kPlanNotFound);  // deleted during the run
        plan = py::reinterpret_borrow<py::object>(stored);
        put_baseline(stored, block, "BASELINE_SOURCE_MEASURED");
        save_registry(registry);
    }
    return plan_to_record(plan_key, plan);
}

}  // namespace

void bind_plan_baselines(py::module_& m) {
    m.attr("_FULL_AGENTIC_BASELINE_TEMPLATE") = kAgentTemplate;
    m.def("_run_full_agentic_baseline", &run_full_agentic_baseline, py::arg("sample_question"),
          "Runs the question once through the fully agentic workflow agent (a transient sentence, its agent "
          "tools with no dataset pool, no checkpointer) and gives (input tokens, output tokens) of all the "
          "run's LLM calls. Whatever the run raises is raised.");
    py::object reg = m.attr("_register_handler");
    reg("estimate_plan_baseline",
        py::cpp_function(&estimate_baseline, py::name("estimate_plan_baseline"), py::arg("plan_key")));
    reg("measure_plan_baseline",
        py::cpp_function(&measure_baseline, py::name("measure_plan_baseline"), py::arg("plan_key"), py::arg("body")));
}

}  // namespace kestrum::pelmar::plans
