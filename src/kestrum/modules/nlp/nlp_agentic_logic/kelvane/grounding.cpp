// Grounding for the chat panel's prompt: the tables the chat's stored queries name, and the tables of
// the registered DB connectors (through the schema cache, a capped number of connectors).
#include <string>
#include <vector>

#include "kelvane.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::kelvane {

namespace {

// Collects the real table names that the chat panel can ground its prompt in, from two independent
// sources. One path walks a chat's sentences and answers and pulls names out of the stored SQL by
// pattern, without parsing it. The other introspects the connectors and writes one line of table
// names for each that yields some, skipping those that fail. The configured connector limit is
// resolved separately and is meant to be passed to the second path, where None stands for no
// limit.
constexpr const char* kTablePattern = R"(\b(?:FROM|JOIN)\s+([a-zA-Z_][a-zA-Z0-9_]*))";
// The cap counts distinct, non-null names that were kept, not rows looked at.
constexpr Py_ssize_t kMaxTablesPerConnector = 15;

// The default covers only a missing attribute; an attribute whose getter raises something other
// than AttributeError still raises here.
py::object attribute_or_none(const py::handle& owner, const char* name) {
    return py::getattr(owner, name, py::none());
}

py::list extract_referenced_tables(const py::object& nl_chat) {
    py::object re = own("re");
    // The pattern has a single capturing group, so findall returns bare names without the keyword:
    // "select * from orders join items" gives orders and items. Ignoring case matters for the
    // keywords, as stored SQL may be in lower case; the name keeps its spelling.
    py::object pattern = re.attr("compile")(kTablePattern, re.attr("IGNORECASE"));
    py::set tables;
    py::object sentences = nl_chat.attr("has_nl_sentence");
    if (!sentences.is_none() && truthy(sentences)) {
        for (py::handle sentence : sentences) {
            py::object answers = sentence.attr("nl_answers");
            if (answers.is_none() || !truthy(answers)) continue;
            for (py::handle answer : answers) {
                py::object sql = attribute_or_none(answer, "db_query_string");
                if (sql.is_none() || !truthy(sql)) continue;
                for (py::handle name : pattern.attr("findall")(sql)) tables.add(name);
            }
        }
    }
    // The set removes repeats but has no stable order for strings from one Python process to the
    // next; sorting makes the result the same for the same chat.
    py::list sorted = py::module_::import("builtins").attr("sorted")(tables);
    return sorted;
}

py::object resolve_max_dbconnectors_considered(const py::object& config) {
    py::object raw = config.attr("get")("nlp", "kelvane_max_dbconnectors_considered", py::arg("fallback") = "10");
    py::str text = py::str(raw).attr("strip")();
    std::string plain = text.cast<std::string>();
    // An empty value and the word None both lift the limit. Surrounding blanks are already gone,
    // so " 5 " becomes 5.
    if (plain.empty() || plain == "None") return py::none();
    try {
        return py::module_::import("builtins").attr("int")(text);
    } catch (py::error_already_set& e) {
        // Text that is not a whole number, such as "abc", is treated like no limit instead of
        // failing the panel. Any other error is passed on.
        if (!e.matches(PyExc_ValueError)) throw;
        return py::none();
    }
}

std::string connector_label(const py::handle& connector) {
    // The alias wins over the database name. A value that is missing, None or empty falls through
    // to the next field, and to "unknown" when both do.
    for (const char* field : {"database_alias", "database_name"}) {
        py::object value = attribute_or_none(connector, field);
        if (!value.is_none() && truthy(value)) return text_of(value);
    }
    return "unknown";
}

py::str connector_grounding_context(const py::object& max_connectors) {
    py::object get_connectors = native::import_name(kTamberl, "dw_get_db_connectors");
    py::object introspect = native::import_name(kGrellin, "grellin_data_model_from_db_cached");
    py::object connectors = get_connectors(py::none());
    if (!max_connectors.is_none()) {
        // This is the Python slice [:max_connectors], so a limit of 10 keeps the first ten in the
        // order received. Connectors that later fail or turn out empty still use up their place.
        py::slice cut = py::reinterpret_steal<py::slice>(PySlice_New(nullptr, max_connectors.ptr(), nullptr));
        if (!cut) throw py::error_already_set();
        connectors = connectors[cut];
    }
    std::string out;
    for (py::handle connector : connectors) {
        std::string label = connector_label(connector);
        py::object entity_types;
        try {
            py::object result = introspect(connector);
            py::tuple parts = py::reinterpret_steal<py::tuple>(PySequence_Tuple(result.ptr()));
            if (!parts) throw py::error_already_set();
            if (py::len(parts) != 3) {
                // The wording follows Python's own unpacking errors: two parts give "not enough
                // values to unpack (expected 3, got 2)". The exception goes no further than the
                // catch below, which puts the text in the log.
                native::raise_python(PyExc_ValueError, py::len(parts) > 3
                                                           ? "too many values to unpack (expected 3)"
                                                           : "not enough values to unpack (expected 3, got " +
                                                                 std::to_string(py::len(parts)) + ")");
            }
            // Of the three schema tables only the first is used here; the other two are merely
            // checked to exist.
            entity_types = parts[0];
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            std::string message = error_text(e);
            log1([label, message] {
                return "kelvane._connector_grounding_context: could not introspect connector '" + label + "': " + message;
            });
            // One unreachable database costs only its own line, and the remaining connectors are
            // still described.
            continue;
        }
        if (entity_types.is_none() || py::len(entity_types) == 0) continue;
        py::list values = py::object(entity_types[py::str("ENTITY_TYPE_NAME")]).attr("tolist")();
        py::list names;
        py::set seen;
        for (py::handle value : values) {
            if (py::len(names) >= kMaxTablesPerConnector) break;
            // Null cells, meaning None or a float NaN, are skipped along with repeats before
            // anything is added, so they do not use up the cap.
            if (null_cell(value) || seen.contains(value)) continue;
            seen.add(value);
            names.append(value);
        }
        // Without this check, a connector whose names are all null would leave a line with a label
        // and nothing after it.
        if (py::len(names) == 0) continue;
        std::string line = "- " + label + ": ";
        bool first = true;
        for (py::handle name : names) {
            if (!first) line += ", ";
            line += text_of(name);
            first = false;
        }
        // The newline goes between lines and not after the last one. When no connector
        // contributes, the result is an empty string and not a placeholder.
        if (!out.empty()) out += "\n";
        out += line;
    }
    return py::str(out);
}

}  // namespace

void bind_grounding(py::module_& m) {
    // None of the three functions has a default argument, so a caller who wants no connector limit
    // must pass None explicitly.
    m.def("_extract_referenced_tables", &extract_referenced_tables, py::arg("nl_chat"));
    m.def("_resolve_max_dbconnectors_considered", &resolve_max_dbconnectors_considered, py::arg("config"));
    m.def("_connector_grounding_context", &connector_grounding_context, py::arg("max_connectors"));
}

}  // namespace kestrum::kelvane
