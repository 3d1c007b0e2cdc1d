// Database names for the agents' query tools: the names in search order, the current database, and the
// correction of a name an agent got wrong into a listed one.
#include <string>

#include "agent_tools.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::quavel {

// Decides which database connectors and names an agent call may use, and finds the functions that
// the answering code borrows from other modules. The name helpers read their list through
// scoped_connectors, so they share one filter and one search order; a None db_connector_eids means
// no filter, while an empty one leaves just the local connectors. resolve_database_name corrects a
// name step by step and ends at current_database_name. Borrowed functions are reached by name
// through dep, which looks in this module's namespace before the kDeps table.
py::list scoped_connectors(const py::object& calling_class, const py::object& db_connector_eids) {
    py::object listed = dep("dw_get_db_connectors_plus_app_own_db")(calling_class, py::list());
    if (db_connector_eids.is_none()) return py::list(listed);
    py::object is_local = neighbour(kTamberl, "_is_local_connector");
    py::list kept;
    for (py::handle c : listed) {
        // A local connector passes whatever its eid is, so a filter can narrow the list but never
        // hide the host database when it is listed.
        if (!truthy(is_local(c)) && !db_connector_eids.contains(attr_or_none(c, "eid"))) continue;
        kept.append(c);
    }
    return kept;
}

// Without a filter the shared lookup decides, and the first item of its result is the connector.
// With one, the choice is a listed connector whose name or alias equals the request, then the
// first local connector, then the app's own; an excluded name therefore leads to a local database
// and not to an error.
py::object connector_for_name(const py::object& calling_class, const py::object& database_name,
                              const py::object& db_connector_eids) {
    if (db_connector_eids.is_none())
        return dep("dw_obtain_db_connector")(calling_class, py::arg("database_name") = database_name)
            .cast<py::tuple>()[0];
    py::list allowed = scoped_connectors(calling_class, db_connector_eids);
    py::object is_local = neighbour(kTamberl, "_is_local_connector");
    if (!database_name.is_none() && truthy(database_name)) {
        for (py::handle c : allowed) {
            if (database_name.equal(attr_or_none(c, "database_name")) ||
                database_name.equal(attr_or_none(c, "database_alias")))
                return py::reinterpret_borrow<py::object>(c);
        }
    }
    for (py::handle c : allowed)
        if (truthy(is_local(c))) return py::reinterpret_borrow<py::object>(c);
    return neighbour(kTamberl, "_app_db_connector")();
}

py::object settings() { return own("dw_obtain_config")(); }

// Reads the settings anew on each call and passes no fallback, unlike documents_wanted, which
// supplies one.
bool setting_flag(const char* section, const char* key) {
    return truthy(settings().attr(KS("getboolean"))(section, key));
}

// Uses Python's str(), so any object works and None becomes the text "None".
std::string text_of(const py::handle& value) { return py::str(value).cast<std::string>(); }

namespace {

py::list all_database_names(const py::object& calling_class, const py::object& db_connector_eids) {
    py::list names;
    for (py::handle c : scoped_connectors(calling_class, db_connector_eids)) names.append(attr_or_none(c, "database_name"));
    return names;
}

// The current database is simply the first entry in search order, so a change to the order of
// scoped_connectors changes this result and the default in resolve_database_name.
py::object current_database_name(const py::object& calling_class, const py::object& db_connector_eids) {
    py::list listed = scoped_connectors(calling_class, db_connector_eids);
    if (py::len(listed) == 0) return py::none();
    return attr_or_none(listed[0], "database_name");
}

// Lower case, then only a-z and 0-9 kept (on the Python lower-cased text, so non-ASCII letters drop).
std::string normalised(const py::handle& name) {
    std::string lower = py::str(name).attr(KS("lower"))().cast<std::string>();
    std::string out;
    for (char c : lower)
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
    return out;
}

// Returns a name and a note. An exact match has no note, a substituted name comes with a note
// telling the agent what was swapped, and two Nones mean that no name could be chosen. The steps
// run from the surest match to the weakest, so their order must stay.
py::tuple resolve_database_name(const py::object& requested, const py::object& available,
                                const py::object& calling_class, const py::object& db_connector_eids) {
    py::list names(available);
    const Py_ssize_t n = py::len(names);
    if (n == 0) return py::make_tuple(py::none(), py::none());
    for (py::handle name : names)
        if (requested.equal(name)) return py::make_tuple(requested, py::none());
    const std::string req = text_of(requested);
    // With a single candidate there is nothing to compare, so it is taken even when the requested
    // name is empty or looks nothing like it.
    if (n == 1) {
        const std::string only = text_of(names[0]);
        return py::make_tuple(names[0], py::str("database_name '" + req + "' not recognized \u2014 only one valid database available ('" +
                                                only + "'), using it automatically."));
    }
    if (truthy(requested)) {
        const std::string wanted = normalised(requested);
        // A request such as "---" normalises to nothing, and an empty string is found in every
        // name, so without this check the first listed name would always win.
        if (!wanted.empty()) {
            for (py::handle name : names) {
                const std::string have = normalised(name);
                // Containment counts in both directions and the first listed hit wins. "Sales DB"
                // becomes "salesdb", which lies within "salesdbprod", the normalised form of
                // "sales_db_prod".
                if (have.find(wanted) != std::string::npos || wanted.find(have) != std::string::npos)
                    return py::make_tuple(name, py::str("database_name '" + req + "' not recognized \u2014 matched to '" +
                                                        text_of(name) + "' by name similarity."));
            }
        }
    }
    py::object current = current_database_name(calling_class, db_connector_eids);
    // The default must itself be among the available names, because the caller's list can differ
    // from the connectors in scope.
    if (!names.contains(current)) return py::make_tuple(py::none(), py::none());
    return py::make_tuple(current, py::str("database_name '" + req + "' not recognized and no close match among " +
                                           py::repr(names).cast<std::string>() +
                                           " \u2014 defaulting to the host app's own database '" + text_of(current) +
                                           "'."));
}

}  // namespace

void bind_database_names(py::module_& m) {
    m.def("get_current_database_name", &current_database_name, py::arg("calling_class"), py::kw_only(),
          py::arg("db_connector_eids") = py::none(),
          "The database_name of the first connector in search order (None when there is none); "
          "db_connector_eids keeps the list to the host database and those connectors.");
    m.def("get_all_database_names", &all_database_names, py::arg("calling_class"), py::kw_only(),
          py::arg("db_connector_eids") = py::none(),
          "The database_name of every connector, in search order, duplicates kept; db_connector_eids keeps "
          "the list to the host database and those connectors.");
    m.def("_resolve_database_name", &resolve_database_name, py::arg("requested_name"),
          py::arg("available_database_names"), py::arg("calling_class"), py::kw_only(),
          py::arg("db_connector_eids") = py::none(),
          "(name, note): the requested name when it is listed, else the only name, a name alike once "
          "normalised, or the current database; (None, None) when none fits.");
}

}  // namespace kestrum::quavel

namespace kestrum::quavel {

namespace {

// Pairs a borrowed function with the module that provides it.
struct DepName {
    const char* name;
    const char* module;
};

// A function missing from this table can be reached through dep only if the module namespace
// already holds it, so a new borrowed function needs a row here.
constexpr DepName kDeps[] = {
    {"dw_get_db_connectors_plus_app_own_db", kTamberl},
    {"dw_obtain_db_connector", kTamberl},
    {"dw_obtain_db", kTamberl},
    {"detect_language", kTamberl},
    {"replace_df_values_with_rset_entity_names", kTamberl},
    {"executable_command_is_mutable", kTamberl},
    {"get_engine", "kestrum.modules.nlp.platform.db"},
    {"insert_nl_answer_and_associate_connector", kOstrin},
    {"identify_a_populated_SRO_sentence_schema", kOstrin},
    {"obtain_existing_db_query_for_sentence", kVinsk},
    {"resolve_chat_scope", kWendle},
    {"canonical_module_id", kWendle},
    {"text_for_llm", kLurrow},
    {"obtain_chat_llm", kSorvik},
    {"obtain_pandasai_llm", kSorvik},
    {"dw_reformat_content_as_html", kSorvik},
    {"compose_view_content_for_nl_sentence", kSorvik},
    {"extract_answer_from_NLAnswer", kSorvik},
    {"render_results_details_header", kDremont},
    {"render_results_details_footer", kDremont},
    {"infer_entity_type_map_from_registry", kJaspel},
    {"grellin_data_model_for_answering", kGrellin},
};

}  // namespace

// The namespace comes first, so a function set on the module under the same name replaces the
// neighbour's. A name found in neither place raises AttributeError.
py::object dep(const char* name) {
    py::dict ns = namespace_dict();
    PyObject* found = PyDict_GetItemWithError(ns.ptr(), native::interned(name).ptr());
    if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
    // A null result means either a missing key or a failed lookup; only the error indicator tells
    // them apart. The found pointer is borrowed, hence the reinterpret_borrow above.
    if (PyErr_Occurred()) throw py::error_already_set();
    for (const DepName& d : kDeps)
        if (std::string(d.name) == name) return neighbour(d.module, name);
    throw py::attribute_error(std::string("quavel has no neighbour function ") + name);
}

}  // namespace kestrum::quavel
