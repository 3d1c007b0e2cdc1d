// Entity-type synonyms from the values of flagged attributes: declared valid values, else a cached,
// capped DISTINCT query on that one attribute.
#include "kestrum/native/sql_dialects.hpp"
#include "ostrin.hpp"

namespace kestrum::ostrin {

// config.<method>(section, option, fallback=fallback), read from a plain ConfigParser's sections while
// `_settings_direct` is on (settings_reads.cpp).
py::object settings_read(const py::object& config, const char* method, const char* section, const char* option,
                         const py::object& fallback);

namespace {

const char* const kMessage = "augment_synonyms_with_attribute_value_synonyms:";

// True just for a non-empty str, which lets callers cast the cell to std::string or parse it
// without a further check.
bool text_of_value(py::handle cell) {
    return !is_missing(cell) && PyUnicode_Check(cell.ptr()) && PyUnicode_GET_LENGTH(cell.ptr()) > 0;
}

py::object normalized(py::handle value) {
    return name("_normalize_entity_type_name_for_matching")(py::str(value));
}

// Positions of the attribute rows of (entity type, attribute): the entity type compared in its
// normalised form, the attribute exactly.
std::vector<std::size_t> attribute_rows(const py::object& attributes, const py::object& entity_type_name,
                                        const py::object& field_name) {
    // The results are positions in the column lists, not index labels of the frame, so they stay
    // usable with any other column read the same way.
    py::list entities = column(attributes, "ENTITY_TYPE_NAME");
    py::list names = column(attributes, "ENTITY_ATTR_NAME");
    py::object wanted = normalized(entity_type_name);
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < entities.size(); ++i) {
        if (is_missing(entities[i]) || is_missing(names[i])) continue;
        // The plain comparison comes first so that the normaliser, a call through Python, runs
        // only for rows that already have the right attribute.
        if (!py::object(names[i]).equal(field_name)) continue;
        if (normalized(entities[i]).equal(wanted)) rows.push_back(i);
    }
    return rows;
}

// Follows Python truthiness, with missing cells also counted as unset: None, an empty text and 0
// are all false.
bool set_field(const py::object& value) {
    if (value.is_none() || is_missing(value)) return false;
    if (PyUnicode_Check(value.ptr())) return PyUnicode_GET_LENGTH(value.ptr()) > 0;
    if (PyLong_Check(value.ptr())) return !py::int_(0).equal(value);
    return py::bool_(value);
}

// Builds the connector part of the cache key: the eid if set, else the database alias, else the
// fixed local name, which also serves when there is no connector.
py::object connector_key(const py::object& connector) {
    if (connector.is_none()) return py::str("local_app_db");
    py::object eid = py::getattr(connector, KS("eid"), py::none());
    if (set_field(eid)) return eid;
    py::object alias = py::getattr(connector, KS("database_alias"), py::none());
    if (set_field(alias)) return alias;
    return py::str("local_app_db");
}

// The cap is all or nothing, never a truncation: with a cap of 100, 100 values pass unchanged and
// 101 give None. None and an empty list pass through as they are.
py::object apply_cap(py::object entity_type_name, py::object field_name, py::object values, py::object cap) {
    if (!values.is_none() && py::len(values) > 0 && py::int_(py::len(values)) > cap) {
        Logger()(1, std::string(kMessage) + " skipping", entity_type_name, field_name, "-- DISTINCT returned",
                 py::len(values), "values, over the configured cap of", cap);
        return py::none();
    }
    return values;
}

// A monotonic clock keeps cache expiry independent of changes to the system time.
py::object now() { return name("time").attr(KS("monotonic"))(); }

// Reads the distinct values of one attribute, through the ORM model for a local connector and
// through SQL text for others. None means the attribute could not be resolved, the query did not
// succeed or it returned no rows; rows holding only missing values give an empty list. Exceptions
// are left to obtain_via_distinct.
py::object distinct_values(const py::object& entity_type_name, const py::object& field_name,
                           const py::object& attributes, const py::object& connector, const py::object& session) {
    py::tuple result;
    if (py::cast<bool>(name("_is_local_connector")(connector))) {
        py::object model = name("dw_obtain_model_by_name")(entity_type_name);
        if (model.is_none()) return py::none();
        py::object attribute = py::getattr(model, py::str(field_name), py::none());
        py::object queryable = py::module_::import("sqlalchemy.orm.attributes").attr(KS("QueryableAttribute"));
        // The model may have a plain method or Python property of that name, which cannot be
        // selected; only a mapped attribute goes on.
        if (attribute.is_none() || !py::isinstance(attribute, queryable)) return py::none();
        py::object statement = name("select")(attribute).attr(KS("distinct"))();
        result = name("dw_execute_orm")(py::none(), py::none(), statement, py::arg("session") = session,
                                        py::arg("commit_session") = false, py::arg("use_db_query_if_available") = false,
                                        py::arg("log_level") = 2);
    } else {
        // When several rows match, the first one supplies both the table and the column name.
        std::vector<std::size_t> rows = attribute_rows(attributes, entity_type_name, field_name);
        if (rows.empty()) return py::none();
        py::object table = column(attributes, "ATTR_TYPE_ENTITY_TYPE_NAME")[rows[0]];
        py::object db_column = column(attributes, "ENTITY_ATTR_DB_NAME")[rows[0]];
        if (!text_of_value(table) || !text_of_value(db_column)) return py::none();
        py::object dialect = connector_dialect(connector);
        // Both identifiers are quoted for the connector's dialect. The query has no row limit of
        // its own; the cap is applied to the values once they are back.
        std::string query = "SELECT DISTINCT " + native::quote_sql_identifier(dialect, py::cast<std::string>(db_column)) +
                            " FROM " + native::quote_sql_identifier(dialect, py::cast<std::string>(table));
        result = name("dw_execute_sql")(py::none(), py::none(), query, py::arg("DbConnector_entity") = connector,
                                        py::arg("use_db_query_if_available") = false, py::arg("log_level") = 2);
    }
    // Both execute calls return a tuple read by position: the data frame at 1 and the success flag
    // at 4.
    py::object frame = result[1];
    bool success = py::bool_(result[4]);
    if (!success || frame.is_none() || py::len(frame) == 0) return py::none();
    // Takes the first column by position, so the name the database gave it does not matter.
    py::list first = frame.attr(KS("iloc"))[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)].attr(KS("tolist"))();
    py::list values;
    // DISTINCT yields NULL as a value of its own; dropping it here keeps it out of the synonyms
    // and out of the count held against the cap.
    for (py::handle v : first)
        if (!is_missing(v)) values.append(v);
    return values;
}

// Caches the values per connector, entity type and attribute as (expiry, values). The values are
// stored before capping and the cap is applied on each return, so calls with different caps can
// share one entry.
py::object obtain_via_distinct(py::object entity_type_name, py::object field_name, py::object attributes,
                               py::object connector, py::object session, py::object cap) {
    py::tuple key = py::make_tuple(connector_key(connector), entity_type_name, field_name);
    py::object cache = name("_attribute_value_synonym_cache");
    // One dictionary read and one write, each atomic under the interpreter lock; none is held while
    // the query runs.
    py::object entry = cache.attr(KS("get"))(key);
    // An entry counts until its expiry is reached; after that the query runs again and the entry
    // is overwritten. Two threads that both miss here each run the query, and the last write
    // stays.
    if (!entry.is_none() && py::object(entry[py::int_(0)]) > now())
        return name("_apply_max_distinct_count_cap")(entity_type_name, field_name, entry[py::int_(1)], cap);
    py::object values = py::none();
    try {
        values = distinct_values(entity_type_name, field_name, attributes, connector, session);
    } catch (py::error_already_set& e) {
        // Only subclasses of Exception are turned into "no values"; KeyboardInterrupt and
        // SystemExit carry on to the caller.
        if (!e.matches(PyExc_Exception)) throw;
        py::object error = e.value();
        Logger()(1, std::string(kMessage) + " DISTINCT fallback failed for:", entity_type_name, field_name, error);
        values = py::none();
    }
    // None is cached too, so a failing or empty query is not repeated for each call until the
    // entry expires. The lifetime counts from the end of the query, not from its start.
    cache[key] = py::make_tuple(now() + name("_ATTRIBUTE_VALUE_SYNONYM_CACHE_TTL_SECONDS"), values);
    return name("_apply_max_distinct_count_cap")(entity_type_name, field_name, values, cap);
}

// Declared valid values: a non-empty JSON list, else none.
py::object declared_values(py::handle cell) {
    if (!text_of_value(cell)) return py::none();
    py::object parsed;
    try {
        parsed = name("json").attr(KS("loads"))(cell);
    } catch (py::error_already_set& e) {
        // The JSON decoder's error is a ValueError, so malformed text counts as undeclared, while
        // other errors pass through.
        if (!e.matches(PyExc_ValueError)) throw;
        return py::none();
    }
    // Valid JSON of another kind, such as an object or a number, also counts as undeclared, as
    // does []. The caller then turns to the DISTINCT route.
    if (!PyList_Check(parsed.ptr()) || py::len(parsed) == 0) return py::none();
    return parsed;
}

// Values as plain Python objects (NumPy scalars and the like through their own `tolist`/`item`).
py::list plain_values(const py::object& values) {
    py::list out;
    for (py::handle v : values) {
        // Text, int and float need no conversion. NumPy's float64 is a subclass of Python's float,
        // so it passes as it is, while an int64 scalar goes through item().
        if (py::hasattr(v, KS("item")) && !PyUnicode_Check(v.ptr()) && !PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())) {
            try {
                // An item() that raises, as on an array of several elements, leaves the value to
                // be appended unchanged below.
                out.append(v.attr(KS("item"))());
                continue;
            } catch (py::error_already_set&) {
            }
        }
        out.append(v);
    }
    return out;
}

// Returns the pair (synonyms, attributes). A flagged row with term "Employee" and synonym
// "JobTitle" whose values are "Engineer" and "Clerk" adds two entity_type rows for Employee, with
// JobTitle as their source attribute, and writes {"values": ["Engineer", "Clerk"]} as that
// attribute's constraint. Changes go into copies, and the caller's own frames come back when there
// is nothing to add.
py::tuple augment(py::object synonyms_df, py::object /*entity_types*/, py::object attributes, py::object /*locale*/,
                  py::object connector, py::object session) {
    Logger log;
    py::object config = scoped_config();
    // A setting that cannot be read leaves the feature on, since the error is dropped and this
    // default stands.
    bool enabled = true;
    try {
        enabled = py::cast<bool>(
            settings_read(config, "getboolean", "nlp", "enable_attribute_value_entity_synonyms", py::bool_(true)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (!enabled || synonyms_df.is_none() || py::len(synonyms_df) == 0) return py::make_tuple(synonyms_df, attributes);
    py::list types = synonyms_column(synonyms_df, "keyword_type");
    py::list terms = synonyms_column(synonyms_df, "term");
    py::list synonyms = synonyms_column(synonyms_df, "synonym");
    // Positions of the flagged rows. In such a row "term" holds an entity type and "synonym" the
    // name of one of its attributes.
    std::vector<std::size_t> flags;
    static const char* const kFlag = "entity_type_from_attribute_values";
    for (std::size_t i = 0; i < types.size(); ++i) {
        PyObject* cell = PyList_GET_ITEM(types.ptr(), Py_ssize_t(i));
        if (!PyUnicode_Check(cell)) continue;
        // An exact text is compared by its code points; a subclass of str as before, by its own text.
        bool flagged = PyUnicode_CheckExact(cell) ? PyUnicode_CompareWithASCIIString(cell, kFlag) == 0
                                                  : py::str(py::handle(cell)).equal(py::str(kFlag));
        if (flagged) flags.push_back(i);
    }
    if (flags.empty()) return py::make_tuple(synonyms_df, attributes);
    py::object cap = py::int_(100);
    try {
        // Python's int() accepts both a text and a number from the settings; a value it cannot
        // convert falls back to 100.
        cap = py::module_::import("builtins")
                  .attr(KS("int"))(settings_read(config, "get", "nlp",
                                                 "attribute_value_entity_synonyms_max_distinct_count", py::str("100")));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        cap = py::int_(100);
    }
    py::list new_terms, new_synonyms, new_sources;
    py::dict resolved;  // (E, A) -> values
    const bool has_valid_values =
        PySequence_Contains(attributes.attr(KS("columns")).ptr(), py::str("ENTITY_ATTR_VALID_VALUES").ptr()) == 1;
    for (std::size_t f : flags) {
        py::object term = terms[f], attribute = synonyms[f];
        if (is_missing(term) || is_missing(attribute)) continue;
        std::vector<std::size_t> rows = attribute_rows(attributes, term, attribute);
        if (rows.empty()) {
            log(1, std::string(kMessage) + " flagged attribute not found in schema:", term, attribute);
            continue;
        }
        // The schema's own spelling replaces the term from here on. The term matched only in
        // normalised form, whereas the constraint pass below compares entity names exactly.
        py::object entity_name = column(attributes, "ENTITY_TYPE_NAME")[rows[0]];
        py::object cell = has_valid_values ? py::object(column(attributes, "ENTITY_ATTR_VALID_VALUES")[rows[0]])
                                           : py::object(py::str(""));
        // Declared values take precedence and are not capped; the cap goes only to the DISTINCT
        // route.
        py::object values = declared_values(cell);
        if (values.is_none())
            values = name("_obtain_attribute_valid_values_via_distinct")(entity_name, attribute, attributes, connector,
                                                                        session, cap);
        if (values.is_none() || py::len(values) == 0) continue;
        py::list plain = plain_values(values);
        resolved[py::make_tuple(entity_name, attribute)] = plain;
        for (py::handle v : plain) {
            new_terms.append(entity_name);
            // The synonym is the text of the value, while `resolved` keeps the value itself: 3
            // becomes the synonym "3" but stays the number 3 in the constraint JSON.
            new_synonyms.append(py::str(v));
            new_sources.append(attribute);
        }
    }
    py::object attributes_out = attributes;
    if (resolved.size() > 0) {
        // The frame is copied before CONSTRAINT_VALUE is set, so the caller's schema keeps its old
        // constraints.
        attributes_out = attributes.attr(KS("copy"))();
        py::list entities = column(attributes_out, "ENTITY_TYPE_NAME");
        py::list names = column(attributes_out, "ENTITY_ATTR_NAME");
        bool has_constraint =
            PySequence_Contains(attributes_out.attr(KS("columns")).ptr(), py::str("CONSTRAINT_VALUE").ptr()) == 1;
        py::list constraint = has_constraint ? column(attributes_out, "CONSTRAINT_VALUE") : py::list();
        // Without an existing column every row starts with an empty text, giving the new column
        // one entry per row.
        if (!has_constraint)
            for (std::size_t i = 0; i < entities.size(); ++i) constraint.append("");
        py::object dumps = name("json").attr(KS("dumps"));
        py::object as_text = py::module_::import("builtins").attr(KS("str"));
        for (auto [key, values] : resolved) {
            py::tuple k = py::reinterpret_borrow<py::tuple>(key);
            py::dict wrapped;
            wrapped["values"] = values;
            // Values that JSON cannot encode, such as dates or decimals, are written as their
            // str() instead of raising.
            py::object text = dumps(wrapped, py::arg("default") = as_text);
            // Each row with exactly this entity type and attribute gets the text, replacing a
            // constraint it had; other rows keep theirs.
            for (std::size_t i = 0; i < entities.size(); ++i)
                if (!is_missing(entities[i]) && !is_missing(names[i]) && py::object(entities[i]).equal(k[0]) &&
                    py::object(names[i]).equal(k[1]))
                    constraint[i] = text;
        }
        // pandas aligns a Series by index on assignment. Reusing the frame's index keeps each
        // constraint on its own row even if the frame was filtered and its labels are not 0 to
        // n-1.
        attributes_out.attr(KS("__setitem__"))("CONSTRAINT_VALUE", name("pd").attr(KS("Series"))(
                                                                   constraint, py::arg("index") = attributes_out.attr(KS("index")),
                                                                   py::arg("dtype") = "object"));
    }
    // Each resolved attribute has at least one value, so no new terms means nothing was resolved
    // and `attributes_out` is still the caller's frame.
    if (new_terms.size() == 0) return py::make_tuple(synonyms_df, attributes_out);
    py::object base = synonyms_df.attr(KS("copy"))();
    // Existing rows get an empty text, as concat would otherwise fill the column with NaN for
    // them.
    if (PySequence_Contains(base.attr(KS("columns")).ptr(), py::str("source_attribute").ptr()) != 1)
        base.attr(KS("__setitem__"))("source_attribute", "");
    py::list keyword_types;
    // One entry per new row, since a DataFrame built from a dict of lists needs them all of equal
    // length.
    for (std::size_t i = 0; i < new_terms.size(); ++i) keyword_types.append("entity_type");
    py::dict data;
    data["term"] = new_terms;
    data["synonym"] = new_synonyms;
    data["keyword_type"] = keyword_types;
    data["source_attribute"] = new_sources;
    py::object added = name("DataFrame")(data);
    py::list parts;
    parts.append(base);
    parts.append(added);
    // Columns are matched by name, so a column found only in the base is NaN in the added rows.
    // The rows are renumbered from 0, and the flagged rows stay in the result.
    py::object out = name("pd").attr(KS("concat"))(parts, py::arg("ignore_index") = true);
    return py::make_tuple(out, attributes_out);
}

}  // namespace

// The code above reaches the two helper functions through name() with these same strings, so a
// name must change in both places.
void bind_value_synonyms(py::module_& m) {
    define("augment_synonyms_with_attribute_value_synonyms",
           py::cpp_function(&augment, py::name("augment_synonyms_with_attribute_value_synonyms"), py::scope(m),
                            py::arg("synonyms_df"), py::arg("schema_entity_types"), py::arg("schema_entity_attributes"),
                            py::arg("locale"), py::arg("DbConnector_entity") = py::none(),
                            py::arg("session") = py::none()));
    define("_obtain_attribute_valid_values_via_distinct",
           py::cpp_function(&obtain_via_distinct, py::name("_obtain_attribute_valid_values_via_distinct"), py::scope(m),
                            py::arg("entity_type_name"), py::arg("field_name"), py::arg("schema_entity_attributes"),
                            py::arg("DbConnector_entity"), py::arg("session"), py::arg("max_distinct_count")));
    define("_apply_max_distinct_count_cap",
           py::cpp_function(&apply_cap, py::name("_apply_max_distinct_count_cap"), py::scope(m),
                            py::arg("entity_type_name"), py::arg("field_name"), py::arg("values"),
                            py::arg("max_distinct_count")));
}

// The connector's SQL dialect, from its server type.
py::object connector_dialect(const py::object& connector) {
    // A connector without a server type is treated as having an empty one. The text is stripped
    // and passed through the driver normaliser before the dialect is resolved from it.
    py::object type = py::getattr(connector, KS("database_server_type"), py::str(""));
    py::object driver = py::module_::import("kestrum.modules.nlp.platform.tamberl")
                            .attr(KS("_normalise_driver"))(py::str(type).attr(KS("strip"))());
    return native::resolve_sql_dialect(driver);
}

}  // namespace kestrum::ostrin
