// The per-locale synonyms table: the host copy or the packaged copy of synonyms_<locale>.csv, read
// into four text columns and cached by the file's modification time.
//
// The file an answer reads is looked for once in it: the host copy's path (made of the locale, the
// folders and the working directory), whether something is there, else the packaged copy's path, and
// the file's modification time. While the os functions those looks go through are the ones loaded and
// the settings module's resolver is its own, the paths are kept (by what they are made of) and the two
// looks at the file system are one stat each, made here; the file system is asked at every answer.
#include <sys/stat.h>

#include <cstring>

#include "grellin.hpp"
#include "kestrum/native/dict_items.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::grellin {

namespace {

constexpr const char* kSynonymsColumns[] = {"term", "synonym", "keyword_type", "interpretation"};
constexpr const char* kHostAssetsDir = "../config/";
const std::string kSeparator(62, '_');

py::list synonyms_columns() {
    py::list columns;
    for (const char* name : kSynonymsColumns) columns.append(name);
    return columns;
}

py::object empty_synonyms() { return pandas().attr(KS("DataFrame"))(py::arg("columns") = synonyms_columns()); }

py::object read_synonyms_csv(const py::object& file_name) {
    py::object table = pandas().attr(KS("read_csv"))(file_name, py::arg("comment") = "#",
                                                 py::arg("dtype") = lib("builtins").attr(KS("str")),
                                                 py::arg("keep_default_na") = false);
    py::ssize_t width = py::len(table.attr(KS("columns")));
    constexpr py::ssize_t kWanted = 4;
    py::ssize_t kept = width < kWanted ? width : kWanted;
    py::object cut = py::reinterpret_steal<py::object>(PySlice_New(Py_None, py::int_(kept).ptr(), Py_None));
    table = table.attr(KS("iloc")).attr(KS("__getitem__"))(py::make_tuple(cut.attr(KS("__class__"))(py::none()), cut)).attr(KS("copy"))();
    py::list names;
    for (py::ssize_t i = 0; i < kept; ++i) names.append(kSynonymsColumns[i]);
    table.attr(KS("columns")) = names;
    for (py::ssize_t i = kept; i < kWanted; ++i) table.attr(KS("__setitem__"))(kSynonymsColumns[i], "");
    return table;
}

py::str host_synonyms_path(const py::object& locale, const py::object& df_dir_id, const py::object& assets_dir) {
    // The locale is joined into a path: a code such as "../../x" would leave the folder.
    if (!is_text(locale) || !is_locale_code(utf8(locale))) {
        throw py::value_error("host_synonyms_path: not a language code: " + py::cast<std::string>(py::repr(locale)));
    }
    py::object joined = py::str(assets_dir) + py::str(df_dir_id) + py::str("/synonyms_") + py::str(locale) +
                        py::str(".csv");
    py::object os_path = lib("os").attr(KS("path"));
    return os_path.attr(KS("abspath"))(os_path.attr(KS("normpath"))(joined));
}

// The os functions the looks for a synonyms file go through, as they loaded.
struct FileLookFunctions {
    PyObject* exists = nullptr;
    PyObject* getmtime = nullptr;
    PyObject* abspath = nullptr;
    PyObject* normpath = nullptr;
    PyObject* stat = nullptr;
};

FileLookFunctions g_file_looks;

PyObject* module_item(const py::handle& module, const char* name) {
    if (!PyModule_Check(module.ptr())) return nullptr;
    return kestrum::native::dict_item(PyModule_GetDict(module.ptr()), name);
}

void keep_file_look_functions() {
    py::module_ os = lib("os");
    py::object path = os.attr(KS("path"));
    PyObject* found[] = {module_item(path, "exists"), module_item(path, "getmtime"), module_item(path, "abspath"),
                         module_item(path, "normpath"), module_item(os, "stat")};
    for (PyObject* f : found)
        if (f == nullptr) return;
    for (PyObject* f : found) Py_INCREF(f);  // kept for the process
    g_file_looks = {found[0], found[1], found[2], found[3], found[4]};
}

// Whether the looks can be made here: switched on, the os functions unchanged, and the resolver the
// settings module's own function.
bool file_looks_direct(const py::object& resolve) {
    if (g_file_looks.exists == nullptr) return false;
    if (!truthy(py::getattr(self_module(), KS("_synonym_file_looks_direct"), py::bool_(false)))) return false;
    py::module_ os = lib("os");
    py::object path = os.attr(KS("path"));
    if (module_item(path, "exists") != g_file_looks.exists || module_item(path, "getmtime") != g_file_looks.getmtime ||
        module_item(path, "abspath") != g_file_looks.abspath || module_item(path, "normpath") != g_file_looks.normpath ||
        module_item(os, "stat") != g_file_looks.stat)
        return false;
    if (!PyCFunction_Check(resolve.ptr())) return false;
    py::object where = py::getattr(resolve, KS("__module__"), py::none());
    return PyUnicode_Check(where.ptr()) && PyUnicode_CompareWithASCIIString(where.ptr(), kTamberl) == 0;
}

// stat(2) of a path text as os.stat reads it: 1 when it succeeds, 0 when it fails, -1 when it cannot be
// told here (not a text, not encodable, a NUL inside).
int stat_path(const py::handle& path, struct stat* out) {
    if (!PyUnicode_CheckExact(path.ptr())) return -1;
    PyObject* encoded = PyUnicode_EncodeFSDefault(path.ptr());
    if (encoded == nullptr) {
        PyErr_Clear();
        return -1;
    }
    py::object bytes = py::reinterpret_steal<py::object>(encoded);
    const char* text = PyBytes_AS_STRING(encoded);
    if (std::strlen(text) != static_cast<size_t>(PyBytes_GET_SIZE(encoded))) return -1;
    int result = 0;
    Py_BEGIN_ALLOW_THREADS
    result = ::stat(text, out);
    Py_END_ALLOW_THREADS
    return result == 0 ? 1 : 0;
}

// A store kept for the process, emptied when it holds `bound` entries.
py::dict bounded_store(const char* name, py::ssize_t bound) {
    py::dict store = state(name);
    if (py::len(store) >= bound) store.attr(KS("clear"))();
    return store;
}

constexpr py::ssize_t kKeptPaths = 32;

// host_synonyms_path of the locale and folders under the working directory `cwd`, kept by those.
py::object kept_host_path(const py::object& locale, const py::object& df_dir_id, const py::object& assets_dir,
                          const py::object& cwd) {
    py::tuple key = py::make_tuple(locale, df_dir_id, assets_dir, cwd);
    py::dict kept = state("_synonyms_host_paths");
    PyObject* found = PyDict_GetItemWithError(kept.ptr(), key.ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
    py::object path = host_synonyms_path(locale, df_dir_id, assets_dir);
    bounded_store("_synonyms_host_paths", kKeptPaths)[key] = path;
    return path;
}

// The resolver's file: the host path when something is there, else the packaged copy's path the
// resolver gave for it (kept by the host path and the relative path).
py::object resolved_file(const py::object& resolve, const py::object& host_path, const py::object& relative) {
    struct stat st;
    const int found = stat_path(host_path, &st);
    if (found < 0) return resolve(host_path, relative);
    if (found == 1) return host_path;
    py::tuple key = py::make_tuple(host_path, relative);
    py::dict kept = state("_synonyms_packaged_paths");
    PyObject* packaged = PyDict_GetItemWithError(kept.ptr(), key.ptr());
    if (packaged == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (packaged != nullptr) return py::reinterpret_borrow<py::object>(packaged);
    py::object file = resolve(host_path, relative);
    if (!file.is(host_path)) bounded_store("_synonyms_packaged_paths", kKeptPaths)[key] = file;
    return file;
}

// safe_mtime of a path: st_mtime as os.stat makes it (seconds plus nanoseconds times 1e-9), None when the
// file system reports an error.
py::object direct_mtime(const py::object& path) {
    struct stat st;
    const int found = stat_path(path, &st);
    if (found < 0) return safe_mtime(path);
    if (found == 0) return py::none();
    return py::float_(static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9);
}

py::object initialize_synonyms(const py::object& locale, const py::object& /*redis_db*/, const py::object& df_dir_id,
                               const py::object& assets_dir, const py::object& cache_flag) {
    const bool cache_synonyms = truthy(cache_flag);
    // Lines handed over one after the other, with nothing done between them, are dropped together when
    // the first is dropped; once one is printed, each is decided by itself (printing may read the level).
    if (!log_drops(1)) {
        log(1, kSeparator);
        log(1, "");
        log(1, "Loading Synonyms for locale:", locale);
        log(1, "");
    }
    py::object relative = py::str(df_dir_id) + py::str("/synonyms_") + py::str(locale) + py::str(".csv");
    // Inside an answer the file is looked for and at once: the answer's later loads of the same table
    // (same locale, folders and working directory) read the file name and time the first one found, so
    // a file changed during an answer is read by the next one.
    py::object tamberl = native::loaded_module_by_key(KS(kTamberl), kTamberl);
    py::object answer_memo = py::none();
    py::object memo_key = py::none();
    py::object cwd = py::none();
    if (is_text(locale) && is_text(df_dir_id) && is_text(assets_dir)) {
        answer_memo = native::answer_file_memo();
        if (!answer_memo.is_none()) {
            cwd = lib("os").attr(KS("getcwd"))();
            memo_key = py::make_tuple("synonyms", locale, df_dir_id, assets_dir, cwd);
        }
    }
    py::object file_name, mtime;
    PyObject* checked = memo_key.is_none() ? nullptr : PyDict_GetItemWithError(answer_memo.ptr(), memo_key.ptr());
    if (checked == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (checked != nullptr && PyTuple_Check(checked) && PyTuple_GET_SIZE(checked) == 2) {
        file_name = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(checked, 0));
        mtime = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(checked, 1));
    } else {
        py::object resolve = py::getattr(tamberl, KS("dw_resolve_nlp_config_file"), py::none());
        const bool direct = !memo_key.is_none() && PyUnicode_Check(cwd.ptr()) && file_looks_direct(resolve);
        py::object host_path;
        try {
            host_path = direct ? kept_host_path(locale, df_dir_id, assets_dir, cwd)
                               : py::object(host_synonyms_path(locale, df_dir_id, assets_dir));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
        } catch (py::value_error&) {
        }
        if (!host_path) {
            // Not a language code: nothing is read or cached.
            log(1, "An error has occurred in initialize_synonyms, no synonyms file found for locale:", locale);
            log(1, "no file found named:", relative);
            log(1, kSeparator);
            return empty_synonyms();
        }
        if (direct) {
            file_name = resolved_file(resolve, host_path, relative);
            mtime = direct_mtime(file_name);
        } else {
            file_name = tamberl.attr(KS("dw_resolve_nlp_config_file"))(host_path, relative);
            mtime = safe_mtime(file_name);
        }
        if (!memo_key.is_none()) answer_memo[memo_key] = py::make_tuple(file_name, mtime);
    }
    py::dict cache = state("_synonyms_cache");
    py::object entry = cache.attr(KS("get"))(file_name);
    py::object table;
    if (cache_synonyms && !entry.is_none() && entry.attr(KS("__getitem__"))(0).equal(mtime)) {
        const bool dropped = log_drops(1);  // the two lines have only the table's read between them
        if (!dropped) log(1, "Retrieving the existing synonyms DataFrame in memory.");
        table = entry.attr(KS("__getitem__"))(1);
        if (!dropped) log(1, "Retrieved the existing synonyms DataFrame in memory.");
    } else {
        log(1, "Creating the synonyms DataFrame in cache for the first time, to be loaded from file:", file_name);
        table = empty_synonyms();
        try {
            table = read_synonyms_csv(file_name);
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            log(1, "An error has occurred in initialize_synonyms, no synonyms file found for locale:", locale);
            log(1, "no file found named:", file_name);
        }
        if (cache_synonyms) {
            cache[file_name] = py::make_tuple(mtime, table);
            log(1, "Created the synonyms DataFrame in cache for the first time, loaded from file:", file_name);
        }
    }
    log(1, kSeparator);
    return table;
}

}  // namespace

py::object safe_mtime(const py::object& path) {
    try {
        return lib("os").attr(KS("path")).attr(KS("getmtime"))(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return py::none();
    }
}

void bind_synonyms(py::module_& m) {
    m.attr(KS("SYNONYMS_COLUMNS")) = synonyms_columns();
    m.attr(KS("SYNONYMS_HOST_ASSETS_DIR")) = kHostAssetsDir;
    m.attr(KS("_synonyms_cache")) = py::dict();
    // The host copy's paths and the packaged copies' paths found for them, kept by what they are made of.
    m.attr(KS("_synonyms_host_paths")) = py::dict();
    m.attr(KS("_synonyms_packaged_paths")) = py::dict();
    // False looks for an answer's synonyms file through the os functions (the looks made here are
    // checked against them).
    m.attr(KS("_synonym_file_looks_direct")) = true;
    keep_file_look_functions();
    m.def("_safe_mtime", &safe_mtime, py::arg("path"),
          "The modification time of a path in seconds, or None when the file system reports an error.");
    m.def("read_synonyms_csv", &read_synonyms_csv, py::arg("synonyms_file_name"),
          "The synonyms table of a file: comment character #, every cell text, no missing-value markers, "
          "the first four columns named term, synonym, keyword_type, interpretation.");
    m.def("host_synonyms_path", &host_synonyms_path, py::arg("locale"), py::arg("df_dir_id") = "synonyms",
          py::arg("assets_dir") = kHostAssetsDir,
          "The absolute path of the host's synonyms_<locale>.csv; ValueError for a locale that is no "
          "language code (letters and digits in parts joined by - or _).");
    m.def("initialize_synonyms", &initialize_synonyms, py::arg("locale"), py::arg("redis_db"),
          py::arg("df_dir_id") = "synonyms", py::arg("assets_dir") = kHostAssetsDir,
          py::arg("cache_synonyms") = true,
          "The synonyms table of a locale, from the host copy when present, else the packaged copy; cached "
          "by file modification time; an empty table when no file is usable.");
}

}  // namespace kestrum::grellin
