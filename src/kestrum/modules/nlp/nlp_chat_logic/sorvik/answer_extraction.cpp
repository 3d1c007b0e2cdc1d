// A stored NL Answer's content read back as an answer result mapping, for replaying it.
#include "kestrum/native/attr_default.hpp"
#include "sorvik.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::sorvik {

namespace {

// The preset message is returned only for a None entity, and then with loaded still true. A JSON
// mapping is returned as it was stored, without the preset keys being added to it.
py::tuple extract_answer_from_NLAnswer(py::object existing_NLAnswer_entity) {
    py::dict answer;
    answer["answer_view_content"] = "I could not load the answer from the database. Please try again.";
    answer["steps_view_content"] = "";
    bool loaded = true;
    if (existing_NLAnswer_entity.is_none()) return py::make_tuple(answer, loaded);
    py::object value = py::str("");
    try {
        py::object content = existing_NLAnswer_entity.attr(KS("nl_answer_content_json"));
        value = py::module_::import("json").attr(KS("loads"))(content);
    } catch (py::error_already_set& e) {
        // The try covers the attribute read as well as the parse, so either failure is logged and
        // gives loaded false with an empty answer text. KeyboardInterrupt and its like are no
        // Exception and go on to the caller.
        if (!e.matches(PyExc_Exception)) throw;
        py::object err = e.value();
        py::object dw_log = namespace_dict()["dw_log"];
        dw_log(1, "Error with extract_answer_from_NLAnswer:");
        dw_log(1, py::str(err));
        loaded = false;
        value = py::str("");
    }
    if (PyDict_Check(value.ptr())) return py::make_tuple(value, loaded);
    // Other JSON becomes its Python text: [1, 2] gives "[1, 2]", and null gives "None".
    answer["answer_view_content"] = py::str(value);
    answer["steps_view_content"] = "";
    return py::make_tuple(answer, loaded);
}

}  // namespace

void bind_answer_extraction(py::module_& m) {
    m.def("extract_answer_from_NLAnswer", &extract_answer_from_NLAnswer, py::arg("existing_NLAnswer_entity"),
          "The stored answer of an NL Answer as (answer mapping, loaded): loaded is false only when its JSON "
          "cannot be read.");
}

}  // namespace kestrum::sorvik
