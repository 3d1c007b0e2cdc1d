// The entity type and attribute a token belongs to by its content: a text classifier whose classes
// name them, or a search of the stored values of the classified attributes of the host database.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "kestrum/native/plain_read.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/sql_dialects.hpp"
#include "ostrin.hpp"

namespace kestrum::ostrin {

namespace {

py::list texts_of(const py::object& table, const char* column_name) {
    py::list out;
    for (py::handle v : column(table, column_name))
        if (!is_missing(v)) out.append(v);
    return out;
}

// The names of a classification list (its texts, missing cells left out). A list vinsk holds in its cache
// `vinsk_cache` (by path and modification time: a changed file gives a new table, and the held tables are
// never changed in place) has its names read once for the process, kept in the module's
// `_value_search_classified_texts` by the table's identity (the table held with them); any other table is
// read at each call.
py::list classified_texts(const py::object& table, const char* column_name, const char* vinsk_cache) {
    auto read = [&] { return texts_of(table, column_name); };
    if (!native::held_in_module_cache("kestrum.modules.nlp.nlp_chat_logic.vinsk", vinsk_cache, table)) return read();
    py::object store = name("_value_search_classified_texts");
    if (!PyDict_Check(store.ptr())) return read();
    py::tuple key = py::make_tuple(py::int_(reinterpret_cast<std::uintptr_t>(table.ptr())), column_name);
    return native::kept_column(store.ptr(), table, key, 16, read);
}

bool in_list(const py::list& list, py::handle value) {
    return !is_missing(value) && PySequence_Contains(list.ptr(), value.ptr()) == 1;
}

// Whether a schema name is one of the classified names, case aside: a connector's database may spell
// the classified "country" as "Country".
bool in_list_ignoring_case(const py::list& list, py::handle value) {
    if (is_missing(value)) return false;
    if (in_list(list, value)) return true;
    if (!PyUnicode_Check(value.ptr())) return false;
    py::object wanted = py::str(value).attr(KS("casefold"))();
    for (py::handle item : list)
        if (PyUnicode_Check(item.ptr()) && py::str(item).attr(KS("casefold"))().equal(wanted)) return true;
    return false;
}

bool text_type(py::handle type) {
    if (is_missing(type)) return false;
    std::string t = py::str(py::str(type).attr(KS("upper"))());
    for (const char* word : {"CHAR", "TEXT", "STRING", "UNICODE", "CLOB"})
        if (t.find(word) != std::string::npos) return true;
    return false;
}

// The search text as a LIKE pattern: "%", "_" and the escape character itself match literally.
const char* const kEscape = "/";

py::object like_pattern(const py::object& text) {
    py::object escaped =
        py::str(text).attr(KS("replace"))(kEscape, "//").attr(KS("replace"))("%", "/%").attr(KS("replace"))("_", "/_");
    return py::str("%") + escaped + py::str("%");
}

// The connector's SQL dialect, from its server type.
py::object connector_dialect(const py::object& connector) {
    py::object type = py::getattr(connector, KS("database_server_type"), py::str(""));
    py::object driver = py::module_::import("kestrum.modules.nlp.platform.tamberl")
                            .attr(KS("_normalise_driver"))(py::str(type).attr(KS("strip"))());
    return native::resolve_sql_dialect(driver);
}

// One stored value of a connector's text column that contains the search text, or None. The pattern
// is a literal and the names come from the schema, both written by the connector's dialect.
py::object connector_value(const py::object& connector, const py::object& attributes, std::size_t row,
                           const py::object& search_text) {
    py::object table = column(attributes, "ATTR_TYPE_ENTITY_TYPE_NAME")[row];
    py::object db_column = column(attributes, "ENTITY_ATTR_DB_NAME")[row];
    if (is_missing(table) || is_missing(db_column) || !PyUnicode_Check(table.ptr()) || !PyUnicode_Check(db_column.ptr()))
        return py::none();
    py::object dialect = connector_dialect(connector);
    std::string quoted = native::quote_sql_identifier(dialect, py::cast<std::string>(db_column));
    std::string query = "SELECT " + quoted + " FROM " +
                        native::quote_sql_identifier(dialect, py::cast<std::string>(table)) + " WHERE LOWER(" +
                        quoted + ") LIKE LOWER(" +
                        native::quote_sql_string(dialect, py::cast<std::string>(like_pattern(search_text))) +
                        ") ESCAPE " + native::quote_sql_string(dialect, kEscape) + " LIMIT 1";
    py::tuple result = name("dw_execute_sql")(py::none(), py::none(), query, py::arg("DbConnector_entity") = connector,
                                              py::arg("use_db_query_if_available") = false, py::arg("log_level") = 2,
                                              py::arg("readable_df_values_with_entity_names") = false);
    py::object frame = result[1];
    if (!py::bool_(result[4]) || frame.is_none() || py::len(frame) == 0) return py::none();
    return frame.attr(KS("iloc"))[py::make_tuple(0, 0)];
}

// The host database's value search, run on one connection of the host engine for the whole search. The
// statement of a model attribute is the one the ORM executor would run, its pattern a bound parameter, and
// is made once per attribute; a found row's value is read as the executor's record would give it. Taken
// only while the module's dw_execute_orm and tamberl's session factory are the ones bound at load and no
// caller has asked that executor for a records-only call; a statement that fails is handed to the
// executor itself (a fresh session, its rollback and its log lines).
//
// On a SQLite host engine (Python's own driver) that nothing observes (native::engine_reads_plainly: no
// listeners, no echo, no execution options of its own, the default do_execute), the statements run on one
// pooled DBAPI connection for the whole search instead: the SQL text the Connection would run, with the
// same parameters in the same order, the first row read and its value passed through the result processor
// the Connection's result would apply (SQLite's driver describes no column types, so the processor is the
// type's own for no type code). A statement whose compiled form does more with its bound values than pass
// them on runs through a Connection as before; PostgreSQL and MariaDB always take a Connection.
class HostValueSearch {
public:
    HostValueSearch() {
        static PyObject* own_get_session = [] {
            PyObject* f = tamberl().attr(KS("_get_session")).ptr();
            Py_INCREF(f);
            return f;
        }();
        if (!is_own("dw_execute_orm")) return;
        py::module_ t = tamberl();
        if (t.attr(KS("_get_session")).ptr() != own_get_session) return;
        if (py::bool_(t.attr(KS("_records_only")).attr(KS("get"))())) return;
        enabled_ = true;
    }
    HostValueSearch(const HostValueSearch&) = delete;
    HostValueSearch& operator=(const HostValueSearch&) = delete;
    ~HostValueSearch() {
        if (!connection_ && !raw_) return;
        // Closing gives the connections back to the pool; an error while a Python error is in flight is
        // set aside so that error stays the one raised.
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        for (py::object* held : {&connection_, &raw_}) {
            if (!*held) continue;
            try {
                held->attr("close")();
            } catch (py::error_already_set&) {
            }
        }
        PyErr_Restore(type, value, trace);
    }

    bool enabled() const { return enabled_; }

    // (value,) for the row found, None for no row; throws the statement's error.
    py::object first_value(const py::object& attribute, const py::object& pattern) {
        py::object statement = statement_of(attribute);
        open();
        py::object cell;
        if (py::object form = plain_form(statement, true); !form.is_none()) {
            py::object raw_row = run_plain(form, pattern);
            if (raw_row.is_none()) return py::none();
            cell = raw_row[py::int_(0)];
            py::object processor = form[py::int_(3)];
            if (!processor.is_none()) cell = processor(cell);
        } else {
            py::object row = run_on_connection(statement, pattern);
            if (row.is_none()) return py::none();
            cell = row[py::int_(0)];
        }
        // The executor's record holds the one selected value as a row tuple: the value's items when it is a
        // list or tuple, else the value alone; its first item is the value compared. A text, number or None
        // of the exact built-in types has neither items nor a mapping: the value itself.
        PyObject* c = cell.ptr();
        if (c == Py_None || PyUnicode_CheckExact(c) || PyLong_CheckExact(c) || PyFloat_CheckExact(c) ||
            PyBool_Check(c))
            return py::make_tuple(cell);
        py::tuple items = (PyList_Check(cell.ptr()) || PyTuple_Check(cell.ptr())) ? py::tuple(cell)
                          : py::hasattr(cell, KS("_mapping")) ? py::tuple(cell.attr(KS("_mapping")).attr(KS("values"))())
                          : py::hasattr(cell, KS("_fields"))  ? py::tuple(cell)
                                                          : py::make_tuple(cell);
        return py::make_tuple(items[py::int_(0)]);
    }

    // Whether the statements of `attributes` could run: one statement holding each of them inside a CASE
    // whose condition is false, so that the database reads their tables and columns without searching any
    // row. Throws the statement's error, the connection's transaction given up as after a failing search.
    void check_statements(const std::vector<py::object>& attributes) {
        if (attributes.empty()) return;
        py::object statement = check_of(attributes);
        open();
        if (py::object form = plain_form(statement, false); !form.is_none())
            run_plain(form, py::str("%"));
        else
            run_on_connection(statement, py::str("%"));
    }

private:
    static py::module_ tamberl() { return py::module_::import("kestrum.modules.nlp.platform.tamberl"); }

    // The connection the statements run on: a pooled DBAPI connection while the engine is a SQLite one
    // that reads plainly, else a Connection of the engine (made at the first statement, as before).
    void open() {
        if (connection_ || raw_) return;
        py::object engine = py::module_::import("corvane_framework.db").attr(KS("get_engine"))();
        py::object dialect = engine.attr(KS("dialect"));
        if (py::bool_(name("_value_search_plain_reads")) && py::str(dialect.attr(KS("name"))).equal(py::str("sqlite")) &&
            py::str(dialect.attr(KS("driver"))).equal(py::str("pysqlite")) && native::engine_reads_plainly(engine)) {
            dialect_ = dialect;
            raw_ = engine.attr(KS("raw_connection"))();
            driver_ = raw_.attr(KS("driver_connection"));
        } else {
            connection_ = engine.attr(KS("connect"))();
        }
    }

    // The first row of a statement run through the Connection, or None; a failure gives up the
    // connection's transaction, so the next statement starts a fresh one, and is thrown.
    py::object run_on_connection(const py::object& statement, const py::object& pattern) {
        if (!connection_) connection_ = py::module_::import("corvane_framework.db").attr(KS("get_engine"))().attr(KS("connect"))();
        py::dict parameters;
        parameters["value_pattern"] = pattern;
        try {
            return connection_.attr(KS("execute"))(statement, parameters).attr(KS("first"))();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            give_up_transaction(connection_);
            throw;
        }
    }

    // The first row (a tuple) of a statement's plain form run on the DBAPI connection, or None; a failure
    // gives up the connection's transaction, as on a Connection, and is thrown.
    py::object run_plain(const py::object& form, const py::object& pattern) {
        py::tuple bound = form[py::int_(1)];
        py::tuple pattern_at = form[py::int_(2)];
        py::tuple parameters(py::len(bound));
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(bound.ptr()); ++j)
            parameters[j] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(bound.ptr(), j));
        for (py::handle at : pattern_at) parameters[py::cast<Py_ssize_t>(at)] = pattern;
        try {
            py::object cursor = driver_.attr(KS("execute"))(form[py::int_(0)], parameters);
            py::object row = cursor.attr(KS("fetchone"))();
            cursor.attr(KS("close"))();
            return row;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            give_up_transaction(raw_);
            throw;
        }
    }

    // The plain form of a statement on the engine's dialect, kept in the module's
    // `_value_search_plain_forms` by the statement's identity (the statement and dialect held with it):
    // (SQL text, the bound values in order, the positions of the pattern, the first column's result
    // processor or None), or None when the statement must run through a Connection. `reads` says whether
    // the first column's value is read.
    py::object plain_form(const py::object& statement, bool reads) {
        if (!raw_) return py::none();
        py::object cache = name("_value_search_plain_forms");
        py::object key = py::int_(reinterpret_cast<std::uintptr_t>(statement.ptr()));
        if (PyDict_Check(cache.ptr())) {
            PyObject* hit = PyDict_GetItemWithError(cache.ptr(), key.ptr());
            if (hit && PyTuple_Check(hit) && PyTuple_GET_SIZE(hit) == 3 &&
                PyTuple_GET_ITEM(hit, 0) == statement.ptr() && PyTuple_GET_ITEM(hit, 1) == dialect_.ptr())
                return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(hit, 2));
            if (!hit && PyErr_Occurred()) throw py::error_already_set();
        }
        py::object form = make_plain_form(statement, reads);
        if (PyDict_Check(cache.ptr())) {
            constexpr Py_ssize_t kBound = 512;
            if (PyDict_Size(cache.ptr()) >= kBound) PyDict_Clear(cache.ptr());
            py::tuple entry = py::make_tuple(statement, dialect_, form);
            if (PyDict_SetItem(cache.ptr(), key.ptr(), entry.ptr()) < 0) throw py::error_already_set();
        }
        return form;
    }

    py::object make_plain_form(const py::object& statement, bool reads) {
        auto truthy = [](const py::object& v) {
            int r = PyObject_IsTrue(v.ptr());
            if (r < 0) throw py::error_already_set();
            return r == 1;
        };
        py::object compiled = statement.attr(KS("compile"))(py::arg("dialect") = dialect_);
        // Bound values passed on as they are, by position (SQLite's paramstyle).
        if (truthy(compiled.attr(KS("_bind_processors"))) || truthy(compiled.attr(KS("post_compile_params"))) ||
            truthy(compiled.attr(KS("literal_execute_params"))) || truthy(compiled.attr(KS("escaped_bind_names"))) ||
            !truthy(compiled.attr(KS("positional"))))
            return py::none();
        py::object names = compiled.attr(KS("positiontup"));
        if (names.is_none()) return py::none();
        py::dict given;
        given["value_pattern"] = py::str("%");
        py::dict values = compiled.attr(KS("construct_params"))(given);
        py::list bound;
        py::list pattern_at;
        Py_ssize_t j = 0;
        for (py::handle n : names) {
            if (py::str(n).equal(py::str("value_pattern"))) {
                pattern_at.append(j);
                bound.append(py::none());
            } else {
                if (!values.contains(n)) return py::none();
                bound.append(values[n]);
            }
            ++j;
        }
        py::object processor = py::none();
        if (reads) {
            py::list columns = compiled.attr(KS("_result_columns"));
            if (columns.size() != 1) return py::none();
            processor = py::object(columns[0]).attr(KS("type")).attr(KS("_cached_result_processor"))(dialect_, py::none());
        }
        return py::make_tuple(compiled.attr(KS("string")), py::tuple(bound), py::tuple(pattern_at), processor);
    }

    static void give_up_transaction(const py::object& connection) {
        try {
            connection.attr(KS("rollback"))();
        } catch (py::error_already_set& e2) {
            if (!e2.matches(PyExc_Exception)) throw;
            connection.attr(KS("invalidate"))();
        }
    }

    // The statement of one model attribute, kept in the module's `_value_search_statements` by the attribute's
    // identity (the attribute is held with it, so its identity is not taken by another).
    static py::object statement_of(const py::object& attribute) {
        py::object cache = name("_value_search_statements");
        py::object key = py::int_(reinterpret_cast<std::uintptr_t>(attribute.ptr()));
        if (PyDict_Check(cache.ptr())) {
            PyObject* hit = PyDict_GetItemWithError(cache.ptr(), key.ptr());
            if (hit && PyTuple_Check(hit) && PyTuple_GET_SIZE(hit) == 2 && PyTuple_GET_ITEM(hit, 0) == attribute.ptr())
                return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(hit, 1));
            if (!hit && PyErr_Occurred()) throw py::error_already_set();
        }
        py::object pattern = py::module_::import("sqlalchemy").attr(KS("bindparam"))("value_pattern");
        py::object as_text = name("cast")(attribute, name("String"));
        py::object statement = name("select")(attribute.attr(KS("label"))("ATTRIBUTE_VALUE"))
                                   .attr(KS("where"))(as_text.attr(KS("ilike"))(pattern, py::arg("escape") = kEscape))
                                   .attr(KS("limit"))(1);
        if (PyDict_Check(cache.ptr())) {
            constexpr Py_ssize_t kBound = 512;
            if (PyDict_Size(cache.ptr()) >= kBound) PyDict_Clear(cache.ptr());
            py::tuple entry = py::make_tuple(attribute, statement);
            if (PyDict_SetItem(cache.ptr(), key.ptr(), entry.ptr()) < 0) throw py::error_already_set();
        }
        return statement;
    }

    // The check statement of a list of attributes, kept in the module's `_value_search_checks` by the
    // attributes' identities (held with it), as the statements of single attributes are.
    static py::object check_of(const std::vector<py::object>& attributes) {
        py::object cache = name("_value_search_checks");
        py::tuple held(attributes.size());
        py::tuple ids(attributes.size());
        for (std::size_t j = 0; j < attributes.size(); ++j) {
            held[j] = attributes[j];
            ids[j] = py::int_(reinterpret_cast<std::uintptr_t>(attributes[j].ptr()));
        }
        if (PyDict_Check(cache.ptr())) {
            PyObject* hit = PyDict_GetItemWithError(cache.ptr(), ids.ptr());
            if (hit && PyTuple_Check(hit) && PyTuple_GET_SIZE(hit) == 2) {
                PyObject* kept = PyTuple_GET_ITEM(hit, 0);
                bool same = PyTuple_Check(kept) && PyTuple_GET_SIZE(kept) == Py_ssize_t(attributes.size());
                for (std::size_t j = 0; same && j < attributes.size(); ++j)
                    same = PyTuple_GET_ITEM(kept, Py_ssize_t(j)) == attributes[j].ptr();
                if (same) return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(hit, 1));
            }
            if (!hit && PyErr_Occurred()) throw py::error_already_set();
        }
        py::module_ sa = py::module_::import("sqlalchemy");
        py::list columns;
        for (std::size_t j = 0; j < attributes.size(); ++j) {
            py::object inner = statement_of(attributes[j]).attr(KS("scalar_subquery"))();
            columns.append(sa.attr(KS("case"))(py::make_tuple(sa.attr(KS("false"))(), inner))
                               .attr(KS("label"))("CHECKED_" + std::to_string(j)));
        }
        py::object statement = sa.attr(KS("select"))(*columns);
        if (PyDict_Check(cache.ptr())) {
            constexpr Py_ssize_t kBound = 256;
            if (PyDict_Size(cache.ptr()) >= kBound) PyDict_Clear(cache.ptr());
            py::tuple entry = py::make_tuple(held, statement);
            if (PyDict_SetItem(cache.ptr(), ids.ptr(), entry.ptr()) < 0) throw py::error_already_set();
        }
        return statement;
    }

    bool enabled_ = false;
    py::object connection_;
    py::object raw_;      // the pooled DBAPI connection (a SQLite engine that reads plainly)
    py::object driver_;   // its driver connection
    py::object dialect_;  // the engine's dialect
};

// The function bound at load for the whole text of a token (set at bind).
PyObject* g_loaded_whole_entity = nullptr;

// A function bound at load, kept when it is the named module's own native one (not a stand-in a test put
// in its place before this module loaded); else null.
PyObject* native_function(const py::object& f, const char* module_name) {
    if (!PyCFunction_Check(f.ptr())) return nullptr;
    py::object owner = py::getattr(f, KS("__module__"), py::none());
    if (!PyUnicode_Check(owner.ptr()) || py::cast<std::string>(owner) != module_name) return nullptr;
    f.inc_ref();  // kept for the life of the process, as the module is
    return f.ptr();
}

py::tuple value_search(const py::object& entity, const py::object& /*locale*/, const py::list& object_tokens,
                       const py::list& subject_tokens, const py::object& /*threshold*/, const py::object& attributes,
                       const py::object& schema_subjects, const py::object& schema_objects, const py::object& connector,
                       const py::object& factor) {
    Logger log;
    py::object entity_type_name = py::str(" ");
    py::object attribute_name = py::str(" ");
    py::object entity_types = name("initialize_entity_types_classification")(py::arg("redis_db") = py::none());
    py::object attribute_types = name("initialize_attribute_types_classification")(py::arg("redis_db") = py::none());
    py::list classified_entities =
        classified_texts(entity_types, "entity_type_name", "_entity_types_classification_cache");
    py::list classified_attributes =
        classified_texts(attribute_types, "attribute_type_name", "_attribute_types_classification_cache");
    py::list so_far;
    bool any_so_far = (!schema_subjects.is_none() && py::len(schema_subjects) > 0) ||
                      (!schema_objects.is_none() && py::len(schema_objects) > 0);
    if (any_so_far) {
        py::list all;
        for (const py::object* group : {&schema_subjects, &schema_objects}) {
            if (group->is_none()) continue;
            for (py::handle e : *group) all.append(e.attr(KS("schema_entity_type_name")));
        }
        so_far = py::list(name("dw_unique_list")(all));
    }
    py::list entities = column(attributes, "ENTITY_TYPE_NAME");
    py::list names = column(attributes, "ENTITY_ATTR_NAME");
    const bool local = py::cast<bool>(name("_is_local_connector")(connector));
    const bool typed = py::bool_(attributes.attr(KS("columns")).attr(KS("__contains__"))("ATTRIBUTE_TYPE_NAME"));
    py::list types = typed ? column(attributes, "ATTRIBUTE_TYPE_NAME") : py::list();
    const std::pair<py::list, py::object> passes[2] = {{so_far, factor}, {classified_entities, py::float_(1.0)}};
    std::optional<HostValueSearch> host_search;
    // The model of an entity type's name, looked up once per call: the models do not change meanwhile.
    py::dict models_by_name;
    // The tokens' whole texts, made once for both passes while the loaded maker (a function of the token
    // alone) is the one bound.
    std::optional<py::object> loaded_search_text;
    // Both passes. While `skip_losing` holds, a host row whose best possible score (100 times the pass's
    // factor) cannot beat the best so far is neither searched nor scored: its search could not change the
    // answer. Its statement is still checked (one statement for all such rows, reading no row), and a
    // check or a search that fails gives up and the passes run again searching every row, so that every
    // failure is met, and logged, as it is without skipping. False when they must run again.
    auto run_passes = [&](bool skip_losing) -> bool {
        entity_type_name = py::str(" ");
        attribute_name = py::str(" ");
        py::object best = py::int_(0);
        // A row searched in the first pass is not searched again in the second: its stored value (or the
        // lack of one) is kept by row and scored with the second pass's factor.
        std::map<std::size_t, py::object> searched_values;
        std::vector<py::object> unsearched;  // the attributes of the rows skipped, each row once
        std::set<std::size_t> unsearched_rows;
        for (const auto& [pass_entities, pass_factor] : passes) {
            py::list searched = pass_entities;
            if (searched.size() == 0) searched.append("*");
            std::vector<std::size_t> candidates;
            for (std::size_t i = 0; i < entities.size(); ++i) {
                if (local) {
                    if (in_list(classified_entities, entities[i]) && in_list(searched, entities[i]) &&
                        in_list(classified_attributes, names[i]))
                        candidates.push_back(i);
                } else if (in_list_ignoring_case(classified_entities, entities[i]) && in_list(searched, entities[i]) &&
                           in_list_ignoring_case(classified_attributes, names[i]) && typed && text_type(types[i])) {
                    candidates.push_back(i);
                }
            }
            py::object whole = name("obtain_whole_entity");
            const bool loaded_whole = whole.ptr() == g_loaded_whole_entity;
            py::object search_text;
            if (loaded_whole && loaded_search_text) {
                search_text = *loaded_search_text;
            } else {
                py::list parts;
                for (const py::list* tokens : {&object_tokens, &subject_tokens})
                    for (py::handle token : *tokens) parts.append(py::str(py::tuple(whole(token))[1]));
                search_text = py::str("").attr(KS("join"))(parts);
                if (loaded_whole) loaded_search_text = search_text;
            }
            // A stored value of any type is compared as text; the best score so far names the attribute.
            auto score_value = [&](std::size_t i, py::handle value) {
                py::list values;
                values.append(py::str(value));
                py::object score = py::object(call_best_text_match(search_text, values, py::int_(0))[2]) * pass_factor;
                if (score > best) {
                    entity_type_name = entities[i];
                    attribute_name = names[i];
                    best = score;
                }
            };
            if (!local) {
                for (std::size_t i : candidates) {
                    py::object value = py::none();
                    if (auto kept = searched_values.find(i); kept != searched_values.end()) {
                        value = kept->second;
                    } else {
                        try {
                            value = connector_value(connector, attributes, i, search_text);
                            searched_values.emplace(i, value);
                        } catch (py::error_already_set& e) {
                            if (!e.matches(PyExc_Exception)) throw;
                            log(1, "value search on the connector failed for:", entities[i], names[i], e.value());
                        }
                    }
                    if (value.is_none() || is_missing(value)) continue;
                    score_value(i, value);
                }
                continue;
            }
            if (py::str(name("native_data_access_dialect")).equal(py::str("RQL"))) {
                for (std::size_t i : candidates) {
                    (void)i;
                    name("dw_execute_rql")(entity, entity, search_text, "find_attribute_value_rset");
                }
                continue;
            }
            // The model attribute of a row, or None.
            auto attribute_of = [&](std::size_t i) -> py::object {
                py::object entity_name = entities[i];
                py::object model;
                if (PyUnicode_CheckExact(entity_name.ptr())) {
                    PyObject* known = PyDict_GetItemWithError(models_by_name.ptr(), entity_name.ptr());
                    if (!known && PyErr_Occurred()) throw py::error_already_set();
                    if (known) {
                        model = py::reinterpret_borrow<py::object>(known);
                    } else {
                        model = name("dw_obtain_model_by_name")(entity_name);
                        models_by_name[entity_name] = model;
                    }
                } else {
                    model = name("dw_obtain_model_by_name")(entity_name);
                }
                if (model.is_none()) return py::none();
                return py::getattr(model, py::str(names[i]), py::none());
            };
            auto stored_value = [&](std::size_t i) -> py::object {
                py::object attribute = attribute_of(i);
                if (attribute.is_none()) return py::none();
                if (!host_search) host_search.emplace();
                if (host_search->enabled()) {
                    try {
                        return host_search->first_value(attribute, like_pattern(search_text));
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                    }
                }
                py::object as_text = name("cast")(attribute, name("String"));
                py::object statement = name("select")(attribute.attr(KS("label"))("ATTRIBUTE_VALUE"))
                                           .attr(KS("where"))(as_text.attr(KS("ilike"))(like_pattern(search_text),
                                                                                py::arg("escape") = kEscape))
                                           .attr(KS("limit"))(1);
                // Only the rows are read: the result table takes the statement's own column label, and a
                // search that finds nothing gets the plain empty table, without a named column built for it.
                py::tuple executed = name("dw_execute_orm")(entity, entity, statement,
                                                            py::arg("orm_command_parameters") = py::dict(),
                                                            py::arg("readable_df_values_with_entity_names") = false);
                py::object rset = executed[0];
                if (rset.is_none() || py::len(rset) == 0) return py::none();
                py::object value = rset[py::int_(0)];
                if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) value = value[py::int_(0)];
                // (value,) for the row found, None for no row: a stored NULL is still compared, as its text.
                return py::make_tuple(value);
            };
            bool skipping = false;
            if (skip_losing) {
                if (!host_search) host_search.emplace();
                skipping = host_search->enabled();
            }
            // A score is at most 100: times the factor, no better than the best so far (a later row wins
            // only with a higher score).
            const double ceiling = skipping ? 100.0 * py::cast<double>(pass_factor) : 0.0;
            for (std::size_t i : candidates) {
                const bool losing = skipping && py::cast<double>(best) >= ceiling;
                auto kept = searched_values.find(i);
                if (kept == searched_values.end()) {
                    if (losing) {
                        py::object attribute = attribute_of(i);
                        if (!attribute.is_none() && unsearched_rows.insert(i).second) unsearched.push_back(attribute);
                        continue;
                    }
                    if (skipping) {
                        py::object attribute = attribute_of(i);
                        py::object value = py::none();
                        if (!attribute.is_none()) {
                            try {
                                value = host_search->first_value(attribute, like_pattern(search_text));
                            } catch (py::error_already_set& e) {
                                if (!e.matches(PyExc_Exception)) throw;
                                return false;
                            }
                        }
                        kept = searched_values.emplace(i, value).first;
                    } else {
                        kept = searched_values.emplace(i, stored_value(i)).first;
                    }
                }
                if (kept->second.is_none() || losing) continue;
                score_value(i, py::tuple(kept->second)[0]);
            }
        }
        if (!unsearched.empty()) {
            try {
                host_search->check_statements(unsearched);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                return false;
            }
        }
        return true;
    };
    // Skipping is taken only while nothing else could tell: the scores come from the module's own matcher,
    // whose trace lines (relevance 3) are not printed.
    const bool skip_losing = py::bool_(name("_value_search_skips_losing_rows")) && is_own("best_text_match") &&
                             !log.enabled(3);
    if (!skip_losing || !run_passes(true)) run_passes(false);
    log(2, "");
    log(2, "determine_attribute_from_value_search for:");
    log(2, "SVO_subject_tokens:", subject_tokens);
    log(2, "SVO_object_tokens:", object_tokens);
    log(2, "Entity Type - Attribute determined:", entity_type_name, attribute_name);
    log(2, "");
    return py::make_tuple(attribute_name, entity_type_name);
}

py::tuple classification(const py::list& object_tokens, const py::list& subject_tokens, const py::object& entity,
                         const py::object& locale, const py::object& threshold, const py::object& attributes) {
    Logger log;
    py::object entity_type_name = py::str(" ");
    py::object attribute_name = py::str(" ");
    py::object entity_types = name("initialize_entity_types_classification")(py::arg("redis_db") = py::none());
    py::object attribute_types = name("initialize_attribute_types_classification")(py::arg("redis_db") = py::none());
    py::object data = name("train_entity_types_classification_data")(
        entity, locale, attributes, py::arg("key_attribute_types") = column(attribute_types, "attribute_type_name"),
        py::arg("include_entity_type_names") = column(entity_types, "entity_type_name"));
    // The process-wide pipeline: built by the first classification call, whatever later calls' locale.
    PyObject* dict = PyModule_GetDict(module().ptr());
    PyObject* existing = PyDict_GetItemString(dict, "nlp_for_classification");
    py::object nlp;
    if (existing) {
        nlp = py::reinterpret_borrow<py::object>(existing);
    } else {
        nlp = name("initialize_nlp_model")(locale, py::arg("redis_db") = py::none(), py::arg("cache_nlp") = false,
                                           py::arg("classification_data") = data);
        module().attr(KS("nlp_for_classification")) = nlp;
    }
    py::object tokens = py::tuple(name("create_tokens_list")(nlp, py::none(), subject_tokens, py::list(), object_tokens,
                                                             py::arg("obtain_tokens_html") = false))[0];
    py::list token_cells = column(tokens, "token");
    py::list classes = column(tokens, "best_class");
    py::list probabilities = column(tokens, "best_class_probability");
    for (std::size_t i = 0; i < classes.size(); ++i) {
        py::object probability = py::object(probabilities[i]) * py::int_(100);
        if (probability > threshold) {
            py::list words = py::str(classes[i]).attr(KS("split"))();
            if (words.size() >= 2) {
                entity_type_name = words[0];
                attribute_name = words[1];
            }
        } else {
            py::object token = token_cells[i];
            log(2, "");
            log(2, "NOT determine_attribute_from_classification for:", token, py::getattr(token, KS("pos_"), py::none()),
                py::getattr(token, KS("dep_"), py::none()), probability);
            log(2, "");
        }
    }
    log(2, "");
    log(2, "determine_attribute_from_classification for:");
    log(2, "SVO_subject_tokens:", subject_tokens);
    log(2, "SVO_object_tokens:", object_tokens);
    log(2, "Entity Type - Attribute determined:", entity_type_name, attribute_name);
    log(2, tokens);
    log(2, "");
    return py::make_tuple(attribute_name, entity_type_name);
}

py::tuple by_classification_or_value_search(py::object element_seq, py::object sub_sentence, py::object locale,
                                            py::object attributes, py::object method, py::object schema_subjects,
                                            py::object schema_objects, py::object subject_or_object,
                                            py::object threshold, py::object enabled, py::object entity,
                                            py::object synonyms_df, py::object connector) {
    py::tuple nothing = py::make_tuple(" ", " ");
    if (!py::bool_(enabled) || sub_sentence.is_none() || entity.is_none()) return nothing;
    auto token_at = [&](const char* side, const char* field) {
        py::list out;
        if (PyUnicode_Check(subject_or_object.ptr()) && py::str(subject_or_object).equal(py::str(side))) {
            py::object tokens = sub_sentence.attr(field);
            if (py::int_(py::len(tokens)) > element_seq) out.append(tokens[element_seq]);
        }
        return out;
    };
    py::list subject_tokens = token_at("Subject", "subject_tokens");
    py::list object_tokens = token_at("Object", "object_tokens");
    py::object subjects_pos = name("SUBJECTS_POS");
    py::list keyword_types;
    keyword_types.append("object_modifier");
    keyword_types.append("chart_type");
    auto filtered = [&](const py::list& tokens) {
        py::list kept;
        for (py::handle token : tokens) {
            py::object pos = token.attr(KS("pos_"));
            if (PySequence_Contains(subjects_pos.ptr(), pos.ptr()) != 1) continue;
            if (pos.equal(py::str("PRON")) || pos.equal(py::str("ADP"))) continue;
            py::tuple r = name("identify_keywords")(locale, py::str(token.attr(KS("text"))).attr(KS("lower"))(),
                                                    py::arg("include_keyword_types") = keyword_types,
                                                    py::arg("synonyms_df") = synonyms_df);
            if (py::len(r[1]) == 0) continue;  // a modifier or chart keyword names no stored value
            kept.append(token);
        }
        return kept;
    };
    subject_tokens = filtered(subject_tokens);
    object_tokens = filtered(object_tokens);
    if (subject_tokens.size() == 0 && object_tokens.size() == 0) return nothing;
    py::tuple found;
    if (PyUnicode_Check(method.ptr()) && py::str(method).equal(py::str("nlp classification")))
        found = classification(object_tokens, subject_tokens, entity, locale, threshold, attributes);
    else
        found = value_search(entity, locale, object_tokens, subject_tokens, threshold, attributes, schema_subjects,
                             schema_objects, connector, py::float_(1.5));
    return py::make_tuple(found[1], found[0]);
}

}  // namespace

void bind_attribute_search(py::module_& m) {
    // The value search's statements by model attribute (see HostValueSearch).
    m.attr(KS("_value_search_statements")) = py::dict();
    // Whether the value search leaves unsearched the host rows that could not beat the best match so far.
    m.attr(KS("_value_search_skips_losing_rows")) = true;
    g_loaded_whole_entity =
        native_function(m.attr(KS("obtain_whole_entity")), "kestrum.modules.nlp.nlp_chat_logic.svo_extraction");
    // The statements that check the rows left unsearched, by their attributes (see HostValueSearch).
    m.attr(KS("_value_search_checks")) = py::dict();
    // The names of vinsk's kept classification lists, by list (see classified_texts).
    m.attr(KS("_value_search_classified_texts")) = py::dict();
    // Whether the host search runs on a pooled DBAPI connection of a SQLite engine that reads plainly, and the
    // plain forms of its statements on that engine's dialect, by statement (see HostValueSearch).
    m.attr(KS("_value_search_plain_reads")) = true;
    m.attr(KS("_value_search_plain_forms")) = py::dict();
    define("determine_attribute_in_schema_from_classification_or_attribute_value_search",
           py::cpp_function(&by_classification_or_value_search,
                            py::name("determine_attribute_in_schema_from_classification_or_attribute_value_search"),
                            py::scope(m), py::arg("object_element_seq"), py::arg("SVO_sub_sentence"), py::arg("locale"),
                            py::arg("schema_entity_attributes"), py::arg("classification_or_value_search_method"),
                            py::arg("schema_subjects"), py::arg("schema_objects"),
                            py::arg("identify_attribute_as_subject_or_object"), py::arg("match_probability_threshold"),
                            py::arg("determine_attributes_from_classification") = true,
                            py::arg("entity") = py::none(), py::arg("synonyms_df") = py::none(),
                            py::arg("DbConnector_entity") = py::none()));
}

}  // namespace kestrum::ostrin
