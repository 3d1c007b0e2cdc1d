// The relation-candidate choice of one native answering attempt, in a context variable.
#include "ostrin.hpp"

namespace kestrum::ostrin {

namespace {

py::object choice_var() { return name("_relation_candidate_choice"); }

// Opens a choice with a fresh dict, so a flag raised in an earlier attempt is not carried into
// this one.
void start_choice(py::object max_relation_index) {
    py::dict choice;
    choice["index"] = py::int_(max_relation_index);
    choice["alternative_available"] = false;
    choice_var().attr(KS("set"))(choice);
}

void end_choice() { choice_var().attr(KS("set"))(py::none()); }

// Without an open choice the answer is false, so it has to be read before end_choice drops the
// dict.
bool alternative_available() {
    py::object choice = choice_var().attr(KS("get"))();
    if (choice.is_none()) return false;
    return py::cast<bool>(choice["alternative_available"]);
}

// Gives the smaller of the wanted index and the last position: with index 2, four candidates give
// 2 and two give 1. No open choice, or a count of 0 or 1, gives 0, so a caller with an empty list
// must stop before using the result as a position.
py::object candidate_position(py::object candidates_count) {
    py::object choice = choice_var().attr(KS("get"))();
    if (choice.is_none() || candidates_count <= py::int_(1)) return py::int_(0);
    py::object index = choice["index"];
    py::object last = candidates_count - py::int_(1);
    // Raised when a candidate lies beyond the index, as with index 2 and last 3. Nothing lowers it
    // before the next start_choice.
    if (last > index) choice["alternative_available"] = true;
    return last < index ? last : index;
}

}  // namespace

void bind_relation_choice(py::module_& m) {
    // The None default lets get() answer before a choice was started; without it, that call would
    // raise LookupError.
    m.attr(KS("_relation_candidate_choice")) = py::module_::import("contextvars")
                                               .attr(KS("ContextVar"))("nlp_relation_candidate_choice",
                                                                   py::arg("default") = py::none());
    define("start_relation_candidate_choice", py::cpp_function(&start_choice, py::name("start_relation_candidate_choice"),
                                                               py::scope(m), py::arg("max_relation_index")));
    define("end_relation_candidate_choice",
           py::cpp_function(&end_choice, py::name("end_relation_candidate_choice"), py::scope(m)));
    define("relation_alternative_available",
           py::cpp_function(&alternative_available, py::name("relation_alternative_available"), py::scope(m)));
    define("relation_candidate_position", py::cpp_function(&candidate_position, py::name("relation_candidate_position"),
                                                           py::scope(m), py::arg("candidates_count")));
}

}  // namespace kestrum::ostrin
