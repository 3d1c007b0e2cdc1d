// The classification page: the names of the two classification files (host copies, else the packaged
// templates), the application's entity types with their attributes to choose from, and the save of
// both host copies after every name was found in the application's schema. Both new files are
// written whole before either replaces its old one, under both files' locks taken in a fixed order.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chat_endpoints.hpp"
#include "console.hpp"
#include "kestrum/native/plan_files.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::pelmar::console {

using namespace pybind11::literals;

namespace {

// The names of a classification file's text: "#" starts a comment running to the end of its line,
// blank lines are skipped, the first remaining line is the column header, the first cell of each
// other line is a name (trimmed; empty ones dropped; order and repeats kept).
std::vector<std::string> classification_names(std::string_view text) {
    // A leading UTF-8 byte order mark would otherwise become part of the first line.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::vector<std::string> names;
    bool header = false;
    std::size_t start = 0;
    // The bound is inclusive so that a start equal to the size, as with an empty text or after a
    // final line break, is read as one last blank line, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // A carriage return with a line feed counts as one line end: in "A\r\nB" end is 1 and
        // start moves to 3, the position of B.
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++start;
        // The cut is made before the blank test, so a line holding nothing but a comment counts as
        // blank and cannot be taken for the header. "Person # main" leaves "Person " here, trimmed
        // later.
        if (std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        if (stripped(line).empty()) {
            if (end == text.size()) break;
            continue;
        }
        // The first line with content is dropped whatever it says, so a file without a header line
        // would lose its first name.
        if (!header) {
            header = true;
            continue;
        }
        std::string cell;
        // Inside quotes a comma belongs to the name and a doubled quote stands for one: the line
        // "a ""b"", c",x gives the name a "b", c. The first single quote ends the cell and the
        // rest of the line is ignored.
        if (!line.empty() && line.front() == '"') {
            for (std::size_t i = 1; i < line.size(); ++i) {
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        cell += '"';
                        ++i;
                        continue;
                    }
                    break;
                }
                cell += line[i];
            }
        } else {
            // Without a comma, find returns npos and the whole line is the cell.
            cell = std::string(line.substr(0, line.find(',')));
        }
        std::string name = stripped(cell);
        if (!name.empty()) names.push_back(std::move(name));
        if (end == text.size()) break;
    }
    return names;
}

struct Choice {
    std::string label;
    std::vector<std::string> attributes;
};

// The schema choices: entity type name -> label and attribute names, in the tables' order.
struct Choices {
    std::vector<std::string> order;
    std::unordered_map<std::string, Choice> by_name;
};

py::module_ vinsk() { return neighbour(".nlp_chat_logic.vinsk"); }

std::string host_file(const py::object& stem) {
    return py::cast<std::string>(vinsk().attr("host_classification_file_path")(stem));
}

// An empty table cell may arrive as None or as a float NaN; without the second test, NaN would
// turn into the text "nan" and be taken for a name.
bool missing_cell(const py::handle& cell) {
    return cell.is_none() || (PyFloat_Check(cell.ptr()) && std::isnan(PyFloat_AS_DOUBLE(cell.ptr())));
}

// Gives one entry per table row, with false marking a cell without a value. Rows are never left
// out, so the same index in two columns of one table means the same row; schema_choices depends on
// that.
std::vector<std::pair<bool, std::string>> column(const py::object& table, const char* name) {
    std::vector<std::pair<bool, std::string>> out;
    py::list columns = table.attr("columns").attr("tolist")();
    bool present = false;
    // Column labels need not be strings, so the type is checked before the cast, which would throw
    // on a number.
    for (py::handle c : columns) present = present || (PyUnicode_Check(c.ptr()) && py::cast<std::string>(c) == name);
    const py::ssize_t n = py::len(table);
    if (!present) {
        // An absent column reads as all cells missing, in the same length as the others, so
        // callers can index it without a special case.
        out.assign(static_cast<std::size_t>(n), {false, std::string()});
        return out;
    }
    for (py::handle cell : py::list(table[py::str(name)].attr("tolist")())) {
        if (missing_cell(cell)) out.emplace_back(false, std::string());
        else out.emplace_back(true, py::cast<std::string>(py::str(cell)));
    }
    return out;
}

// Fills all entity types from the first table before it reads the attributes from the second,
// because storing a type resets its attribute list. The language is fixed to "en", so names and
// labels come from the English tables whatever the user's language.
Choices schema_choices() {
    py::object entity = kestrum::native::import_attr("types", "SimpleNamespace")("nl_sentence_language"_a = "en");
    py::tuple tables = neighbour(".nlp_chat_logic.grellin")
                           .attr("grellin_data_model_in_memory_db")(py::none(), entity, py::none());
    auto types = column(tables[0], "ENTITY_TYPE_NAME");
    auto labels = column(tables[0], "ENTITY_TYPE_NAME_LOCALE");
    auto owners = column(tables[1], "ENTITY_TYPE_NAME");
    auto attributes = column(tables[1], "ENTITY_ATTR_NAME");
    Choices out;
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (!types[i].first) continue;
        const std::string& name = types[i].second;
        const bool labelled = labels[i].first && !labels[i].second.empty();
        // The test must come before the assignment below, which inserts the name. For rows A, B, A
        // the order is A, B, and A carries the label of its last row.
        if (!out.by_name.count(name)) out.order.push_back(name);
        out.by_name[name] = Choice{labelled ? labels[i].second : name, {}};
    }
    for (std::size_t i = 0; i < owners.size(); ++i) {
        if (!owners[i].first || !attributes[i].first) continue;
        // An attribute whose owner is not among the entity types is dropped here. Repeated
        // attributes are kept; get_classification removes them for its own list.
        auto found = out.by_name.find(owners[i].second);
        if (found != out.by_name.end()) found->second.attributes.push_back(attributes[i].second);
    }
    return out;
}

// Gives an empty list when the file is missing, unreadable or not valid UTF-8, so the page can
// still be shown. A caller cannot tell such a file from one without names.
py::list read_names(const py::object& stem) {
    py::list out;
    try {
        py::object relative = py::str(vinsk().attr("CLASSIFICATION_DIR_ID")) + py::str("/") + py::str(stem) + py::str(".csv");
        py::object path = neighbour(".platform.tamberl").attr("dw_resolve_nlp_config_file")(host_file(stem), relative);
        py::object file = py::module_::import("builtins").attr("open")(path, "rb");
        py::bytes data = file.attr("read")();
        file.attr("close")();
        std::string bytes = data;
        // Checked before any name is appended, because turning a C++ string into a Python one
        // fails on invalid UTF-8.
        if (!kestrum::native::plan_files::valid_utf8(bytes)) return out;
        for (const std::string& name : classification_names(bytes)) out.append(name);
    } catch (py::error_already_set& e) {
        // Interruptions and exits must not be swallowed as if the file were unreadable.
        if (!ordinary(e)) throw;
    }
    return out;
}

// Code-point order: UTF-8 bytes compared as unsigned values sort as their code points do.
bool code_point_less(const std::string& a, const std::string& b) {
    // The casts matter where char is signed: the first byte of "é" is 0xC3, which as a negative
    // number would sort before "a".
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

// In a row, item 0 is the file's stem, item 1 the header line and item 2 the lines written above
// it, as file_text and update_classification use them.
py::tuple files_row(const char* key) { return chat::attr("_CLASSIFICATION_FILES")[key]; }

py::dict get_classification() {
    Choices choices = schema_choices();
    py::dict out;
    out["entity_types"] = read_names(files_row("entity_types")[0]);
    out["attribute_types"] = read_names(files_row("attribute_types")[0]);
    // Sorts a copy of the names and looks each one up again, so the display order does not depend
    // on the order of the schema tables.
    std::vector<std::string> names = choices.order;
    std::sort(names.begin(), names.end(), code_point_less);
    py::list listed;
    for (const std::string& name : names) {
        const Choice& c = choices.by_name.at(name);
        std::vector<std::string> attributes = c.attributes;
        std::sort(attributes.begin(), attributes.end(), code_point_less);
        // unique only removes equal neighbours, so the sort has to come first.
        attributes.erase(std::unique(attributes.begin(), attributes.end()), attributes.end());
        py::dict entry;
        entry["name"] = name;
        entry["label"] = c.label;
        py::list list;
        for (const std::string& a : attributes) list.append(a);
        entry["attributes"] = list;
        listed.append(entry);
    }
    out["schema_entity_types"] = listed;
    out["enabled"] = py::bool_(chat::attr("dw_obtain_config")().attr("getboolean")(
        "nlp", "determine_attributes_from_classification", "fallback"_a = false));
    // This is the folder of the host copy, the one a save writes to, even when the names above
    // were read from the packaged template.
    out["path"] = folder_of(host_file(files_row("entity_types")[0]));
    return out;
}

// A body list cleaned: each item's text (strings as they are), trimmed, empty ones and repeats dropped.
std::vector<std::string> cleaned(const py::handle& items, const char* key) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    std::size_t position = 0;
    for (py::handle item : items) {
        // The position counts from zero and moves on for skipped items too, so the number in an
        // error message is the item's index in the request.
        std::string text = body_text(item, "Item " + std::to_string(position++) + " of '" + key + "'");
        std::string name = stripped(text);
        if (name.empty() || !seen.insert(name).second) continue;
        out.push_back(std::move(name));
    }
    return out;
}

py::list as_list(const std::vector<std::string>& names) {
    py::list out;
    for (const std::string& n : names) out.append(n);
    return out;
}

// The header goes directly above the names because classification_names drops the first line with
// content; the lines of row[2] must therefore be blank or start with "#" for the file to read back
// correctly.
std::string file_text(const py::tuple& row, const std::vector<std::string>& names) {
    std::string text;
    for (py::handle line : row[2]) text += py::cast<std::string>(line) + "\n";
    text += py::cast<std::string>(row[1]) + "\n";
    for (const std::string& n : names) text += n + "\n";
    return text;
}

// Checks everything before it writes anything: shape of the lists, then names against the schema,
// then folders, locks and files. A refused request therefore leaves both files untouched.
py::dict update_classification(const py::object& body) {
    std::vector<std::string> lists[2];
    const char* keys[2] = {"entity_types", "attribute_types"};
    for (int i = 0; i < 2; ++i) {
        // A key left out counts as an empty list, so its file is saved without names. A key sent
        // as null is not a list and is refused.
        py::object value = body.attr("get")(keys[i], py::list());
        if (!PyList_Check(value.ptr())) chat::http_error(400, std::string("'") + keys[i] + "' must be an array");
        lists[i] = cleaned(value, keys[i]);
    }
    Choices choices = schema_choices();
    std::vector<std::string> unknown_types, unknown_attributes;
    std::unordered_set<std::string> allowed;
    // Collects the attributes of the chosen types only. An attribute that exists in the schema but
    // belongs to no chosen type is reported as unknown, and with an empty type list every
    // attribute is.
    for (const std::string& name : lists[0]) {
        auto found = choices.by_name.find(name);
        if (found == choices.by_name.end()) {
            unknown_types.push_back(name);
            continue;
        }
        allowed.insert(found->second.attributes.begin(), found->second.attributes.end());
    }
    for (const std::string& name : lists[1]) {
        if (!allowed.count(name)) unknown_attributes.push_back(name);
    }
    // Both lists are gathered in full before the refusal, so the user sees every wrong name at
    // once.
    if (!unknown_types.empty() || !unknown_attributes.empty()) {
        py::dict detail;
        detail["message"] = "Some names do not exist in the application's schema; nothing was saved.";
        detail["unknown_entity_types"] = as_list(unknown_types);
        detail["unknown_attribute_types"] = as_list(unknown_attributes);
        chat::http_error(422, detail);
    }

    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> names;
    // This spelling is the key of the thread lock in the registry, not the path that is written.
    // Another writer only shares the lock if it uses the same text, so changing it here alone
    // would end the mutual exclusion within the process.
    const std::string folder_name = "../config/" + py::cast<std::string>(vinsk().attr("CLASSIFICATION_DIR_ID")) + "/";
    for (int i = 0; i < 2; ++i) {
        py::tuple row = files_row(keys[i]);
        std::string target = host_file(row[0]);
        // The folder must exist before the save, because replace_files creates its temporaries
        // beside the target and does not make folders.
        make_folders(folder_of(target));
        files.emplace_back(target, file_text(row, lists[i]));
        names.push_back(folder_name + py::cast<std::string>(row[0]) + ".csv");
    }
    {
        // Entity types first, then attribute types: every saver takes them in this order.
        FileGuard first(names[0], files[0].first);
        FileGuard second(names[1], files[1].first);
        replace_files(files);
    }
    // Logs the two counts only, not the names themselves.
    chat::attr("dw_log")(1, "update_classification: saved the classification files, names:", lists[0].size(),
                         lists[1].size());
    // Returns the cleaned lists, so the page shows what was stored: trimmed and without repeats.
    py::dict out;
    out["status"] = "ok";
    out["entity_types"] = as_list(lists[0]);
    out["attribute_types"] = as_list(lists[1]);
    return out;
}

}  // namespace

void bind_classification(py::module_& m) {
    m.def("_read_classification_names", &read_names, py::arg("file_stem"),
          "The names of a classification file (the host copy, else the packaged template); empty when it "
          "cannot be read.");
    // Unlike get_classification, this keeps the table order of types and attributes and does not
    // remove repeated attributes.
    m.def(
        "_app_schema_entity_types_and_attributes",
        []() {
            Choices choices = schema_choices();
            py::dict out;
            for (const std::string& name : choices.order) {
                const Choice& c = choices.by_name.at(name);
                py::dict entry;
                entry["label"] = c.label;
                entry["attributes"] = as_list(c.attributes);
                out[py::str(name)] = entry;
            }
            return out;
        },
        "The application's entity types (English schema tables): name -> {label, attributes}.");
    register_handler("get_classification", py::cpp_function([]() { return get_classification(); }));
    // The argument is named so that the endpoint can pass the request as the keyword "body".
    register_handler("update_classification",
                     py::cpp_function([](py::object body) { return update_classification(body); }, py::arg("body")));
}

}  // namespace kestrum::pelmar::console
