// One plan step: its tool found among the run's tools, its call arguments built, the tool invoked once,
// the result turned into two messages and folded into the run variables; a failure classed as critical
// (the run stops) or non-critical (the run goes on without this step's output).
#include <sys/random.h>

#include <optional>

#include "hovand.hpp"
#include "kestrum/native/plan_files_py.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/py_text.hpp"

namespace kestrum::hovand {

namespace {

// The first 8 hexadecimal digits of a fresh version-4 UUID: its first 32 bits are random, taken here from
// the operating system's random source as uuid4() takes them; through the bound `uuid` module when that
// has been replaced.
std::string random_hex8() {
    // The module first seen as loaded is kept for the life of the process: release() gives up the
    // handle without dropping its reference, so the pointer stays valid to compare with. The test
    // is by identity, so any object bound to the name in its place, even one that behaves the
    // same, leads to the uuid4() branch.
    static PyObject* own_uuid = nullptr;
    py::object uuid = bound("uuid");
    if (own_uuid == nullptr) own_uuid = native::loaded_module("uuid").release().ptr();
    // Four bytes are exactly the 8 digits needed. A failed or short read of the random source also
    // takes the Python branch, so the digits are never built from bytes that were not filled.
    unsigned char bytes[4];
    if (uuid.ptr() != own_uuid || getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return text_of(uuid.attr("uuid4")().attr("hex")).substr(0, 8);
    static const char* digits = "0123456789abcdef";
    std::string out(8, '0');
    // Each byte gives two digits, high half first, so the byte 0xA7 at i = 1 writes 'a' at
    // position 2 and '7' at position 3.
    for (int i = 0; i < 4; ++i) {
        out[std::size_t(2 * i)] = digits[bytes[i] >> 4];
        out[std::size_t(2 * i + 1)] = digits[bytes[i] & 15];
    }
    return out;
}

// The one shape in which a step reports back, whichever way it ends. Run::fold in walk.cpp reads
// it by these same keys, so a renamed key would silently fall back to a default there.
// `error_state` is read there only when `halt` is true, and `failed` is what lowers the confidence
// of the run.
py::dict outcome(py::list messages, py::object result_line, bool halt, py::object error_state, py::object direct_answer,
                 bool failed) {
    py::dict out;
    set_item(out, "messages", messages);
    set_item(out, "result_line", result_line);
    set_item(out, "halt", py::bool_(halt));
    set_item(out, "error_state", error_state);
    set_item(out, "direct_answer", direct_answer);
    set_item(out, "failed", py::bool_(failed));
    return out;
}

// Python equality with a C++ result. The same object counts as equal without its __eq__ being
// asked, and an exception raised by a comparison is passed on instead of being taken for "not
// equal".
bool equal(const py::handle& a, const py::handle& b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The structured reading of a tool result: a mapping, or nothing.
py::object parsed_mapping(const py::object& result) {
    if (is_mapping(result)) return result;
    // Only the first element of a sequence is looked at: [{"a": 1}, {"b": 2}] reads as {"a": 1},
    // while an empty sequence or one that starts with a plain value reads as nothing.
    auto first_mapping = [](const py::object& sequence) -> py::object {
        if (py::len(sequence) == 0) return py::none();
        py::object first = sequence[py::int_(0)];
        return is_mapping(first) ? first : py::object(py::none());
    };
    if (PyList_Check(result.ptr()) || PyTuple_Check(result.ptr())) return first_mapping(result);
    if (PyUnicode_Check(result.ptr())) {
        py::object text = result.attr("strip")();
        // An empty handle from loads() means that the text could not be read as structured data,
        // which is no error here: plain prose from a tool just adds no variables. Text that parses
        // to a number or a string ends in None as well.
        py::object parsed = native::plan_files::loads(native::utf8_of(text));
        if (!parsed) return py::none();
        if (PyList_Check(parsed.ptr())) return first_mapping(parsed);
        if (PyDict_Check(parsed.ptr())) return parsed;
    }
    return py::none();
}

// Works on a flat copy so that the tool's own result is not changed. Keys become text, and the
// lists under the container names stay in the copy as well. For {"id": 7, "items": [{"id": 9,
// "name": "x"}]} the variables receive id 7, name "x" and the whole `items` list, because a lifted
// field never replaces one that is already there.
void fold(const py::object& parsed, const py::object& variables, const py::object& captured_entity_data) {
    py::dict flat;
    for (py::handle key : parsed) flat[py::str(key)] = parsed[key];
    // The order matters twice. For a field found in two containers the earlier one wins, and a
    // container lifted out of an earlier one is still visited when its turn comes: {"data":
    // [{"items": [{"sku": 5}]}]} lifts `items` first and then sku 5.
    for (const char* container : {"data", "results", "items", "records"}) {
        PyObject* value = PyDict_GetItemString(flat.ptr(), container);
        if (value == nullptr || !PyList_Check(value) || PyList_GET_SIZE(value) == 0) continue;
        // The list only lends its element, so a reference of our own is taken before the loop
        // below runs Python code on it.
        py::object first = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value, 0));
        if (!is_mapping(first)) continue;
        for (py::handle key : first) {
            py::str text_key(key);
            if (!flat.contains(text_key)) flat[text_key] = first[key];
        }
    }
    PyObject* entity = PyDict_GetItemString(flat.ptr(), "entity_data");
    if (entity != nullptr && is_mapping(entity)) {
        py::object entity_data = py::reinterpret_borrow<py::object>(entity);
        // The entity fields go to both dictionaries, but the flat fields are written to the
        // variables afterwards and win there. With entity_data {"id": 3} beside a top-level id 7,
        // the captured data holds 3 and the variables hold 7.
        captured_entity_data.attr("update")(entity_data);
        variables.attr("update")(entity_data);
    }
    variables.attr("update")(flat);
}

// Runs in three stages: find the tool, resolve its arguments, invoke it. The first two can end the
// step early with no messages and `failed` false. `variables` and `captured_entity_data` are
// changed in place, which is how a later step sees the output of this one.
py::dict execute_step(py::dict step, py::object i, py::object is_last_step, py::object step_label, py::object agent_tools,
                      py::object variables, py::object captured_entity_data, py::object today, py::object ignored,
                      py::object hard_dependency_check) {
    (void)i;
    const bool last = truthy(is_last_step);
    py::object tool_name = step[py::str("action")];
    py::object tool = py::none();
    // The first tool with the wanted name is taken, so with duplicates the order of the list
    // decides. A candidate without a name compares as None and does not stop the search.
    for (py::handle candidate : agent_tools)
        if (equal(attribute_or_none(py::reinterpret_borrow<py::object>(candidate), "name"), tool_name)) {
            tool = py::reinterpret_borrow<py::object>(candidate);
            break;
        }
    const std::string name_text = text_of(tool_name);
    if (tool.is_none()) {
        py::str message(native::py_text("Error: Tool " + name_text + " not found."));
        // The last step has nothing after it to make up for a missing tool, so the run halts with
        // the message as its error state. An earlier step leaves the message as its result line
        // and the walk goes on.
        if (last) {
            log_line(1, "❌ " + text_of(message), "RED");
            return outcome(py::list(), message, true, message, py::none(), false);
        }
        log_line(1, "⚠️  " + text_of(message) + " (Skipping intermediate step)", "YELLOW");
        return outcome(py::list(), message, false, py::none(), py::none(), false);
    }

    // Resolved before any message is made, so a step skipped for missing parameters does not leave
    // a tool call in the conversation that no tool message answers.
    auto [call_kwargs, missing] = resolve_step_call_kwargs(step, tool_name, tool, variables, ignored, today);
    if (py::len(missing) > 0) {
        py::str message(native::py_text("Skipped '" + name_text + "' due to missing parameters: " + text_of(missing)));
        if (last) {
            log_line(1, separator());
            log_line(1, "❌ FINAL STEP FAILED: " + text_of(message), "RED");
            log_line(1, separator());
            return outcome(py::list(), message, true, message, py::none(), false);
        }
        log_line(1, "⚠️  " + text_of(message), "YELLOW");
        return outcome(py::list(), message, false, py::none(), py::none(), false);
    }

    // The same id goes into the tool call of the AI message and into the `tool_call_id` of the
    // tool message below. It is what pairs the two, so both must use this one value.
    py::str call_id(std::string("call_") + random_hex8());
    py::dict call;
    set_item(call, "name", tool_name);
    set_item(call, "args", call_kwargs);
    set_item(call, "id", call_id);
    py::list tool_calls;
    tool_calls.append(call);
    py::dict ai_kwargs;
    set_item(ai_kwargs, "content", py::str(""));
    set_item(ai_kwargs, "tool_calls", tool_calls);
    py::list messages;
    messages.append(bound("AIMessage")(**ai_kwargs));

    std::optional<std::string> failure;
    py::object result_line = py::none(), direct_answer = py::none();
    // The block covers the reading and folding of the result as well as the call itself, so an
    // ordinary exception from any of these steps is classed in the same way as a crash of the
    // tool.
    try {
        // The guard spares the text form of the arguments, which can be large, when lines of this
        // level would be dropped anyway.
        if (!log_drops(1)) {
            log_line(1, separator());
            log_line(1, "Running " + name_text + " | Inputs: " + text_of(call_kwargs), "BLUE");
            log_line(1, separator());
        }
        py::object result = tool.attr("invoke")(call_kwargs);
        py::object marker = imported("kestrum.modules.nlp.nlp_agentic_logic.fennick", "TOOL_ERROR_MARKER");
        // A tool can also report failure by returning text that starts with the marker, leading
        // whitespace aside. Such a result makes no tool message and changes no variable; its whole
        // text becomes the error.
        if (PyUnicode_Check(result.ptr()) && truthy(result.attr("lstrip")().attr("startswith")(marker))) {
            failure = text_of(result);
        } else {
            result_line = native::py_text("Tool " + name_text + " Output: " + text_of(result));
            // A direct answer is taken only from the last step, since the output of an earlier one
            // is input for the steps that follow.
            if (last && truthy(attribute_or_none(tool, "return_direct"))) direct_answer = py::str(result);
            py::dict tm_kwargs;
            set_item(tm_kwargs, "content", py::str(result));
            set_item(tm_kwargs, "tool_call_id", call_id);
            set_item(tm_kwargs, "name", tool_name);
            messages.append(bound("ToolMessage")(**tm_kwargs));
            py::object parsed = parsed_mapping(result);
            if (!parsed.is_none()) fold(parsed, variables, captured_entity_data);
            if (!log_drops(1)) {
                py::dict dumps_kwargs;
                dumps_kwargs["default"] = builtin("str");
                log_line(1, "Updated State Variables: " + text_of(bound("json").attr("dumps")(variables, **dumps_kwargs)),
                         "BLUE");
            }
        }
    } catch (py::error_already_set& e) {
        // Only subclasses of Exception count as a tool failure. KeyboardInterrupt and SystemExit
        // go on to the caller, so a run can still be interrupted.
        if (!e.matches(PyExc_Exception)) throw;
        failure = error_text(e);
    } catch (const py::cast_error& e) {
        failure = e.what();
    }
    if (!failure) return outcome(messages, result_line, false, py::none(), direct_answer, false);

    const std::string& error = *failure;
    py::str crash(native::py_text("Tool '" + name_text + "' crashed: " + error));
    py::object fields_attr = attribute_or_none(tool, "output_fields");
    // A tool that declares no output fields cannot be a hard dependency: with an empty set the
    // check is not asked, and its failure halts the run only on the last step.
    py::set fields = truthy(fields_attr) ? py::set(fields_attr) : py::set();
    bool hard = false;
    if (!last && py::len(fields) > 0) hard = truthy(hard_dependency_check(fields));
    py::object service = title_case(py::str(tool_name).attr("replace")("_", " "));
    py::object user_message = bound("_")(native::py_text(
        "The service '" + text_of(service) +
        "' is currently unavailable. Please try again later or contact your administrator if the issue persists."));
    // The run goes on only if the step is neither last nor needed later. The outcome still has
    // `failed` set, so the step lowers the confidence although it does not halt the run.
    if (!last && !hard) {
        log_line(1, "⚠️  Non-critical step '" + name_text +
                        "' failed but its output is not a hard dependency for subsequent steps — skipping and continuing.",
                 "ORANGE");
        log_line(1, "   Original error: " + error, "ORANGE");
        log_line(1, separator());
        log_line(1, "  📊 Step confidence: 0.00 (failed — non-critical, skipped)", "ORANGE");
        return outcome(messages, crash, false, py::none(), py::none(), true);
    }
    log_line(1, separator());
    log_line(1, "❌ CRITICAL FAILURE (step " + text_of(step_label) + ", tool='" + name_text + "'): " + error, "RED");
    if (hard) log_line(1, "   Dependency analysis: outputs " + text_of(fields) + " required by later step(s)", "RED");
    log_line(1, "   User-facing message: " + text_of(user_message), "RED");
    log_line(1, separator());
    log_line(1, "  📊 Step confidence: 0.00 (failed — critical)", "RED");
    // The two texts have different readers: `crash`, with the raw error, becomes the result line,
    // while the error state carries the translated message without technical detail.
    return outcome(messages, crash, true, user_message, py::none(), true);
}

}  // namespace

void define_step(py::module_& m) {
    // The executors in walk.cpp fetch this function by its name through bound() and call it with
    // positional arguments, so the name and the order of the parameters must stay in step with
    // those calls.
    m.def("_execute_deterministic_step", &execute_step, py::arg("step"), py::arg("i"), py::arg("is_last_step"),
          py::arg("step_label"), py::arg("agent_tools"), py::arg("variables"), py::arg("captured_entity_data"),
          py::arg("today"), py::arg("IGNORED_PARAMS"), py::arg("hard_dependency_check"),
          "Runs one plan step through its tool once; returns the step outcome.");
    module_dict().note_own("_execute_deterministic_step", m.attr("_execute_deterministic_step"));
}

}  // namespace kestrum::hovand
