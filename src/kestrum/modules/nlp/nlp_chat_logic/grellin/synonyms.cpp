// The per-locale synonyms table: the host copy or the packaged copy of synonyms_<locale>.csv, read
// into four text columns and cached by the file's modification time.
#include "grellin.hpp"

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

py::object initialize_synonyms(const py::object& locale, const py::object& /*redis_db*/, const py::object& df_dir_id,
                               const py::object& assets_dir, const py::object& cache_flag) {
    const bool cache_synonyms = truthy(cache_flag);
    log(1, kSeparator);
    log(1, "");
    log(1, "Loading Synonyms for locale:", locale);
    log(1, "");
    py::object relative = py::str(df_dir_id) + py::str("/synonyms_") + py::str(locale) + py::str(".csv");
    // Inside an answer the file is looked for and at once: the answer's later loads of the same table
    // (same locale, folders and working directory) read the file name and time the first one found, so
    // a file changed during an answer is read by the next one.
    py::object tamberl = native::loaded_module_by_key(KS(kTamberl), kTamberl);
    py::object answer_memo = py::none();
    py::object memo_key = py::none();
    py::object answer_memo_of = py::getattr(tamberl, KS("_answer_file_memo"), py::none());
    if (!answer_memo_of.is_none() && is_text(locale) && is_text(df_dir_id) && is_text(assets_dir)) {
        answer_memo = answer_memo_of();
        if (!answer_memo.is_none())
            memo_key = py::make_tuple("synonyms", locale, df_dir_id, assets_dir, lib("os").attr(KS("getcwd"))());
    }
    py::object file_name, mtime;
    PyObject* checked = memo_key.is_none() ? nullptr : PyDict_GetItemWithError(answer_memo.ptr(), memo_key.ptr());
    if (checked == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (checked != nullptr && PyTuple_Check(checked) && PyTuple_GET_SIZE(checked) == 2) {
        file_name = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(checked, 0));
        mtime = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(checked, 1));
    } else {
        py::object host_path;
        try {
            host_path = host_synonyms_path(locale, df_dir_id, assets_dir);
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
        py::object resolve = tamberl.attr(KS("dw_resolve_nlp_config_file"));
        file_name = resolve(host_path, relative);
        mtime = safe_mtime(file_name);
        if (!memo_key.is_none()) answer_memo[memo_key] = py::make_tuple(file_name, mtime);
    }
    py::dict cache = state("_synonyms_cache");
    py::object entry = cache.attr(KS("get"))(file_name);
    py::object table;
    if (cache_synonyms && !entry.is_none() && entry.attr(KS("__getitem__"))(0).equal(mtime)) {
        log(1, "Retrieving the existing synonyms DataFrame in memory.");
        table = entry.attr(KS("__getitem__"))(1);
        log(1, "Retrieved the existing synonyms DataFrame in memory.");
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
