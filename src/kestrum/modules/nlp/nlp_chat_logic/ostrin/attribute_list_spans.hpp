#pragma once
// Column names written in a list of attributes, read as attributes whatever their words' tags.
#include <cstddef>
#include <vector>

#include "ostrin.hpp"

namespace kestrum::ostrin {

// The SVO records of a sentence with the spans of a list of attributes that name columns of
// `attributes` (an entity attributes table) read as objects of the record governing the list; the
// records whose verb was one of those spans' words are left out. `origin` gets, for each record given
// back, the position of the given record it stands for. Gives `svos` itself when nothing changes.
py::list read_attribute_list_spans(const py::list& svos, py::handle attributes, std::vector<std::size_t>& origin);

void bind_attribute_list_spans(py::module_& m);

}  // namespace kestrum::ostrin
