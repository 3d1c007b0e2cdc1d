// The console's key figures: the deterministic plans, the API-tools registry, the combined savings
// and confidence summary, and the four personalization cards. Each source is guarded on its own: a
// failing one gives its figures' defaults and one log line naming it, and the route still answers.
#include <optional>
#include <string>
#include <unordered_set>

#include "chat_endpoints.hpp"
#include "console.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::pelmar::console {

using namespace pybind11::literals;

namespace {

// A builder's result, or an empty mapping when it fails or gives no mapping (logged, naming it).
template <class Call>
py::object guarded(const std::string& who, Call&& call) {
    // The mapping check runs inside the try as well, so an error it raises is handled like one
    // from the builder.
    try {
        py::object result = call();
        // A plain dict passes on the first test; the import of `Mapping` is needed only for other
        // kinds of mapping.
        if (PyDict_Check(result.ptr()) || py::isinstance(result, kestrum::native::import_attr("collections.abc", "Mapping")))
            return result;
        // This path falls through to the empty dict at the end, the same outcome as an ordinary
        // exception.
        chat::attr("dw_log")(1, who + " gave no mapping:", py::str(py::type::of(result).attr("__name__")));
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log_failure(who, e);
    }
    // With an empty mapping each later pick() gives its fallback, so callers need no error branch
    // of their own.
    return py::dict();
}

// The fallback serves only an absent key: a key that is present with None comes through as None.
py::object pick(const py::object& result, const char* key, const py::object& fallback) {
    return result.attr("get")(key, fallback);
}

py::dict plans_summary() {
    py::object r = guarded("plans_summary: the plan-savings summary", [] {
        return neighbour(".nlp_agentic_logic.nodrin").attr("build_savings_summary")();
    });
    py::dict out;
    // A builder that gives only an `active_plan_count` of 3 yields 3, 0 and 0, so the three keys
    // are in the answer either way.
    for (const char* key : {"active_plan_count", "total_executions", "total_tokens_saved"}) out[key] = pick(r, key, py::int_(0));
    return out;
}

// Whether a registry entry's `enabled` member counts as on: absent, or anything but false, null, 0
// and the empty text.
bool enabled_value(PyObject* value) {
    // PyDict_GetItemString gives a null pointer for an absent key, which is kept apart from a
    // stored None: absent is on, None is off.
    if (value == nullptr) return true;
    if (value == Py_None || value == Py_False) return false;
    // Only the length matters: the text "0" is on, while the number 0 is off.
    if (PyUnicode_Check(value)) return PyUnicode_GET_LENGTH(value) != 0;
    if (PyLong_Check(value) || PyFloat_Check(value)) return PyObject_IsTrue(value) == 1;
    // Lists and objects end here and are on even when empty, which a plain Python truth test would
    // not give.
    return true;
}

// Counts the tools of the merged registry: all entries, those that are on, and the distinct
// modules they name.
py::dict api_tools_summary() {
    py::object tools = guarded("api_tools_summary: the API-tools registry", []() -> py::object {
        py::module_ registry = neighbour(".nlp_agentic_logic.fennick");
        py::object discovered = registry.attr("discover_api_tools_metadata")();
        py::object merged = registry.attr("load_and_merge_registry")(discovered);
        // An odd shape becomes an empty dict here, so guarded() accepts it without a log line and
        // the counts come out as zero.
        if (!PyDict_Check(merged.ptr())) return py::dict();
        py::object tools = merged.attr("get")("tools", py::dict());
        return PyDict_Check(tools.ptr()) ? tools : py::object(py::dict());
    });
    long total = 0, enabled = 0;
    std::unordered_set<std::string> modules;
    // Both ways out of guarded() give a real dict here, since the callback returns nothing else;
    // the unchecked borrow depends on that.
    for (auto [key, entry] : py::reinterpret_borrow<py::dict>(tools)) {
        (void)key;
        // Counted before the shape is checked, so an entry that is no object is still part of the
        // total and, never being enabled, ends up among the disabled. An entry with `enabled`
        // false, an empty object and a plain text give total 3, enabled 1, disabled 2.
        ++total;
        if (!PyDict_Check(entry.ptr())) continue;
        if (enabled_value(PyDict_GetItemString(entry.ptr(), "enabled"))) ++enabled;
        PyObject* module = PyDict_GetItemString(entry.ptr(), "module");
        // An absent, null or empty module leaves the tool in the counts above but adds no module.
        if (module == nullptr || module == Py_None || PyObject_IsTrue(module) != 1) continue;
        // Texts by their value; any other value by its type and representation.
        std::string k = PyUnicode_Check(module) ? "s" + py::cast<std::string>(py::handle(module))
                                                : "o" + py::cast<std::string>(py::repr(py::handle(module)));
        // The leading letter keeps the kinds apart: the text "5" is held as "s5" and the number 5
        // as "o5", which makes two modules.
        modules.insert(std::move(k));
    }
    py::dict out;
    out["total"] = total;
    out["enabled"] = enabled;
    out["disabled"] = total - enabled;
    out["modules"] = modules.size();
    return out;
}

// The flag beside each key picks the value for an absent one: null when true, 0 when false. Null
// suits an average, where 0 would read as a real score.
py::dict group(const py::object& r, std::initializer_list<std::pair<const char*, bool>> keys) {
    py::dict out;
    for (const auto& [key, nullable] : keys) out[key] = pick(r, key, nullable ? py::object(py::none()) : py::object(py::int_(0)));
    return out;
}

py::dict ai_skellan_summary(const py::object& request, const py::object& lang, const py::object& start_date,
                            const py::object& end_date) {
    py::object locale = chat::attr("_resolve_request_locale")(lang, request);
    // Declared outside the block below, so that the results outlive the locale guard.
    py::object native, confidence, plans, overview;
    {
        // The locale is set before any builder runs, and the guard lives to the closing brace, so
        // all four builders run under it. Moving a builder out of the block would run it without
        // the guard.
        chat::LocaleGuard restore(chat::attr("set_request_locale")(locale));
        // Gives back a callable and runs nothing yet: the module import and the builder call both
        // happen inside guarded(), whose try then covers them. The inner lambda captures by value,
        // so it holds its own references to the dates.
        auto range = [&](const char* module, const char* builder) {
            return [=] {
                return neighbour(module).attr(builder)("start_date"_a = start_date, "end_date"_a = end_date);
            };
        };
        native = guarded("ai_skellan_summary: the native-query savings summary",
                         range(".nlp_agentic_logic.varrick", "build_savings_summary"));
        confidence = guarded("ai_skellan_summary: the confidence summary",
                             range(".nlp_agentic_logic.calvet", "build_confidence_summary"));
        plans = guarded("ai_skellan_summary: the plan-savings summary",
                        range(".nlp_agentic_logic.nodrin", "build_savings_summary"));
        overview = guarded("ai_skellan_summary: the execution overview summary",
                           range(".nlp_agentic_logic.nessel", "build_execution_overview_summary"));
    }
    py::dict out;
    out["nl_analytical_queries"] = group(native, {{"total_tokens_saved", false}, {"total_queries_answered", false}});
    // The three confidences are null when there is nothing to average or the builder failed, while
    // the answer count falls back to 0.
    out["answers_confidence"] = group(confidence, {{"average_confidence", true},
                                                   {"deterministic_confidence", true},
                                                   {"probabilistic_confidence", true},
                                                   {"total_answers", false}});
    out["deterministic_savings"] = group(plans, {{"total_tokens_saved_input", false},
                                                 {"total_tokens_saved_output", false},
                                                 {"total_executions", false},
                                                 {"active_plan_count", false}});
    out["executions_savings"] = group(overview, {{"total_tokens_used", false},
                                                 {"total_tokens_saved", false},
                                                 {"total_monetary_value_used", false},
                                                 {"total_monetary_value_saved", false},
                                                 {"input_rate", false},
                                                 {"output_rate", false}});
    return out;
}

// Both labels are sent whatever the total, so the choice between singular and plural is left to
// the receiver.
py::dict card(long total, const char* singular, const char* plural) {
    py::dict out;
    out["total"] = total;
    out["label_singular"] = singular;
    out["label_plural"] = plural;
    return out;
}

// The number of items of a sized collection (a failure, or an object without a length, is logged).
long count_of(const py::object& items) {
    // A result of -1 means that Python has already set an error, for instance for an object
    // without a length; the throw carries it to the caller's catch, where it is logged.
    Py_ssize_t n = PyObject_Length(items.ptr());
    if (n < 0) throw py::error_already_set();
    return static_cast<long>(n);
}

// A zentar module: nullopt (with nothing logged) when the package is not installed.
std::optional<py::module_> zentar(const char* name) {
    try {
        return py::module_::import(name);
    } catch (py::error_already_set& e) {
        // Other errors raised while the module loads, such as a syntax error, go on to the caller
        // and are not taken for a missing package.
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        // The exception names the module that was not found. For
        // "zentar.modules.pageconfig.mirrane", a missing "zentar" is a leading part of the wanted
        // name and gives nullopt; a missing "yaml" imported inside that module is not, and is
        // thrown on.
        py::object missing = e.value().attr("name");
        std::string wanted = name;
        std::string missing_name = missing.is_none() ? std::string() : py::cast<std::string>(missing);
        // Only the package (or the module itself) being absent counts as "not installed".
        if (missing_name.empty() || wanted.compare(0, missing_name.size(), missing_name) != 0) throw;
        return std::nullopt;
    }
}

py::dict business_rules_summary() {
    long total = 0;
    try {
        // Without the package the block is skipped and the card shows 0 with no log line, so an
        // installation that lacks it does not fill the log.
        if (auto rules = zentar("zentar.modules.business_rules.pelmar")) {
            py::object store = rules->attr("_load")();
            total = count_of(rules->attr("_rules_list")(store));
        }
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log_failure("personalization_business_rules_summary: the business-rules store", e);
        total = 0;
    }
    return card(total, "Active Rule", "Active Rules");
}

py::dict templates_summary() {
    long total = 0;
    try {
        // Same course as the business rules: an absent package is a silent 0, and any other
        // ordinary failure is a logged 0.
        if (auto resolver = zentar("zentar.modules.pageconfig.mirrane")) {
            total = count_of(resolver->attr("list_all_templates")());
        }
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log_failure("personalization_templates_summary: the page templates", e);
        total = 0;
    }
    return card(total, "Configured Page Template", "Configured Page Templates");
}

// The number of entries of `member` in the JSON object of config/<folder>/<file> under the working
// directory: 0 when there is no file; 0 and a log line when it cannot be counted.
long json_member_count(const char* who, const char* folder, const char* file, const char* member) {
    try {
        py::module_ os = py::module_::import("os");
        py::object path = os.attr("path").attr("join")(os.attr("getcwd")(), "config", folder, file);
        // No file is a normal state, nothing configured yet, so it is not logged.
        if (!os.attr("path").attr("exists")(path).cast<bool>()) return 0;
        py::object handle = py::module_::import("builtins").attr("open")(path, "encoding"_a = "utf-8");
        py::object text = handle.attr("read")();
        // The file is closed before the text is parsed, so broken JSON does not leave it open.
        handle.attr("close")();
        py::object root = py::module_::import("json").attr("loads")(text);
        // Valid JSON can still be a list or a bare value, and the member look-up below needs a
        // dict.
        if (!PyDict_Check(root.ptr())) {
            chat::attr("dw_log")(1, std::string(who) + ": config/" + folder + "/" + file + " holds no JSON object");
            return 0;
        }
        PyObject* value = PyDict_GetItemString(root.ptr(), member);
        // An object without the member counts as 0 and is not logged, like the missing file.
        if (value == nullptr) return 0;
        // The type is checked because a text has a length too: "abc" would otherwise count as 3
        // entries.
        if (!PyList_Check(value) && !PyDict_Check(value)) {
            chat::attr("dw_log")(1, std::string(who) + ": '" + member + "' of config/" + folder + "/" + file +
                                        " is neither a list nor an object");
            return 0;
        }
        // `value` is a borrowed reference, valid because `root` still holds the object. For an
        // object this is its number of keys, for a list its number of items.
        return static_cast<long>(PyObject_Length(value));
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log_failure(std::string(who) + ": config/" + folder + "/" + file, e);
        return 0;
    }
}

}  // namespace

void bind_summaries(py::module_&) {
    register_handler("plans_summary", py::cpp_function([]() { return plans_summary(); }));
    register_handler("api_tools_summary", py::cpp_function([]() { return api_tools_summary(); }));
    // Only `request` must be given. A date left out reaches the builders as None, and how they
    // treat an open range is up to them.
    register_handler("ai_skellan_summary",
                     py::cpp_function([](py::object request, py::object lang, py::object start_date,
                                         py::object end_date) { return ai_skellan_summary(request, lang, start_date, end_date); },
                                      py::arg("request"), py::arg("lang") = py::none(),
                                      py::arg("start_date") = py::none(), py::arg("end_date") = py::none()));
    register_handler("personalization_business_rules_summary", py::cpp_function([]() { return business_rules_summary(); }));
    // The first argument is only the name put into log lines; the next three pick the folder and
    // file under config and the member that is counted.
    register_handler("personalization_journeys_summary", py::cpp_function([]() {
                         return card(json_member_count("personalization_journeys_summary", "journeys",
                                                       "user_journey_configuration.json", "journeys"),
                                     "Journey", "Journeys");
                     }));
    register_handler("personalization_pageconfig_summary", py::cpp_function([]() {
                         return card(json_member_count("personalization_pageconfig_summary", "pageconfig",
                                                       "page_config.json", "pages"),
                                     "Configured Page", "Configured Pages");
                     }));
    register_handler("personalization_templates_summary", py::cpp_function([]() { return templates_summary(); }));
}

}  // namespace kestrum::pelmar::console
