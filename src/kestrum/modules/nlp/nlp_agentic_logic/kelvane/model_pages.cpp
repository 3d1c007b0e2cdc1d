// The "Suggest what to ask" panels of a host model's list page and of one record's show page: the LLM,
// native-syntax and deterministic-plan methods, by the configured shares.
#include <string>
#include <vector>

#include "kelvane.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::kelvane {

using namespace pybind11::literals;

namespace {

// Counts values written into the prompt; fields skipped for being null or sensitive do not use it
// up.
constexpr Py_ssize_t kMaxRecordValues = 20;

// The LLM items of one page: the reply parsed, sanitised and cut to the share; a failure logged.
void append_llm_items(py::list& result, const py::object& llm, const std::string& prompt, bool has_candidates,
                      long long share, const char* function) {
    try {
        py::object raw = timed_invoke(llm, prompt);
        // Sanitising comes before the cut, so a dropped item does not use up a place.
        // has_candidates decides whether alert actions must read as new proposals.
        py::object items = own("_sanitize_suggestions")(own("_parse_json_suggestions")(raw), py::bool_(has_candidates));
        long long taken = 0;
        for (py::handle item : items) {
            // The model may return more items than asked for; the first ones in reply order win.
            // With a share of 4, six surviving items give 4 and three give 3, with no refill.
            if (taken >= share) break;
            result.append(item);
            ++taken;
        }
    } catch (py::error_already_set& e) {
        // An ordinary error costs just the LLM items, as run_methods goes on to the other two
        // methods. KeyboardInterrupt and SystemExit do not derive from Exception and pass through.
        if (!e.matches(PyExc_Exception)) throw;
        std::string message = error_text(e);
        std::string name = function;
        log1([name, message] { return "kelvane." + name + ": LLM call failed: " + message; });
    }
}

// The three counts as text, ready to be joined into the prompt. Their order is that of the
// categories there: interesting facts, alert actions, tool sentences.
struct Budget {
    std::string first, second, third;
};

Budget split_three(const py::object& share) {
    // _split_budget is asked for three parts and must return at least that many, as they are read
    // by position.
    py::list counts = own("_split_budget")(share, 3);
    return {text_of(counts[0]), text_of(counts[1]), text_of(counts[2])};
}

// Steps shared by both pages once the page's own LLM method is known.
template <class LlmMethod>
py::list run_methods(const py::object& model_cls, const py::object& count_arg, const py::object& locale,
                     LlmMethod&& llm_method) {
    // Availability has to be known before the shares are computed, because _resolve_method_shares
    // takes it as an input.
    py::object pair = own("_llm_and_availability_for_suggestion_methods")();
    py::object llm = pair[py::int_(0)];
    // A true flag with no client object counts as unavailable, so both parts of the pair must
    // agree.
    const bool available = truthy(pair[py::int_(1)]) && !llm.is_none();
    py::object count = resolved_count(count_arg);
    py::object resolved = own("_resolve_suggestion_locale")(locale);
    py::object shares = own("_resolve_method_shares")(count, "llm_available"_a = available);
    py::list result;
    // A share of zero skips its method. For the LLM that saves the page's prompt building and
    // alert lookup as well as the call. The result keeps the order LLM, native syntax, plan.
    py::object llm_share = shares[py::str("llm")];
    if (py::cast<long long>(llm_share) > 0) llm_method(result, llm, resolved, llm_share);
    py::object native = shares[py::str("native")];
    if (py::cast<long long>(native) > 0) {
        for (py::handle item : own("_generate_native_syntax_suggestions")(model_cls, native, resolved)) result.append(item);
    }
    py::object plan = shares[py::str("deterministic_plan")];
    if (py::cast<long long>(plan) > 0) {
        for (py::handle item : own("_generate_deterministic_plan_suggestions")(model_cls, plan, resolved)) {
            result.append(item);
        }
    }
    return result;
}

// When the panel is switched off by its setting, an empty list returns before any client, session
// or model is touched. Otherwise run_methods drives the page, and the lambda adds what is special
// to it: a prompt built from column names, alert candidates and tools.
py::list generate_model_list_suggestions(const py::object& model_cls, const py::object& session,
                                         const py::object& count, const py::object& locale) {
    if (!setting_bool(settings(), "enable_kelvane_panel", true)) return py::list();
    // The lambda captures by reference, which holds because run_methods calls it before returning
    // and does not store it.
    return run_methods(model_cls, count, locale, [&](py::list& result, const py::object& llm, const py::object& resolved,
                                                      const py::object& share) {
        Budget budget = split_three(share);
        // Display labels replace class and column names, in line with the prompt's ban on raw
        // identifiers. The flag is true for a model name and false for a field name.
        const std::string model_label = text_of(label_of(model_cls.attr("__name__"), true, resolved));
        std::vector<std::string> fields;
        for (py::handle column : model_cls.attr("__table__").attr("columns")) {
            fields.push_back(text_of(label_of(column.attr("name"), false, resolved)));
        }
        const std::string language = language_name(resolved);
        // The instructions below speak of guidelines "above", and this head is the text that
        // precedes them, so it must stay first.
        std::string prompt = prompt_head(resolved);
        const std::string tools = tools_text();
        py::object candidates = own("_exception_alert_candidates_for_model")(model_cls, session);
        prompt += "You are suggesting what a user could ask about the \"" + model_label +
                  "\" model on its list page.\nUse these exact display names for the model and its fields -- they "
                  "are already natural, human-readable, and in the user's own language; never invent a paraphrase "
                  "and never use a raw technical/code identifier.\nModel fields: ";
        for (size_t i = 0; i < fields.size(); ++i) prompt += (i ? ", " : "") + fields[i];
        // The candidates and tools must come before the numbered instructions, which refer to them
        // as "listed above".
        prompt += "\n\nExisting candidate actions from this model's Exception Alert Definitions (reuse verbatim if "
                  "any are listed; only propose a new one if none are):\n" +
                  candidates_block(candidates);
        prompt += "\n\nActionable tools available (a sentence phrased to invoke one triggers it via the "
                  "agent/deterministic layer):\n" +
                  tools;
        // The category names are a contract with _sanitize_suggestions, which tests for the
        // "tool_on_" prefix and for "exception_alert_action". Renaming one here without changing
        // it there would switch off its rule.
        prompt += "\n\nProduce exactly " + budget.first + " \"interesting_fact\", " + budget.second +
                  " \"exception_alert_action\", and " + budget.third +
                  " \"tool_on_model\" suggestions:\n1. \"interesting_fact\" -- a native-syntax-styled question "
                  "surfacing an interesting fact about this model (counts, extremes, groupings), phrased using the "
                  "native syntax guidelines above, answerable without an LLM.\n2. \"exception_alert_action\" -- "
                  "reuse a candidate action listed above verbatim if any fit; otherwise phrase a plausible new one "
                  "for this kind of exception. Never state that none exist and never ask the user to select one "
                  "that doesn't exist -- if none are listed above, this must read as a proposal for a NEW one.\n3. "
                  "\"tool_on_model\" -- a sentence phrased naturally (no native-syntax constraints) that would "
                  "invoke one of the actionable tools above, relevant to this model. Describe the action in plain "
                  "language only -- never mention a tool's internal name, key, or any HTTP method/path "
                  "syntax.\nWrite every suggestion's \"text\" in " +
                  language +
                  ".\nReturn ONLY a JSON array, no prose, no markdown fences: [{\"category\": "
                  "\"interesting_fact\"|\"exception_alert_action\"|\"tool_on_model\", \"text\": \"...\"}, ...]";
        // With no candidates the flag is false and alert items face the stricter proposal check.
        append_llm_items(result, llm, prompt, py::len(candidates) > 0, py::cast<long long>(share),
                         "generate_model_list_suggestions");
    });
}

// Works like the list page but reads one record first. If no row has the key, the result is empty
// and the native and plan methods do not run either.
py::list generate_model_show_suggestions(const py::object& model_cls, const py::object& pk_value,
                                         const py::object& session, const py::object& count, const py::object& locale) {
    if (!setting_bool(settings(), "enable_kelvane_panel", true)) return py::list();
    py::object pk_name = native::import_name("corvane_framework.models", "get_pk_field_name")(model_cls);
    // The column attribute's __eq__ is called by name to get an expression for where(); pybind11's
    // equal() would turn the comparison into a C++ bool.
    py::object stmt = own("select")(model_cls).attr("where")(
        py::getattr(model_cls, py::str(pk_name)).attr("__eq__")(pk_value));
    py::object record = session.attr("exec")(stmt).attr("first")();
    if (record.is_none()) return py::list();
    return run_methods(model_cls, count, locale, [&](py::list& result, const py::object& llm, const py::object& resolved,
                                                      const py::object& share) {
        Budget budget = split_three(share);
        const std::string model_label = text_of(label_of(model_cls.attr("__name__"), true, resolved));
        py::object sensitive = native::import_name(kGrellin, "_is_sensitive_field_name");
        std::vector<std::string> pairs;
        for (py::handle item : record.attr("model_dump")().attr("items")()) {
            // The limit counts kept pairs, not fields seen: of 25 fields with 3 null and 1
            // sensitive, 21 qualify and the first 20 are used.
            if (static_cast<Py_ssize_t>(pairs.size()) >= kMaxRecordValues) break;
            py::object name = item[py::int_(0)];
            py::object value = item[py::int_(1)];
            if (value.is_none() || truthy(sensitive(name))) continue;
            pairs.push_back(text_of(label_of(name, false, resolved)) + "=" + text_of(value));
        }
        const std::string language = language_name(resolved);
        std::string prompt = prompt_head(resolved);
        const std::string tools = tools_text();
        py::object candidates = own("_exception_alert_candidates_for_object")(model_cls, pk_value, session);
        // Names the record in words that still make sense away from the page: a model labelled
        // "Order" with key id 42 gives "Order, which has the ID 42".
        const std::string reference =
            model_label + ", which has the " + text_of(own("_pk_field_for_prompt")(pk_name)) + " " + text_of(pk_value);
        prompt += "You are suggesting what a user could ask about this specific \"" + model_label +
                  "\" record on its show page.\nUse these exact display names for the model and its fields -- they "
                  "are already natural, human-readable, and in the user's own language; never invent a paraphrase "
                  "and never use a raw technical/code identifier.\nTo refer to this exact record in a suggestion, "
                  "use: \"" +
                  reference + "\" -- never say \"this record\" or \"the current record\".\nRecord values: ";
        for (size_t i = 0; i < pairs.size(); ++i) prompt += (i ? ", " : "") + pairs[i];
        prompt += "\n\nExisting candidate actions from Exception Alert Definitions raised against this specific "
                  "record (reuse verbatim if any are listed; only propose a new one if none are):\n" +
                  candidates_block(candidates);
        prompt += "\n\nActionable tools available (a sentence phrased to invoke one triggers it via the "
                  "agent/deterministic layer):\n" +
                  tools;
        // "tool_on_object" shares the "tool_on_" prefix with the list page's category, so the same
        // leak check covers it.
        prompt += "\n\nProduce exactly " + budget.first + " \"interesting_fact\", " + budget.second +
                  " \"exception_alert_action\", and " + budget.third +
                  " \"tool_on_object\" suggestions:\n1. \"interesting_fact\" -- a native-syntax-styled question "
                  "about the " +
                  reference +
                  "'s own field values, phrased using the native syntax guidelines above, answerable without an "
                  "LLM.\n2. \"exception_alert_action\" -- reuse a candidate action listed above verbatim if any "
                  "fit; otherwise phrase a plausible new one for this record's situation. Never state that none "
                  "exist and never ask the user to select one that doesn't exist -- if none are listed above, this "
                  "must read as a proposal for a NEW one.\n3. \"tool_on_object\" -- a sentence phrased naturally "
                  "(no native-syntax constraints) that would invoke one of the actionable tools above, scoped to "
                  "the " +
                  reference +
                  ". Describe the action in plain language only -- never mention a tool's internal name, key, or "
                  "any HTTP method/path syntax.\nWrite every suggestion's \"text\" in " +
                  language +
                  ".\nReturn ONLY a JSON array, no prose, no markdown fences: [{\"category\": "
                  "\"interesting_fact\"|\"exception_alert_action\"|\"tool_on_object\", \"text\": \"...\"}, ...]";
        append_llm_items(result, llm, prompt, py::len(candidates) > 0, py::cast<long long>(share),
                         "generate_model_show_suggestions");
    });
}

}  // namespace

// count and locale may be omitted: resolved_count settles a missing count, and a missing locale
// becomes "en".
void bind_model_pages(py::module_& m) {
    m.def("generate_model_list_suggestions", &generate_model_list_suggestions, py::arg("model_cls"), py::arg("session"),
          py::arg("count") = py::none(), py::arg("locale") = py::none());
    m.def("generate_model_show_suggestions", &generate_model_show_suggestions, py::arg("model_cls"),
          py::arg("pk_value"), py::arg("session"), py::arg("count") = py::none(), py::arg("locale") = py::none());
}

}  // namespace kestrum::kelvane
