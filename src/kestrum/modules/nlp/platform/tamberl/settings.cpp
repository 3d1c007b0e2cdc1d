// Settings reader: dw_config.ini from the package, the host's config folder and the working
// directory, then the environment overrides, parsed into one shared ConfigParser that is kept until
// one of those inputs changes.
//
// The memo lives in the module dict (`_dw_config_cache`, `_dw_config_cache_signature`), where other
// modules reset it. Beside it this file keeps the last signature it stored in plain C++ form, so that
// a call on a valid memo costs a getcwd, one stat per candidate file, the environment look-ups and a
// comparison, with no Python object built. When the stored signature object is no longer the one
// written here (reset, or replaced from Python), the comparison is made on Python objects instead.
//
// Inside an answer the files are looked at once: the answering entry sets `_dw_config_answer_var` to
// a holder of its own, and after the first read of the answer has checked the files' modification
// times, later reads of that answer check only the working directory, the environment overrides and
// that the memo is still the one checked (a reset or a replaced memo is seen at once). A file changed
// during an answer is read by the next one. Other readers of files (the synonyms tables) keep what they
// checked for the answer in the scope's dict (`_answer_file_memo`), and so do the stored connectors' reads.
#include "tamberl.hpp"

#include "kestrum/native/interned_text.hpp"
#include "kestrum/native/py_bridge.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrum::tamberl {

namespace {

constexpr const char* kConfigName = "dw_config.ini";

// The inputs of one parsed settings object.
struct Signature {
    std::vector<std::string> paths;               // file-system encoded
    std::vector<std::optional<double>> mtimes;    // st_mtime as os.stat gives it; none when unreadable
    std::vector<std::string> variables;           // override variable names, table order
    std::vector<std::optional<std::string>> values;  // their values; none when unset

    bool operator==(const Signature&) const = default;
};

struct Override {
    py::object section;
    py::object key;
    std::string variable;
};

struct Memo {
    bool valid = false;
    Signature signature;
    py::object stored;  // the object written to _dw_config_cache_signature with `signature`
};

// Never destroyed: its Python references must not be released after the interpreter is gone.
Memo& memo() {
    static Memo* instance = new Memo();
    return *instance;
}

// Paths that depend only on where this module lies, computed once.
struct ModulePaths {
    std::string packaged_config;  // <modules/nlp>/dw_config.ini
    py::object packaged_config_str;
    py::object nlp_folder;  // <modules/nlp>, as text
};

py::dict module_dict() {
    static PyObject* dict = [] {
        PyObject* d = PyModule_GetDict(self_module().ptr());
        Py_INCREF(d);
        return d;
    }();
    return py::reinterpret_borrow<py::dict>(dict);
}

py::object os_path() { return py::module_::import("os.path"); }

const ModulePaths& module_paths() {
    static ModulePaths* paths = [] {
        py::object path = os_path();
        py::object file = module_dict()["__file__"];
        py::object nlp = path.attr(KS("dirname"))(path.attr(KS("dirname"))(path.attr(KS("abspath"))(file)));
        py::object packaged = path.attr(KS("join"))(nlp, kConfigName);
        auto* p = new ModulePaths();
        p->packaged_config = py::bytes(py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(packaged.ptr())))
                                 .cast<std::string>();
        p->packaged_config_str = packaged;
        p->nlp_folder = nlp;
        return p;
    }();
    return *paths;
}

// The module dict's item under `key` (the interned text of `name`); NameError when there is none.
py::object dict_item(const py::dict& dict, py::handle key, const char* name) {
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_SetString(PyExc_NameError, (std::string("name '") + name + "' is not defined").c_str());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

#define DICT_ITEM(dict, name) dict_item((dict), KS(name), (name))

std::string fs_encode(py::handle text) {
    PyObject* fspath = PyOS_FSPath(text.ptr());
    if (fspath == nullptr) throw py::error_already_set();
    py::object path = py::reinterpret_steal<py::object>(fspath);
    if (PyBytes_Check(path.ptr())) return path.cast<std::string>();
    PyObject* encoded = PyUnicode_EncodeFSDefault(path.ptr());
    if (encoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(encoded).cast<std::string>();
}

py::str fs_decode(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// Modification times, as os.stat's st_mtime: seconds plus nanoseconds, as a float. The stats run
// without the GIL (a network file system may take its time).
std::vector<std::optional<double>> modification_times(const std::vector<std::string>& paths) {
    std::vector<std::optional<double>> times(paths.size());
    py::gil_scoped_release release;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        struct stat st;
        if (paths[i].find('\0') == std::string::npos && ::stat(paths[i].c_str(), &st) == 0)
            times[i] = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
    }
    return times;
}

using OverrideRows = std::shared_ptr<const std::vector<Override>>;

// The rows last made of the override table, with the table object and its items (the same key and
// value objects, in the same order, make the same rows: keys are tuples, values texts).
struct OverrideMemo {
    py::object table;
    std::vector<std::pair<py::object, py::object>> items;
    OverrideRows rows;
};

// Never destroyed, as the settings memo.
OverrideMemo& override_memo() {
    static OverrideMemo* instance = new OverrideMemo();
    return *instance;
}

bool same_items(const OverrideMemo& kept, PyObject* table) {
    if (!kept.rows || kept.table.ptr() != table || !PyDict_CheckExact(table) ||
        PyDict_GET_SIZE(table) != static_cast<Py_ssize_t>(kept.items.size()))
        return false;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    for (const auto& [kept_key, kept_value] : kept.items) {
        if (!PyDict_Next(table, &pos, &key, &value)) return false;
        if (key != kept_key.ptr() || value != kept_value.ptr()) return false;
    }
    return true;
}

std::vector<Override> read_overrides(const py::object& table);

// The override table, read from the module at each call: (section, key) -> variable name. The rows
// are made again only when the table (the object or one of its items) is not the one they were made of.
OverrideRows overrides() {
    py::object table = DICT_ITEM(module_dict(), "_DW_CONFIG_ENV_OVERRIDES");
    OverrideMemo& kept = override_memo();
    if (same_items(kept, table.ptr())) return kept.rows;
    auto rows = std::make_shared<const std::vector<Override>>(read_overrides(table));
    if (PyDict_CheckExact(table.ptr())) {
        OverrideMemo fresh{table, {}, rows};
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(table.ptr(), &pos, &key, &value))
            fresh.items.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
        kept = std::move(fresh);
    }
    return rows;
}

std::vector<Override> read_overrides(const py::object& table) {
    std::vector<Override> rows;
    for (auto item : py::reinterpret_borrow<py::dict>(table)) {
        py::tuple place = py::reinterpret_borrow<py::tuple>(item.first);
        std::string variable;
        if (PyUnicode_Check(item.second.ptr()) && PyUnicode_IS_ASCII(item.second.ptr())) {
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(item.second.ptr(), &size);
            variable.assign(text, static_cast<std::size_t>(size));
        } else {
            variable = fs_encode(item.second);
        }
        rows.push_back({place[0], place[1], std::move(variable)});
    }
    return rows;
}

// The environment as os.environ sees it: os.environ writes through to the process environment.
// Read with the GIL held, so no os.environ update runs meanwhile.
void read_environment(Signature& signature, const std::vector<Override>& rows) {
    signature.variables.clear();
    signature.values.clear();
    for (const Override& row : rows) {
        signature.variables.push_back(row.variable);
        const char* value = row.variable.find('\0') == std::string::npos ? std::getenv(row.variable.c_str()) : nullptr;
        signature.values.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
}

Signature signature_of(std::vector<std::string> paths, const std::vector<Override>& rows) {
    Signature signature;
    signature.mtimes = modification_times(paths);
    signature.paths = std::move(paths);
    read_environment(signature, rows);
    return signature;
}

// The signature as Python objects: ((path, mtime or None), ...), (value or None, ...).
py::tuple signature_object(const Signature& signature, const std::vector<py::object>& path_objects) {
    py::tuple files(signature.paths.size());
    for (std::size_t i = 0; i < signature.paths.size(); ++i) {
        py::object time = signature.mtimes[i] ? py::object(py::float_(*signature.mtimes[i])) : py::object(py::none());
        files[i] = py::make_tuple(path_objects[i], time);
    }
    py::tuple values(signature.values.size());
    for (std::size_t i = 0; i < signature.values.size(); ++i)
        values[i] = signature.values[i] ? py::object(fs_decode(*signature.values[i])) : py::object(py::none());
    return py::make_tuple(files, values);
}

std::string working_directory() {
    std::string buffer(256, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

std::string join(std::string folder, const char* name) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder + name;
}

// packaged defaults < the host's config/dw_config.ini < dw_config.ini of the working directory
std::vector<std::string> candidate_paths() {
    std::string cwd = working_directory();
    return {module_paths().packaged_config, join(join(cwd, "config"), kConfigName), join(cwd, kConfigName)};
}

py::object build_settings(const std::vector<py::object>& path_objects, const Signature& signature,
                          const std::vector<Override>& rows) {
    // No interpolation: a "%" in a value (a URL, a format, a rate) is read as written. UTF-8 for
    // every file, whatever the process locale.
    py::object parser = DICT_ITEM(module_dict(), "_configparser").attr(KS("ConfigParser"))(py::arg("interpolation") = py::none());
    py::list files;
    for (const py::object& path : path_objects) files.append(path);
    parser.attr(KS("read"))(files, py::arg("encoding") = "utf-8");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!signature.values[i]) continue;
        if (!parser.attr(KS("has_section"))(rows[i].section).cast<bool>()) parser.attr(KS("add_section"))(rows[i].section);
        parser.attr(KS("set"))(rows[i].section, rows[i].key, fs_decode(*signature.values[i]));
    }
    return parser;
}

constexpr const char* kAnswerVar = "_dw_config_answer_var";

// The holder the current answer's entry set (see native::answer_holder), or None outside an answer.
py::object answer_holder(const py::dict& dict) { return native::answer_holder(dict.ptr()); }

// Marks the answer's holder as checked against `stored` (one item replaced: a reader on another
// thread sees the old mark or the new one).
void mark_checked(const py::object& holder, const py::object& stored) {
    if (holder.is_none()) return;
    Py_INCREF(stored.ptr());
    PyList_SetItem(holder.ptr(), 0, stored.ptr());
}

// True when the environment gives the override variables of `rows` the values `signature` has for
// them (the same variables, in the same order): what read_environment would read, without a copy.
bool environment_unchanged(const Signature& signature, const std::vector<Override>& rows) {
    if (signature.variables.size() != rows.size() || signature.values.size() != rows.size()) return false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string& variable = rows[i].variable;
        if (variable != signature.variables[i]) return false;
        const char* value = variable.find('\0') == std::string::npos ? std::getenv(variable.c_str()) : nullptr;
        const std::optional<std::string>& kept = signature.values[i];
        if ((value == nullptr) != !kept.has_value()) return false;
        if (value != nullptr && *kept != value) return false;
    }
    return true;
}

py::object dw_obtain_config() {
    OverrideRows rows_memo = overrides();
    const std::vector<Override>& rows = *rows_memo;
    Signature current;
    current.paths = candidate_paths();
    py::dict dict = module_dict();
    py::object cache = DICT_ITEM(dict, "_dw_config_cache");
    py::object stored = DICT_ITEM(dict, "_dw_config_cache_signature");
    Memo& last = memo();
    py::object holder = answer_holder(dict);

    bool memo_ours = !cache.is_none() && last.valid && stored.is(last.stored);
    // This answer has already checked the files of this memo: the same candidate files and overrides
    // give the same settings.
    if (memo_ours && !holder.is_none() && PyList_GET_ITEM(holder.ptr(), 0) == stored.ptr() &&
        current.paths == last.signature.paths && environment_unchanged(last.signature, rows))
        return cache;

    read_environment(current, rows);
    current.mtimes = modification_times(current.paths);
    if (memo_ours && current == last.signature) {
        mark_checked(holder, stored);
        return cache;
    }

    std::vector<py::object> path_objects{module_paths().packaged_config_str, fs_decode(current.paths[1]),
                                         fs_decode(current.paths[2])};
    if (!cache.is_none() && !(last.valid && stored.is(last.stored))) {
        // The stored signature was not written here (or not last): compare as Python objects.
        py::tuple current_object = signature_object(current, path_objects);
        if (stored.equal(current_object)) {
            last = Memo{true, current, stored};
            mark_checked(holder, stored);
            return cache;
        }
    }

    py::tuple current_object = signature_object(current, path_objects);
    py::object settings = build_settings(path_objects, current, rows);
    // The object first, then its signature: a reader in between sees a mismatch and rebuilds.
    dict["_dw_config_cache"] = settings;
    dict["_dw_config_cache_signature"] = current_object;
    last = Memo{true, std::move(current), current_object};
    mark_checked(holder, current_object);
    return settings;
}

// Starts an answer's settings scope: the token to end it with.
py::object begin_settings_answer() {
    py::object var = DICT_ITEM(module_dict(), kAnswerVar);
    py::list holder;
    holder.append(py::none());
    holder.append(py::dict());
    return var.attr(KS("set"))(holder);
}

#undef DICT_ITEM

py::tuple dw_config_signature(const py::iterable& config_paths) {
    std::vector<py::object> path_objects;
    std::vector<std::string> paths;
    for (py::handle path : config_paths) {
        path_objects.push_back(py::reinterpret_borrow<py::object>(path));
        paths.push_back(fs_encode(path));
    }
    return signature_object(signature_of(std::move(paths), *overrides()), path_objects);
}

py::object dw_resolve_nlp_config_file(const py::object& host_path, const py::object& package_relative_path) {
    py::object path = os_path();
    if (path.attr(KS("exists"))(host_path).cast<bool>()) return host_path;
    return path.attr(KS("join"))(module_paths().nlp_folder, "config", package_relative_path);
}

}  // namespace

void bind_settings(py::module_& m) {
    py::dict table;
    table[py::make_tuple("nlp", "llm_provider")] = "LLM_PROVIDER";
    table[py::make_tuple("nlp", "answer_asks_via_llm")] = "CORVANE_NLP_ANSWER_VIA_LLM";
    table[py::make_tuple("nlp", "render_load_type")] = "CORVANE_NLP_RENDER_LOAD_TYPE";
    table[py::make_tuple("logging", "log_up_to_relevance")] = "CORVANE_NLP_LOG_LEVEL";
    m.attr(KS("_DW_CONFIG_ENV_OVERRIDES")) = table;
    m.attr(KS("_dw_config_cache")) = py::none();
    m.attr(KS("_dw_config_cache_signature")) = py::none();
    m.attr(kAnswerVar) = py::module_::import("contextvars").attr(KS("ContextVar"))("kestrum_dw_config_answer",
                                                                               py::arg("default") = py::none());

    // Whether the reads of one answer keep their pooled SQLite connection parked between them.
    m.attr(KS("_park_answer_connections")) = py::bool_(true);
    m.def("_answer_file_memo", &native::answer_file_memo,
          "The current answer's dict where readers of files keep what they checked once for the answer "
          "(a file changed during an answer is read by the next one), or None outside an answer.");
    m.def("_begin_settings_answer", &begin_settings_answer,
          "Starts the settings scope of one answer (the files are checked once in it); returns the token "
          "that `_dw_config_answer_var.reset` ends it with.");

    m.def("_dw_config_signature", &dw_config_signature, py::arg("config_paths"),
          "((path, mtime or None) per candidate file, (override value or None per variable)).");
    m.def("dw_resolve_nlp_config_file", &dw_resolve_nlp_config_file, py::arg("host_path"),
          py::arg("package_relative_path"),
          "`host_path` when something exists there, else the packaged template under modules/nlp/config/.");
    m.def("dw_obtain_config", &dw_obtain_config,
          "The shared settings object of dw_config.ini (packaged, config/, working directory, then the "
          "environment overrides), rebuilt only when one of those inputs changes.");
}

}  // namespace kestrum::tamberl
