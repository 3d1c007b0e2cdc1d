// The two classification lists (entity types, attribute names): host copy or packaged copy, one
// text column each, cached by path and modification time; and the classifier's training builder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "kestrum/native/frame_text.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "vinsk.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::vinsk {

namespace {

constexpr const char* kHostAssetsDir = "../config/";
constexpr const char* kDirId = "entity_types_classification";

struct ListTexts {
    const char* stem;
    const char* column;
    const char* cache;
    const char* function;
    const char* considering;
};

const ListTexts kEntityTypes{"entity_types_classification", "entity_type_name", "_entity_types_classification_cache",
                             "initialize_entity_types_classification",
                             "Will only consider the following Entity Types in Entity Types classification:"};
const ListTexts kAttributeTypes{
    "attribute_types_classification", "attribute_type_name", "_attribute_types_classification_cache",
    "initialize_attribute_types_classification",
    "Will only consider the following Attribute Types in Entity Attribute Types classification:"};

py::object safe_mtime(const py::object& path) {
    try {
        return imported("os").attr(KS("path")).attr(KS("getmtime"))(path);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) return py::none();
        throw;
    }
}

py::str host_path(const py::object& stem, const py::object& df_dir_id, const py::object& assets_dir) {
    py::str joined = py::str(assets_dir) + py::str(df_dir_id) + py::str("/") + py::str(stem) + py::str(".csv");
    return imported("os").attr(KS("path")).attr(KS("abspath"))(joined);
}

py::object read_list(const py::object& path, const char* column) {
    py::module_ pd = imported("pandas");
    py::object df = pd.attr(KS("read_csv"))(path, py::arg("comment") = "#", py::arg("skip_blank_lines") = true,
                                        py::arg("dtype") = imported("builtins").attr(KS("str")),
                                        py::arg("keep_default_na") = false, py::arg("na_filter") = false,
                                        py::arg("encoding") = "utf-8", py::arg("encoding_errors") = "strict");
    if (py::len(df.attr(KS("columns"))) != 1)
        throw py::value_error("a classification list holds exactly one column");
    py::list names;
    names.append(column);
    df.attr(KS("columns")) = names;
    return df.attr(KS("reset_index"))(py::arg("drop") = true);
}

py::object empty_table(const char* column) {
    py::list names;
    names.append(column);
    return imported("pandas").attr(KS("DataFrame"))(py::arg("columns") = names, py::arg("dtype") = "object");
}

// The functions a list's file is found with, as bound when the module was made: while all of them are
// still the ones in place the file is looked for directly (the same steps, without the Python calls
// between them) and, inside an answer, only once for the answer.
struct LookupFunctions {
    py::object host_path, safe_mtime, resolve;             // ours and tamberl's, as bound
    py::object abspath, exists, getmtime, getcwd, os_path;  // the os functions those call
    py::dict absolute;                                      // (joined text, working directory) -> absolute path
    py::dict packaged;                                      // packaged-relative name -> packaged copy's path
};
LookupFunctions* lookup_functions = nullptr;  // made by bind_classification, kept for the process

constexpr py::ssize_t kKeptPaths = 64;
const std::string kRule(62, '_');

// The working directory as os.getcwd gives it; a null object when the system call fails.
py::object working_directory() {
    std::vector<char> buffer(1024);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE || buffer.size() > (1u << 20)) return py::object();
        buffer.resize(buffer.size() * 2);
    }
    PyObject* text = PyUnicode_DecodeFSDefault(buffer.data());
    if (text == nullptr) {
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(text);
}

// The modification time os.stat gives (seconds plus nanoseconds, as a float), following links; None when
// the file cannot be reached; a null object when the path is not one the system can be asked about
// (os.stat would raise something else then).
py::object stat_mtime(const py::object& path) {
    PyObject* encoded = PyUnicode_EncodeFSDefault(path.ptr());
    if (encoded == nullptr) {
        PyErr_Clear();
        return py::object();
    }
    py::object bytes = py::reinterpret_steal<py::object>(encoded);
    const char* text = PyBytes_AS_STRING(encoded);
    if (std::strlen(text) != static_cast<size_t>(PyBytes_GET_SIZE(encoded))) return py::object();
    struct stat st;
    int failed;
    // plain system work on the encoded text (held), as os.stat does it
    Py_BEGIN_ALLOW_THREADS
    failed = ::stat(text, &st);
    Py_END_ALLOW_THREADS
    if (failed != 0) return py::none();
    const time_t sec = st.st_mtim.tv_sec;
    const unsigned long nsec = static_cast<unsigned long>(st.st_mtim.tv_nsec);
    return py::reinterpret_steal<py::object>(PyFloat_FromDouble(sec + nsec * 1e-9));
}

bool same_object(const py::object& module, const char* name, const py::object& bound) {
    PyObject* value = PyObject_GetAttr(module.ptr(), native::interned(name).ptr());
    if (value == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(value);
    return value == bound.ptr();
}

// Whether the file is looked for directly: our functions, tamberl's resolver and the os functions are
// the ones bound at load, and the folder texts are plain texts.
bool direct_lookup(const py::object& df_dir_id, const py::object& assets_dir) {
    const LookupFunctions* f = lookup_functions;
    if (f == nullptr || !PyUnicode_CheckExact(df_dir_id.ptr()) || !PyUnicode_CheckExact(assets_dir.ptr())) return false;
    py::object self = self_module();
    py::object os = imported("os");
    return same_object(self, "host_classification_file_path", f->host_path) &&
           same_object(self, "_safe_mtime", f->safe_mtime) &&
           same_object(imported("kestrum.modules.nlp.platform.tamberl"), "dw_resolve_nlp_config_file", f->resolve) &&
           same_object(os, "path", f->os_path) && same_object(os, "getcwd", f->getcwd) &&
           same_object(f->os_path, "abspath", f->abspath) && same_object(f->os_path, "exists", f->exists) &&
           same_object(f->os_path, "getmtime", f->getmtime);
}

void keep_bounded(py::dict& store, const py::object& key, const py::object& value) {
    if (PyDict_GET_SIZE(store.ptr()) >= kKeptPaths) PyDict_Clear(store.ptr());
    store[key] = value;
}

// The file a list is read from and its modification time, as the bound functions find them: the host
// copy (its absolute path) when something exists there, else the packaged copy; a null pair when the
// direct steps cannot tell (the caller then takes the functions).
std::pair<py::object, py::object> direct_file(const py::object& joined, const py::object& cwd,
                                              const py::object& file_name) {
    LookupFunctions* f = lookup_functions;
    py::tuple key = py::make_tuple(joined, cwd);
    PyObject* known = PyDict_GetItemWithError(f->absolute.ptr(), key.ptr());
    if (known == nullptr && PyErr_Occurred()) throw py::error_already_set();
    py::object host;
    if (known != nullptr) {
        host = py::reinterpret_borrow<py::object>(known);
    } else {
        host = f->abspath(joined);
        if (!PyUnicode_CheckExact(host.ptr())) return {};
        keep_bounded(f->absolute, key, host);
    }
    py::object host_mtime = stat_mtime(host);
    if (!host_mtime) return {};
    if (!host_mtime.is_none()) return {host, host_mtime};
    PyObject* packaged = PyDict_GetItemWithError(f->packaged.ptr(), file_name.ptr());
    if (packaged == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (packaged == nullptr) return {};
    py::object path = py::reinterpret_borrow<py::object>(packaged);
    py::object mtime = stat_mtime(path);
    if (!mtime) return {};
    return {path, mtime};
}

// The file and its time found by the functions (the packaged path they give kept for the direct steps).
std::pair<py::object, py::object> file_by_functions(const std::string& stem, const py::object& df_dir_id,
                                                    const py::object& assets_dir, const py::object& file_name,
                                                    bool direct) {
    py::object resolve = imported("kestrum.modules.nlp.platform.tamberl").attr(KS("dw_resolve_nlp_config_file"));
    py::object host = state("host_classification_file_path")(stem, df_dir_id, assets_dir);
    py::object path = resolve(host, file_name);
    if (direct && PyUnicode_CheckExact(path.ptr()) && PyUnicode_CheckExact(host.ptr()) &&
        PyUnicode_Compare(path.ptr(), host.ptr()) != 0)
        keep_bounded(lookup_functions->packaged, file_name, path);
    return {path, state("_safe_mtime")(path)};
}

// The lines of one load, each handed to the module's dw_log as it is at that line, and not at all when
// that is the host's and drops lines of relevance 1 now.
struct Lines {
    py::object module = self_module();
    py::object to() const {
        static PyObject* const key = KS("dw_log").ptr();
        PyObject* f = PyObject_GetAttr(module.ptr(), key);
        if (f == nullptr) throw py::error_already_set();
        py::object function = py::reinterpret_steal<py::object>(f);
        if (native::host_log_drops(function, 1)) return py::object();
        return function;
    }
    bool dropped() const { return !to(); }
    template <class... Values>
    void operator()(Values&&... values) const {
        py::object f = to();
        if (!f) return;
        // The host's own function prints a table as str() gives it: a table of the usual shapes goes out
        // as that text, made here.
        if (native::host_log_prints_str(f))
            f(1, native::printed_value(std::forward<Values>(values))...);
        else
            f(1, std::forward<Values>(values)...);
    }
};

py::object load_list(const ListTexts& t, const py::object& df_dir_id, const py::object& assets_dir, bool caching) {
    const std::string stem = t.stem;
    Lines lines;
    // Lines handed over one after the other, with nothing done between them, are dropped together when
    // the first is dropped; once one is printed, each is decided by itself (printing may read the level).
    if (!lines.dropped()) {
        lines(kRule);
        lines("");
        if (py::object to = lines.to()) to(1, "Loading " + stem);
        lines("");
    }
    py::object file_name = py::str(df_dir_id) + py::str("/" + stem + ".csv");
    py::object path, mtime;
    const bool direct = direct_lookup(df_dir_id, assets_dir);
    py::object cwd = direct ? working_directory() : py::object();
    if (cwd) {
        // Inside an answer the file is looked for once: the answer's later loads of the same list (same
        // folders and working directory) take the file and time the first one found, so a file changed,
        // added or removed during an answer is seen by the next one.
        py::object memo_key;
        py::object answer_memo = native::answer_file_memo();
        if (PyDict_CheckExact(answer_memo.ptr())) {
            memo_key = py::make_tuple("classification", t.stem, df_dir_id, assets_dir, cwd);
            PyObject* checked = PyDict_GetItemWithError(answer_memo.ptr(), memo_key.ptr());
            if (checked == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (checked != nullptr && PyTuple_CheckExact(checked) && PyTuple_GET_SIZE(checked) == 2) {
                path = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(checked, 0));
                mtime = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(checked, 1));
            }
        }
        if (!path) {
            py::object joined = py::str(assets_dir) + py::str(df_dir_id) + py::str("/") + py::str(t.stem) + py::str(".csv");
            std::tie(path, mtime) = direct_file(joined, cwd, file_name);
            if (!path) std::tie(path, mtime) = file_by_functions(stem, df_dir_id, assets_dir, file_name, true);
            if (memo_key) answer_memo[memo_key] = py::make_tuple(path, mtime);
        }
    } else {
        std::tie(path, mtime) = file_by_functions(stem, df_dir_id, assets_dir, file_name, false);
    }
    py::object cache = state(t.cache);
    py::object key = py::str(path);
    py::object entry = cache.attr(KS("get"))(key);
    py::object table;
    if (caching && !entry.is_none() && py::bool_(py::object(entry[py::int_(0)]).equal(mtime))) {
        if (py::object to = lines.to()) to(1, "Retrieving the existing " + stem + " DataFrame in memory.");
        table = entry[py::int_(1)];
        if (py::object to = lines.to()) to(1, "Retrieved the existing " + stem + " DataFrame in memory.");
    } else {
        if (py::object to = lines.to()) to(1, "Creating the " + stem + " DataFrame in cache for the first time, to be loaded from file:", path);
        table = empty_table(t.column);
        try {
            table = read_list(path, t.column);
        } catch (py::error_already_set&) {
            if (py::object to = lines.to()) to(1, std::string("An error has occurred in ") + t.function + ", no " + stem + " file found");
            lines("no file found named:", path);
        } catch (std::exception&) {
            if (py::object to = lines.to()) to(1, std::string("An error has occurred in ") + t.function + ", no " + stem + " file found");
            lines("no file found named:", path);
        }
        if (caching) {
            cache[key] = py::make_tuple(mtime, table);
            if (py::object to = lines.to()) to(1, "Created the " + stem + " DataFrame in cache for the first time, loaded from file:", path);
        }
    }
    if (!lines.dropped()) {
        lines(kRule);
        lines(t.considering);
        if (py::object to = lines.to()) to(1, stem + "_df:");
        lines(table);
        lines(kRule);
    }
    return table;
}

}  // namespace

void bind_classification(py::module_& m) {
    m.attr(KS("CLASSIFICATION_HOST_ASSETS_DIR")) = kHostAssetsDir;
    m.attr(KS("CLASSIFICATION_DIR_ID")) = kDirId;
    m.attr(KS("_entity_types_classification_cache")) = py::dict();
    m.attr(KS("_attribute_types_classification_cache")) = py::dict();
    m.def("_safe_mtime", &safe_mtime, py::arg("path"),
          "The file's modification time in seconds, or None when the query fails with an OSError.");
    m.def("host_classification_file_path", &host_path, py::arg("file_stem"), py::arg("df_dir_id") = kDirId,
          py::arg("assets_dir") = kHostAssetsDir,
          "Absolute path of the host copy of a classification list (the file need not exist).");
    m.def(
        "initialize_entity_types_classification",
        [](const py::object&, const py::object& df_dir_id, const py::object& assets_dir, bool caching) {
            return load_list(kEntityTypes, df_dir_id, assets_dir, caching);
        },
        py::arg("redis_db"), py::arg("df_dir_id") = kDirId, py::arg("assets_dir") = kHostAssetsDir,
        py::arg("cache_entity_types_classification") = true,
        "The entity types list (column entity_type_name); an empty table when no file can be read.");
    m.def(
        "initialize_attribute_types_classification",
        [](const py::object&, const py::object& df_dir_id, const py::object& assets_dir, bool caching) {
            return load_list(kAttributeTypes, df_dir_id, assets_dir, caching);
        },
        py::arg("redis_db"), py::arg("df_dir_id") = kDirId, py::arg("assets_dir") = kHostAssetsDir,
        py::arg("cache_attribute_types_classification") = true,
        "The attribute names list (column attribute_type_name); an empty table when no file can be read.");
    {
        py::module_ os = py::module_::import("os");
        py::object os_path = os.attr(KS("path"));
        py::object resolve = py::module_::import("kestrum.modules.nlp.platform.tamberl").attr(KS("dw_resolve_nlp_config_file"));
        lookup_functions = new LookupFunctions{m.attr(KS("host_classification_file_path")), m.attr(KS("_safe_mtime")), resolve,
                                               os_path.attr(KS("abspath")), os_path.attr(KS("exists")),
                                               os_path.attr(KS("getmtime")), os.attr(KS("getcwd")), os_path,
                                               py::dict(), py::dict()};
    }
    py::list excluded;
    excluded.append("CWEType");
    m.def(
        "train_entity_types_classification_data",
        [](const py::object&, const py::object&, const py::object&, const py::object&, const py::object&,
           const py::object&, const py::object&) { return py::dict(); },
        py::arg("entity"), py::arg("locale"), py::arg("schema_entity_attributes"), py::arg("key_attribute_types"),
        py::arg("include_entity_type_names"), py::arg("exclude_entity_type_names") = excluded,
        py::arg("sample_size") = 50, "The classifier's training data: a new, empty mapping.");
}

}  // namespace kestrum::vinsk
