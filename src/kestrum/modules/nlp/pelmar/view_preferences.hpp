#pragma once
// The host's view-preferences document, views_preferences.json in the working directory (taken at
// each call), shared by the dashboard and reporting-page writers. Every read-change-write runs under
// the file's process-wide lock and its cross-process flock, and a write replaces the file in one step
// through a unique temporary file beside it. A file that exists but cannot be read or parsed is never
// replaced.
#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrum::pelmar::prefs {

namespace py = pybind11;

inline constexpr const char* kFileName = "views_preferences.json";

// Thrown by a change that meets a document whose entries on its way do not have the expected shapes.
struct Misshapen {};

enum class Outcome {
    written,    // the change asked for the write and it was made
    unchanged,  // the change asked for no write
    unusable,   // the file could not be read or parsed, or the change found it misshapen: left as it was
};

// Reads the document (an empty dict when the file is missing), runs `change` on it and writes it
// back (json.dumps(indent=2, ensure_ascii=False) and a line feed) when `change` returns true; the
// whole sequence under the file's locks. Errors of the change and of the write propagate (OSError
// for the write), leaving the file as it was.
Outcome update(const std::function<bool(py::object& document)>& change);

// The member `key` of a dict, inserted as `fallback` when missing; Misshapen when the container is
// not a dict or the member (found or inserted) is not a dict.
py::dict member_object(const py::handle& container, const char* key, const std::function<py::object()>& fallback);

// A new identifier: the first 24 hexadecimal characters of a fresh random UUID.
py::str new_identifier();

// ---- the plain cores of the dashboard writers

// One grid position of a new cell: `item` is the index of the requested entry it is made from.
struct Placement {
    std::size_t item;
    long long row;
    long long col;
};

// New cells below every row in use (`last_row`: the largest row, -1 for a tab without cells), `columns`
// to a row, left to right; a requested model already on the tab (or placed earlier) takes no position.
std::vector<Placement> place_cells(const std::vector<std::string>& models_on_tab,
                                   const std::vector<std::string>& requested, long long last_row, int columns);

// str.strip().lower() of a text's code points.
std::u32string folded(std::u32string_view text);

}  // namespace kestrum::pelmar::prefs
