// Suggestions about a DB connector's own data: one entity type picked at random (within the user's
// table scope), asked of the LLM and of the two LLM-free methods.
#include <string>

#include "kelvane.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::kelvane {

using namespace pybind11::literals;

namespace {

// Builds suggestions about one table of an external database connector. Introspection yields three
// schema tables; the distinct entity type names of the first are narrowed to the caller's scope,
// one is drawn at random, and it is wrapped with the three tables in an entity object. That object
// supplies the names for the LLM prompt and is also handed to the native-syntax and plan
// generators, whose results are appended after the LLM's. Disabled settings, a failed
// introspection or no name left in scope give an empty list before the LLM is even looked up.
std::string labels_text(const py::object& items, const py::object& locale) {
    std::string out;
    for (py::handle item : items) {
        if (!out.empty()) out += ", ";
        out += text_of(item.attr("label")(locale));
    }
    return out;
}

py::list generate_dbconnector_show_data_suggestions(const py::object& connector, const py::object& table_scope,
                                                    const py::object& /*session*/, const py::object& count_arg,
                                                    const py::object& locale) {
    py::object config = settings();
    // Both switches count as on when the setting is absent, and both are tested before the
    // connector is introspected, so a disabled panel costs no schema lookup.
    if (!setting_bool(config, "enable_kelvane_panel", true)) return py::list();
    if (!setting_bool(config, "kelvane_include_dbconnectors", true)) return py::list();
    py::object introspect = native::import_name(kGrellin, "grellin_data_model_from_db_cached");
    py::object types, attributes, relations;
    try {
        py::object result = introspect(connector);
        // Turning the result into a tuple accepts whatever iterable the introspection returns. A
        // null pointer means Python has already set an error, which is rethrown as a C++ exception
        // and handled by the catch below like a wrong number of parts.
        py::tuple parts = py::reinterpret_steal<py::tuple>(PySequence_Tuple(result.ptr()));
        if (!parts) throw py::error_already_set();
        if (py::len(parts) != 3) native::raise_python(PyExc_ValueError, "expected the three schema tables");
        types = parts[0];
        attributes = parts[1];
        relations = parts[2];
    } catch (py::error_already_set& e) {
        // Only ordinary exceptions become an empty list. KeyboardInterrupt and SystemExit do not
        // derive from Exception, so they pass through to the caller.
        if (!e.matches(PyExc_Exception)) throw;
        std::string message = error_text(e);
        // The message is captured by value because the line is rendered only when it is printed;
        // the lambda therefore holds no reference to the exception or to a local.
        log1([message] {
            return "kelvane.generate_dbconnector_show_data_suggestions: could not introspect connector: " + message;
        });
        return py::list();
    }
    if (types.is_none() || py::len(types) == 0) return py::list();
    py::list names;
    // Duplicates are dropped so that the later draw is uniform over names, not rows: for A, A, B
    // each name gets one chance in two, where the raw column would favour A. The list keeps the
    // order of first appearance and the set serves the lookups.
    py::set seen;
    for (py::handle value : py::object(types[py::str("ENTITY_TYPE_NAME")]).attr("tolist")()) {
        if (null_cell(value) || seen.contains(value)) continue;
        seen.add(value);
        names.append(value);
    }
    // None and an empty scope both mean no restriction. A scope that is given but matches nothing
    // leaves the list empty, and the function then returns no suggestions.
    if (!table_scope.is_none() && truthy(table_scope)) {
        py::list scoped;
        for (py::handle name : names) {
            bool listed = false;
            for (py::handle wanted : table_scope) {
                // A name stays only when both sides are Python strings and equal code point by
                // code point, so "Orders" in the scope does not admit "orders". The type checks
                // come first because PyUnicode_Compare needs two string objects.
                if (PyUnicode_Check(wanted.ptr()) && PyUnicode_Check(name.ptr()) &&
                    PyUnicode_Compare(wanted.ptr(), name.ptr()) == 0) {
                    listed = true;
                    break;
                }
            }
            if (listed) scoped.append(name);
        }
        names = scoped;
    }
    // This check must precede the draw, since random.choice raises IndexError on an empty
    // sequence.
    if (py::len(names) == 0) return py::list();
    py::object chosen = own("random").attr("choice")(names);
    py::object entity = own("_ConnectorEntity")(chosen, types, attributes, relations);

    py::object pair = own("_llm_and_availability_for_suggestion_methods")();
    py::object llm = pair[py::int_(0)];
    // A missing client counts as unavailable even if the flag is true, so the shares are worked
    // out from whether there is something to call.
    const bool available = truthy(pair[py::int_(1)]) && !llm.is_none();
    py::object count = resolved_count(count_arg);
    py::object resolved = own("_resolve_suggestion_locale")(locale);
    py::object shares = own("_resolve_method_shares")(count, "llm_available"_a = available);
    py::list result;
    py::object llm_share = shares[py::str("llm")];
    // With a zero share the whole prompt is skipped, along with the label lookups that only it
    // needs.
    if (py::cast<long long>(llm_share) > 0) {
        const std::string label = text_of(entity.attr("label")(resolved));
        std::string related = labels_text(entity.attr("related_entities")(), resolved);
        if (related.empty()) related = "(none)";
        py::list fields;
        // Categorical fields come before numeric ones in the prompt's single field list; a field's
        // kind is not shown to the LLM.
        for (py::handle f : entity.attr("categorical_fields")()) fields.append(f);
        for (py::handle f : entity.attr("numeric_fields")()) fields.append(f);
        std::string fields_text = labels_text(fields, resolved);
        if (fields_text.empty()) fields_text = "(none)";
        const std::string language = language_name(resolved);
        std::string prompt = text_of(own("native_syntax_reference_snippet")()) + "\n\n";
        const std::string vocabulary = text_of(own("_load_synonym_vocabulary")(resolved));
        // The blank line is added only together with a vocabulary, so a locale without one leaves
        // no gap in the prompt.
        if (!vocabulary.empty()) prompt += vocabulary + "\n\n";
        prompt += "You are suggesting what a user could ask about data available through an External Database "
                  "Connector, specifically its \"" +
                  label +
                  "\" entity.\nUse these exact real names -- they are the actual data available through this "
                  "connector; never invent, guess, or paraphrase a table/field name that isn't listed here.\nEntity: " +
                  label + "\nRelated entities: " + related + "\nFields: " + fields_text + "\n\nProduce exactly " +
                  text_of(llm_share) +
                  " \"connector_data\" suggestions -- native-syntax-styled questions about this data, phrased using "
                  "the native syntax guidelines above so they can be answered without an LLM, using only the real "
                  "names given above.\nWrite every suggestion's \"text\" in " +
                  language +
                  ".\nReturn ONLY a JSON array, no prose, no markdown fences: [{\"category\": \"connector_data\", "
                  "\"text\": \"...\"}, ...]";
        // The guard covers the call, the parsing and the copying of items. A failure here is
        // logged and the LLM-free methods below still run, while an error raised during the
        // building of the prompt goes to the caller.
        try {
            py::object raw = timed_invoke(llm, prompt);
            py::object items = own("_sanitize_suggestions")(own("_parse_json_suggestions")(raw));
            const long long share = py::cast<long long>(llm_share);
            long long taken = 0;
            for (py::handle item : items) {
                // The LLM may return more than it was asked for, so the surplus is cut: with a
                // share of 2 and three items, taken is 0 and 1 for the first two, and the third
                // stops the loop.
                if (taken++ >= share) break;
                result.append(item);
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            std::string message = error_text(e);
            log1([message] { return "kelvane.generate_dbconnector_show_data_suggestions: LLM call failed: " + message; });
        }
    }
    py::object native = shares[py::str("native")];
    if (py::cast<long long>(native) > 0) {
        // The share is passed on as the Python object it came as; the cast above serves only the
        // comparison. No guard surrounds this call, so its exceptions reach the caller.
        for (py::handle item : own("_generate_native_syntax_suggestions")(entity, native, resolved)) result.append(item);
    }
    py::object plan = shares[py::str("deterministic_plan")];
    if (py::cast<long long>(plan) > 0) {
        for (py::handle item : own("_generate_deterministic_plan_suggestions")(entity, plan, resolved)) {
            result.append(item);
        }
    }
    return result;
}

}  // namespace

void bind_connector_page(py::module_& m) {
    // The session argument is required from callers but is not used by the function. A count of
    // None falls back to the configured number, and a locale of None is left to the locale
    // resolver.
    m.def("generate_dbconnector_show_data_suggestions", &generate_dbconnector_show_data_suggestions,
          py::arg("connector"), py::arg("table_scope"), py::arg("session"), py::arg("count") = py::none(),
          py::arg("locale") = py::none());
}

}  // namespace kestrum::kelvane
