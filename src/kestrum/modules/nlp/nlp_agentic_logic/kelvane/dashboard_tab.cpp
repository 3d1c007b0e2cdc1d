// The "Suggest what to ask" panel of a dashboard tab: questions and tool sentences over the tab's models
// together (LLM, grounded in a few sampled records), beside the native-syntax and plan methods on one
// model of the tab picked at random.
#include <string>

#include "kelvane.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::kelvane {

using namespace pybind11::literals;

namespace {

// Produces the suggestions for a set of models shown together on a dashboard tab. The requested
// count is divided into shares for the LLM, native-syntax and plan methods, and their results are
// appended in that order. The LLM prompt combines the model labels, the available tools and short
// texts of sampled records, which are read through the caller's session. A model that cannot be
// sampled is left out of the prompt, and a failed LLM call leaves the other two methods to run.
// The constant bounds the text of each sampled record, so wide rows do not swell the prompt.
constexpr Py_ssize_t kSampleChars = 200;

// The class's Python name goes through the display-label function in the module's own dict, looked
// up at each call, so a replacement placed in that dict takes effect here too.
py::object model_label(const py::handle& cls, const py::object& locale) {
    return own("_display_label")(cls.attr("__name__"), "is_model"_a = true, "locale"_a = locale);
}

// The first `kSampleChars` code points of a text.
std::string cut(const py::object& text) {
    py::str s(text);
    // The end index is clamped to the string's length, so a text of 50 characters comes back whole
    // and one of 500 keeps its first 200. Counting code points on the Python string, before the
    // conversion to std::string, means no multi-byte character is split.
    PyObject* head = PyUnicode_Substring(s.ptr(), 0, kSampleChars);
    if (!head) throw py::error_already_set();
    return text_of(py::reinterpret_steal<py::object>(head));
}

// Whether a failed statement leaves the session's transaction unusable (PostgreSQL): each sample then
// runs in a savepoint of its own, so that one model that cannot be read does not cost the others.
bool aborts_on_error(const py::object& session) {
    // Both methods are needed: one to learn the database, the other to open savepoints. A session
    // object lacking either is sampled with plain statements.
    if (!py::hasattr(session, "get_bind") || !py::hasattr(session, "begin_nested")) return false;
    py::object bind;
    try {
        bind = session.attr("get_bind")();
    } catch (py::error_already_set& e) {
        // A session whose bind cannot be determined is treated like one that needs no savepoints.
        // Exceptions outside the Exception hierarchy still pass through.
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    return text_of(bind.attr("dialect").attr("name")) == "postgresql";
}

// "- (<model label>) <record text>" lines of up to `sample_size` records per class; a class that cannot be
// read is logged and left out.
std::string sample_block(const py::object& model_classes, const py::object& session, const py::object& sample_size,
                         const py::object& resolved) {
    py::object sensitive = native::import_name(kGrellin, "_is_sensitive_field_name");
    // Asked once for the whole block, since the session is the same for each of the classes.
    const bool guarded = aborts_on_error(session);
    std::string out;
    for (py::handle cls : model_classes) {
        py::object rows;
        try {
            py::object statement = own("select")(cls).attr("limit")(sample_size);
            if (guarded) {
                // The savepoint is opened inside the outer try, so a failure to open it also costs
                // only this class.
                py::object savepoint = session.attr("begin_nested")();
                try {
                    rows = session.attr("exec")(statement).attr("all")();
                } catch (py::error_already_set&) {
                    // Rolling back to the savepoint undoes the failed statement alone and makes
                    // the transaction usable for the next class. The bare rethrow then hands the
                    // original exception to the outer catch, which decides between logging and
                    // passing it on. This inner handler takes any Python error, so an interrupt
                    // also rolls the savepoint back before it leaves.
                    savepoint.attr("rollback")();
                    throw;
                }
                // The rows have been fetched in full by now, so closing the savepoint does not cut
                // off a result still being read.
                savepoint.attr("commit")();
            } else {
                rows = session.attr("exec")(statement).attr("all")();
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            std::string message = error_text(e);
            // Name and message are copied out before the lambda is made, because it runs only when
            // the line is printed.
            std::string name = text_of(cls.attr("__name__"));
            log1([name, message] {
                return "kelvane.generate_dashboard_tab_suggestions: could not sample " + name + ": " + message;
            });
            continue;
        }
        for (py::handle row : rows) {
            if (!out.empty()) out += "\n";
            // The cut applies to the record text alone; the label in front is extra. Fields
            // flagged as sensitive are handled by record_text before the cut. This part lies
            // outside the try, so an error in turning a record into text is not taken for a failed
            // sample.
            out += "- (" + text_of(model_label(cls, resolved)) + ") " +
                   cut(record_text(py::reinterpret_borrow<py::object>(row), sensitive));
        }
    }
    // A placeholder replaces the empty block so that the prompt's records heading is not left with
    // nothing under it. It appears when the classes have no rows or none could be read.
    if (out.empty()) out = "(no sample records available)";
    return out;
}

py::list generate_dashboard_tab_suggestions(const py::object& model_classes, const py::object& session,
                                            const py::object& count_arg, const py::object& locale,
                                            const py::object& sample_size) {
    // An empty tab ends here, which also guarantees that the random pick further down has at least
    // one model to choose from.
    if (!truthy(model_classes)) return py::list();
    if (!setting_bool(settings(), "enable_kelvane_panel", true)) return py::list();
    py::object pair = own("_llm_and_availability_for_suggestion_methods")();
    py::object llm = pair[py::int_(0)];
    // The shares below depend on this flag, so a client that is None must not count as usable even
    // when availability was reported.
    const bool usable = truthy(pair[py::int_(1)]) && !llm.is_none();
    py::object count = resolved_count(count_arg);
    py::object resolved = own("_resolve_suggestion_locale")(locale);
    py::object shares = own("_resolve_method_shares")(count, "llm_available"_a = usable);
    py::list result;

    py::object llm_share = shares[py::str("llm")];
    const long long share = py::cast<long long>(llm_share);
    if (share > 0) {
        // The LLM's share is divided once more, over the three categories of the prompt. The
        // positions matter: 0 is follow_up, 1 is tool_on_models and 2 is tool_on_objects, in the
        // order the prompt text names them.
        py::list budget = own("_split_budget")(llm_share, 3);
        std::string labels;
        for (py::handle cls : model_classes) {
            if (!labels.empty()) labels += ", ";
            labels += text_of(model_label(cls, resolved));
        }
        const std::string language = language_name(resolved);
        const std::string head = prompt_head(resolved);
        const std::string tools = tools_text();
        // Records are read only on this branch, so a request without an LLM share runs no sampling
        // queries. All the prompt's parts are gathered before the try, and an error in one of them
        // reaches the caller.
        const std::string samples = sample_block(model_classes, session, sample_size, resolved);
        std::string prompt = head;
        prompt += "You are suggesting what a user could ask about a Dashboard tab containing the following models "
                  "together: " +
                  labels;
        prompt += "\n\nUse these exact model display names -- they are already natural, human-readable, and in the "
                  "user's own language; never invent a paraphrase and never use a raw technical/code identifier.\n"
                  "Sample real records currently in these models (use one verbatim when relevant, don't invent a "
                  "record that isn't listed):\n" +
                  samples;
        prompt += "\n\nActionable tools available (a sentence phrased to invoke one triggers it via the "
                  "agent/deterministic layer):\n" +
                  tools;
        // The three numbers are written into the instructions as text: a split of 2, 1 and 1 asks
        // for exactly 2 follow_up, 1 tool_on_models and 1 tool_on_objects.
        prompt += "\n\nProduce exactly " + text_of(budget[0]) + " \"follow_up\", " + text_of(budget[1]) +
                  " \"tool_on_models\", and " + text_of(budget[2]) +
                  " \"tool_on_objects\" suggestions:\n1. \"follow_up\" -- a native-syntax-styled question that "
                  "relates or spans the models above collectively (e.g. comparing/joining them), phrased using the "
                  "native syntax guidelines, answerable without an LLM.\n2. \"tool_on_models\" -- a sentence "
                  "phrased naturally that would invoke one of the actionable tools above, relevant to the SET of "
                  "models above (not just one). Describe the action in plain language only -- never mention a "
                  "tool's internal name, key, or any HTTP method/path syntax.\n3. \"tool_on_objects\" -- a sentence "
                  "phrased naturally that would invoke one of the actionable tools above, grounded in one or more of "
                  "the SAMPLE RECORDS listed above (reference them by their shown label). Same plain-language rule "
                  "as above.\nWrite every suggestion's \"text\" in " +
                  language +
                  ".\nReturn ONLY a JSON array, no prose, no markdown fences: [{\"category\": "
                  "\"follow_up\"|\"tool_on_models\"|\"tool_on_objects\", \"text\": \"...\"}, ...]";
        try {
            py::object raw = timed_invoke(llm, prompt);
            py::object items = own("_sanitize_suggestions")(own("_parse_json_suggestions")(raw));
            long long taken = 0;
            for (py::handle item : items) {
                // The limit applies to the total and not to each category. With a share of 4 and
                // six items the first four are kept, whatever categories they carry, so the
                // reply's order decides which ones remain.
                if (taken++ >= share) break;
                result.append(item);
            }
        } catch (py::error_already_set& e) {
            // Items appended before a failure stay in the result, and the LLM-free methods below
            // go on adding theirs. The missing suggestions are not made up for by larger shares
            // elsewhere.
            if (!e.matches(PyExc_Exception)) throw;
            std::string message = error_text(e);
            log1([message] { return "kelvane.generate_dashboard_tab_suggestions: LLM call failed: " + message; });
        }
    }
    py::object native = shares[py::str("native")];
    py::object plan = shares[py::str("deterministic_plan")];
    const bool want_native = py::cast<long long>(native) > 0;
    const bool want_plan = py::cast<long long>(plan) > 0;
    // The draw is made only when one of the two methods has a share, so a request served by the
    // LLM alone does not touch the random generator.
    if (want_native || want_plan) {
        // Both LLM-free methods work on the same model, picked uniformly.
        py::object picked = own("random").attr("choice")(model_classes);
        if (want_native) {
            for (py::handle item : own("_generate_native_syntax_suggestions")(picked, native, resolved)) {
                result.append(item);
            }
        }
        if (want_plan) {
            for (py::handle item : own("_generate_deterministic_plan_suggestions")(picked, plan, resolved)) {
                result.append(item);
            }
        }
    }
    return result;
}

}  // namespace

void bind_dashboard_tab(py::module_& m) {
    // The default sample size is per model, so a tab of four models contributes at most 12 record
    // lines to the prompt.
    m.def("generate_dashboard_tab_suggestions", &generate_dashboard_tab_suggestions, py::arg("model_classes"),
          py::arg("session"), py::arg("count") = py::none(), py::arg("locale") = py::none(),
          py::arg("sample_size") = 3);
}

}  // namespace kestrum::kelvane
