// The "Suggest what to ask" panel of one exception alert's show page: facts about the alert, its
// candidate actions and the record it applies to (LLM), beside the native-syntax and plan methods.
#include <string>
#include <vector>

#include "kelvane.hpp"
#include "kestrum/native/key_ranges.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::kelvane {

using namespace pybind11::literals;

namespace {

// Limits how many alert fields are written into the prompt. Fields that are left out do not use up
// the limit.
constexpr Py_ssize_t kMaxAlertValues = 20;

py::object sensitive_names() { return native::import_name(kGrellin, "_is_sensitive_field_name"); }

// The record an alert applies to (its first link), with its text form; None when the host keeps no
// entity registry, the alert has no link, or the registry row, its model or the record is gone.
py::object resolve_alert_affected_record(const py::object& alert, const py::object& session) {
    py::object entities = host_entity_registry("_resolve_alert_affected_record");
    if (entities.is_none()) return py::none();
    py::object link = native::import_name(kAlertModels, "alert_applies_to_object");
    // __eq__ is called by name to get the query expression that the column builds, not a truth
    // value. The statement asks only for the key of the linked record, which is looked up in the
    // steps below.
    py::object stmt =
        own("select")(link.attr("eid_to")).attr("where")(link.attr("eid_from").attr("__eq__")(alert.attr("eid")));
    py::object eid_to = session.attr("exec")(stmt).attr("first")();
    if (eid_to.is_none()) return py::none();
    // The link holds a key but not the kind of record. The registry row under that key names the
    // type, the type leads to the model, and the same key then reads the record from that model.
    py::object entity = session.attr("get")(entities, eid_to);
    if (entity.is_none()) return py::none();
    py::object find_model = native::import_name("corvane_framework.utils.tamberl", "dw_obtain_model_by_name");
    py::object model = find_model(entity.attr("type"));
    if (model.is_none()) return py::none();
    py::object record = session.attr("get")(model, eid_to);
    if (record.is_none()) return py::none();
    // The caller takes the pair apart by position, record first and text second, and treats None
    // as "no record", which also removes the third category from the prompt.
    return py::make_tuple(record, record_text(record, sensitive_names()));
}

// "<model label>, which has the <key field> <value>", or the record's label when it cannot be built.
std::string record_reference(const py::object& record, const py::object& label, const py::object& resolved) {
    // Every part can fail on an unusual model, such as one without a readable key field. The label
    // is then good enough, and one odd record does not cost the whole panel.
    try {
        py::object cls = py::type::of(record);
        const std::string model_label = text_of(label_of(cls.attr("__name__"), true, resolved));
        py::object pk = native::import_name("corvane_framework.models", "get_pk_field_name")(cls);
        const std::string field = text_of(own("_pk_field_for_prompt")(pk));
        const std::string value = text_of(py::getattr(record, py::str(pk)));
        return model_label + ", which has the " + field + " " + value;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return text_of(label);
    }
}

// Run before the alert is read, so that the query does not meet a table that lacks expected
// columns. A session without get_bind falls back to the helper's own default connection handling
// by calling it with no argument.
void ensure_alert_tables(const py::object& session) {
    py::object ensure = native::import_name(kAlertModels, "ensure_exception_alert_columns");
    if (py::hasattr(session, "get_bind")) {
        ensure(session.attr("get_bind")());
    } else {
        ensure();
    }
}

// The total count is divided into shares for three methods, and the results are appended in a
// fixed order: LLM, native syntax, then plan. A disabled panel, a key out of range and an unknown
// alert each give an empty list, not an error.
py::list generate_exceptionalert_show_suggestions(const py::object& alert_eid, const py::object& session,
                                                  const py::object& count_arg, const py::object& locale) {
    if (!setting_bool(settings(), "enable_kelvane_panel", true)) return py::list();
    py::object alert_model = native::import_name(kAlertModels, "Exceptionalert");
    ensure_alert_tables(session);
    // A key beyond what the alert table's key column holds names no alert (the driver would refuse it).
    if (PyLong_Check(alert_eid.ptr()) &&
        !native::fits_record_key(alert_model, alert_eid, native::session_dialect(session, alert_model))) {
        return py::list();
    }
    py::object alert = session.attr("get")(alert_model, alert_eid);
    if (alert.is_none()) return py::list();

    py::object pair = own("_llm_and_availability_for_suggestion_methods")();
    py::object llm = pair[py::int_(0)];
    // Both conditions are needed, the availability flag and an actual model object. The result
    // goes into the division of shares below, so the count can be split with the LLM's absence in
    // mind.
    const bool usable = truthy(pair[py::int_(1)]) && !llm.is_none();
    py::object count = resolved_count(count_arg);
    py::object resolved = own("_resolve_suggestion_locale")(locale);
    py::object shares = own("_resolve_method_shares")(count, "llm_available"_a = usable);
    py::list result;

    py::object llm_share = shares[py::str("llm")];
    const long long budget_total = py::cast<long long>(llm_share);
    // With no LLM share, the affected record, the candidate actions and the prompt are not worked
    // out at all, which saves their queries.
    if (budget_total > 0) {
        py::object affected = own("_resolve_alert_affected_record")(alert, session);
        const bool has_record = !affected.is_none();
        // The number of parts must match the number of categories in the prompt. budget[2] exists
        // only when there is a record, and it is read only inside that branch.
        py::list budget = own("_split_budget")(llm_share, has_record ? 3 : 2);

        py::object sensitive = sensitive_names();
        std::string fields;
        Py_ssize_t listed = 0;
        for (py::handle item : alert.attr("model_dump")().attr("items")()) {
            // Counts listed fields, not visited ones: of 30 fields with 5 empty ones among them,
            // the first 20 of the other 25 are written.
            if (listed >= kMaxAlertValues) break;
            py::object name = item[py::int_(0)];
            py::object value = item[py::int_(1)];
            // The name is tested before the value is turned into text, so a field classed as
            // sensitive does not enter this list. Empty fields are left out because they give
            // nothing to ask about.
            if (value.is_none() || truthy(sensitive(name))) continue;
            // The old count decides on the comma and is raised in the same step, so the first
            // field has none before it: "a=1, b=2".
            if (listed++) fields += ", ";
            fields += text_of(label_of(name, false, resolved)) + "=" + text_of(value);
        }
        const std::string language = language_name(resolved);
        const std::string head = prompt_head(resolved);
        // The helper takes a list of alerts, so this single one is wrapped.
        py::list one;
        one.append(alert);
        py::object candidates = own("_exception_alert_candidate_sentences")(one);
        const bool has_candidates = py::len(candidates) > 0;
        const std::string reference = "Exceptionalert, which has the eid " + text_of(alert_eid);

        std::vector<std::string> lines = {
            "1. \"interesting_fact\" (" + text_of(budget[0]) + ") -- a native-syntax-styled question about the " +
                reference +
                "'s own field values, phrased using the native syntax guidelines above, answerable without an LLM.",
            "2. \"exception_alert_action\" (" + text_of(budget[1]) +
                ") -- reuse a candidate action listed above verbatim if any fit; otherwise phrase a plausible new "
                "one for this alert's situation. Never state that none exist and never ask the user to select one "
                "that doesn't exist -- if none are listed above, this must read as a proposal for a NEW one."};
        // These names must match those in the numbered lines above, because this text tells the
        // model which categories its JSON may contain. The third is added only together with its
        // line.
        std::string alternatives = "\"interesting_fact\"|\"exception_alert_action\"";
        std::string affected_block;
        if (has_record) {
            py::object record = affected[py::int_(0)];
            py::object label = affected[py::int_(1)];
            const std::string record_ref = record_reference(record, label, resolved);
            affected_block = "\nThe record this alert applies to: " + text_of(label) +
                             " -- refer to it in a suggestion as \"" + record_ref +
                             "\", never as \"that record\" or \"the affected record\".\n";
            lines.push_back("3. \"affected_record\" (" + text_of(budget[2]) +
                            ") -- a natural sentence asking about the " + record_ref + ".");
            alternatives += "|\"affected_record\"";
        }

        // The order is deliberate in its references: the lines speak of guidelines and candidate
        // actions "above", so the head and the candidate block have to come before them.
        std::string prompt = head;
        prompt += "You are suggesting what a user could ask about this specific Exception Alert on its show page.\n"
                  "Use these exact field display names -- they are already natural, human-readable, and in the "
                  "user's own language; never invent a paraphrase and never use a raw technical/code identifier.\n"
                  "To refer to this alert in a suggestion, use: \"" +
                  reference + "\" -- never say \"this alert\" or \"the current alert\".\nAlert field values: " +
                  fields + "\n" + affected_block +
                  "\nExisting candidate actions from this alert's own Exception Definition (reuse verbatim if any "
                  "are listed; only propose a new one if none are):\n" +
                  candidates_block(candidates) + "\n\nProduce exactly " + std::to_string(budget_total) +
                  " suggestions total, split across these categories:\n";
        // Puts a line break between the categories but not before the first, since the text before
        // it already ends with one.
        for (size_t i = 0; i < lines.size(); ++i) prompt += (i ? "\n" : "") + lines[i];
        prompt += "\nWrite every suggestion's \"text\" in " + language +
                  ".\nReturn ONLY a JSON array, no prose, no markdown fences: [{\"category\": " + alternatives +
                  ", \"text\": \"...\"}, ...]";

        // Only the call and the handling of its answer are guarded. An ordinary failure is logged
        // and costs just the LLM's part, so the two methods below still fill theirs; an error
        // while the prompt is being built goes to the caller.
        try {
            py::object raw = timed_invoke(llm, prompt);
            // The raw answer is parsed first and then filtered. The filter is told whether the
            // alert has candidate actions, because the prompt asks for different wording in the
            // two cases.
            py::object items = own("_sanitize_suggestions")(own("_parse_json_suggestions")(raw),
                                                            "has_alert_candidates"_a = has_candidates);
            // The model may return more than it was asked for, so the list is cut: 7 items on a
            // budget of 5 leave 5. A shorter answer is not filled up.
            long long taken = 0;
            for (py::handle item : items) {
                if (taken++ >= budget_total) break;
                result.append(item);
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            std::string message = error_text(e);
            log1([message] { return "kelvane.generate_exceptionalert_show_suggestions: LLM call failed: " + message; });
        }
    }
    // The LLM-free methods speak of the alert model as a whole.
    py::object native = shares[py::str("native")];
    // The share itself is passed on as the count for the helper, and a share of zero skips the
    // call.
    if (py::cast<long long>(native) > 0) {
        for (py::handle item : own("_generate_native_syntax_suggestions")(alert_model, native, resolved)) {
            result.append(item);
        }
    }
    py::object plan = shares[py::str("deterministic_plan")];
    if (py::cast<long long>(plan) > 0) {
        for (py::handle item : own("_generate_deterministic_plan_suggestions")(alert_model, plan, resolved)) {
            result.append(item);
        }
    }
    return result;
}

}  // namespace

// `count` and `locale` may be left out; None is passed on to the helpers that resolve each of
// them. The first name is also the one under which the generator asks for the affected record, so
// the two must stay the same.
void bind_alert_page(py::module_& m) {
    m.def("_resolve_alert_affected_record", &resolve_alert_affected_record, py::arg("alert"), py::arg("session"));
    m.def("generate_exceptionalert_show_suggestions", &generate_exceptionalert_show_suggestions, py::arg("alert_eid"),
          py::arg("session"), py::arg("count") = py::none(), py::arg("locale") = py::none());
}

}  // namespace kestrum::kelvane
