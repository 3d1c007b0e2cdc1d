// The two suggestion methods that cost no LLM tokens: native-syntax sentences about an entity, and the
// description of the deterministic plan that best matches the entity's display name.
#include "kelvane.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::kelvane {

using namespace pybind11::literals;

namespace {

constexpr const char* kHovand = "kestrum.modules.nlp.nlp_agentic_logic.hovand";

// Makes one attempt per wanted sentence and does not retry, so the list can be shorter than count:
// with 3 wanted and one attempt failing, 2 items return. Equal sentences are not filtered out. The
// entity and locale are resolved outside the try, so an error there reaches the caller.
py::list generate_native_syntax_suggestions(const py::object& subject, const py::object& count, const py::object& locale) {
    py::list items;
    const long long wanted = py::cast<long long>(count);
    if (wanted <= 0) return items;
    py::object entity = own("_as_identified_entity")(subject);
    py::object resolved = own("_resolve_suggestion_locale")(locale);
    py::object build = own("_build_one_native_syntax_sentence");
    for (long long i = 0; i < wanted; ++i) {
        py::object text;
        try {
            text = build(entity, resolved);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            std::string message = error_text(e);
            std::string name = text_of(entity.attr("raw_name"));
            log1([name, message] {
                return "kelvane._generate_native_syntax_suggestions: failed for " + name + ": " + message;
            });
            continue;
        }
        // The builder returns None when the entity offers no fields and no related entities to
        // mention. The type check comes first because PyUnicode_GET_LENGTH may be applied to a str
        // only.
        if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) == 0) continue;
        py::dict item;
        item["category"] = "native_syntax";
        item["text"] = text;
        items.append(item);
    }
    return items;
}

// Returns at most one item however large count is, since the matcher yields a single plan name. An
// unreadable or empty registry, no match and a rejected description all give an empty list.
py::list generate_deterministic_plan_suggestions(const py::object& subject, const py::object& count,
                                                 const py::object& locale) {
    if (py::cast<long long>(count) <= 0) return py::list();
    // These imports stand outside the try, so a missing hovand module raises, while a registry
    // that fails to load is logged and gives no suggestions.
    py::object load = native::import_name(kHovand, "load_plan_registry");
    py::object match = native::import_name(kHovand, "match_query_against_plan_names_and_descriptions");
    py::object registry;
    try {
        registry = load("deterministic_plan_registry.json");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string message = error_text(e);
        log1([message] {
            return "kelvane._generate_deterministic_plan_suggestions: could not load plan registry: " + message;
        });
        return py::list();
    }
    if (registry.is_none() || !truthy(registry)) return py::list();
    py::object entity = own("_as_identified_entity")(subject);
    py::object display = entity.attr("label")(own("_resolve_suggestion_locale")(locale));
    py::object result = match(display.attr("lower")(), registry, "minimum_semantic_score"_a = 0.4,
                              "minimum_lexical_score"_a = 40);
    py::object plan_name = result[py::int_(0)];
    if (plan_name.is_none() || !truthy(plan_name)) return py::list();
    // A name absent from the registry gives an empty dict here, so its description is None and the
    // plan name itself becomes the text.
    py::object plan = registry.attr("get")(plan_name, py::dict());
    py::object description = plan.attr("get")("description");
    if (description.is_none() || !truthy(description)) description = plan_name;
    // The pattern finds an HTTP verb with a path, such as "GET /orders", or a token such as
    // "__orders-list" anywhere in the text. It runs after the fallback, so a plan name used as
    // text is tested too.
    if (!own("_TOOL_NAME_LEAK_PATTERN").attr("search")(description).is_none()) {
        std::string name = text_of(plan_name);
        std::string quoted = repr_of(py::str(description));
        log1([name, quoted] {
            return "kelvane._generate_deterministic_plan_suggestions: matched plan '" + name +
                   "' has a non-natural-language description, discarding: " + quoted;
        });
        return py::list();
    }
    py::dict item;
    item["category"] = "deterministic_plan";
    item["text"] = description;
    py::list items;
    items.append(item);
    return items;
}

}  // namespace

void bind_methods(py::module_& m) {
    m.def("_generate_native_syntax_suggestions", &generate_native_syntax_suggestions, py::arg("model_cls_or_entity"),
          py::arg("count"), py::arg("locale") = py::none());
    m.def("_generate_deterministic_plan_suggestions", &generate_deterministic_plan_suggestions,
          py::arg("model_cls_or_entity"), py::arg("count"), py::arg("locale") = py::none());
}

}  // namespace kestrum::kelvane
