// The agent step log: a graph agent run's messages as (tool call, tool output) pairs, and a list of
// steps (those pairs, or an agent executor's (action, observation) pairs) as one HTML table.
#include <string>

#include "kestrum/native/py_bridge.hpp"
#include "sorvik.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::sorvik {

namespace {

// Each caller passes its own function-local static slot, so a pattern is compiled at its first use
// and kept for the process. If the compile throws, the slot stays null and the next call tries
// again. DOTALL lets the groups run across line breaks, which a log of several lines needs.
py::object compiled(py::object*& slot, const char* pattern) {
    if (!slot) {
        py::module_ re = py::module_::import("re");
        slot = new py::object(re.attr(KS("compile"))(py::str(pattern), re.attr(KS("DOTALL"))));
    }
    return *slot;
}

// The first group is greedy, so group 3 is what follows the last "Planned Steps:" of the log.
py::object planned_steps_pattern() {
    static py::object* p = nullptr;
    return compiled(p, "(.*)(Planned Steps:)(.*$)");
}

// The first group is lazy, so it ends at the first "Action:": "Need data\nAction: x" gives "Need
// data\n".
py::object thought_pattern() {
    static py::object* p = nullptr;
    return compiled(p, "(.*?)(Action:)");
}

// Walks neighbouring messages and pairs a turn's first tool call with the message directly after
// it. A turn with two calls followed by two tool messages therefore gives one pair, the first call
// with the first output.
py::list intermediate_steps(py::object messages) {
    py::list pairs;
    py::object ai = bound("AIMessage"), tool = bound("ToolMessage");
    py::list all = py::list(messages);
    Py_ssize_t n = static_cast<Py_ssize_t>(all.size());
    // The last message has no follower, so it can't open a pair; an empty list or a single message
    // gives no pairs.
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        py::object message = all[i];
        if (!py::isinstance(message, ai)) continue;
        py::object calls = message.attr(KS("tool_calls"));
        if (!truthy(calls)) continue;
        py::object next = all[i + 1];
        if (!py::isinstance(next, tool)) continue;
        pairs.append(py::make_tuple(calls[py::int_(0)], next.attr(KS("content"))));
    }
    return pairs;
}

// A value that is no dict gives false, so any step element can be asked. The lookup returns null
// both for an absent key and for a failure, and only the error indicator tells them apart.
bool is_dict_with(py::handle value, const char* key) {
    if (!PyDict_Check(value.ptr())) return false;
    PyObject* found = PyDict_GetItemWithError(value.ptr(), py::str(key).ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found != nullptr;
}

// A step output rendering: the converter with exclude_formats ("",), which changes nothing.
std::string rendered(py::handle value) { return reformat_content_as_html(value, py::none()); }

std::string strip_text(py::handle text) { return utf8(py::reinterpret_borrow<py::object>(text).attr(KS("strip"))()); }

// What an element fills depends on its shape, not on its place in the step: an action object or a
// tool call mapping gives the name and input, other elements give the output.
py::str steps_html(py::object agent_result_steps, py::object show_tool_log_value) {
    bool show_tool_log = truthy(show_tool_log_value);
    static const char* row = "<tr style=\"text-align: left; padding: 8px\">";
    static const char* cell = "<td style=\"text-align: left; padding: 8px; vertical-align: top;\">";
    py::list steps = py::list(agent_result_steps);
    std::string out;
    if (steps.empty()) return py::str("");
    out += "<table  style=\"text-align: left; padding: 8px\">";
    std::string step_label, colon, input_label, output_label;
    bool labels = false;
    Py_ssize_t position = 0;
    for (auto step : steps) {
        // Declared inside the loop so that a step lacking a name, input or output shows an empty
        // cell instead of the previous step's text.
        std::string tool_name, tool_input, tool_output, tool_log;
        for (auto element : step) {
            if (show_tool_log && has_attr(element, "log")) {
                py::object log = element.attr(KS("log"));
                py::object planned = planned_steps_pattern().attr(KS("search"))(log);
                if (!planned.is_none()) tool_log += strip_text(planned.attr(KS("group"))(3));
                py::object thought = thought_pattern().attr(KS("search"))(log);
                if (!thought.is_none()) tool_log += strip_text(thought.attr(KS("group"))(1));
                // Rendering wraps even an empty text in a div, so an element with a log always
                // gets its log row below, also when neither pattern matched.
                tool_log = rendered(to_py(tool_log));
            }
            py::object name;
            if (has_attr(element, "tool")) name = element.attr(KS("tool"));
            else if (is_dict_with(element, "name")) name = element[py::str("name")];
            // Tests whether a name was found at all (a null handle otherwise), not its Python
            // truth value.
            if (name) {
                // "sql_query_tool" becomes "sql query tool", then "sql query "; the rendering
                // trims the space left at the end.
                py::object spaced = name.attr(KS("replace"))("_", " ");
                tool_name = rendered(spaced.attr(KS("removesuffix"))("tool"));
            }
            // The first shape that fits wins. A mapping with "name" but neither "args" nor
            // "llm_response" ends in the last branch and is shown whole as output.
            if (has_attr(element, "tool_input")) {
                tool_input = rendered(element.attr(KS("tool_input")));
            } else if (is_dict_with(element, "args")) {
                tool_input = rendered(element[py::str("args")]);
            } else if (is_dict_with(element, "llm_response")) {
                py::dict mapping = py::reinterpret_borrow<py::dict>(element);
                for (auto item : py::list(mapping.attr(KS("items"))())) {
                    py::object value = py::reinterpret_borrow<py::tuple>(item)[1];
                    // Values that are not text are left out here.
                    if (PyUnicode_Check(value.ptr())) tool_output += rendered(value) + "<hr>";
                }
            } else if (PyUnicode_Check(element.ptr())) {
                bool parsed_mapping = false;
                // Gathered apart from tool_output, so a failure halfway through the values leaves
                // no partial output behind.
                std::string values;
                try {
                    // Turning single quotes into double ones lets a printed Python mapping such as
                    // {'a': 'b'} be read as JSON. An apostrophe inside a value breaks the parse,
                    // and the text is then rendered as it stands.
                    py::object parsed = bound("json").attr(KS("loads"))(element.attr(KS("replace"))("'", "\""));
                    if (PyDict_Check(parsed.ptr())) {
                        for (auto item : py::list(parsed.attr(KS("items"))()))
                            values += rendered(py::reinterpret_borrow<py::tuple>(item)[1]) + "<hr>";
                        parsed_mapping = true;
                    }
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                }
                // JSON that is no mapping, such as a list or a number, also takes the second way,
                // from the original text. A mapping adds to the output; the other replaces it.
                if (parsed_mapping) tool_output += values;
                else tool_output = rendered(element);
            } else {
                tool_output = rendered(element);
            }
        }
        if (!labels) {
            step_label = tr_utf8("Step ");
            colon = tr_utf8(":");
            input_label = tr_utf8("Tool input ");
            output_label = tr_utf8("Tool output ");
            labels = true;
        }
        // The log row comes before its step's row and has one cell where that row has three.
        if (!tool_log.empty()) out += std::string(row) + cell + tool_log + "</td></tr>";
        out += row;
        out += cell;
        out += "<h4>" + step_label + std::to_string(position + 1) + colon + " " + tool_name + "</h4></td>";
        out += cell;
        out += "<br><h5>" + input_label + "</h5>" + tool_input + "</td>";
        out += cell;
        out += "<br><h5>" + output_label + "</h5>" + tool_output + "<br></td>";
        out += "</tr>";
        ++position;
    }
    out += "</table>";
    return to_py(out);
}

}  // namespace

void bind_agent_steps(py::module_& m) {
    m.def("get_agent_intermediate_steps", &intermediate_steps, py::arg("messages"),
          "The (first tool call, tool output) pairs of an agent run's messages: a model turn with tool calls "
          "directly followed by a tool result, in message order.");
    m.def("parse_agent_results_steps_as_html", &steps_html, py::arg("agent_result_steps"),
          py::arg("show_tool_log") = true,
          "A list of agent steps as one HTML table: each step's tool name, input and output, and with "
          "show_tool_log the planned steps and thought of its reasoning log. An empty list gives \"\".");
}

}  // namespace kestrum::sorvik
