// Module state shared by the answering pipeline, the LLM methods and the agents: the per-request
// context variables, the current delimit list of an answering call, constants and the no-LLM marker.
#include <string>

#include "kestrum/native/attr_default.hpp"
#include "kestrum/native/config_reads.hpp"
#include "kestrum/native/host_log.hpp"
#include "kestrum/native/lazy_text.hpp"
#include "kestrum/native/missing_modules.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "quavel.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::quavel {

py::module_ loaded_module(const char* name) { return native::loaded_module(name); }

// Names are looked up by their interned texts (native::interned): found through the types' attribute
// caches, with no new text made at each lookup.
py::dict namespace_dict() {
    py::module_ self = loaded_module(kModuleName);
    if (PyModule_Check(self.ptr())) return py::reinterpret_borrow<py::dict>(PyModule_GetDict(self.ptr()));
    return self.attr(KS("__dict__"));
}

py::object own(const char* name) { return namespace_dict()[native::interned(name)]; }

py::object neighbour(const char* module, const char* name) {
    return loaded_module(module).attr(native::interned(name));
}

ParseDetailsShown::ParseDetailsShown(bool shown) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(loaded_module(kVinsk).ptr(), KS("_parse_details_shown").ptr(), &found) < 0)
        throw py::error_already_set();
    if (found == nullptr) return;
    var_ = py::reinterpret_steal<py::object>(found);
    token_ = var_.attr(KS("set"))(py::bool_(shown));
}

ParseDetailsShown::~ParseDetailsShown() {
    if (!token_) return;
    try {
        var_.attr(KS("reset"))(token_);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("resetting vinsk._parse_details_shown");
    }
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
    native::missing_modules::Lookup lookup(module, namespace_dict().attr(KS("get"))("_missing_modules"));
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

namespace {

// SQLAlchemy's InstrumentedAttribute, its __get__ and the instance_dict that __get__ reads, as they loaded
// (kept at the first read once sqlalchemy.orm.attributes is loaded, __get__ checked by its own module and
// name); `usable` false when they are not what they should be.
struct MappedReads {
    bool read = false, usable = false;
    PyObject* module_dict = nullptr;
    PyObject* attribute_type = nullptr;
    PyObject* get = nullptr;
    PyObject* instance_dict = nullptr;
};
MappedReads g_mapped_reads;

const MappedReads* mapped_reads() {
    if (!g_mapped_reads.read) {
        PyObject* modules = PyImport_GetModuleDict();
        PyObject* attributes = modules ? PyDict_GetItemString(modules, "sqlalchemy.orm.attributes") : nullptr;
        if (attributes == nullptr || !PyModule_Check(attributes) || native::module_initializing(attributes))
            return nullptr;  // no mapped record yet: asked again at the next read
        g_mapped_reads.read = true;
        PyObject* globals = PyModule_GetDict(attributes);
        PyObject* type = PyDict_GetItemString(globals, "InstrumentedAttribute");
        PyObject* instance_dict = PyDict_GetItemString(globals, "instance_dict");
        if (type == nullptr || !PyType_Check(type) || instance_dict == nullptr) return nullptr;
        PyObject* get = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(type)->tp_dict, "__get__");
        if (get == nullptr || !PyFunction_Check(get)) return nullptr;
        py::handle f(get);
        if (!py::str(py::getattr(f, KS("__module__"), py::none())).equal(py::str("sqlalchemy.orm.attributes")) ||
            !py::str(py::getattr(f, KS("__qualname__"), py::none())).equal(py::str("InstrumentedAttribute.__get__")))
            return nullptr;
        // Kept for the process.
        g_mapped_reads.module_dict = Py_NewRef(globals);
        g_mapped_reads.attribute_type = Py_NewRef(type);
        g_mapped_reads.get = Py_NewRef(get);
        g_mapped_reads.instance_dict = Py_NewRef(instance_dict);
        g_mapped_reads.usable = true;
    }
    return g_mapped_reads.usable ? &g_mapped_reads : nullptr;
}

// The value getattr(obj, name) gives where it is a loaded mapped attribute of an ORM record (borrowed),
// or null for anything else (the caller then asks getattr). InstrumentedAttribute.__get__ returns the
// record's __dict__ entry under the attribute's key when its implementation supports population and the
// entry is there; that entry is read here while the record's type looks attributes up generically (a
// data descriptor of its type comes first), the descriptor found is an InstrumentedAttribute whose key is
// the name and whose __get__ and instance_dict are SQLAlchemy's as loaded.
PyObject* loaded_mapped_value(PyObject* obj, PyObject* key) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    PyObject* descriptor = _PyType_Lookup(type, key);  // borrowed
    if (descriptor == nullptr) return nullptr;
    const MappedReads* m = mapped_reads();
    if (m == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(descriptor)) != m->attribute_type) return nullptr;
    if (!native::switch_on(namespace_dict().ptr(), KS("_mapped_reads_direct").ptr(), true)) return nullptr;
    if (_PyType_Lookup(Py_TYPE(descriptor), KS("__get__").ptr()) != m->get ||
        PyDict_GetItemWithError(m->module_dict, KS("instance_dict").ptr()) != m->instance_dict) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    PyObject** dict = _PyObject_GetDictPtr(obj);
    if (dict == nullptr || *dict == nullptr || !PyDict_CheckExact(*dict)) return nullptr;
    py::object attribute_key = py::reinterpret_steal<py::object>(PyObject_GetAttr(descriptor, KS("key").ptr()));
    if (!attribute_key) throw py::error_already_set();
    const int same = PyObject_RichCompareBool(attribute_key.ptr(), key, Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (same == 0) return nullptr;
    py::object impl = py::reinterpret_steal<py::object>(PyObject_GetAttr(descriptor, KS("impl").ptr()));
    if (!impl) throw py::error_already_set();
    py::object populates = py::reinterpret_steal<py::object>(PyObject_GetAttr(impl.ptr(), KS("supports_population").ptr()));
    if (!populates) throw py::error_already_set();
    const int yes = PyObject_IsTrue(populates.ptr());
    if (yes < 0) throw py::error_already_set();
    if (yes == 0) return nullptr;
    PyObject* value = PyDict_GetItemWithError(*dict, key);  // borrowed
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

}  // namespace

// An attribute the object does not have gives the fallback, as an AttributeError caught would, without
// making the error (the interpreter's own lookup that tells a missing attribute apart). A loaded mapped
// attribute of an ORM record is read where SQLAlchemy's attribute reads it (see loaded_mapped_value).
py::object attr_or(const py::handle& obj, const char* name, const py::handle& fallback) {
    py::handle key = native::interned(name);
    if (PyObject* loaded = loaded_mapped_value(obj.ptr(), key.ptr())) return py::reinterpret_borrow<py::object>(loaded);
    PyObject* value = nullptr;
    const int found = _PyObject_LookupAttr(obj.ptr(), key.ptr(), &value);
    if (found < 0) throw py::error_already_set();
    if (found == 0) return py::reinterpret_borrow<py::object>(fallback);
    return py::reinterpret_steal<py::object>(value);
}

py::object attr_or_none(const py::handle& obj, const char* name) { return attr_or(obj, name, py::none()); }

py::object boolean_setting(const py::object& settings, py::handle section, py::handle option,
                           const py::object* fallback) {
    return native::boolean_setting(settings, section, option, fallback,
                                   native::switch_on(namespace_dict().ptr(), KS("_plain_setting_reads").ptr(), true));
}

std::string error_text(const py::error_already_set& e) { return py::str(e.value()); }

py::object error_object(const py::error_already_set& e) { return e.value(); }

py::str escaped_html(const py::handle& value) {
    return loaded_module("html").attr(KS("escape"))(py::str(value));
}

bool is_nl_sentence(const py::handle& entity) {
    py::object cls = loaded_module(kModels).attr(KS("NLSentence"));
    return py::isinstance(entity, cls);
}

bool is_named_dataset_registry(const py::handle& lake) {
    py::object cls;
    try {
        cls = loaded_module(kJaspel).attr(KS("NamedDatasetRegistry"));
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
        kwargs[key] = answer.attr(KS("get"))(key);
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

// The answering call's delimit list. Outside an answering call and any DelimitScope it is a new empty
// list that is not kept: nothing is stored in the caller's context, so no later call shares it.
py::object delimit_list() {
    py::object value = own("_delimit_SVO_structures_var").attr(KS("get"))();
    if (value.is_none()) return py::list();
    return value;
}

DelimitScope::DelimitScope() {
    py::object var = own("_delimit_SVO_structures_var");
    if (var.attr(KS("get"))().is_none()) token_ = var.attr(KS("set"))(py::list());
}

DelimitScope::~DelimitScope() {
    if (!token_) return;
    try {
        own("_delimit_SVO_structures_var").attr(KS("reset"))(token_);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("resetting the delimit list of a call outside an answering call");
    }
}

void set_delimit_list(const py::object& items) {
    py::list fresh;
    if (!items.is_none()) {
        for (py::handle item : items) fresh.append(item);
    }
    own("_delimit_SVO_structures_var").attr(KS("set"))(fresh);
}

namespace {

py::list last_answered_delimit_SVO_structures() {
    py::list copy;
    py::object value = own("_delimit_SVO_structures_var").attr(KS("get"))();
    if (!value.is_none()) {
        for (py::handle item : value) copy.append(item);
    }
    return copy;
}

class DefaultList {};

}  // namespace

void bind_module_state(py::module_& m) {
    py::object ContextVar = loaded_module("contextvars").attr(KS("ContextVar"));
    m.attr(KS("_document_scope_urls_var")) = ContextVar("kestrum_document_scope_urls", py::arg("default") = py::none());
    m.attr(KS("_inside_agentic_tool_call_var")) =
        ContextVar("kestrum_inside_agentic_tool_call", py::arg("default") = false);
    // The current delimit list belongs to one answering call: the entry sets it with a token and resets
    // it when the call ends, so a call re-entered from an agent's tool never replaces the outer list.
    py::object delimit_var = ContextVar("kestrum_delimit_SVO_structures", py::arg("default") = py::none());
    m.attr(KS("_delimit_SVO_structures_var")) = delimit_var;
    m.attr(KS("SVO_sub_sentences_structures_to_append_to_sentences")) = delimit_var;
    m.attr(KS("langchain_agent_memory")) = py::none();
    // Agent conversation memories kept per chat (the key is the chat's eid).
    m.attr(KS("langchain_agent_memories")) = py::dict();
    m.attr(KS("SQL_TOOL_NO_RESULTS_ANSWER_TEXT")) = "No results were found.";
    // Later rungs' modules the import system did not find, with what it looked at (see optional_neighbour).
    m.attr(KS("_missing_modules")) = py::dict();

    py::object builtins = loaded_module("builtins");
    py::dict ns;
    ns["__module__"] = kModuleName;
    ns["__doc__"] = "Raised by the agent runners when no LLM key or provider is configured.";
    m.attr(KS("_NoLLMConfiguredError")) =
        builtins.attr(KS("type"))("_NoLLMConfiguredError", py::make_tuple(builtins.attr(KS("Exception"))), ns);

    py::class_<DefaultList>(m, "_DefaultList", "Marks a list parameter left out: each call gets a new empty list.")
        .def("__repr__", [](const DefaultList&) { return "[]"; });
    m.attr(KS("_DEFAULT_LIST")) = py::cast(DefaultList());
    m.attr(KS("_pipeline_direct")) = true;
    // False reads every attribute of a record through getattr (a loaded mapped attribute read from the
    // record's __dict__ is checked against it).
    m.attr(KS("_mapped_reads_direct")) = true;
    // False reads every flag setting through the settings object's getboolean (the plain reads from its
    // sections are checked against it).
    m.attr(KS("_plain_setting_reads")) = true;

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
