// The two classification lists (entity types, attribute names): host copy or packaged copy, one
// text column each, cached by path and modification time; and the classifier's training builder.
#include "vinsk.hpp"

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
        return imported("os").attr("path").attr("getmtime")(path);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) return py::none();
        throw;
    }
}

py::str host_path(const py::object& stem, const py::object& df_dir_id, const py::object& assets_dir) {
    py::str joined = py::str(assets_dir) + py::str(df_dir_id) + py::str("/") + py::str(stem) + py::str(".csv");
    return imported("os").attr("path").attr("abspath")(joined);
}

py::object read_list(const py::object& path, const char* column) {
    py::module_ pd = imported("pandas");
    py::object df = pd.attr("read_csv")(path, py::arg("comment") = "#", py::arg("skip_blank_lines") = true,
                                        py::arg("dtype") = imported("builtins").attr("str"),
                                        py::arg("keep_default_na") = false, py::arg("na_filter") = false,
                                        py::arg("encoding") = "utf-8", py::arg("encoding_errors") = "strict");
    if (py::len(df.attr("columns")) != 1)
        throw py::value_error("a classification list holds exactly one column");
    py::list names;
    names.append(column);
    df.attr("columns") = names;
    return df.attr("reset_index")(py::arg("drop") = true);
}

py::object empty_table(const char* column) {
    py::list names;
    names.append(column);
    return imported("pandas").attr("DataFrame")(py::arg("columns") = names, py::arg("dtype") = "object");
}

py::object load_list(const ListTexts& t, const py::object& df_dir_id, const py::object& assets_dir, bool caching) {
    const std::string stem = t.stem;
    log(1, rule(62));
    log(1, "");
    log(1, "Loading " + stem);
    log(1, "");
    py::object file_name = py::str(df_dir_id) + py::str("/" + stem + ".csv");
    py::object resolve = imported("kestrum.modules.nlp.platform.tamberl").attr("dw_resolve_nlp_config_file");
    py::object path = resolve(state("host_classification_file_path")(stem, df_dir_id, assets_dir), file_name);
    py::object mtime = state("_safe_mtime")(path);
    py::object cache = state(t.cache);
    py::object key = py::str(path);
    py::object entry = cache.attr("get")(key);
    py::object table;
    if (caching && !entry.is_none() && py::bool_(py::object(entry[py::int_(0)]).equal(mtime))) {
        log(1, "Retrieving the existing " + stem + " DataFrame in memory.");
        table = entry[py::int_(1)];
        log(1, "Retrieved the existing " + stem + " DataFrame in memory.");
    } else {
        log(1, "Creating the " + stem + " DataFrame in cache for the first time, to be loaded from file:", path);
        table = empty_table(t.column);
        try {
            table = read_list(path, t.column);
        } catch (py::error_already_set&) {
            log(1, std::string("An error has occurred in ") + t.function + ", no " + stem + " file found");
            log(1, "no file found named:", path);
        } catch (std::exception&) {
            log(1, std::string("An error has occurred in ") + t.function + ", no " + stem + " file found");
            log(1, "no file found named:", path);
        }
        if (caching) {
            cache[key] = py::make_tuple(mtime, table);
            log(1, "Created the " + stem + " DataFrame in cache for the first time, loaded from file:", path);
        }
    }
    log(1, rule(62));
    log(1, t.considering);
    log(1, stem + "_df:");
    log(1, table);
    log(1, rule(62));
    return table;
}

}  // namespace

void bind_classification(py::module_& m) {
    m.attr("CLASSIFICATION_HOST_ASSETS_DIR") = kHostAssetsDir;
    m.attr("CLASSIFICATION_DIR_ID") = kDirId;
    m.attr("_entity_types_classification_cache") = py::dict();
    m.attr("_attribute_types_classification_cache") = py::dict();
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
