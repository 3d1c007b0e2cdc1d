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

// load_titles_by_key with a session made at its first use by session_of(): `waiting` is (session class,
// engine) while a session of that class made later is the one session_of() would make now (see
// session_can_wait), and then titles that need no session are read without it; None otherwise.
void load_titles_by_key(const std::function<py::object()>& session_of, const py::object& waiting,
                        const py::object& model, const py::list& keys,
                        const std::function<py::object(const py::object&)>& title_of,
                        const std::function<void(const py::object&, const py::object&)>& take);

// True when a session of `session_class` on `engine` made later (or not at all) is the same as one made
// now: a class of SQLAlchemy's Session keeping its construction and get_bind as SQLAlchemy defines them
// (the host's class adds `exec` only), on an Engine of SQLAlchemy: the session's bind is that engine.
bool session_can_wait(const py::object& session_class, const py::object& engine);

}  // namespace kestrum::native
