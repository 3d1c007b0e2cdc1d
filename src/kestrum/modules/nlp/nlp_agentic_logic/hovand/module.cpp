/*
 * Builds the Python extension module by filling its dict with the libraries, host helpers, state
 * type and functions that the executor later looks up by name. The init body first hands that dict
 * to module_dict(), because bound() reads through it, then binds the imports, picks the condition
 * evaluator, creates AgentState and lets the define functions add theirs. A name that is not bound
 * here shows up as a NameError when a function first asks for it, not at import. A failed import
 * ends the init body, except for the condition evaluator, which has a local fallback.
 */
#include "hovand.hpp"

#include "kestrum/native/py_bridge.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kZentarMissing =
    "Deterministic plan conditional transitions require the zentar extension package (business rules "
    "expression evaluator) to be installed.";

// This is generic[argument] as Python evaluates it, so several type arguments go in as one tuple:
// dict with (str, Any) gives dict[str, Any].
py::object subscript(const py::object& generic, const py::object& argument) {
    PyObject* result = PyObject_GetItem(generic.ptr(), argument.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// The state record of one plan run: a typed mapping whose "messages" declares its merge rule (append).
py::object agent_state_type() {
    py::module_ typing = py::module_::import("typing");
    py::object builtins = py::module_::import("builtins");
    py::object base_message = py::module_::import("langchain_core.messages").attr("BaseMessage");
    py::object any = typing.attr("Any");
    py::object optional = typing.attr("Optional");
    py::object str = builtins.attr("str");
    py::object list = builtins.attr("list");
    py::object dict = builtins.attr("dict");
    py::object text_map = subscript(dict, py::make_tuple(str, any));
    py::dict fields;
    // Annotated only carries operator.add as metadata; code that merges states has to read and
    // apply it. For lists it concatenates, so [a] merged with [b] gives [a, b].
    fields["messages"] = subscript(typing.attr("Annotated"), py::make_tuple(subscript(list, base_message),
                                                                          py::module_::import("operator").attr("add")));
    // Optional lets the value be None but does not make the key optional: a TypedDict built this
    // way declares all its keys as required. At run time the state is a plain dict and none of
    // these types is checked.
    fields["execution_plan"] = subscript(optional, subscript(list, text_map));
    fields["variables_dictionary"] = subscript(optional, text_map);
    fields["current_step_index"] = builtins.attr("int");
    fields["error_state"] = subscript(optional, str);
    fields["is_complete"] = builtins.attr("bool");
    fields["tool_outputs"] = subscript(optional, str);
    fields["plan_confidence_score"] = builtins.attr("float");
    fields["route_decision"] = str;
    fields["entity_data"] = subscript(optional, text_map);
    fields["responding_node"] = subscript(optional, str);
    fields["direct_answer"] = subscript(optional, str);
    fields["execution_confidence"] = builtins.attr("float");
    fields["step_confidences"] = subscript(optional, subscript(list, builtins.attr("float")));
    fields["step_resolution_methods"] = subscript(optional, subscript(list, str));
    py::object state = typing.attr("TypedDict")("AgentState", fields);
    // TypedDict takes the module name from the calling Python frame, and a call from C++ has no
    // frame of this module. Setting the names by hand makes the type report where it can be found.
    state.attr("__module__") = kestrum::hovand::kModuleName;
    state.attr("__qualname__") = "AgentState";
    state.attr("__doc__") = "The state of one run of the flat step-list executor.";
    return state;
}

// The business-rule evaluator of plan conditions; without the sibling package, an error type of this
// module and an evaluator that refuses every condition.
void bind_condition_evaluator(py::module_& m) {
    try {
        constexpr const char* kExpressions = "zentar.modules.business_rules.expressions";
        py::object evaluate = kestrum::native::import_name(kExpressions, "evaluate_expression");
        py::object error = kestrum::native::import_name(kExpressions, "ExpressionError");
        // Both names are imported before either is bound, so a failure on the second cannot leave
        // the real evaluator paired with the fallback error type.
        m.attr("evaluate_expression") = evaluate;
        m.attr("ExpressionError") = error;
        return;
    } catch (py::error_already_set& e) {
        // Only an import failure (the package or its names missing) gives the fallbacks.
        if (!e.matches(PyExc_ImportError)) throw;
    }
    py::dict body;
    body["__module__"] = kestrum::hovand::kModuleName;
    body["__qualname__"] = "ExpressionError";
    // Calling type(name, bases, body) is what a class statement does, so this equals an empty
    // class ExpressionError(Exception) that belongs to this module.
    py::object error = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "ExpressionError", py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception)), body);
    m.attr("ExpressionError") = error;
    // The fallback keeps the parameter names condition and resolver, so keyword calls reach it
    // too. It raises RuntimeError and not ExpressionError, so a handler for ExpressionError alone
    // does not catch it.
    m.def(
        "evaluate_expression",
        [](py::object, py::object) -> py::object {
            PyErr_SetString(PyExc_RuntimeError, kZentarMissing);
            throw py::error_already_set();
        },
        py::arg("condition"), py::arg("resolver"),
        "Refuses every condition: the business-rule expression evaluator is not installed.");
}

}  // namespace

PYBIND11_MODULE(hovand, m) {
    kestrum::native::module_init([&] {
        namespace h = kestrum::hovand;
        m.doc() = "The deterministic plan executor: a perform ask answered by a registered plan.";
        // The dict has to be remembered before anything calls bound(), which includes the define
        // functions if they look up names while registering.
        h::module_dict().remember(m.attr("__dict__"));
        // The platform.
        m.attr("json") = py::module_::import("json");
        m.attr("os") = py::module_::import("os");
        m.attr("date") = py::module_::import("datetime").attr("date");
        m.attr("inspect") = py::module_::import("inspect");
        m.attr("ast") = py::module_::import("ast");
        m.attr("uuid") = py::module_::import("uuid");
        // The engine's platform and neighbours.
        py::module_ tamberl = py::module_::import("kestrum.modules.nlp.platform.tamberl");
        // Each name is copied into this module's dict at load. Replacing dw_log here changes what
        // bound("dw_log") returns, while replacing it later in the module it came from does not.
        for (const char* name : {"dw_obtain_config", "dw_log", "NLP_NO_ANSWER_FALLBACK", "dw_is_date",
                                 "dw_extract_date_from_any_format"})
            m.attr(name) = kestrum::native::import_name("kestrum.modules.nlp.platform.tamberl", name);
        (void)tamberl;
        m.attr("_") = kestrum::native::import_name("kestrum.modules.nlp.platform.orrin", "_");
        for (const char* name : {"best_text_match", "score_candidates_by_semantic_and_word_overlap",
                                 "select_best_candidate_by_combined_score"})
            m.attr(name) = kestrum::native::import_name("kestrum.modules.nlp.nlp_chat_logic.ostrin", name);
        m.attr("dw_similarity_matches") =
            kestrum::native::import_name("kestrum.modules.nlp.nlp_chat_logic.oskarn", "dw_similarity_matches");
        m.attr("resolve_chat_scope") =
            kestrum::native::import_name("kestrum.modules.nlp.nlp_chat_logic.wendle", "resolve_chat_scope");
        // These two are bound as module objects, so an attribute read through them is the current
        // one, unlike the single names copied above.
        m.attr("nodrin") = py::module_::import("kestrum.modules.nlp.nlp_agentic_logic.nodrin");
        m.attr("calvet") = py::module_::import("kestrum.modules.nlp.nlp_agentic_logic.calvet");
        bind_condition_evaluator(m);
        for (const char* name : {"BaseMessage", "AIMessage", "ToolMessage"})
            m.attr(name) = kestrum::native::import_name("langchain_core.messages", name);
        m.attr("AgentState") = agent_state_type();
        // The functions, in their order.
        h::define_intent(m);
        h::define_normalize(m);
        h::define_dates(m);
        h::define_binding(m);
        h::define_registry(m);
        h::define_step(m);
        h::define_executor(m);
        h::define_walk(m);
        h::define_final_answer(m);
        h::define_matching(m);
        h::define_entry(m);
    });
}
