// Module state shared by the answering pipeline, the LLM methods and the agents: the per-request
// context variables, the current delimit list of an answering call, constants and the no-LLM marker.
#include <string>

#include "kestrum/native/attr_default.hpp"
#include "kestrum/native/lazy_text.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "quavel.hpp"

namespace kestrum::quavel {

py::module_ loaded_module(const char* name) { return native::loaded_module(name); }

py::dict namespace_dict() { return loaded_module(kModuleName).attr("__dict__"); }

py::object own(const char* name) { return namespace_dict()[name]; }

py::object neighbour(const char* module, const char* name) { return loaded_module(module).attr(name); }

py::object optional_neighbour(const char* module, const char* name) {
    py::object mod;
    try {
        mod = loaded_module(module);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        py::object missing = attr_or_none(e.value(), "name");
        std::string missing_name = missing.is_none() ? std::string() : std::string(py::str(missing));
        std::string wanted = module;
        // Only the module itself (or one of its parent packages) being absent turns the rung off.
        bool is_that_module = !missing_name.empty() && (wanted == missing_name ||
                                                         wanted.rfind(missing_name + ".", 0) == 0);
        if (!is_that_module) throw;
        log(1, native::lazy_text([module = std::string(module), name = std::string(name)] {
                return module + " is not installed: " + name + " is off for this call.";
            }));
        return py::none();
    }
    py::object fn = attr_or_none(mod, name);
    if (fn.is_none())
        log(1, native::lazy_text([module = std::string(module), name = std::string(name)] {
                return module + " has no " + name + ": that method is off for this call.";
            }));
    return fn;
}

py::object translate(const char* text) { return own("_")(text); }

py::object translate(const py::object& text) { return own("_")(text); }

bool truthy(const py::handle& value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object attr_or(const py::handle& obj, const char* name, const py::handle& fallback) {
    return native::getattr_or(obj, name, fallback);
}

py::object attr_or_none(const py::handle& obj, const char* name) { return attr_or(obj, name, py::none()); }

std::string error_text(const py::error_already_set& e) { return py::str(e.value()); }

py::object error_object(const py::error_already_set& e) { return e.value(); }

bool is_nl_sentence(const py::handle& entity) {
    py::object cls = loaded_module(kModels).attr("NLSentence");
    return py::isinstance(entity, cls);
}

bool is_named_dataset_registry(const py::handle& lake) {
    py::object cls;
    try {
        cls = loaded_module(kJaspel).attr("NamedDatasetRegistry");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        return false;
    }
    return py::isinstance(lake, cls);
}

py::object card_question_text(const py::object& entity, const py::object& sentence_text) {
    py::object whole = attr_or_none(entity, "nl_sentence");
    if (sentence_text.equal(whole)) return py::str("");
    return sentence_text;
}

py::object append_answer_card(const py::object& views, const py::object& entity, const py::object& ask_text,
                              const py::object& face, const py::object& answer) {
    py::dict kwargs;
    kwargs["sentence_ask_text"] = card_question_text(entity, ask_text);
    kwargs["element_to_render_as_view"] = face;
    py::object support = py::str("");
    if (answer.contains("steps_view_content")) support = answer[py::str("steps_view_content")];
    kwargs["element_support_content"] = support;
    kwargs["maximum_columns_per_row"] = attr_or_none(entity, "maximum_chart_columns");
    for (const char* key : {"answer_confidence", "saved_input_tokens", "saved_output_tokens", "consumed_input_tokens",
                            "consumed_output_tokens"}) {
        kwargs[key] = answer.attr("get")(key);
    }
    return neighbour(kDremont, "dw_append_view_content")(views, **kwargs);
}

py::object default_list_sentinel() { return own("_DEFAULT_LIST"); }

py::object fresh_list(const py::object& value) {
    if (value.is(default_list_sentinel())) return py::list();
    return value;
}

py::object delimit_list() {
    py::object value = own("_delimit_SVO_structures_var").attr("get")();
    if (value.is_none()) {
        value = py::list();
        own("_delimit_SVO_structures_var").attr("set")(value);
    }
    return value;
}

void set_delimit_list(const py::object& items) {
    py::list fresh;
    if (!items.is_none()) {
        for (py::handle item : items) fresh.append(item);
    }
    own("_delimit_SVO_structures_var").attr("set")(fresh);
}

namespace {

py::list last_answered_delimit_SVO_structures() {
    py::list copy;
    py::object value = own("_delimit_SVO_structures_var").attr("get")();
    if (!value.is_none()) {
        for (py::handle item : value) copy.append(item);
    }
    return copy;
}

class DefaultList {};

}  // namespace

void bind_module_state(py::module_& m) {
    py::object ContextVar = loaded_module("contextvars").attr("ContextVar");
    m.attr("_document_scope_urls_var") = ContextVar("kestrum_document_scope_urls", py::arg("default") = py::none());
    m.attr("_inside_agentic_tool_call_var") =
        ContextVar("kestrum_inside_agentic_tool_call", py::arg("default") = false);
    // The current delimit list belongs to one answering call: the entry sets it with a token and resets
    // it when the call ends, so a call re-entered from an agent's tool never replaces the outer list.
    py::object delimit_var = ContextVar("kestrum_delimit_SVO_structures", py::arg("default") = py::none());
    m.attr("_delimit_SVO_structures_var") = delimit_var;
    m.attr("SVO_sub_sentences_structures_to_append_to_sentences") = delimit_var;
    m.attr("langchain_agent_memory") = py::none();
    // Agent conversation memories kept per chat (the key is the chat's eid).
    m.attr("langchain_agent_memories") = py::dict();
    m.attr("SQL_TOOL_NO_RESULTS_ANSWER_TEXT") = "No results were found.";

    py::object builtins = loaded_module("builtins");
    py::dict ns;
    ns["__module__"] = kModuleName;
    ns["__doc__"] = "Raised by the agent runners when no LLM key or provider is configured.";
    m.attr("_NoLLMConfiguredError") =
        builtins.attr("type")("_NoLLMConfiguredError", py::make_tuple(builtins.attr("Exception")), ns);

    py::class_<DefaultList>(m, "_DefaultList", "Marks a list parameter left out: each call gets a new empty list.")
        .def("__repr__", [](const DefaultList&) { return "[]"; });
    m.attr("_DEFAULT_LIST") = py::cast(DefaultList());

    m.def("_last_answered_delimit_SVO_structures", &last_answered_delimit_SVO_structures,
          "A copy of the current delimit list of the answering call.");
}

}  // namespace kestrum::quavel
