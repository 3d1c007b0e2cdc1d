#pragma once
// Calls of a spaCy pipeline whose document is read for everything but its entities: the entity
// recognizers left out when that changes nothing else the document holds.
#include <pybind11/pybind11.h>

namespace kestrum::native {

namespace py = pybind11;

// The names of the pipes such a call leaves out: the pipeline's tail when it is spaCy's own entity
// recognizers (exactly that class) followed by nothing but this system's classifiers. The recognizers set
// the entities alone, which no pipe that still runs could have read (the classifiers score the document's
// vector, which the recognizers leave as it is). Empty for anything else (not a spaCy pipeline, another
// tail): the full call.
py::list entity_recognizers_to_leave_out(const py::object& pipeline);

// The pipeline's call on `text` with the pipes of entity_recognizers_to_leave_out disabled (the plain call
// when there are none).
py::object call_without_entity_recognizers(const py::object& pipeline, const py::object& text);

}  // namespace kestrum::native
