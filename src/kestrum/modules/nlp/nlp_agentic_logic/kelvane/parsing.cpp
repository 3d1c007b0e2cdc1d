// An LLM reply turned into suggestion items (a code fence tolerated), and the items that break the
// prompts' rules (a tool key or route in a tool sentence, page-context references, alert dead ends) dropped.
#include "kelvane.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::kelvane {

using namespace pybind11::literals;

namespace {

// Two alternatives: an HTTP verb followed by a slash path, or a double underscore followed by a
// letter. Compiled ignoring case, it finds "get /orders" and "__orders-list" but not "Get orders",
// which has no slash.
constexpr const char* kToolNameLeak = R"(\b(?:GET|POST|PUT|PATCH|DELETE)\s+/\S+|__[a-z][a-z0-9-]*\b)";
// Allows one word between "this" and the noun: "this alert" and "this open record" match, "this
// order" does not.
constexpr const char* kUnresolvablePageContext =
    R"(\bthis\s+(?:\w+\s+)?(?:record|alert)\b|\bthe\s+current\s+(?:record|alert)\b|\bthat\s+record\b|\bthe\s+affected\s+record\b)";

py::list parse_json_suggestions(const py::object& raw) {
    py::object re = own("re");
    // A missing reply becomes "", which json.loads rejects, so it takes the logged path to an
    // empty list.
    py::object text = (raw.is_none() || !truthy(raw)) ? py::str("") : raw;
    text = text.attr("strip")();
    // The patterns are anchored to the ends of the text, so the strip above has to come first. A
    // reply wrapped in a json code fence is left with the array alone, while a fence after leading
    // prose stays and fails to parse.
    text = re.attr("sub")(R"(^```(?:json)?\s*)", "", text);
    text = re.attr("sub")(R"(\s*```$)", "", text);
    py::object document;
    try {
        document = own("json").attr("loads")(text);
    } catch (py::error_already_set& e) {
        // JSONDecodeError derives from ValueError; other errors go on to the caller.
        if (!e.matches(PyExc_ValueError)) throw;
        py::object head = raw.is_none() ? py::str("None") : py::object(raw[py::slice(0, 300, 1)]);
        std::string shown = text_of(head);
        log1([shown] { return "kelvane: could not parse LLM JSON response: " + shown; });
        return py::list();
    }
    py::list items;
    // Valid JSON that is not an array, such as a single object, gives no items and no log line.
    if (!PyList_Check(document.ptr())) return items;
    py::str text_key("text"), category_key("category");
    for (py::handle element : document) {
        if (!PyDict_Check(element.ptr())) continue;
        py::dict object = py::reinterpret_borrow<py::dict>(element);
        // Drops a missing, null or empty text. A truthy value that is not a string, such as 5,
        // passes here and is removed by sanitize_suggestions.
        if (!object.contains(text_key) || !truthy(object[text_key])) continue;
        py::dict item;
        item["category"] = object.contains(category_key) ? py::object(object[category_key]) : py::str("");
        item["text"] = object[text_key];
        items.append(item);
    }
    return items;
}

// An item's member as text: "" when missing or falsy; nullopt-like None when it is not a text.
py::object member_text(const py::handle& item, const char* key) {
    py::object value = item.attr("get")(key);
    if (value.is_none() || !truthy(value)) return py::str("");
    if (!PyUnicode_Check(value.ptr())) return py::none();
    return value;
}

bool contains_any(const std::string& text, const py::object& phrases) {
    for (py::handle phrase : phrases) {
        if (text.find(phrase.cast<std::string>()) != std::string::npos) return true;
    }
    return false;
}

// Keeps the surviving items themselves, in order. The leak rule covers the "tool_on_" categories,
// the page-context rule covers every category, and the proposal rule applies to alert actions when
// there are no candidates.
py::list sanitize_suggestions(const py::object& suggestions, const py::object& alert_flag) {
    const bool has_alert_candidates = truthy(alert_flag);
    py::object leak = own("_TOOL_NAME_LEAK_PATTERN");
    py::object page = own("_UNRESOLVABLE_PAGE_CONTEXT_PATTERN");
    py::list kept;
    for (py::handle item : suggestions) {
        if (!py::hasattr(item, "get")) {
            native::raise_python(PyExc_TypeError, "suggestion items are mappings, not " +
                                                      text_of(py::type::of(item).attr("__name__")));
        }
        py::object category = member_text(item, "category");
        py::object text = member_text(item, "text");
        // An item whose text or category is not a text is dropped alone.
        if (category.is_none() || text.is_none()) continue;
        std::string lowered_category = text_of(category.attr("lower")());
        if (lowered_category.rfind("tool_on_", 0) == 0 && !leak.attr("search")(text).is_none()) continue;
        if (!page.attr("search")(text).is_none()) continue;
        if (lowered_category == "exception_alert_action" && !has_alert_candidates) {
            std::string lowered = text_of(text.attr("lower")());
            const bool dead_end = contains_any(lowered, own("_ALERT_ACTION_DEAD_END_MARKERS"));
            const bool proposal = contains_any(lowered, own("_ALERT_ACTION_PROPOSAL_VERBS"));
            // Without candidates an alert action needs a proposal verb and no dead-end phrase.
            // "Notify me when stock is low" stays, "Show the alert" lacks a verb and goes, and "No
            // existing alert, create one" goes despite its verb.
            if (dead_end || !proposal) continue;
        }
        kept.append(item);
    }
    return kept;
}

}  // namespace

void bind_parsing(py::module_& m) {
    m.def("_parse_json_suggestions", &parse_json_suggestions, py::arg("raw"));
    py::object re = py::module_::import("re");
    py::object flags = re.attr("IGNORECASE");
    m.attr("_TOOL_NAME_LEAK_PATTERN") = re.attr("compile")(kToolNameLeak, flags);
    m.attr("_ALERT_ACTION_DEAD_END_MARKERS") =
        py::make_tuple("no existing", "no candidate", "none exist", "not found", "no specific candidate");
    m.attr("_ALERT_ACTION_PROPOSAL_VERBS") =
        py::make_tuple("propose", "create", "define", "set up", "raise", "flag", "trigger", "alert when", "notify",
                       "escalate", "activate");
    m.attr("_UNRESOLVABLE_PAGE_CONTEXT_PATTERN") = re.attr("compile")(kUnresolvablePageContext, flags);
    // The default of true means the proposal rule is off unless the caller says there are no
    // candidates.
    m.def("_sanitize_suggestions", &sanitize_suggestions, py::arg("suggestions"),
          py::arg("has_alert_candidates") = true);
}

}  // namespace kestrum::kelvane
