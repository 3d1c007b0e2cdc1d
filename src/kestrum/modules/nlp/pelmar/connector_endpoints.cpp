// The DB connector routes over a connector's schema: its tables (searched, sorted by label, paged) and
// model definitions from the cached introspection, where its enrichment file lives, whether an LLM can
// help write it, and the scaffold and save actions that write it through the one write path.
#include <algorithm>

#include "chat_endpoints.hpp"
#include "connector_endpoints.hpp"
#include "kestrum/native/connector_secrets.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "pelmar.hpp"

namespace kestrum::pelmar::connectors {

using namespace pybind11::literals;

// The comparison is by exact bytes, so the caller has to lower-case the needle just as it did the
// items. Positions are returned instead of copies, which lets the caller index its own parallel
// list. Labels zeta, alpha, alpha with an empty needle give 1, 2, 0.
std::vector<std::size_t> search_tables(const std::vector<TableItem>& items, const std::string& needle) {
    std::vector<std::size_t> kept;
    kept.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (needle.empty() || items[i].name.find(needle) != std::string::npos ||
            items[i].label.find(needle) != std::string::npos)
            kept.push_back(i);
    }
    std::stable_sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) { return items[a].label < items[b].label; });
    return kept;
}

namespace {

constexpr const char* kTarrow = "kestrum.modules.nlp.nlp_agentic_logic.tarrow";

// The handlers below that need a connector start from this lookup, so an unknown id is answered
// 404 before an alias or a schema is asked for.
py::object load_connector(const py::object& session, const py::object& connector_id) {
    py::object connector = chat::get_by_key(session, chat::record_model("DbConnector"), connector_id);
    if (connector.is_none()) chat::http_error(404, chat::translated("DbConnector not found"));
    return connector;
}

// For handlers that write the file, which is keyed by the alias. file_info calls alias_of directly
// instead, because there a missing alias is an ordinary answer and not an error.
py::object required_alias(const py::object& connector) {
    py::object alias = alias_of(connector);
    if (alias.is_none())
        chat::http_error(400, chat::translated("This connector has no alias/name to key the overrides file by"));
    return alias;
}

// The connector's schema tables through `introspect`; a failure is logged (its text without the
// password) as "<handler>: could not introspect connector <id>: <error>" and answered 502.
py::tuple introspected(const char* handler, const py::object& introspect, const py::object& connector,
                       const py::object& connector_id) {
    // The introspection function is passed in, so each handler picks the cached or the uncached
    // one. The conversion to a tuple sits inside the try too, so a result that cannot be converted
    // is also answered 502.
    try {
        return py::tuple(introspect(connector));
    } catch (py::error_already_set& e) {
        // Exceptions outside Exception, such as KeyboardInterrupt, are rethrown and not reported
        // as a database failure.
        if (!e.matches(PyExc_Exception)) throw;
        std::string error = kestrum::native::masked_error_text(e.value(), kestrum::native::connector_password_forms(connector));
        chat::attr("dw_log")(1, std::string(handler) + ": could not introspect connector " + utf8(connector_id) + ": " + error);
        chat::http_error(502, chat::translated("Could not read the connector's database schema"));
    }
}

// Used by the two listing routes. The scaffold imports the uncached function instead.
py::object cached_introspection() { return kestrum::native::import_attr(kGrellin, "grellin_data_model_from_db_cached"); }

// The answer of the tables route over the entity-types table: one item per row, searched, ordered by
// label and paged. The name and locale columns are read once each.
py::dict tables_page(const py::object& types, const py::object& q, long long page, long long page_size) {
    py::object label_of = kestrum::native::import_attr(kTarrow, "_connector_display_label");
    py::list items;
    std::vector<TableItem> keys;
    if (has_rows(types)) {
        const Py_ssize_t n = py::len(types);
        py::list names = column(types, "ENTITY_TYPE_NAME");
        // The row count is passed so that a table without this column still yields n entries, all
        // None, and locales[i] below stays in range.
        py::list locales = optional_column(types, "ENTITY_TYPE_NAME_LOCALE", n);
        keys.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object name = names[i];
            py::object label = label_of(name, locales[i]);
            py::dict item;
            item["name"] = name;
            item["label"] = label;
            // keys[i] and items[i] have to describe the same row, since the positions
            // search_tables returns for keys are used to index items. Lower-casing goes through
            // Python's str.lower, the same call the needle gets, so non-ASCII letters fold alike
            // on both sides.
            keys.push_back({utf8(py::str(name).attr("lower")()), utf8(py::str(label).attr("lower")())});
            items.append(item);
        }
    }
    std::string needle;
    // Stripping comes after the truth test, so a query of spaces alone becomes an empty needle and
    // matches every table.
    if (!q.is_none() && truthy(q)) needle = utf8(py::str(q).attr("strip")().attr("lower")());
    std::vector<std::size_t> order = search_tables(keys, needle);

    // Counts the matches of the whole search, not the rows of this page, so a client can work out
    // the number of pages.
    const long long total = static_cast<long long>(order.size());
    // A page past the end is empty (and a very large page number never overflows the product).
    const long long start = (page < 1 || page_size < 1) ? 0
                            : (page - 1 > total / page_size) ? total
                                                             : (page - 1) * page_size;
    py::list slice;
    // With 45 matches and a page size of 20, page 3 starts at 40 and yields 5 rows; for page 4, 3
    // > 45 / 20 = 2 sets the start to 45 and the page is empty. A page below 1 reads from the
    // start, and a page size below 1 yields nothing. Testing i < total before the sum means start
    // + page_size is not computed for a start past the end.
    for (long long i = start; i >= 0 && i < total && i < start + page_size; ++i)
        slice.append(items[order[static_cast<std::size_t>(i)]]);
    py::dict out;
    out["total"] = total;
    out["tables"] = slice;
    return out;
}

py::dict list_tables(py::object connector_id, py::object q, py::object page, py::object page_size, py::object session) {
    py::object connector = load_connector(session, connector_id);
    py::tuple tables = introspected("list_dbconnector_tables", cached_introspection(), connector, connector_id);
    return tables_page(tables[0], q, page.cast<long long>(), page_size.cast<long long>());
}

py::dict list_models(py::object connector_id, py::object session) {
    py::object build = kestrum::native::import_attr(kTarrow, "build_connector_model_defs");
    py::object connector = load_connector(session, connector_id);
    py::tuple tables = introspected("list_dbconnector_models", cached_introspection(), connector, connector_id);
    py::dict out;
    // The model definitions need all three introspected tables, while the tables route reads just
    // the first.
    out["models"] = build(tables[0], tables[1], tables[2]);
    return out;
}

// The path's connector id is declared (the route's document names every path parameter) but not read:
// any id, one of no connector or not a number, answers the same.
py::dict llm_status(const py::object& /*connector_id*/) {
    // The same pair the AI-assist handler reads: its second item decides there between going on
    // and a 503, so this answer tells beforehand whether that call would be refused for want of an
    // LLM.
    py::tuple pair = py::tuple(chat::attr("kelvane").attr("_llm_and_availability")());
    py::dict out;
    out["llm_available"] = pair[1];
    return out;
}

py::dict file_info(py::object connector_id, py::object session) {
    py::object path_of = kestrum::native::import_attr(kGrellin, "connector_schema_overrides_path");
    py::object connector = load_connector(session, connector_id);
    py::object alias = alias_of(connector);
    // A connector without an alias has no file path, so the answer is exists false with a null
    // path, and the file system is not asked.
    py::object path = alias.is_none() ? py::object(py::none()) : path_of(alias);
    // isfile is false for a directory, so one that sits at this path does not count as an existing
    // file.
    bool exists = !path.is_none() && truthy(path) &&
                  truthy(py::module_::import("os").attr("path").attr("isfile")(path));
    py::dict out;
    out["exists"] = py::bool_(exists);
    out["path"] = path;
    return out;
}

// A missing body, a body that is not a dict, an absent key and an explicit null all come back as
// None, so callers have one case to handle. The value found is borrowed from the dict, hence the
// new reference taken here.
py::object body_member(const py::object& body, const char* key) {
    if (body.is_none() || !PyDict_Check(body.ptr())) return py::none();
    PyObject* value = PyDict_GetItemString(body.ptr(), key);
    return value ? py::reinterpret_borrow<py::object>(value) : py::object(py::none());
}

py::dict scaffold(py::object connector_id, py::object body, py::object session) {
    py::object connector = load_connector(session, connector_id);
    py::object alias = required_alias(connector);
    // An absent confirm reads as false. The flag is handed on to write_overrides_file and not
    // acted on here.
    py::bool_ confirm(truthy(body_member(body, "confirm")));
    // The alias was checked first, so a connector whose file could not be named is refused without
    // its database being read.
    py::tuple tables = introspected("create_dbconnector_schema_overrides_scaffold",
                                    kestrum::native::import_attr(kGrellin, "grellin_data_model_from_db"), connector,
                                    connector_id);
    py::dict document = build_scaffold(tables[0], tables[1], tables[2]);
    return write_overrides_file(alias, document, confirm);
}

py::dict save(py::object connector_id, py::object body, py::object session) {
    py::object connector = load_connector(session, connector_id);
    py::object alias = required_alias(connector);
    py::object overrides = body_member(body, "overrides");
    // This also catches a missing body, for which body_member returned None. An empty object
    // passes, since only the type is tested.
    if (!PyDict_Check(overrides.ptr())) chat::http_error(400, std::string("overrides is required and must be an object"));
    py::bool_ confirm(truthy(body_member(body, "confirm")));
    return write_overrides_file(alias, overrides, confirm);
}

}  // namespace

}  // namespace kestrum::pelmar::connectors

namespace kestrum::pelmar {

void bind_connector_endpoints(py::module_& m) {
    using namespace connectors;
    bind_overrides(m);
    // The module has to carry _register_handler before this function runs. bind_ai_assist, called
    // at the end, looks up the same attribute for its own handler.
    py::object reg = m.attr("_register_handler");
    // The handlers take plain Python objects, so the defaults of page 1 and 20 rows arrive as
    // objects too and are converted to integers inside list_tables.
    reg("list_dbconnector_tables",
        py::cpp_function(&list_tables, py::name("list_dbconnector_tables"), py::arg("connector_id"),
                         py::arg("q") = py::none(), py::arg("page") = 1, py::arg("page_size") = 20, py::arg("session") = py::none()));
    reg("list_dbconnector_models",
        py::cpp_function(&list_models, py::name("list_dbconnector_models"), py::arg("connector_id"), py::arg("session")));
    reg("dbconnector_schema_overrides_llm_status",
        py::cpp_function(&llm_status, py::name("dbconnector_schema_overrides_llm_status"),
                         py::arg("connector_id") = py::none()));
    reg("get_dbconnector_schema_overrides_file_info",
        py::cpp_function(&file_info, py::name("get_dbconnector_schema_overrides_file_info"), py::arg("connector_id"),
                         py::arg("session")));
    reg("create_dbconnector_schema_overrides_scaffold",
        py::cpp_function(&scaffold, py::name("create_dbconnector_schema_overrides_scaffold"), py::arg("connector_id"),
                         py::arg("body") = py::none(), py::arg("session") = py::none()));
    reg("save_dbconnector_schema_overrides",
        py::cpp_function(&save, py::name("save_dbconnector_schema_overrides"), py::arg("connector_id"),
                         py::arg("body"), py::arg("session")));
    // Exposes the paging by itself, over a given entity-types table, with no connector or session
    // involved.
    m.def("_connector_tables_page", &tables_page, py::arg("entity_types"), py::arg("q") = py::none(),
          py::arg("page") = 1, py::arg("page_size") = 20,
          "The tables route's answer over an entity-types table: {total, tables} searched, by label, paged.");
    bind_ai_assist(m);
    bind_connection_test(m);
}

}  // namespace kestrum::pelmar
