// The names pelmar binds when it loads, and the neighbours it reaches only when they are first used.
#include <array>

#include "kestrum/native/py_bridge.hpp"
#include "pelmar.hpp"

namespace kestrum::pelmar {

namespace {

struct Lazy {
    const char* name;
    const char* module;     // relative to the package when it starts with "."
    const char* attribute;  // nullptr: the module itself
};

// Deliverables that land after this one: imported at first use, never cached here, so a stand-in
// put into sys.modules (or the real module, once built) is what the handlers see.
constexpr std::array<Lazy, 6> kLazy{{
    {"nodrin", ".nlp_agentic_logic.nodrin", nullptr},
    {"varrick", ".nlp_agentic_logic.varrick", nullptr},
    {"calvet", ".nlp_agentic_logic.calvet", nullptr},
    {"nessel", ".nlp_agentic_logic.nessel", nullptr},
    {"kelvane", ".nlp_agentic_logic.kelvane", nullptr},
    {"best_text_match", ".nlp_chat_logic.ostrin", "best_text_match"},
}};

std::string package_of(const py::module_& m) {
    std::string name = kestrum::native::module_name(m);
    return name.substr(0, name.rfind('.'));
}

void bind_from(py::module_& m, const char* module, std::initializer_list<const char*> names) {
    for (const char* name : names) m.attr(name) = kestrum::native::import_name(module, name);
}

}  // namespace

void bind_loading(py::module_& m) {
    const std::string package = package_of(m);

    // The standard library facilities of the handlers.
    for (const char* name : {"csv", "json", "os", "re", "tempfile", "threading"}) {
        m.attr(name) = py::module_::import(name);
    }
    m.attr("Path") = kestrum::native::import_attr("pathlib", "Path");

    // Web framework, validation and ORM names.
    bind_from(m, "fastapi", {"APIRouter", "Depends", "File", "Form", "HTTPException", "Query", "Request", "UploadFile"});
    bind_from(m, "fastapi.responses", {"StreamingResponse"});
    bind_from(m, "pydantic", {"BaseModel", "field_validator"});
    bind_from(m, "corvane_framework.orm", {"Session", "select"});

    // The host framework.
    bind_from(m, "corvane_framework.crud", {"create_crud_router"});
    bind_from(m, "corvane_framework.db", {"get_session"});
    bind_from(m, "corvane_framework.utils.orrin",
              {"set_request_locale", "reset_request_locale", "resolve_locale_from_accept_language", "_"});
    bind_from(m, "corvane_framework.utils.dremont", {"dw_log"});
    bind_from(m, "corvane_framework.auth", {"require_user", "require_admin"});

    // The engine's records, from the package's own models module.
    bind_from(m, (package + ".models").c_str(),
              {"NLChat", "NLSentence", "has_nl_sentence", "is_interpreted_as", "connects_via_db_connection",
               "nlsentence_is_limited_to"});

    // The business-rule expression validator of zentar, when zentar is there.
    // An import failure, or a module without one of the two names, leaves the check out; any other
    // error of the import ends the load.
    py::object validate = py::none();
    py::object error = py::reinterpret_borrow<py::object>(PyExc_Exception);
    try {
        py::module_ expressions = py::module_::import("zentar.modules.business_rules.expressions");
        if (py::hasattr(expressions, "validate_expression") && py::hasattr(expressions, "ExpressionError")) {
            validate = expressions.attr("validate_expression");
            error = expressions.attr("ExpressionError");
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    m.attr("validate_expression") = validate;
    m.attr("ExpressionError") = error;

    bind_from(m, (package + ".platform.tamberl").c_str(), {"dw_obtain_config", "dw_obtain_model_by_name"});
    bind_from(m, (package + ".faldor").c_str(),
              {"get_nlchat_custom_view_content", "get_nlchat_custom_view_content_stream",
               "get_nlsentence_custom_view_content"});

    // Module attribute hook: the neighbours that are imported at their first use.
    const std::string module_full_name = kestrum::native::module_name(m);
    m.def(
        "__getattr__",
        [package, module_full_name](const std::string& name) -> py::object {
            for (const Lazy& lazy : kLazy) {
                if (name != lazy.name) continue;
                std::string target = lazy.module[0] == '.' ? package + lazy.module : std::string(lazy.module);
                py::module_ mod = py::module_::import(target.c_str());
                return lazy.attribute ? mod.attr(lazy.attribute) : py::object(mod);
            }
            kestrum::native::raise_python(PyExc_AttributeError,
                                          "module '" + module_full_name + "' has no attribute '" + name + "'");
        },
        py::arg("name"));
}

}  // namespace kestrum::pelmar
