// After every attempt: the sentence's dataset lake written as CSV files, and the parse summary log.
#include <string>

#include "quavel.hpp"

namespace kestrum::quavel {

namespace {

const std::string kRule84(84, '_');

bool allowed_file_char(Py_UCS4 c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

// File names keep [A-Za-z0-9_.-]; every other character becomes "_", and so does a leading dot.
py::object safe_file_name(const py::object& name) {
    py::str text(name);
    std::u32string out;
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(text.ptr(), i);
        out.push_back(allowed_file_char(c) ? c : U'_');
    }
    if (!out.empty() && out.front() == U'.') out.front() = U'_';
    std::string utf8;
    for (char32_t c : out) utf8.push_back(static_cast<char>(c));  // ASCII only by construction
    return py::str(utf8);
}

// The entity's first non-empty name, description or text without ASCII punctuation, spaces as "_",
// at most 80 characters; "entity_<eid>" when it has none.
py::object description_of(const py::object& entity) {
    for (const char* field :
         {"nl_sentence_name", "nl_sentence_description", "nl_answer_name", "nl_answer_description", "nl_sentence"}) {
        py::object value = attr_or_none(entity, field);
        if (value.is_none() || !truthy(value)) continue;
        py::object punctuation = py::module_::import("string").attr("punctuation");
        py::object table = py::str("").attr("maketrans")("", "", punctuation);
        py::object text = py::str(value).attr("translate")(table).attr("replace")(" ", "_");
        return text[py::slice(0, 80, 1)];
    }
    return py::str("entity_") + py::str(entity.attr("eid"));
}

py::object described_file_name(const py::object& entity, long sequence) {
    py::object text = description_of(entity);
    return py::str(text) + py::str("_") + py::str(py::int_(sequence + 1)) + py::str(".csv");
}

// Writes through a temporary file in the folder and moves it over the target; the target must
// resolve inside the folder.
void write_csv(const py::object& df, const py::object& folder, const py::object& file_name) {
    py::module_ os = py::module_::import("os");
    py::object path = os.attr("path");
    py::object real_folder = path.attr("realpath")(folder);
    py::object target = path.attr("realpath")(path.attr("join")(real_folder, file_name));
    if (!py::str(path.attr("dirname")(target)).equal(real_folder))
        throw py::value_error(py::str("the file name {!r} leaves the export folder").format(file_name));
    py::tuple temp = py::module_::import("tempfile").attr("mkstemp")(
        py::arg("prefix") = ".export-", py::arg("suffix") = ".csv.tmp", py::arg("dir") = real_folder);
    os.attr("close")(temp[0]);
    try {
        df.attr("to_csv")(temp[1]);
        os.attr("replace")(temp[1], target);
    } catch (py::error_already_set&) {
        try {
            os.attr("unlink")(temp[1]);
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

void export_knowledge_base_data_lake(py::object entity, py::object lake, py::object df_dir_id, py::object assets_dir) {
    py::object folder = py::str(assets_dir) + py::str("dw_knowledge_datalake/") + py::str(df_dir_id) + py::str("/");
    py::module_ os = py::module_::import("os");
    if (!truthy(os.attr("path").attr("exists")(folder))) os.attr("makedirs")(folder, py::arg("exist_ok") = true);
    py::dict names_by_id;
    if (is_named_dataset_registry(lake)) {
        for (py::handle pair : lake.attr("items")()) {
            py::object df = py::reinterpret_borrow<py::object>(pair)[py::int_(1)].attr("df");
            names_by_id[py::int_(reinterpret_cast<std::intptr_t>(df.ptr()))] =
                py::reinterpret_borrow<py::object>(pair)[py::int_(0)];
        }
    }
    long sequence = 0;
    for (py::handle df_h : lake) {
        py::object df = py::reinterpret_borrow<py::object>(df_h);
        py::object file_name = py::str("no_file_name");
        try {
            py::object name = names_by_id.attr("get")(py::int_(reinterpret_cast<std::intptr_t>(df.ptr())));
            if (!name.is_none() && truthy(name)) file_name = py::str(name) + py::str(".csv");
            else file_name = described_file_name(entity, sequence);
            file_name = safe_file_name(file_name);
            write_csv(df, folder, file_name);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object err = e.value();
            log(1, "An error has occurred in export_knowledge_base_data_lake, LLM_VuvedEdizIrid_df.to_csv");
            log(1, "df_file_name:", file_name);
            log(1, err);
        }
        ++sequence;
    }
}

void log_SVO_SRO_sentence_structures_parsed(py::object sro_all, py::object svo_all) {
    log(2, "");
    log(2, "");
    log(2, kRule84);
    log(2, "PARSING SUMMARIES: " + std::string(65, '_'));
    log(2, kRule84);
    log(2, "Parsed the following SVO_sub_sentences_structures_in_all_ask_sentences:");
    for (py::handle entry : svo_all) {
        if (!PyList_Check(entry.ptr())) throw py::type_error("an ask sentence's SVO structures are not a list");
        log(2, "");
        log(2, kRule84);
        for (py::handle sub : entry) {
            log(2, "");
            log(2, "SVO_sub_sentence_structure:");
            log(2, sub);
        }
    }
    log(2, "");
    log(2, "");
    log(2, kRule84);
    log(2, "Parsed the following SRO_sentence_schemas_in_all_ask_sentences:");
    for (py::handle entry : sro_all) {
        log(2, "");
        log(2, kRule84);
        if (entry.is_none() || !truthy(entry)) continue;
        for (py::handle schema : entry) {
            log(2, "");
            log(2, "SRO_sentence_schema:");
            log(2, schema);
        }
    }
    log(2, kRule84);
    log(2, "");
}

}  // namespace

void bind_export(py::module_& m) {
    m.def("export_knowledge_base_data_lake", &export_knowledge_base_data_lake, py::arg("entity"),
          py::arg("LLM_VuvedEdizIrid"), py::arg("df_dir_id") = "DataFrames", py::arg("assets_dir") = "assets/",
          "Writes every DataFrame of the lake as a CSV file under assets/dw_knowledge_datalake/<df_dir_id>/.");
    m.def("log_SVO_SRO_sentence_structures_parsed", &log_SVO_SRO_sentence_structures_parsed,
          py::arg("SRO_sentence_schemas_in_all_ask_sentences"), py::arg("SVO_sub_sentences_structures_in_all_ask_sentences"),
          "Logs the SVO sub-sentences and SRO sentence schemas parsed in an attempt.");
}

}  // namespace kestrum::quavel
