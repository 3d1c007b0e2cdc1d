#pragma once
// The AI Management Console handlers (settings, model lists, synonyms and classification files,
// schema look-ups, key figures) and the helpers they share. Each feature file registers its
// handlers on the endpoints the router declared; every neighbour is imported at call time.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrum::pelmar::console {

namespace py = pybind11;

// The package of pelmar ("kestrum.modules.nlp"), known once the module has loaded.
const std::string& package();
// A neighbour of the package, imported now: `relative` as ".platform.tamberl".
py::module_ neighbour(const char* relative);
// The folder of the API module (the package's nlp folder), absolute.
std::string nlp_folder();

// Registers `implementation` on the declared endpoint `name`.
void register_handler(const char* name, const py::object& implementation);

// The text of a raised exception: str(error), else the name of its type.
std::string error_text(const py::error_already_set& error);
// Whether the error is an ordinary failure (an Exception), not an interruption or an exit.
bool ordinary(const py::error_already_set& error);
// One log line at relevance 1 naming who failed and why (never a value of the request).
void log_failure(const std::string& who, const py::error_already_set& error);

// Holds a file's thread lock from the process-wide registry (by the file's name as seen from the
// working directory, as every writer of the file names it), then its flock across processes (by its
// path), for the scope; released in the opposite order. Given a lock in hand and no path, it holds that
// lock alone (a reader's hold).
class FileGuard {
public:
    FileGuard(const std::string& name, const std::string& path);
    FileGuard(py::object lock, const std::string* path);
    FileGuard(const FileGuard&) = delete;
    FileGuard& operator=(const FileGuard&) = delete;
    ~FileGuard();

private:
    py::object lock_;
    py::object os_lock_;
    bool locked_ = false;
    bool entered_ = false;
};

// Creates a folder and its parents when missing.
void make_folders(const std::string& folder);
// The folder part of a path.
std::string folder_of(const std::string& path);

// Replaces several files as one save: every temporary file is written and synced first, then each
// is moved over its target in the order given. A failure removes the temporaries and leaves every
// target as it was, the ones already replaced put back (OSError).
void replace_files(const std::vector<std::pair<std::string, std::string>>& path_and_text);

// The UTF-8 text of a request value: a string as it is, anything else as str() gives it. A string
// that has no UTF-8 form (a lone surrogate sent as a JSON escape) or a number too long to write is
// refused with 400 naming `what`.
std::string body_text(const py::handle& value, const std::string& what);

// Text helpers with Python's white-space rules (UTF-8).
std::string words_joined(std::string_view text);  // " ".join(text.split())
std::string stripped(std::string_view text);      // text.strip()

void bind_settings(py::module_& m);
void bind_models(py::module_& m);
void bind_synonyms(py::module_& m);
void bind_classification(py::module_& m);
void bind_lookups(py::module_& m);
void bind_summaries(py::module_& m);

}  // namespace kestrum::pelmar::console
