// The registry file api_tools_registry.json: its two places (the host's copy under the working
// directory, read first and the only one written, and the packaged copy beside the module), reading it,
// writing it whole in one atomic step, and the load-modify-save that holds the file's lock.
#include <ctime>
#include <string>

#include "kestrum/native/plan_files.hpp"
#include "kestrum/native/plan_files_py.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "registry_common.hpp"
#include "registry_file.hpp"

namespace kestrum::fennick::registry {

namespace pf = native::plan_files;
using pf::path_text;
using pf::fs_bytes;

namespace {

py::object os_path() { return py::module_::import("os").attr("path"); }


py::list registry_paths() {
    py::object path = os_path();
    py::str config("config");
    py::str name(kRegistryFileName);
    // The working directory is read at each call, so a process that changes directory also changes
    // which host file is read and written.
    py::object host = path.attr("join")(py::module_::import("os").attr("getcwd")(), config, name);
    // __file__ is set by the import system once the module body has run: read it now.
    py::object file = path.attr("realpath")(path.attr("abspath")(state("__file__")));
    // Two steps up from the module's real file: /srv/app/pkg/mod.py gives /srv/app, and so
    // /srv/app/config/api_tools_registry.json. Symbolic links are resolved before the climb.
    py::object package = path.attr("dirname")(path.attr("dirname")(file));
    py::list paths;
    paths.append(host);
    paths.append(path.attr("join")(package, config, name));
    return paths;
}

// What reading one candidate file gave.
struct FileRead {
    // `missing` and `failed` are kept apart because callers treat them differently: a missing file
    // lets them look further, a failed one does not. A file holding JSON null is `read` with a
    // value of None.
    enum class State { missing, read, failed };
    State state = State::missing;
    py::object value;
    std::string error;  // failed: the error's text
};

// Reads `path` as UTF-8 JSON. An OSError or a JSON syntax error gives `failed`; bytes that are not
// UTF-8 raise UnicodeDecodeError unless `decoding_fails` counts them as `failed` too.
FileRead read_file(const py::object& path, bool decoding_fails) {
    FileRead result;
    // A file that vanishes between this test and the open below raises an OSError and so counts as
    // failed, not missing.
    if (!truthy(os_path().attr("exists")(path))) return result;
    py::object json_error = native::import_attr("json", "JSONDecodeError");
    try {
        py::object file = py::module_::import("io").attr("open")(path, "r", py::arg("encoding") = "utf-8");
        py::object text;
        {
            // The inner scope closes the file before the text is parsed, and also when the read
            // raises.
            Held closing(file);
            text = file.attr("read")();
        }
        result.value = py::module_::import("json").attr("loads")(text);
        result.state = FileRead::State::read;
    } catch (py::error_already_set& e) {
        const bool decoding = e.matches(PyExc_UnicodeDecodeError);
        // UnicodeDecodeError and JSONDecodeError are both kinds of ValueError, so each is matched
        // by its own class; testing for ValueError would make decoding_fails meaningless. Other
        // errors pass through to the caller.
        if (!(e.matches(PyExc_OSError) || e.matches(json_error) || (decoding && decoding_fails))) throw;
        result.state = FileRead::State::failed;
        result.error = error_text(e);
    }
    return result;
}

py::object load_registry() {
    py::list paths = state("_registry_paths")();
    for (py::handle path : paths) {
        FileRead file = read_file(py::reinterpret_borrow<py::object>(path), false);
        // Missing is the one state that moves on to the next path. A host file that exists but
        // fails ends the search with an empty mapping, so the packaged copy does not silently
        // stand in for it.
        if (file.state == FileRead::State::missing) continue;
        if (file.state == FileRead::State::read) return file.value;
        const std::string where = text_of(path);
        const std::string error = file.error;
        log_lazy(1, [where, error] { return "fennick: failed to load registry from " + where + ": " + error; });
        return py::dict();
    }
    return py::dict();
}

py::object host_path() {
    py::list paths = state("_registry_paths")();
    // Depends on _registry_paths putting the host's file first; reordering that list would send
    // saves and the process lock to another file.
    return paths[0];
}

void make_folder(const py::object& path) {
    py::object folder = os_path().attr("dirname")(path);
    // A bare file name has an empty dirname, and makedirs("") raises, so that case is skipped.
    if (truthy(folder)) py::module_::import("os").attr("makedirs")(folder, py::arg("exist_ok") = true);
}

void save_registry(const py::object& registry) {
    py::object path = host_path();
    make_folder(path);
    // The stamp goes into the caller's own mapping and stays there even if the write below fails.
    registry[py::str("updated_at")] = utc_stamp();
    // The whole document is rendered before the target is touched, so a value that JSON cannot
    // hold raises while the old file is still intact.
    const std::string text = pf::dumps(registry, false, 2);
    const std::string target = fs_bytes(path);
    try {
        // Other Python threads may run during the disk work, which is why it uses the plain
        // strings made above and no Python object. Unwinding destroys this guard first, so the
        // handler below holds the GIL again.
        py::gil_scoped_release unlocked;
        pf::write_atomically(target, text);
    } catch (const pf::FileError& e) {
        pf::raise_file_error(e);
    }
}

py::object load_registry_for_update() {
    py::object path = host_path();
    // Undecodable bytes count as failed here, unlike in load_registry, so every unreadable form
    // handled by read_file ends in the same ValueError.
    FileRead file = read_file(path, true);
    if (file.state == FileRead::State::failed) {
        native::raise_python(PyExc_ValueError,
                             "fennick: the registry file " + text_of(path) + " cannot be read: " + file.error);
    }
    if (file.state == FileRead::State::read) return file.value;
    // Reached when the host has no file yet: the packaged content then becomes the starting
    // document, and saving it creates the host's copy.
    return state("_load_registry")();
}

}  // namespace

// Members are built in declaration order and destroyed in reverse, so the process lock is released
// before the thread lock. If making the folder or taking the process lock raises, the thread lock
// already held is released again.
LockedRegistry::LockedRegistry()
    : thread_lock_(state("_REGISTRY_LOCK")),
      process_lock_([] {
          py::object path = host_path();
          make_folder(path);
          return native::import_attr("kestrum.modules.nlp.platform.file_locks", "os_lock")(path);
      }()) {}

std::string set_aside_broken_host_file() {
    py::object path = host_path();
    // The file-system bytes serve the rename and the display text serves the log line; a path that
    // is not plain text may differ between the two.
    const std::string where = fs_bytes(path);
    std::string aside;
    try {
        aside = pf::keep_aside(where, std::time(nullptr));
    } catch (const pf::FileError& e) {
        pf::raise_file_error(e);
    }
    const std::string shown = text_of(path);
    const std::string kept = text_of(path_text(aside));
    // This function only renames and logs; writing the merged registry is left to the caller. It
    // takes no lock of its own.
    log_lazy(1, [shown, kept] {
        return "fennick: the registry file " + shown + " could not be read: it is kept as " + kept +
               " and the merged registry is written in its place";
    }, "YELLOW");
    return aside;
}

void bind_registry_file(py::module_& m) {
    m.def("_registry_paths", &registry_paths,
          "The two places of api_tools_registry.json, as text: the host's config/ under the current working "
          "directory first, then the packaged config/ of the module's package. Touches no file.");
    m.def("_load_registry", &load_registry,
          "The parsed content of the first registry file that exists, unchanged; a new empty mapping when none "
          "exists, or when the first one cannot be read or parsed (one log line; the next is not tried). Bytes "
          "that are not UTF-8 raise UnicodeDecodeError. Takes no lock.");
    m.def("_save_registry", &save_registry, py::arg("registry"),
          "Stamps registry['updated_at'] (UTC, ISO form) and writes it as json.dumps(indent=2, "
          "ensure_ascii=False) to the host's file, folders made, in one atomic step (temporary file beside it, "
          "synced, mode kept, moved over the target). Takes no lock: callers hold _REGISTRY_LOCK.");
    m.def("_load_registry_for_update", &load_registry_for_update,
          "The registry document to change and save: the host's file when it exists (ValueError when it "
          "cannot be read, decoded or parsed, so that no save replaces it unseen), else what _load_registry "
          "gives. Takes no lock: callers hold _REGISTRY_LOCK.");
    m.def(
        "_update_registry",
        [](const py::object& change) {
            // The lock spans load, change and save, so a concurrent update through this function
            // cannot be lost between them. If change raises, the save is not reached, the file
            // stays as it was and both locks are released. What change returns is ignored; it must
            // alter the mapping in place.
            LockedRegistry locked;
            py::object registry = state("_load_registry_for_update")();
            change(registry);
            state("_save_registry")(registry);
            return registry;
        },
        py::arg("change"),
        "Loads the registry for update, calls change(registry) to change it in place and saves it, all under "
        "_REGISTRY_LOCK and the file's process lock; returns the saved document. A file that cannot be read "
        "raises ValueError and is left as it is.");
}

}  // namespace kestrum::fennick::registry
