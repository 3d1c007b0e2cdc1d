// The module tables: the chat field map and languages, the plan-file locks, and the console,
// discovery and reporting tables of the embedded data file, in the shapes the handlers read.
#include "kestrum/native/file_locks.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "pelmar.hpp"
#include "table_checks.hpp"

namespace kestrum::pelmar {

namespace {

// The data file (tables.json of this folder), embedded at build time so importing reads no file.
constexpr std::string_view kTablesJson =
#include "pelmar_tables.inc"
    ;

// The order of the pairs becomes the iteration order of the ordered dict built in bind_tables.
// Fields with the same name on both sides are listed too, so the map names each field it covers.
constexpr std::pair<const char*, const char*> kChatToSentence[] = {
    {"show_nl_chat_composition", "show_nl_sentence_composition"},
    {"show_results_context", "show_results_context"},
    {"nl_chat_view_type", "nl_sentence_view_type"},
    {"nl_chat_name", "nl_sentence_name"},
    {"nl_chat_language", "nl_sentence_language"},
    {"large_row_threshold", "large_row_threshold"},
    {"nl_chat_large_results_view_type", "nl_sentence_large_results_view_type"},
    {"maximum_chart_columns", "maximum_chart_columns"},
    {"row_limit", "row_limit"},
};

// JSON has no tuples, so its arrays arrive as lists; this makes the fixed copy. The borrow takes
// its own reference and leaves the caller's untouched.
py::tuple to_tuple(const py::handle& sequence) { return py::tuple(py::reinterpret_borrow<py::object>(sequence)); }

// A missing key or a value that is not text throws, so a malformed row ends the conversion before
// any rule is checked.
std::string text(const py::handle& mapping, const char* key) { return py::cast<std::string>(mapping[py::str(key)]); }

// The plain view of the parsed data file that the checks read (converted once).
TableData plain_view(const py::dict& data) {
    // Pages and ids go into vectors of pairs, not maps, to keep the order of the data file, which
    // check_tables compares.
    TableData out;
    for (py::handle row : py::list(data["ai_config_keys"])) {
        out.settings.push_back({text(row, "section"), text(row, "key"), text(row, "type"), text(row, "subsection"),
                                text(row, "label")});
    }
    for (py::handle panel : py::list(data["dashboard_chart_panels"])) {
        out.panels.push_back({text(panel, "model"), text(panel, "chart_url"), text(panel, "source_type")});
    }
    for (auto [page, cells] : py::dict(data["page_chart_cells"])) {
        std::vector<Cell> list;
        for (py::handle cell : py::list(py::reinterpret_borrow<py::object>(cells))) {
            list.push_back({text(cell, "id"), py::cast<long>(cell["row"]), py::cast<long>(cell["col"])});
        }
        out.cells.emplace_back(py::cast<std::string>(page), std::move(list));
    }
    for (auto [page, entries] : py::dict(data["page_chart_meta"])) {
        std::vector<std::pair<std::string, std::string>> list;
        // The rules compare only the ids, but reading the address here makes an entry without a
        // chart_url fail the conversion.
        for (auto [id, entry] : py::reinterpret_borrow<py::dict>(entries)) {
            list.emplace_back(py::cast<std::string>(id), text(entry, "chart_url"));
        }
        out.meta.emplace_back(py::cast<std::string>(page), std::move(list));
    }
    return out;
}

}  // namespace

// Parses and checks the data file before any of its parts enter the dict, and sets `_TABLES` only
// once the dict is complete. An error on the way therefore leaves the module without that
// attribute.
void bind_tables(py::module_& m) {
    // Collected here and set on the module by the route declarations, each before its first reader.
    py::dict out;

    py::object ordered = py::module_::import("collections").attr("OrderedDict")();
    for (const auto& [chat_field, sentence_field] : kChatToSentence) ordered[py::str(chat_field)] = sentence_field;
    out["NLCHAT_TO_NLSENTENCE_FIELD_MAP"] = ordered;
    out["_SUPPORTED_LANGUAGES"] = py::frozenset(py::make_tuple("en", "es"));

    // One lock per plan file in the process, shared with every other writer of the same file.
    out["_REGISTRY_LOCK"] = kestrum::native::file_lock("deterministic_plan_registry.json");
    out["_POTENTIAL_LOCK"] = kestrum::native::file_lock("potential_deterministic_plans.txt");

    py::dict data = py::module_::import("json").attr("loads")(py::str(kTablesJson.data(), kTablesJson.size()));
    // The problems are joined into one error, so a single failed load shows them all, as in
    // "pelmar tables: expected 10 dashboard panels;".
    if (auto problems = check_tables(plain_view(data)); !problems.empty()) {
        std::string message = "pelmar tables:";
        for (const std::string& p : problems) message += " " + p + ";";
        kestrum::native::raise_python(PyExc_RuntimeError, message);
    }

    // The parsed objects themselves are stored, without a copy; the plain view that was checked is
    // separate from them.
    out["_AI_CONFIG_KEYS"] = data["ai_config_keys"];
    out["_SUPPORTED_SYNONYM_LANGUAGES"] = data["supported_synonym_languages"];
    py::dict classification;
    for (auto [key, entry] : py::dict(data["classification_files"])) {
        // The borrow does not check the type: each entry has to be a list of at least three items,
        // the third a sequence itself.
        py::list triple = py::reinterpret_borrow<py::list>(entry);
        classification[key] = py::make_tuple(triple[0], triple[1], to_tuple(triple[2]));
    }
    out["_CLASSIFICATION_FILES"] = classification;
    out["_API_TOOL_CREATE_FIELDS"] = to_tuple(data["api_tool_create_fields"]);
    // Serves membership tests: duplicates collapse and the order of the file is lost.
    out["_KNOWN_RESOURCES"] = py::frozenset(data["known_resources"]);

    py::module_ re = py::module_::import("re");
    for (py::handle entry : py::list(data["patterns"])) {
        py::list item = py::reinterpret_borrow<py::list>(entry);
        std::string flag_name = py::cast<std::string>(item[2]);
        // An empty name means no flags. Any other is looked up as one attribute of `re`, so
        // "IGNORECASE" works, while a combination such as "IGNORECASE|MULTILINE" is no attribute
        // and raises.
        py::object flags = flag_name.empty() ? py::object(py::int_(0)) : re.attr(flag_name.c_str());
        // The first item of the entry becomes a key beside the table names, so it must differ from
        // them. An invalid pattern raises here, at load, not at its first use.
        out[item[0]] = re.attr("compile")(item[1], flags);
    }

    out["_DASHBOARD_CHART_PANELS"] = data["dashboard_chart_panels"];
    out["_PAGE_CHART_CELLS"] = data["page_chart_cells"];
    out["_PAGE_CHART_META"] = data["page_chart_meta"];
    out["_PREFS_LAYOUT_TYPE"] = data["prefs_layout_type"];
    m.attr("_TABLES") = out;

    // Applies the conversion and rules of the load to a dict passed from Python, but returns the
    // messages instead of raising. A missing table or key still raises, because the conversion
    // comes first.
    m.def(
        "_check_tables",
        [](const py::dict& tables) {
            py::list problems;
            for (const std::string& p : check_tables(plain_view(tables))) problems.append(p);
            return problems;
        },
        py::arg("tables"),
        "The broken rules of tables shaped like the data file (empty when sound).");
}

}  // namespace kestrum::pelmar
