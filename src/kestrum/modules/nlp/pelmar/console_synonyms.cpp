// The synonyms page: the rows of a locale's synonyms file in effect (the host's copy, else the
// packaged one), and the save of a whole new host copy. Cells are normalised to single blanks; the
// colloquial-term definitions are checked the way answering uses them (one invalid definition stops
// the save, with nothing written); the file is composed here and replaced in one step under its locks.
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "chat_endpoints.hpp"
#include "console.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::pelmar::console {

using namespace pybind11::literals;

namespace {

using Row = std::vector<std::string>;  // term, synonym, keyword_type, interpretation

// The order here is the order of the cells in a Row. update_synonyms tests positions 0 to 2 as the
// required cells, and the header line written by synonyms_file_text names the same columns in the
// same sequence, so a change here has to be made there too.
constexpr const char* kColumns[] = {"term", "synonym", "keyword_type", "interpretation"};

// One field of a data row: every field quoted when any field of the row holds "#" (the reader's comment
// character), else only a field holding a comma or a double quote; quotes inside are doubled.
void append_field(std::string& out, const std::string& field, bool quote_all) {
    // A lone quote also forces quoting, since doubling takes place only inside a quoted field. The
    // field a,b becomes "a,b" and the field say "hi" becomes "say ""hi""".
    const bool quote = quote_all || field.find_first_of(",\"") != std::string::npos;
    if (!quote) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

std::string synonyms_file_text(const std::string& locale, const std::vector<Row>& rows) {
    std::string out;
    out += "# synonyms (locale: " + locale + ") -- keyword vocabulary for the deterministic NL parser.\n";
    out += "#\n";
    out += "# Columns: term,synonym,keyword_type,interpretation\n";
    out += "#   term            canonical token the parser maps the synonym to\n";
    out += "#   synonym         a word that may appear in the user's sentence\n";
    out += "#   keyword_type    role of the keyword\n";
    out += "#   interpretation  colloquial_term rows only: the Delimit sentence defining the term\n";
    out += "#\n";
    out += "term,synonym,keyword_type,interpretation\n";
    for (const Row& row : rows) {
        // The whole row is scanned before its first field is written, because one # anywhere
        // decides the quoting of the fields before it as well. A row of x, c#, noun and an empty
        // cell becomes "x","c#","noun","".
        bool quote_all = false;
        for (const std::string& f : row) quote_all = quote_all || f.find('#') != std::string::npos;
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i) out += ',';
            append_field(out, row[i], quote_all);
        }
        out += '\n';
    }
    return out;
}

// A cell as saved: missing, null, false, zero and empty give the empty text; a string as it is, other
// scalars as Python writes them, arrays and objects as JSON; then the words joined by single blanks.
std::string cell_text(const py::handle& value, const std::string& what) {
    // The null handle stands for a key absent from the submitted object; None is a key that was
    // sent as null.
    if (!value || value.is_none()) return {};
    // Python's own truth test covers 0, 0.0, False, [] and {} in one step, while the text "0"
    // counts as true and is kept. A negative result means that the test itself raised, and that
    // Python error is passed on.
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    if (truth == 0) return {};
    std::string text;
    if (PyList_Check(value.ptr()) || PyDict_Check(value.ptr())) {
        py::object json;
        try {
            json = py::module_::import("json").attr("dumps")(value, "ensure_ascii"_a = false);
        } catch (py::error_already_set& e) {
            // json.dumps raises ValueError for a value it cannot lay out, such as a list that
            // contains itself, and that becomes a 400 naming the field. Other exceptions go on
            // unchanged.
            if (!e.matches(PyExc_ValueError)) throw;
            chat::http_error(400, what + " cannot be written as a text");
        }
        text = body_text(json, what);
    } else {
        text = body_text(value, what);
    }
    return words_joined(text);
}

bool supported(const py::object& locale) {
    return py::cast<bool>(chat::attr("_SUPPORTED_SYNONYM_LANGUAGES").attr("__contains__")(locale));
}

// Both page handlers call this first, before the locale becomes part of a file name.
void check_locale(const py::object& locale) {
    if (!supported(locale)) chat::http_error(400, "Unsupported locale: " + py::cast<std::string>(py::str(locale)));
}

py::object host_path(const py::object& locale) {
    return neighbour(".nlp_chat_logic.grellin").attr("host_synonyms_path")(locale);
}

py::object package_path(const py::object& locale) {
    py::object path = py::module_::import("os").attr("path");
    return path.attr("join")(nlp_folder(), "config", "synonyms", "synonyms_" + py::cast<std::string>(py::str(locale)) + ".csv");
}

// The host file's existence is tested on each call, so the first save moves later reads from the
// packaged file to the host's. The packaged path is returned without a test, which leaves a
// missing file for the caller to meet.
py::object resolve_path(const py::object& locale) {
    py::object host = host_path(locale);
    if (py::module_::import("os").attr("path").attr("exists")(host).cast<bool>()) return host;
    return package_path(locale);
}

// The rows of a synonyms table, each cell as text (a missing column or a missing cell as empty).
std::vector<std::vector<py::object>> table_cells(const py::object& table) {
    py::list columns = table.attr("columns").attr("tolist")();
    std::vector<py::list> values;
    for (const char* name : kColumns) {
        bool present = false;
        // Column labels need not be texts, so the type is tested before the cast, which would
        // throw on a number.
        for (py::handle c : columns) present = present || (PyUnicode_Check(c.ptr()) && py::cast<std::string>(c) == name);
        // An absent column is held as an empty list, which the length test below turns into an
        // empty cell for every row.
        values.push_back(present ? py::list(table[py::str(name)].attr("tolist")()) : py::list());
    }
    const py::ssize_t n = py::len(table);
    std::vector<std::vector<py::object>> out(static_cast<std::size_t>(n));
    py::str empty("");
    // The values arrive column by column and are turned into rows here. Each row gets exactly one
    // cell per entry of kColumns, in that order, and get_synonyms relies on this when it indexes
    // cells 0 to 3.
    for (py::ssize_t i = 0; i < n; ++i) {
        for (const py::list& column : values) {
            py::object cell = py::len(column) > static_cast<std::size_t>(i) ? py::object(column[i]) : py::object(empty);
            if (!PyUnicode_Check(cell.ptr())) {
                // A cell the reader could not fill (a short line): empty.
                bool missing = cell.is_none() || (PyFloat_Check(cell.ptr()) && std::isnan(PyFloat_AS_DOUBLE(cell.ptr())));
                // Without the test for a missing value, a NaN cell would come out as the text
                // "nan".
                cell = missing ? py::object(empty) : py::object(py::str(cell));
            }
            out[static_cast<std::size_t>(i)].push_back(cell);
        }
    }
    return out;
}

py::dict get_synonyms(const py::object& locale) {
    check_locale(locale);
    py::object path = resolve_path(locale);
    py::list rows;
    try {
        py::object table = neighbour(".nlp_chat_logic.grellin").attr("read_synonyms_csv")(path);
        for (const auto& cells : table_cells(table)) {
            py::dict row;
            // The cells go out as the file holds them; only saving and comparing reduce them to
            // single blanks.
            for (std::size_t c = 0; c < 4; ++c) row[kColumns[c]] = cells[c];
            rows.append(row);
        }
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        chat::http_error(500, "Could not read synonyms: " + error_text(e));
    }
    py::dict out;
    out["locale"] = locale;
    out["rows"] = rows;
    out["path"] = path;
    return out;
}

// The saved rows of the file in effect as normalised tuples (none when it cannot be read).
std::set<Row> saved_rows(const py::object& locale) {
    std::set<Row> out;
    py::object path = resolve_path(locale);
    try {
        if (!py::module_::import("os").attr("path").attr("exists")(path).cast<bool>()) return out;
        py::object table = neighbour(".nlp_chat_logic.grellin").attr("read_synonyms_csv")(path);
        for (const auto& cells : table_cells(table)) {
            Row row;
            // The same joining as in cell_text, so that a hand-edited cell with two blanks between
            // its words still equals the submitted one and its row counts as unchanged.
            for (const py::object& cell : cells) row.push_back(words_joined(py::cast<std::string>(cell)));
            out.insert(std::move(row));
        }
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        // A failure part way drops the rows gathered so far, so that every submitted row is then
        // treated as changed.
        out.clear();
    }
    return out;
}

// Works in a fixed order: normalise the submitted rows, mark those already saved, validate the
// definitions, and only then touch the disk. The new file holds the kept rows alone, so a saved
// row left out of the body is gone from the host's copy afterwards.
py::dict update_synonyms(const py::object& locale, const py::object& body) {
    check_locale(locale);
    py::object submitted = body.attr("get")("rows", py::list());
    if (!PyList_Check(submitted.ptr())) chat::http_error(400, "'rows' must be an array");

    std::vector<Row> kept;
    // Counts submitted items from 0, including those dropped below, so that error messages point
    // at the caller's own list. It is raised before the cells are read, hence the position - 1 in
    // their message.
    py::ssize_t position = 0;
    for (py::handle item : submitted) {
        if (!PyDict_Check(item.ptr())) chat::http_error(400, "Item " + std::to_string(position) + " of 'rows' must be an object");
        ++position;
        py::dict row = py::reinterpret_borrow<py::dict>(item);
        Row cells;
        for (const char* name : kColumns) {
            PyObject* value = PyDict_GetItemString(row.ptr(), name);
            cells.push_back(cell_text(value ? py::handle(value) : py::handle(),
                                      "Field '" + std::string(name) + "' of item " + std::to_string(position - 1) + " of 'rows'"));
        }
        // A row lacking term, synonym or keyword_type is skipped without an error; an empty
        // interpretation is allowed. Three submitted rows, one with a blank synonym, give
        // rows_written 2.
        if (cells[0].empty() || cells[1].empty() || cells[2].empty()) continue;
        kept.push_back(std::move(cells));
    }

    const std::set<Row> saved = saved_rows(locale);
    py::list unchanged, rows, matrix;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // Indexes refer to the kept rows, not to the submitted ones: if item 1 of 0 to 2 was
        // dropped, item 2 is index 1 here. They match the positions in both rows and matrix. All
        // four cells must be equal for a row to count as unchanged.
        if (saved.count(kept[i])) unchanged.append(i);
        py::dict row;
        py::list values;
        for (std::size_t c = 0; c < 4; ++c) {
            row[kColumns[c]] = kept[i][c];
            values.append(kept[i][c]);
        }
        rows.append(row);
        matrix.append(values);
    }
    py::module_ grellin = neighbour(".nlp_chat_logic.grellin");
    // The labels come from the Python module while the values follow kColumns, so both have to
    // list the same columns in the same order.
    py::object columns = py::list(grellin.attr("SYNONYMS_COLUMNS"));
    // The frame is built from the rows about to be written, so the definitions are checked against
    // the new vocabulary and not the one on disk.
    py::object frame = py::module_::import("pandas").attr("DataFrame")(matrix, "columns"_a = columns);
    py::object results = neighbour(".nlp_chat_logic.lurrow")
                             .attr("validate_colloquial_term_definitions")(rows, locale, frame,
                                                                           "unchanged_row_indexes"_a = unchanged);
    for (py::handle result : results) {
        if (!py::cast<bool>(py::bool_(result["valid"]))) {
            py::dict detail;
            detail["message"] = "Some colloquial terms are not valid; nothing was saved.";
            // The full list of results is sent, valid ones included, encoded to plain JSON values
            // for the error detail.
            detail["lurrow"] = kestrum::native::import_attr("fastapi.encoders", "jsonable_encoder")(results);
            chat::http_error(422, detail);
        }
    }

    const std::string target = py::cast<std::string>(host_path(locale));
    make_folders(folder_of(target));
    // Composed before the guard is taken, so the locks are held only for the replacement itself.
    const std::string text = synonyms_file_text(py::cast<std::string>(py::str(locale)), kept);
    {
        // The guard lives until the end of this block; logging and building the answer happen
        // after it is released.
        FileGuard guard("../config/synonyms/synonyms_" + py::cast<std::string>(py::str(locale)) + ".csv", target);
        kestrum::native::import_attr("kestrum.modules.nlp.platform.file_locks", "write_atomically")(target, text);
    }
    chat::attr("dw_log")(1, "update_synonyms: saved the synonyms file of locale", locale, "rows:", kept.size());
    py::dict out;
    out["status"] = "ok";
    out["locale"] = locale;
    out["rows_written"] = kept.size();
    out["lurrow"] = results;
    return out;
}

}  // namespace

// The path helpers become plain module functions, while the two page handlers are registered by
// name. The py::arg names let Python callers pass arguments by keyword, so renaming one breaks
// such calls.
void bind_synonyms(py::module_& m) {
    m.def("_host_synonyms_path", &host_path, py::arg("locale"), "The absolute path of the host's synonyms file of a locale.");
    m.def("_package_synonyms_path", &package_path, py::arg("locale"),
          "The absolute path of the packaged synonyms file of a locale.");
    m.def("_resolve_synonyms_path", &resolve_path, py::arg("locale"),
          "The synonyms file in effect for a locale: the host's copy when it exists, else the packaged one.");
    register_handler("get_synonyms", py::cpp_function([](py::object locale) { return get_synonyms(locale); },
                                                      py::arg("locale")));
    register_handler("update_synonyms", py::cpp_function([](py::object locale, py::object body) {
                         return update_synonyms(locale, body);
                     }, py::arg("locale"), py::arg("body")));
}

}  // namespace kestrum::pelmar::console
