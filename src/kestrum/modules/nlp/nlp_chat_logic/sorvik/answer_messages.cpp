// An agent run's answer from its messages: the final-answer call's arguments, or the last message's
// text (JSON, fenced JSON, prose with an embedded object, loose key-value lines, plain text), read
// into the answer, its success, citations, confidence, follow-ups, the final step result and the
// agent's own claim whether it answered. HTML in an answer passes as markupsafe.Markup only when a
// tool wrote it; what the model wrote stays text.
#include <cmath>
#include <string>

#include "kestrum/native/py_bridge.hpp"
#include "sorvik.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::sorvik {

namespace {

const char* const kNoAnswer = "No answer provided.";
const char* const kSeeDetails = "See details below.";

// The slot belongs to the caller and is filled on first use. Its object is never deleted, so no
// destructor touches Python during static teardown, when the interpreter may already be gone.
py::object kept(py::object*& slot, const char* module, const char* name) {
    if (!slot) slot = new py::object(native::import_name(module, name));
    return *slot;
}

py::object real_class() {
    static py::object* f = nullptr;
    return kept(f, "numbers", "Real");
}

// Text and flag count only on the first call for a slot; later calls return the pattern already
// compiled. Each pattern therefore needs a slot of its own. A null flag compiles with 0, meaning
// no flags.
py::object pattern(py::object*& slot, const char* text, const char* flag) {
    if (!slot) {
        py::module_ re = py::module_::import("re");
        slot = new py::object(re.attr(KS("compile"))(py::str(text), flag ? re.attr(flag) : py::int_(0)));
    }
    return *slot;
}

// MULTILINE lets ^ and $ match at each line, so fences in the middle of a text go as well as the
// outer pair. Of the language tags only a lower-case json right after the backticks is removed
// with them.
py::object fence_pattern() {
    static py::object* p = nullptr;
    return pattern(p, "^```(json)?|```$", "MULTILINE");
}
// The match is greedy and DOTALL crosses line ends, so it runs from the first { to the last }. Two
// separate objects in one text come out as a single span with the words between them, which then
// fails to parse as JSON.
py::object object_pattern() {
    static py::object* p = nullptr;
    return pattern(p, R"((\{.*\}))", "DOTALL");
}
py::object has_answer_pattern() {
    static py::object* p = nullptr;
    return pattern(p, R"(has_answer:\s*(true|false))", "IGNORECASE");
}
// The group holds digits with at most one point, such as 0.8, .8 or 85, so float() can read
// whatever it captures. A sign is not matched: "confidence: -1" finds nothing and the default
// applies.
py::object confidence_pattern() {
    static py::object* p = nullptr;
    return pattern(p, R"(confidence:\s*([0-9]*\.?[0-9]+))", "IGNORECASE");
}
py::object follow_ups_split_pattern() {
    static py::object* p = nullptr;
    return pattern(p, "follow_ups:", "IGNORECASE");
}
py::object follow_up_item_pattern() {
    static py::object* p = nullptr;
    return pattern(p, R"re(^\s*(?:-|\d+\.?)\s*"?([^\r\n"]+)"?)re", "MULTILINE");
}
py::object answer_prefix_pattern() {
    static py::object* p = nullptr;
    return pattern(p, R"(^(Answer|Response):\s*)", "IGNORECASE");
}

bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }

bool contains(py::handle container, const char* item) {
    int r = PySequence_Contains(container.ptr(), py::str(item).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// mapping[key] when present, else an empty handle.
py::object get(py::handle mapping, const char* key) {
    // The lookup returns a borrowed reference, so the result takes one of its own. A key whose
    // value is None still gives a filled handle: callers that test the handle learn whether the
    // key is there, not whether its value is useful. The mapping must be a real dict.
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), py::str(key).ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found ? py::reinterpret_borrow<py::object>(found) : py::object();
}

bool blank(py::handle text) { return py::len(py::reinterpret_borrow<py::object>(text).attr(KS("strip"))()) == 0; }

// The JSON parse of a text, then its literal parse; an empty handle when neither reads it.
py::object json_then_literal(py::handle text) {
    try {
        return json_loads()(text);
    } catch (py::error_already_set& e) {
        // Exception and its subclasses lead on to the next reader, while KeyboardInterrupt and
        // SystemExit pass through. The literal parse picks up what JSON refuses, such as {'html':
        // 'x'} with single quotes. A text of null parses to None, which is a filled handle and so
        // counts as read.
        if (!e.matches(PyExc_Exception)) throw;
    }
    try {
        return literal_eval()(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return py::object();
}

// HTML a tool wrote passes marked as such; HTML a model wrote is a plain text.
py::object html_answer(py::handle html, bool tool_written) {
    if (tool_written) return markup_class()(html);
    return to_py(utf8(html));
}

// An answer may itself be an object with an "html" entry, given as a dict or as its text. Then
// only that HTML is returned; in every other case the value comes back unchanged.
py::object unwrap_html_tool_answer(py::object value, bool tool_written) {
    py::object candidate = value;
    if (is_text(value)) {
        py::object trimmed = value.attr(KS("strip"))();
        // The brace and the quoted key are cheap tests that spare ordinary answers two failing
        // parses.
        if (truthy(trimmed.attr(KS("startswith"))("{")) && (contains(trimmed, "\"html\"") || contains(trimmed, "'html'"))) {
            py::object parsed = json_then_literal(trimmed);
            if (parsed && PyDict_Check(parsed.ptr())) candidate = parsed;
        }
    }
    if (PyDict_Check(candidate.ptr())) {
        py::object html = get(candidate, "html");
        if (html && is_text(html) && !blank(html)) return html_answer(html, tool_written);
    }
    return value;
}

bool is_number(py::handle v) {
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return true;
    if (is_text(v)) return false;
    int r = PyObject_IsInstance(v.ptr(), real_class().ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The comparison is left to Python, which compares an int with a float exactly, so even an int too
// large for a double is handled.
bool less_than(py::handle a, double b) {
    int r = PyObject_RichCompareBool(a.ptr(), py::float_(b).ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool greater_than(py::handle a, double b) {
    int r = PyObject_RichCompareBool(a.ptr(), py::float_(b).ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A numeric text is read as a float; anything else stays as given.
py::object numeric_confidence(py::object confidence) {
    // "0.8" becomes 0.8, while "high" raises ValueError inside and stays a text.
    if (!is_text(confidence)) return confidence;
    try {
        return builtin("float")(confidence);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    return confidence;
}

// A number kept within [0, 1] (of its own kind: 85 gives 1, 85.0 gives 1.0); NaN counts as 0.0.
py::object clamped(py::object confidence) {
    // What is no number, such as None or "high", leaves as it came.
    if (!is_number(confidence)) return confidence;
    // An int skips the conversion to double: it cannot be NaN, and one like 10**400 would raise
    // OverflowError there.
    bool whole = PyLong_Check(confidence.ptr());
    if (!whole) {
        double d = PyFloat_AsDouble(confidence.ptr());
        // -1.0 is also a valid value, so only a pending Python error marks the conversion as
        // failed.
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (std::isnan(d)) return py::float_(0.0);
    }
    if (greater_than(confidence, 1.0)) return whole ? py::object(py::int_(1)) : py::object(py::float_(1.0));
    if (less_than(confidence, 0.0)) return whole ? py::object(py::int_(0)) : py::object(py::float_(0.0));
    return confidence;
}

// The fields of one answer on the way to the result tuple. has_answer may be raised to true when
// there is answer text; raw_has_answer keeps what the agent reported.
struct Attributes {
    py::object answer, has_answer, citations, confidence, follow_ups, raw_has_answer;
};

// Keys outside this tuple count as extra data, which structured_answer_attributes keeps beside the
// answer.
bool known_answer_key(py::handle key) {
    static py::object* known = nullptr;
    if (!known)
        known = new py::object(py::make_tuple("answer", "llm_response", "has_answer", "raw_has_answer", "confidence",
                                              "citations", "follow_ups"));
    int r = PySequence_Contains(known->ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Brings any parsed value into dict form, then picks the answer by precedence: non-blank "html",
// then "answer" or "llm_response", then the whole dict reformatted as HTML. tool_written only
// decides how HTML found under "html" is passed on.
Attributes structured_answer_attributes(py::object tool_args, bool tool_written) {
    py::object args = tool_args;
    if (PyList_Check(args.ptr())) {
        py::list items = py::reinterpret_borrow<py::list>(args);
        // A list that starts with a dict is read as that dict and its other items are dropped. Any
        // other list, an empty one included, becomes its str() as the answer.
        if (!items.empty() && PyDict_Check(py::object(items[0]).ptr())) {
            args = items[0];
        } else {
            py::dict wrapped;
            wrapped["answer"] = py::str(args);
            args = wrapped;
        }
    } else if (!PyDict_Check(args.ptr())) {
        py::dict wrapped;
        wrapped["answer"] = py::str(args);
        args = wrapped;
    }
    Attributes out;
    py::object html = get(args, "html");
    if (html && is_text(html) && !blank(html)) {
        out.answer = html_answer(html, tool_written);
    } else if (get(args, "answer") || get(args, "llm_response")) {
        py::object given = get(args, "answer");
        // An empty "answer" gives way to "llm_response"; if that key is absent too, the answer is
        // None.
        if (given && truthy(given)) {
            out.answer = given;
        } else {
            py::object alternative = get(args, "llm_response");
            out.answer = alternative ? alternative : py::none();
        }
        py::dict extended;
        bool extras = false;
        for (auto item : py::reinterpret_borrow<py::dict>(args)) {
            if (known_answer_key(item.first)) continue;
            // The answer goes in ahead of the first extra key, so it leads the dict's insertion
            // order. {"answer": "A", "table": [1], "confidence": 0.9} gives {"llm_response": "A",
            // "table": [1]}; without extra keys the answer stays bare.
            if (!extras) extended["llm_response"] = out.answer;
            extras = true;
            extended[item.first] = item.second;
        }
        if (extras) out.answer = extended;
    } else {
        out.answer = markup_class()(to_py(reformat_content_as_html(args, py::none())));
    }
    out.answer = unwrap_html_tool_answer(out.answer, tool_written);

    py::object has = get(args, "has_answer");
    out.has_answer = has ? has : py::object(py::bool_(true));
    py::object raw = get(args, "raw_has_answer");
    // Read before has_answer is corrected below, otherwise the agent's own claim would be lost.
    out.raw_has_answer = raw ? raw : out.has_answer;
    py::object confidence = get(args, "confidence");
    out.confidence = numeric_confidence(confidence ? confidence : py::object(py::int_(1)));

    // Answer text outweighs a claim of having none. has_answer false with confidence 0.2 becomes
    // true with 0.6, and with 0.9 it keeps 0.9. If has_answer was already true, only an empty or
    // zero confidence is lifted to 0.6; 0.2 stays.
    if (truthy(out.answer) && !blank(py::str(out.answer))) {
        if (!truthy(out.has_answer)) {
            out.has_answer = py::bool_(true);
            // A confidence that is no number counts as none at all here.
            if (!is_number(out.confidence) || less_than(out.confidence, 0.6)) out.confidence = py::float_(0.6);
        } else if (!truthy(out.confidence)) {
            out.confidence = py::float_(0.6);
        }
    }
    py::object citations = get(args, "citations");
    out.citations = citations ? citations : py::list();
    py::object follow_ups = get(args, "follow_ups");
    out.follow_ups = follow_ups ? follow_ups : py::list();
    // This comes after the lift to 0.6, so text that looks like failed output ends at 0.1 whatever
    // was claimed.
    if (truthy(out.answer) && looks_like_failed_output(py::str(out.answer))) out.confidence = py::float_(0.1);
    out.confidence = clamped(out.confidence);
    return out;
}

// Regular expressions pick the fields from anywhere in the text, and the answer is what stands
// before the first marker. "Answer: Paris", then "confidence: 0.9", "follow_ups:" and "- Why?" on
// lines of their own give the answer Paris, 0.9 and one follow-up; the missing has_answer counts
// as true.
py::dict yaml_like_text(const py::object& content) {
    py::dict data;
    py::object m = has_answer_pattern().attr(KS("search"))(content);
    data["has_answer"] = m.is_none() ? true : utf8(m.attr(KS("group"))(1).attr(KS("lower"))()) == "true";
    m = confidence_pattern().attr(KS("search"))(content);
    data["confidence"] = m.is_none() ? py::object(py::float_(1.0)) : builtin("float")(m.attr(KS("group"))(1));
    py::list follow_ups;
    py::object lowered = content.attr(KS("lower"))();
    if (contains(lowered, "follow_ups:")) {
        py::list pieces = follow_ups_split_pattern().attr(KS("split"))(content);
        if (pieces.size() >= 2) {
            // Only the part after the first follow_ups marker, up to a second one if there is any,
            // is searched for items.
            for (auto match : follow_up_item_pattern().attr(KS("finditer"))(pieces[1])) {
                py::object item = match.attr(KS("group"))(1).attr(KS("strip"))();
                if (truthy(item)) follow_ups.append(item);
            }
        }
    }
    data["follow_ups"] = follow_ups;
    // The cut moves to the earliest marker found; find gives -1 for an absent one, which is
    // ignored.
    Py_ssize_t cut = py::len(content);
    for (const char* marker : {"has_answer:", "confidence:", "follow_ups:"}) {
        Py_ssize_t at = lowered.attr(KS("find"))(marker).cast<Py_ssize_t>();
        if (at >= 0 && at < cut) cut = at;
    }
    py::object head = content[py::slice(0, cut, 1)].attr(KS("strip"))();
    head = answer_prefix_pattern().attr(KS("sub"))("", head, py::arg("count") = 1);
    // A text that opens with a marker has nothing before the cut, so the fixed phrase stands in
    // for the answer.
    data["answer"] = truthy(head) ? head : py::str(kSeeDetails);
    return data;
}

// Tries the strictest reading first and falls back step by step to plain text. The result need not
// be a dict: the content "42" returns the number 42, which structured_answer_attributes then turns
// into the answer "42".
py::object parse_answer_content(const py::object& content) {
    py::object cleaned = fence_pattern().attr(KS("sub"))("", content.attr(KS("strip"))()).attr(KS("strip"))();
    try {
        return json_loads()(cleaned);
    } catch (py::error_already_set& e) {
        // Narrower than json_then_literal: only the parser's own refusal leads on to the next
        // reading, other errors propagate.
        if (!e.matches(json_decode_error().ptr())) throw;
    }
    try {
        return literal_eval()(cleaned);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_ValueError)) throw;
    }
    py::object span = object_pattern().attr(KS("search"))(content);
    if (!span.is_none()) {
        py::object object_text = span.attr(KS("group"))(1);
        py::object data;
        try {
            data = json_loads()(object_text);
        } catch (py::error_already_set& e) {
            if (!e.matches(json_decode_error().ptr())) throw;
        }
        if (data && PyDict_Check(data.ptr())) {
            // Prose around the object is put before the object's own answer: Total: {"answer":
            // "5"} gives "Total:", a blank line and "5". Every occurrence of the object's text is
            // removed from the prose.
            py::object surrounding = content.attr(KS("replace"))(object_text, "").attr(KS("strip"))();
            if (truthy(surrounding)) {
                py::object former = get(data, "answer");
                if (former && truthy(former))
                    data["answer"] = surrounding + py::str("\n\n") + py::str(former);
                else
                    data["answer"] = surrounding;
            }
            if (!get(data, "has_answer")) data["has_answer"] = true;
            // Copied before has_answer can be raised just below, so the reported claim survives.
            if (!get(data, "raw_has_answer")) data["raw_has_answer"] = data["has_answer"];
            py::object answer = get(data, "answer");
            if (answer && truthy(answer) && !truthy(data["has_answer"])) {
                data["has_answer"] = true;
                py::object confidence = get(data, "confidence");
                if (!confidence) confidence = py::float_(1.0);
                // A confidence of 0 beside an answer becomes 0.5. It stays 0.5 later, because
                // has_answer is true by then and the lift to 0.6 in structured_answer_attributes
                // applies only to an empty confidence. A missing confidence is not stored here and
                // gets its default there.
                if (confidence.equal(py::int_(0))) data["confidence"] = 0.5;
            }
            return data;
        }
    }
    // This test is case-sensitive, though the patterns behind it are not, and a follow_ups marker
    // alone does not lead there.
    if (contains(content, "has_answer:") || contains(content, "confidence:")) return yaml_like_text(content);
    py::dict plain;
    plain["answer"] = content;
    plain["has_answer"] = true;
    plain["confidence"] = 1.0;
    plain["follow_ups"] = py::list();
    return plain;
}

// The early returns in extract_results build their tuples in this same order, so a change here
// must be made there too.
py::tuple result_of(const Attributes& a, py::object final_step) {
    return py::make_tuple(a.answer, a.has_answer, a.citations, a.confidence, a.follow_ups, final_step,
                          a.raw_has_answer);
}

py::tuple extract_results(py::object messages, py::object final_step_result) {
    Py_ssize_t n = py::len(messages);
    py::object ai = bound("AIMessage");
    py::object final_call;
    Py_ssize_t at = -1;
    // Walks from the newest message back, so the latest final-answer call wins. The break leaves
    // only the inner loop; the test of final_call ends the outer one.
    for (Py_ssize_t i = n - 1; i >= 0 && !final_call; --i) {
        py::object message = messages[py::int_(i)];
        if (!py::isinstance(message, ai)) continue;
        py::object calls = message.attr(KS("tool_calls"));
        if (!truthy(calls)) continue;
        for (auto call : calls) {
            py::object name = py::reinterpret_borrow<py::object>(call)[py::str("name")];
            if (name.equal(py::str("submit_final_answer"))) {
                final_call = py::reinterpret_borrow<py::object>(call);
                at = i;
                break;
            }
        }
    }
    if (final_call) {
        py::object args = final_call[py::str("args")];
        if (is_text(args)) {
            py::object parsed = json_then_literal(args);
            if (parsed) {
                args = parsed;
            } else {
                py::dict wrapped;
                wrapped["answer"] = args;
                args = wrapped;
            }
        }
        // Argument text can parse to something other than a dict, such as "[1, 2]" to a list; such
        // arguments are not used as an answer.
        if (!PyDict_Check(args.ptr()))
            return py::make_tuple(py::str(kNoAnswer), true, py::list(), 1, py::list(), final_step_result, true);
        // Call arguments are written by the model, hence false: HTML in them stays a plain text.
        Attributes a = structured_answer_attributes(args, false);
        py::object final_step = final_step_result;
        // The message after the call supplies the final step result. Its text is read as a literal
        // if possible, so "{'rows': 3}" becomes a dict and "done" stays text. When the call is in
        // the last message, the caller's final_step_result is kept.
        if (at + 1 < n) {
            py::object next = messages[py::int_(at + 1)].attr(KS("content"));
            if (is_text(next)) {
                try {
                    final_step = literal_eval()(next);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    final_step = next;
                }
            } else if (PyDict_Check(next.ptr())) {
                final_step = next;
            } else {
                final_step = py::str(next);
            }
        }
        return result_of(a, final_step);
    }
    // Without a final-answer call the last message decides. An empty message list raises
    // IndexError here.
    py::object last = messages[py::int_(-1)];
    static py::object* missing = new py::object(builtin("object")());
    py::object content = attr_or(last, "content", *missing);
    // The identity test is needed because a bare object() is truthy and would otherwise pass as
    // content.
    if (content.is(*missing) || !truthy(content))
        return py::make_tuple(py::str(kNoAnswer), false, py::list(), 0, py::list(), final_step_result, false);
    if (is_text(content)) {
        bool tool_written = py::isinstance(last, bound("ToolMessage"));
        py::object args;
        // Checked before parsing, so an error message with braces or markers in it is kept whole
        // as the answer.
        if (looks_like_failed_output(content)) {
            py::dict failed;
            failed["answer"] = content;
            failed["has_answer"] = true;
            failed["confidence"] = 0.1;
            failed["follow_ups"] = py::list();
            args = failed;
        } else {
            args = parse_answer_content(content);
        }
        return result_of(structured_answer_attributes(args, tool_written), final_step_result);
    }
    // Content that is not text, such as a list of blocks, is passed on unparsed as the answer.
    return py::make_tuple(content, true, py::list(), 1, py::list(), final_step_result, true);
}

}  // namespace

void bind_answer_messages(py::module_& m) {
    m.def("extract_results_from_langgraph_agent_messages", &extract_results, py::arg("messages"),
          py::arg("final_step_result"),
          "(answer, success, citations, confidence, follow_ups, final_step_result, reported has_answer) of an "
          "agent run's messages: the latest submit_final_answer call, else the last message's content read as "
          "JSON, a literal, an embedded object, key-value lines or plain text. Confidences lie in [0, 1].");
}

}  // namespace kestrum::sorvik
