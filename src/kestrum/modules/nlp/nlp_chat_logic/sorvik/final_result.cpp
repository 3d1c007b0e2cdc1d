// The close of an agent run: the output of its last tool step, the primary view of a host object
// that output names, and whether a tool's raw text output is in fact a failure.
#include <optional>
#include <string>

#include "kestrum/native/py_bridge.hpp"
#include "sorvik.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::sorvik {

namespace {

// The text is tried as a Python literal: "{'entity_id': 5}" comes back as a dict and "42" as an
// int, while "all done" is no literal and stays text. entity_id_of accepts each of these forms.
py::object final_step_result(py::object agent_result_steps) {
    if (py::len(agent_result_steps) == 0) return py::str("");
    py::object last = agent_result_steps[py::int_(-1)];
    // Exact types again: a list or plain tuple gives its last item, while an instance of a
    // subclass, such as a named tuple, is turned into text whole.
    PyTypeObject* type = Py_TYPE(last.ptr());
    py::object candidate = (type == &PyList_Type || type == &PyTuple_Type) ? py::str(last[py::int_(-1)])
                                                                            : py::str(last);
    try {
        return bound("ast").attr(KS("literal_eval"))(candidate);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return candidate;
}

// A whole number an eid can be: an int that is no boolean, or a text of decimal digits only.
std::optional<py::object> eid_number(py::handle value) {
    // bool is a subclass of int in Python, so without the second test True would pass as eid 1.
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) return py::int_(py::reinterpret_borrow<py::object>(value));
    // "0042" gives 42; "", "-5" and "4.2" give nothing. isdecimal admits just the digits that
    // int() can convert, so the conversion does not fail on signs such as a superscript two.
    if (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0 &&
        truthy(py::reinterpret_borrow<py::object>(value).attr(KS("isdecimal"))()))
        return py::int_(py::reinterpret_borrow<py::object>(value));
    return std::nullopt;
}

// A missing key gives a null object, which is false in an `if`; a stored None gives a real object.
// An error raised during the lookup is passed on, not taken for a missing key.
py::object dict_get(py::handle mapping, const char* key) {
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), py::str(key).ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found ? py::reinterpret_borrow<py::object>(found) : py::object();
}

// Text is tried as JSON with single quotes turned into double ones, so "{'entity_id': '17'}" gives
// 17. When parsing fails the value keeps its text: "0017" is not valid JSON, yet eid_number still
// reads it as 17.
py::object entity_id_of(py::object value) {
    if (PyUnicode_Check(value.ptr())) {
        try {
            value = bound("json").attr(KS("loads"))(value.attr(KS("replace"))("'", "\""));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    if (auto n = eid_number(value)) return *n;
    if (!PyDict_Check(value.ptr())) return py::none();
    py::object eid = py::none();
    // "entity_data" may be a mapping with its own "entity_id" or a text of digits; a bare int
    // there is ignored.
    if (py::object data = dict_get(value, "entity_data")) {
        if (PyDict_Check(data.ptr())) {
            if (py::object inner = dict_get(data, "entity_id"))
                if (auto n = eid_number(inner)) eid = *n;
        } else if (PyUnicode_Check(data.ptr())) {
            if (auto n = eid_number(data)) eid = *n;
        }
    }
    // Read last so that the top-level id wins: {"entity_data": {"entity_id": 3}, "entity_id": 7}
    // gives 7. If the top one is no whole number, 3 stands.
    if (py::object top = dict_get(value, "entity_id"))
        if (auto n = eid_number(top)) eid = *n;
    return eid;
}

py::object enriched_answer(py::object self, py::object entity, py::object answer_view_content,
                           py::object final_step) {
    (void)self;
    (void)entity;
    py::object eid = entity_id_of(final_step);
    if (eid.is_none()) return answer_view_content;
    // Imported at the call, and after the eid test, so an answer without an eid does not need this
    // module.
    py::object render = py::module_::import("kestrum.modules.nlp.platform.dremont")
                            .attr(KS("dw_render_entity_as_primary_view_html"));
    py::object html = render(eid);
    if (!truthy(html)) return answer_view_content;
    // Joining as UTF-8 bypasses the `+` of a str subclass; markupsafe's Markup, for one, would
    // escape the plain "<hr>". The result is a plain str. Answers of other types use their own `+`
    // below.
    if (PyUnicode_Check(answer_view_content.ptr()))
        return to_py(utf8(answer_view_content) + "<hr>" + str_utf8(html) + "<hr>");
    return answer_view_content + py::str("<hr>") + html + py::str("<hr>");
}

}  // namespace

// For a str this is a case-sensitive substring test, for a list a test for an equal item. The
// markers are read from the module at each call and the first hit ends the search.
bool looks_like_failed_output(py::handle content) {
    for (auto marker : bound("_FAILED_TOOL_OR_QUERY_MARKERS")) {
        int found = PySequence_Contains(content.ptr(), marker.ptr());
        if (found < 0) throw py::error_already_set();
        if (found) return true;
    }
    return false;
}

void bind_final_result(py::module_& m) {
    m.def("obtain_final_step_result_from_agent_results", &final_step_result, py::arg("agent_result_steps"),
          "The output of the last agent step, parsed as a literal where it is one; \"\" for no steps.");
    m.def("extract_entity_id_from_result", &entity_id_of, py::arg("final_step_result"),
          "The eid a final step result names (a whole number, a text of decimal digits, or \"entity_id\" and "
          "\"entity_data\" of a mapping), or None. Booleans are no eids.");
    m.def("render_enriched_agent_answer", &enriched_answer, py::arg("self"), py::arg("entity"),
          py::arg("answer_view_content"), py::arg("final_step_result"),
          "The answer HTML followed by the primary view of the host object the final step result names, "
          "each side of it a rule; the answer unchanged when there is none.");
    m.def("_looks_like_failed_tool_or_query_output", [](py::object content) { return looks_like_failed_output(content); },
          py::arg("content"),
          "True when the text carries a failed-tool or database-error marker of _FAILED_TOOL_OR_QUERY_MARKERS.");
}

}  // namespace kestrum::sorvik
