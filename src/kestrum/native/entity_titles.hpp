#pragma once
// Titles of host records by key, loaded in chunks: from the title columns alone where the host can
// say which they are, else from the loaded objects.
#include <functional>

#include <pybind11/pybind11.h>

namespace kestrum::native {

namespace py = pybind11;

// Loads the records of `model` whose single-column key is in `keys` (500 at a time) and calls
// take(raw key, title) once per record found: titles made of plain column reads come from
// corvane_framework.models.load_plain_titles, the others from title_of(the loaded object). A model
// without a single-column key loads nothing. Errors raise.
void load_titles_by_key(const py::object& session, const py::object& model, const py::list& keys,
                        const std::function<py::object(const py::object&)>& title_of,
                        const std::function<void(const py::object&, const py::object&)>& take);

}  // namespace kestrum::native
