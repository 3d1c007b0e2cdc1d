// brastel: the RQL conversion. Loading it binds the names the conversions use from the other
// deliverables, creates `router` and declares GET /dbquery/{item_id}/convert.
#include "brastel.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::brastel {

namespace {

PyObject* g_module = nullptr;  // borrowed: the module lives in sys.modules for the process

void bind_from(py::module_& m, const char* module, std::initializer_list<const char*> names) {
    for (const char* name : names) m.attr(name) = kestrum::native::import_name(module, name);
}

}  // namespace

void set_module(py::module_ m) { g_module = m.ptr(); }
py::module_ self_module() { return py::reinterpret_borrow<py::module_>(g_module); }

}  // namespace kestrum::brastel

PYBIND11_MODULE(brastel, m) {
    using namespace kestrum::brastel;
    kestrum::native::module_init([&] {
        m.doc() = "RQL conversion: the stored RQL of an NL Answer rewritten as SQL, and its convert route.";
        set_module(m);
        // The web framework, the tables and the ORM.
        bind_from(m, "fastapi", {"APIRouter", "HTTPException", "Depends"});
        bind_from(m, "pandas", {"DataFrame", "concat"});
        bind_from(m, "sqlalchemy", {"inspect"});
        bind_from(m, "corvane_framework.orm", {"Session"});
        bind_from(m, "corvane_framework.auth", {"require_admin"});
        // The other deliverables: the module db itself, so that its engine is read at each request.
        m.attr("db") = py::module_::import("kestrum.modules.nlp.platform.db");
        bind_from(m, "kestrum.modules.nlp.platform.nostell", {"NLAnswer"});
        // The answering pipeline's entry is read from quavel when first used: the host loads the
        // answering deliverables itself when it starts serving, after it has included this router.
        const std::string module_full_name = kestrum::native::module_name(m);
        m.def(
            "__getattr__",
            [module_full_name](const std::string& name) -> py::object {
                if (name == "parse_and_execute_actions_for_all_sentences")
                    return kestrum::native::import_name("kestrum.modules.nlp.nlp_chat_logic.quavel", name.c_str());
                kestrum::native::raise_python(PyExc_AttributeError,
                                              "module '" + module_full_name + "' has no attribute '" + name + "'");
            },
            py::arg("name"));
        bind_from(m, "kestrum.modules.nlp.nlp_chat_logic.grellin", {"grellin_data_model_from_apps_models"});
        bind_from(m, "kestrum.modules.nlp.nlp_chat_logic.ostrin",
                  {"determine_attribute_in_schema", "determine_SO_entity_type_in_schema",
                   "schema_subject_entity_type_class", "determine_all_relation_names_in_schema",
                   "obtain_relation_metadata"});
        bind_from(m, "kestrum.modules.nlp.platform.tamberl",
                  {"dw_extract_variable_and_function", "dw_extract_variable_segments_from_query_section", "dw_log",
                   "dw_obtain_model_by_name", "dw_obtain_model_attribute_by_name", "dw_format_model_attribute_value",
                   "dw_is_a_variable_name", "dw_unique_list_of_objects", "obtain_query_within_level_clauses",
                   "parse_query_sections", "dw_split_text_within_levels"});
        bind_from(m, "kestrum.modules.nlp.platform.orrin", {"_"});
        m.attr("json") = py::module_::import("json");
        m.attr("regex") = py::module_::import("regex");
        m.attr("html") = py::module_::import("html");
        m.attr("router") = m.attr("APIRouter")();
        m.attr("LLM_VuvedEdizIrid") = py::list();
        bind_model_helpers(m);
        bind_conversion(m);
        bind_text_core(m);
        bind_route(m);
        bind_orm(m);
    });
}
