// Module state shared by the answering pipeline, the LLM methods and the agents: the per-request
// context variables, the current delimit list of an answering call, constants and the no-LLM marker.
#include <string>

#include "kestrum/native/attr_default.hpp"
#include "kestrum/native/host_log.hpp"
#include "kestrum/native/lazy_text.hpp"
#include "kestrum/native/missing_modules.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "quavel.hpp"

namespace kestrum::quavel {

py::module_ loaded_module(const char* name) { return native::loaded_module(name); }

// Names are looked up by their interned texts (native::interned): found through the types' attribute
// caches, with no new text made at each lookup.
py::dict namespace_dict() {
    py::module_ self = loaded_module(kModuleName);
    if (PyModule_Check(self.ptr())) return py::reinterpret_borrow<py::dict>(PyModule_GetDict(self.ptr()));
    return self.attr("__dict__");
}

py::object own(const char* name) { return namespace_dict()[native::interned(name)]; }

py::object neighbour(const char* module, const char* name) {
    return loaded_module(module).attr(native::interned(name));
}

namespace {

void log_not_installed(const char* module, const char* name) {
    log(1, native::lazy_text([module = std::string(module), name = std::string(name)] {
            return module + " is not installed: " + name + " is off for this call.";
        }));
}

}  // namespace

py::object optional_neighbour(const char* module, const char* name) {
    py::object mod;
    // A module the import system did not find stays missing while nothing it would look at again has
    // changed and sys.modules has no entry for it: the import is not tried again (kept in the module's
    // `_missing_modules`, module name -> import state).
    native::missing_modules::Lookup lookup(module, namespace_dict().attr("get")("_missing_modules"));
    if (lookup.known_missing()) {
        log_not_installed(module, name);
        return py::none();
    }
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
        lookup.keep_if_missing(e);
        log_not_installed(module, name);
        return py::none();
    }
    py::object fn = attr_or_none(mod, name);
    if (fn.is_none())
        log(1, native::lazy_text([module = std::string(module), name = std::string(name)] {
                return module + " has no " + name + ": that method is off for this call.";
            }));
    return fn;
}

bool log_drops(const py::handle& dw_log, int relevance) { return native::host_log_drops(dw_log, relevance); }

bool log_drops(int relevance) { return log_drops(own("dw_log"), relevance); }

py::object translate(const char* text) { return own("_")(text); }

py::object translate(const py::object& text) { return own("_")(text); }

bool truthy(const py::handle& value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// An attribute the object does not have gives the fallback, as an AttributeError caught would, without
// making the error (the interpreter's own lookup that tells a missing attribute apart).
py::object attr_or(const py::handle& obj, const char* name, const py::handle& fallback) {
    PyObject* value = nullptr;
    const int found = _PyObject_LookupAttr(obj.ptr(), native::interned(name).ptr(), &value);
    if (found < 0) throw py::error_already_set();
    if (found == 0) return py::reinterpret_borrow<py::object>(fallback);
    return py::reinterpret_steal<py::object>(value);
}

py::object attr_or_none(const py::handle& obj, const char* name) { return attr_or(obj, name, py::none()); }

std::string error_text(const py::error_already_set& e) { return py::str(e.value()); }

py::object error_object(const py::error_already_set& e) { return e.value(); }

py::str escaped_html(const py::handle& value) {
    return loaded_module("html").attr(native::interned("escape"))(py::str(value));
}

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

namespace {

PyObject* g_bound_own[static_cast<int>(OwnFunction::count)] = {};
const char* g_own_names[static_cast<int>(OwnFunction::count)] = {};

}  // namespace

void keep_bound(py::module_& m, OwnFunction which, const char* name) {
    g_bound_own[static_cast<int>(which)] = py::object(m.attr(name)).release().ptr();
    g_own_names[static_cast<int>(which)] = name;
}

bool own_direct(OwnFunction which) {
    const int i = static_cast<int>(which);
    if (g_bound_own[i] == nullptr) return false;
    py::dict ns = namespace_dict();
    if (!native::switch_on(ns.ptr(), KS("_pipeline_direct").ptr(), false)) return false;
    PyObject* current = PyDict_GetItemWithError(ns.ptr(), native::interned(g_own_names[i]).ptr());
    if (current == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return current == g_bound_own[i];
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
    // Later rungs' modules the import system did not find, with what it looked at (see optional_neighbour).
    m.attr("_missing_modules") = py::dict();

    py::object builtins = loaded_module("builtins");
    py::dict ns;
    ns["__module__"] = kModuleName;
    ns["__doc__"] = "Raised by the agent runners when no LLM key or provider is configured.";
    m.attr("_NoLLMConfiguredError") =
        builtins.attr("type")("_NoLLMConfiguredError", py::make_tuple(builtins.attr("Exception")), ns);

    py::class_<DefaultList>(m, "_DefaultList", "Marks a list parameter left out: each call gets a new empty list.")
        .def("__repr__", [](const DefaultList&) { return "[]"; });
    m.attr("_DEFAULT_LIST") = py::cast(DefaultList());
    m.attr("_pipeline_direct") = true;

    m.def(
        "_optional_neighbour",
        [](const std::string& module, const std::string& name) { return optional_neighbour(module.c_str(), name.c_str()); },
        py::arg("module"), py::arg("name"),
        "A later rung's function as the rungs look it up: None, with one line, when its module is not installed "
        "or has no such name.");
    m.def("_last_answered_delimit_SVO_structures", &last_answered_delimit_SVO_structures,
          "A copy of the current delimit list of the answering call.");
}

}  // namespace kestrum::quavel
