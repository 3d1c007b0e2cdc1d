// The type-ahead look-ups of the synonyms editor over every schema the native parser can answer
// against: the application's own models, then each external DB connector by priority (the connector
// standing for the host database is listed, never searched). Sources are loaded one at a time as
// the look-up asks for them, from the cached schema reads only; a source that fails becomes one
// error item, its connector's password masked. Connector summaries carry no credential.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chat_endpoints.hpp"
#include "console.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/sql_text.hpp"

namespace kestrum::pelmar::console {

using namespace pybind11::literals;

namespace {

// The label of the application's own models in the `source` slot; connectors are labelled by
// source_label() instead.
constexpr const char* kAppSource = "App database";
// list_dbconnectors() copies these attributes by name and nothing else, so a new column of the
// connector model, or its `database_password`, stays out of the answer until it is named here.
constexpr const char* kSummaryFields[] = {"eid",       "database_alias",     "database_name",    "database_server_type",
                                          "host_name", "database_host_port", "database_priority"};

// The priority order is asked of the database, and both the connector listing and the search rely
// on it: neither sorts again.
py::list connectors(const py::object& session) {
    py::object model = chat::record_model("DbConnector");
    py::object statement = chat::select(model).attr("order_by")(model.attr("database_priority"));
    return py::list(session.attr("exec")(statement).attr("all")());
}

// Tests truth and not type: None, "" and 0 fail, while a non-empty text or a number such as 5
// passes. Callers therefore still convert the value with py::str.
bool non_empty_text(const py::handle& value) {
    return !value.is_none() && PyObject_IsTrue(value.ptr()) == 1;
}

// The alias wins over the database name, and an empty one counts as absent: alias "" with name
// "sales" gives "sales". With neither, the label falls back to the `eid`, so that the source can
// still be told apart.
std::string source_label(const py::object& row) {
    for (const char* field : {"database_alias", "database_name"}) {
        py::object value = py::getattr(row, field, py::none());
        if (non_empty_text(value)) return py::cast<std::string>(py::str(value));
    }
    return "DbConnector " + chat::text_of(py::getattr(row, "eid", py::none()));
}

// The error text with every form of the connector's password replaced by "***".
std::string masked(std::string text, const py::object& row) {
    py::object stored = py::getattr(row, "database_password", py::none());
    if (!non_empty_text(stored)) return text;
    // The stored form goes in first, so it is masked even when revealing the plain one fails
    // below.
    std::vector<std::string> secrets{py::cast<std::string>(py::str(stored))};
    try {
        py::object plain = kestrum::native::import_attr((package() + ".models").c_str(), "reveal_secret")(stored);
        if (non_empty_text(plain)) {
            std::string p = py::cast<std::string>(py::str(plain));
            secrets.push_back(p);
            py::module_ parse = py::module_::import("urllib.parse");
            // A connection URL can carry the password percent-encoded, and the two quoting
            // functions differ: "a b/c" becomes "a+b%2Fc" here and "a%20b%2Fc" with the next call.
            // The empty `safe` makes the slash be encoded as well.
            secrets.push_back(py::cast<std::string>(parse.attr("quote_plus")(p)));
            secrets.push_back(py::cast<std::string>(parse.attr("quote")(p, "safe"_a = "")));
        }
    } catch (py::error_already_set& e) {
        // An ordinary failure is dropped, since this already runs while another error is being
        // reported; the forms gathered so far are still replaced.
        if (!ordinary(e)) throw;
    }
    // Longest first, so that no part of a longer form is left behind.
    std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    // With the plain text "pw%" and its quoted form "pw%25", the longer is replaced first; the
    // other order would turn "pw%25" into "***25".
    for (const std::string& s : secrets) {
        if (!s.empty()) text = kestrum::native::sql_text::replace_all(text, s, "***");
    }
    return text;
}

// Stands in for the tables of a failed source, so that the tuple keeps its four slots and its
// types.
py::object empty_frame() { return py::module_::import("pandas").attr("DataFrame")(); }

// The lazy generator of (source, entity types, entity attributes, error) tuples.
class AnswerableSchemas {
public:
    // Construction loads nothing; the work starts with the first next().
    explicit AnswerableSchemas(py::object session) : session_(std::move(session)) {}

    // Each call gives one source. `stage_` is 0 before the application's models, 1 before the
    // connector list is read and 2 while `index_` runs through that list.
    py::tuple next() {
        if (stage_ == 0) {
            // Advanced before the load, so a failure is reported once and the next call goes on to
            // the connectors.
            stage_ = 1;
            try {
                py::tuple tables = neighbour(".nlp_chat_logic.grellin")
                                       .attr("grellin_data_model_in_memory_db")(py::none(), py::none(), py::none());
                return py::make_tuple(kAppSource, tables[0], tables[1], py::none());
            } catch (py::error_already_set& e) {
                if (!ordinary(e)) throw;
                return py::make_tuple(kAppSource, empty_frame(), empty_frame(), error_text(e));
            }
        }
        // There is no return in this step: the call that reads the connector list goes straight on
        // to load the first connector that qualifies.
        if (stage_ == 1) {
            stage_ = 2;
            rows_ = connectors(session_);
            local_ = local_alias();
        }
        while (index_ < py::len(rows_)) {
            // The index moves on before the load, so a failing connector is not tried again.
            py::object row = rows_[index_++];
            py::object alias = py::getattr(row, "database_alias", py::none());
            // Only a text alias can match the host's; a connector without an alias is searched
            // like the others. A skipped one yields no tuple at all, not an empty one.
            if (PyUnicode_Check(alias.ptr()) && py::cast<std::string>(alias) == local_) continue;
            std::string label = source_label(row);
            try {
                py::tuple tables = neighbour(".nlp_chat_logic.grellin").attr("grellin_data_model_from_db_cached")(row);
                return py::make_tuple(label, tables[0], tables[1], py::none());
            } catch (py::error_already_set& e) {
                if (!ordinary(e)) throw;
                return py::make_tuple(label, empty_frame(), empty_frame(), masked(error_text(e), row));
            }
        }
        // The state stays at the end of the list, so further calls raise StopIteration again, as
        // Python's iterator protocol asks.
        throw py::stop_iteration();
    }

private:
    // The name comes from the platform module when it has one; a missing or non-text value falls
    // back to "local_app_db".
    static std::string local_alias() {
        py::object value = py::getattr(neighbour(".platform.tamberl"), "local_app_db", py::str("local_app_db"));
        return PyUnicode_Check(value.ptr()) ? py::cast<std::string>(value) : std::string("local_app_db");
    }

    py::object session_;
    int stage_ = 0;
    py::list rows_;
    std::size_t index_ = 0;
    std::string local_;
};

// The text cells of a column by position (a missing column: none; a missing cell: nullopt).
std::vector<std::optional<std::string>> texts(const py::object& table, const char* name) {
    // Missing cells keep their place as nullopt, because callers pair two columns of one table by
    // row index.
    std::vector<std::optional<std::string>> out;
    py::list columns = table.attr("columns").attr("tolist")();
    bool present = false;
    for (py::handle c : columns) present = present || (PyUnicode_Check(c.ptr()) && py::cast<std::string>(c) == name);
    if (!present) return out;
    for (py::handle cell : py::list(table[py::str(name)].attr("tolist")())) {
        // pandas can hold a missing text as a float NaN, which would otherwise turn into the text
        // "nan".
        if (cell.is_none() || (PyFloat_Check(cell.ptr()) && std::isnan(PyFloat_AS_DOUBLE(cell.ptr())))) out.emplace_back();
        else out.emplace_back(py::cast<std::string>(py::str(cell)));
    }
    return out;
}

py::dict name_item(const py::object& source, const std::string& type, const std::string& field) {
    py::dict item;
    item["source"] = source;
    item["entity_type"] = type;
    item["field"] = field;
    return item;
}

py::dict error_item(const py::object& source, const py::object& error) {
    py::dict item;
    item["source"] = source;
    item["error"] = error;
    return item;
}

// Walks the sources: `pairs(tuple)` gives the (entity type, field) pairs of one source in table order;
// repeats within a source are skipped.
template <class Pairs>
void walk(const py::object& session, py::list& items, py::list& errors, Pairs&& pairs) {
    // The cast hands the C++ object to Python and needs the class registered in bind_lookups().
    // Iterating it calls next(), so a source is loaded only once the one before it has been worked
    // through.
    py::object generator = py::cast(AnswerableSchemas(session));
    for (py::handle entry : generator) {
        py::tuple source = py::reinterpret_borrow<py::tuple>(entry);
        if (non_empty_text(source[3])) {
            errors.append(error_item(source[0], source[3]));
            continue;
        }
        // Made afresh for each source: the same name in two sources is listed twice, under its two
        // labels.
        std::unordered_set<std::string> taken;
        for (const auto& [type, field] : pairs(source)) {
            // The zero character keeps the two parts apart: without it, "ab" with "c" and "a" with
            // "bc" would give the same key.
            if (!taken.insert(type + '\0' + field).second) continue;
            items.append(name_item(source[0], type, field));
        }
    }
}

py::dict list_dbconnectors(const py::object& session) {
    py::list out;
    for (py::handle row : connectors(session)) {
        py::dict summary;
        for (const char* field : kSummaryFields) summary[field] = py::getattr(row, field, py::none());
        out.append(summary);
    }
    py::dict result;
    result["connectors"] = out;
    return result;
}

py::dict list_entity_type_fields(const py::object& term, const py::object& session) {
    py::object normalise = neighbour(".nlp_chat_logic.ostrin").attr("_normalize_entity_type_name_for_matching");
    // The term goes through the same normalisation as the entity type names, so both sides are
    // compared in one form.
    const std::string wanted = py::cast<std::string>(normalise(term.attr("strip")()));
    std::unordered_map<std::string, bool> matches;  // entity type name -> whether it normalises to `wanted`
    py::list fields, errors;
    // `matches` lives outside the callback, so each distinct name is normalised once for the whole
    // request, however many rows or sources repeat it.
    walk(session, fields, errors, [&](const py::tuple& source) {
        std::vector<std::pair<std::string, std::string>> pairs;
        auto owners = texts(source[2], "ENTITY_TYPE_NAME");
        auto names = texts(source[2], "ENTITY_ATTR_NAME");
        // A missing column comes back as an empty vector, so the double bound gives no pairs
        // instead of reading past the end.
        for (std::size_t i = 0; i < owners.size() && i < names.size(); ++i) {
            if (!owners[i] || !names[i]) continue;
            auto found = matches.find(*owners[i]);
            if (found == matches.end()) {
                bool same = py::cast<std::string>(normalise(*owners[i])) == wanted;
                found = matches.emplace(*owners[i], same).first;
            }
            // The name is given back as the table spells it, not in its normalised form.
            if (found->second) pairs.emplace_back(*owners[i], *names[i]);
        }
        return pairs;
    });
    py::dict out;
    out["fields"] = fields;
    out["errors"] = errors;
    return out;
}

py::dict list_schema_names(const py::object& kind, const py::object& session) {
    // Any kind other than "entity_type" takes the attribute branch below.
    const bool entity_types = py::cast<std::string>(kind) == "entity_type";
    py::list names, errors;
    walk(session, names, errors, [&](const py::tuple& source) {
        std::vector<std::pair<std::string, std::string>> pairs;
        if (entity_types) {
            for (const auto& type : texts(source[1], "ENTITY_TYPE_NAME")) {
                // An entity type has no field, so the empty text fills the slot, and repeats of
                // the type collapse in walk().
                if (type) pairs.emplace_back(*type, std::string());
            }
            return pairs;
        }
        auto owners = texts(source[2], "ENTITY_TYPE_NAME");
        auto fields = texts(source[2], "ENTITY_ATTR_NAME");
        for (std::size_t i = 0; i < owners.size() && i < fields.size(); ++i) {
            if (owners[i] && fields[i]) pairs.emplace_back(*owners[i], *fields[i]);
        }
        return pairs;
    });
    py::dict out;
    out["names"] = names;
    out["errors"] = errors;
    return out;
}

}  // namespace

void bind_lookups(py::module_& m) {
    // This registration is also what lets walk() cast the object to Python. `__iter__` returns the
    // object itself, so it can be gone through only once.
    py::class_<AnswerableSchemas>(m, "_AnswerableSchemas",
                                  "The answerable schemas of one request, loaded one source at a time.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &AnswerableSchemas::next);
    m.def(
        "_answerable_schemas", [](py::object session) { return AnswerableSchemas(std::move(session)); },
        py::arg("session"),
        "A lazy generator of (source, entity types, entity attributes, error) for the application's models "
        "and then each DB connector by priority (the host database's own connector skipped).");
    register_handler("list_dbconnectors",
                     py::cpp_function([](py::object session) { return list_dbconnectors(session); },
                                      py::arg("session")));
    register_handler("list_entity_type_fields", py::cpp_function([](py::object term, py::object session) {
                         return list_entity_type_fields(term, session);
                     }, py::arg("term"), py::arg("session")));
    register_handler("list_schema_names", py::cpp_function([](py::object kind, py::object session) {
                         return list_schema_names(kind, session);
                     }, py::arg("kind"), py::arg("session")));
}

}  // namespace kestrum::pelmar::console
