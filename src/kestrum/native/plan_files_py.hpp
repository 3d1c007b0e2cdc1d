#pragma once
// The plan files' core (plan_files.hpp) over interpreter objects: JSON text to the objects
// json.loads gives, objects to the bytes json.dumps(indent=4) gives, the two files read into a
// mapping with their state, and file errors raised as OSError. Call with the GIL held.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "kestrum/native/plan_files.hpp"

namespace kestrum::native::plan_files {

namespace py = pybind11;

// The value of a JSON text, as json.loads builds it (dict, list, str, int, float, True, False,
// None); a null object when the text is not JSON (an error of building, such as an integer of too
// many digits, counts as not JSON and is cleared).
py::object loads(std::string_view text);

// json.dumps(value, indent=indent, ensure_ascii=ascii) as UTF-8 bytes: the same text, and the same
// errors (TypeError for a value or key JSON cannot hold, ValueError for a circular reference); a str
// holding a surrogate raises the UnicodeEncodeError its UTF-8 encoding raises when ascii is false.
std::string dumps(py::handle value, bool ascii, int indent = 4);

// The candidate-plans layout of a mapping: per entry, the member as dumps({key: value}) writes it
// (ascii) without its outer braces, followed by ","; the fragments joined with "\n".
std::string candidate_fragments(py::handle mapping);

// A plan file read into a mapping. broken: the file exists but is unreadable or holds no JSON object
// (the mapping is then empty). `candidates`: the candidate-plans layout (comment lines, fragments).
struct PlanFile {
    enum class State { missing, read, broken };
    State state = State::missing;
    py::dict data;
};
PlanFile read_plan_file(const std::string& path, bool candidates);

// Whether a regular file exists at `path` and does not read as a plan file (so a writer sets it aside).
bool broken_plan_file(const std::string& path, bool candidates);

// A FileError raised as the OSError of its errno and path.
[[noreturn]] void raise_file_error(const FileError& error);

// A file-system path as the interpreter's text (undecodable bytes as surrogate escapes), and back.
py::str path_text(const std::string& path);
std::string fs_bytes(py::handle path);
// `name` in the process's working directory, read now; an unreadable directory raises OSError.
std::string in_working_directory(const char* name);

}  // namespace kestrum::native::plan_files
