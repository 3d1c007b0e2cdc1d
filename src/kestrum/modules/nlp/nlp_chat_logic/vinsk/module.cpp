#include "kestrum/native/py_bridge.hpp"
#include "vinsk.hpp"
#include "kestrum/native/interned_text.hpp"

namespace py = pybind11;

namespace kestrum::vinsk {

// A module as importing it gives it: the entry of sys.modules (importing it again only looks it up),
// read there directly under the name's interned text; the import itself when there is none.
py::module_ imported(const char* name) {
    PyObject* modules = PyImport_GetModuleDict();
    if (modules != nullptr && PyDict_CheckExact(modules)) {
        PyObject* found = PyDict_GetItemWithError(modules, native::interned(name).ptr());
        if (found != nullptr && found != Py_None) return py::reinterpret_borrow<py::module_>(found);
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    }
    return py::module_::import(name);
}
// imported(kModuleName), its key made once (the most frequent lookup: every state() and log line).
py::module_ self_module() { return native::loaded_module_by_key(KS(kModuleName), kModuleName); }
py::object state(const char* name) { return state_named(native::interned(name).ptr()); }
py::object state_named(PyObject* name) {
    PyObject* value = PyObject_GetAttr(self_module().ptr(), name);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace kestrum::vinsk

PYBIND11_MODULE(vinsk, m) {
    kestrum::native::module_init([&] {
        m.doc() = "The sentence parser: SVO sub-sentence records, the language pipeline, classification lists, "
                  "the tokens table and the parse details.";
        auto from = [&](const char* module, const char* name) {
            m.attr(name) = kestrum::native::import_name(module, name);
        };
        from("kestrum.modules.nlp.nlp_chat_logic", "native_data_access_dialect");
        m.attr(KS("wendle")) = py::module_::import("kestrum.modules.nlp.nlp_chat_logic.wendle");
        m.attr(KS("lurrow")) = py::module_::import("kestrum.modules.nlp.nlp_chat_logic.lurrow");
        m.attr(KS("oskarn")) = py::module_::import("kestrum.modules.nlp.nlp_chat_logic.oskarn");
        m.attr(KS("tamberl")) = py::module_::import("kestrum.modules.nlp.platform.tamberl");
        from("kestrum.modules.nlp.platform.dremont", "dw_log");
        from("kestrum.modules.nlp.platform.dremont", "dw_pretty_df");
        m.attr(KS("elbram")) = py::module_::import("kestrum.modules.nlp.platform.elbram");
        m.attr(KS("halvik")) = py::module_::import("kestrum.modules.nlp.platform.halvik");
        m.attr(KS("spacy")) = py::module_::import("spacy");
        m.attr(KS("pysbd")) = py::module_::import("pysbd");
        m.attr(KS("pd")) = py::module_::import("pandas");
        from("json2html", "json2html");
        // Pipeline components added by name: their factories register when the packages load.
        py::module_::import("classy_classification");
        py::module_ linker = py::module_::import("dbpedia_spotlight");
        // While this context variable is true the entity linker of a pipeline sends its text out.
        m.attr(KS("dbpedia_linking")) = py::getattr(linker, KS("linking"), py::module_::import("contextvars").attr(KS("ContextVar"))(
                                                                        "dbpedia_linking", py::arg("default") = false));
        for (const char* name : {"findSVOs", "findCopularClauses", "obtain_whole_entity", "obtain_token_predicates",
                                 "my_left_tokens", "my_right_tokens", "my_surrounding_tokens", "is_possessive_token",
                                 "is_small_clause_comparison", "CAUSAL_MODIFIER_DEPS", "MODIFIER_POS",
                                 "MODIFIER_COMPARISON_POS", "CONJUNCTIONS_POS", "OBJECTS_POS", "OBJECT_DEPS"})
            from("kestrum.modules.nlp.nlp_chat_logic.svo_extraction", name);
        kestrum::vinsk::bind_record(m);
        kestrum::vinsk::bind_classification(m);
        kestrum::vinsk::bind_pipeline(m);
        kestrum::vinsk::bind_tokens(m);
        kestrum::vinsk::bind_render(m);
        kestrum::vinsk::bind_extraction(m);
        kestrum::vinsk::bind_lines(m);
        kestrum::vinsk::bind_schema_names(m);
        kestrum::vinsk::bind_stored_answers(m);
        kestrum::vinsk::bind_intents(m);
        kestrum::vinsk::bind_entry(m);
    });
}
