// The schema tables of a connector's database, reflected through SQLAlchemy's inspector: tables become
// entity types, columns attributes, foreign keys relation pairs and eid_from/eid_to tables junctions;
// then the connector's enrichment file is merged in.
#include <algorithm>

#include "display_columns.hpp"
#include "kestrum/native/connector_secrets.hpp"
#include "grellin.hpp"

namespace kestrum::grellin {

namespace {

// The first field that is present and not empty wins, so an empty database_alias falls back to
// database_name. With neither, the result is "unknown", which then stands in the log lines and is
// the alias the enrichment is looked up by.
std::string alias_of(const py::object& connector) {
    for (const char* field : {"database_alias", "database_name"}) {
        py::object value = py::getattr(connector, field, py::none());
        if (!value.is_none() && truthy(value)) return utf8(value);
    }
    return "unknown";
}

// Only database_alias decides, by exact match. A connector that carries this text in database_name
// alone is treated as external, although alias_of gives the same text for both.
bool is_local(const py::object& connector) {
    py::object alias = py::getattr(connector, KS("database_alias"), py::none());
    return is_text(alias) && utf8(alias) == "local_app_db";
}

using kestrum::native::connector_password_forms;
using kestrum::native::loggable_connector_error;

// Runs on every way out of the build, whether by return or by exception. The host's engine keeps
// owned false and is left open, since other code goes on using it.
struct EngineGuard {
    py::object engine;
    bool owned = false;
    ~EngineGuard() {
        if (!owned || !engine) return;
        // The build made this engine and nothing else holds it: close its pooled connections now.
        PyObject *type, *value, *trace;
        // dispose() runs Python code, which must not start with an error already set. A pending
        // error is put aside here and restored afterwards, so the cleanup does not replace it.
        PyErr_Fetch(&type, &value, &trace);
        // An exception leaving a destructor would end the process, so a failing dispose() is
        // dropped.
        try {
            engine.attr(KS("dispose"))();
        } catch (py::error_already_set&) {
        }
        PyErr_Restore(type, value, trace);
    }
};

// Reads a key of a dict directly and of any other mapping through its get(). A missing key and a
// stored None both come back as None. The direct lookup returns null both for a missing key and
// for a failure such as an unhashable key, so the error state tells them apart.
py::object dict_get(const py::handle& mapping, const py::handle& key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return value == nullptr ? py::none() : py::reinterpret_borrow<py::object>(value);
    }
    return mapping.attr(KS("get"))(key);
}

// Gives a new list, so a missing key or a None value can be looped over like an empty one and
// additions do not reach the source.
py::list list_or_empty(const py::handle& mapping, const py::handle& key) {
    py::object value = dict_get(mapping, key);
    py::list out;
    if (value.is_none()) return out;
    for (py::handle item : value) out.append(item);
    return out;
}

py::object text_of(const std::string& text) { return py::str(text); }

// Reflects one table at a time into three column-wise tables, then fills the locale columns and
// merges the overrides. Failing to make the engine or list the tables is logged and raised again.
// A failure to read a table's comment or primary key is tolerated, while one from its columns or
// foreign keys ends the build.
py::tuple build_from_db(const py::object& connector, const py::object& locale) {
    if (connector.is_none()) throw py::value_error("grellin_data_model_from_db: a DB connector is required");
    const std::string alias = alias_of(connector);
    const std::string quoted_alias = "\"" + alias + "\"";

    // Declared before the inspector, so it is destroyed after it and the engine outlives every use
    // made of it here.
    EngineGuard guard;
    if (is_local(connector)) {
        guard.engine = py::module_::import("kestrum.modules.nlp.platform.db").attr(KS("get_engine"))();
    } else {
        try {
            py::object url = py::module_::import(kTamberl).attr(KS("_external_sqlalchemy_url"))(connector);
            guard.engine = sqlalchemy().attr(KS("create_engine"))(url);
            // Set only once create_engine has succeeded; if an earlier step throws, the guard has
            // nothing to dispose.
            guard.owned = true;
        } catch (py::error_already_set& e) {
            // Errors outside Exception, such as KeyboardInterrupt, pass through without a log
            // line.
            if (!is_ordinary(e)) throw;
            log(1, "grellin_data_model_from_db: failed to create engine for " + quoted_alias + ":",
                loggable_connector_error(e.value(), connector_password_forms(connector)));
            throw;
        }
    }

    py::object inspector;
    py::list table_names;
    // create_engine does not connect, so an unreachable server or a refused login first shows
    // here, not in the block above.
    try {
        inspector = sa_inspect(guard.engine);
        for (py::handle name : inspector.attr(KS("get_table_names"))()) table_names.append(name);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        log(1, "grellin_data_model_from_db: failed to introspect database " + quoted_alias + ":",
            loggable_connector_error(e.value(), connector_password_forms(connector)));
        throw;
    }

    // Rows are spread over parallel lists: each row must append once to every column, or later
    // values shift against their names. The _LOCALE columns are the exception and are filled after
    // the loop.
    ColumnLists types(kEntityTypeColumns), attrs(kConnectorAttributeColumns), rels(kRelationColumns);
    const py::str empty("");
    long entity_count = 0;

    // Appends one whole relation row. The name columns lose a leading "cw_" and the DB name keeps
    // it: relation "cw_order" is stored as ENTITY_RELATION_NAME "order" and
    // ENTITY_RELATION_DB_NAME "cw_order".
    auto relation_row = [&](const std::string& subject, const py::list& subject_columns, const std::string& relation,
                            const std::string& object, const py::list& object_columns, const char* cardinality) {
        rels["SUBJECT_ENTITY_TYPE_NAME"].append(text_of(schema_name(subject)));
        rels["SUBJECT_ENTITY_TYPE_COLUMNS"].append(subject_columns);
        rels["ENTITY_RELATION"].append(text_of(relation));
        rels["ENTITY_RELATION_NAME"].append(text_of(schema_name(relation)));
        rels["ENTITY_RELATION_DB_NAME"].append(text_of(relation));
        rels["OBJECT_ENTITY_TYPE"].append(text_of(schema_name(object)));
        rels["OBJECT_ENTITY_TYPE_NAME"].append(text_of(schema_name(object)));
        rels["OBJECT_ENTITY_TYPE_COLUMNS"].append(object_columns);
        rels["CARDINALITY"].append(cardinality);
        rels["COMPOSITE"].append(empty);
    };

    for (py::handle table_handle : table_names) {
        py::object table = py::reinterpret_borrow<py::object>(table_handle);
        const std::string table_text = utf8(table);
        py::list columns;
        for (py::handle column : inspector.attr(KS("get_columns"))(table)) columns.append(column);
        bool has_from = false, has_to = false;
        for (py::handle column : columns) {
            py::object name = dict_get(column, KS("name"));
            has_from = has_from || (is_text(name) && utf8(name) == "eid_from");
            has_to = has_to || (is_text(name) && utf8(name) == "eid_to");
        }
        py::object description = py::none();
        // Some dialects do not support table comments and raise; the description then stays None.
        try {
            py::object comment = inspector.attr(KS("get_table_comment"))(table);
            if (!comment.is_none()) description = dict_get(comment, KS("text"));
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
        }
        py::list foreign_keys;
        for (py::handle fk : inspector.attr(KS("get_foreign_keys"))(table)) foreign_keys.append(fk);
        // Composite keys add each of their columns, so every member is later flagged as a key
        // column.
        py::set fk_columns, pk_columns;
        for (py::handle fk : foreign_keys) {
            for (py::handle name : list_or_empty(fk, KS("constrained_columns"))) fk_columns.add(name);
        }
        try {
            py::object pk = inspector.attr(KS("get_pk_constraint"))(table);
            if (!pk.is_none()) {
                for (py::handle name : list_or_empty(pk, KS("constrained_columns"))) pk_columns.add(name);
            }
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            // The failure may come after some names were added; an empty set makes the table count
            // as one without a key instead of one with half a key.
            pk_columns = py::set();
        }

        // Both columns are needed; a table with just one of them stays an ordinary entity type. A
        // junction adds a single "**" row and neither an entity type nor attributes.
        if (has_from && has_to) {
            // Finds the table that the first foreign key over this column points to, or an empty
            // string. For cw_works_for with eid_from to cw_person and eid_to to cw_company, the
            // row reads person, works_for, company.
            auto side = [&](const char* column) {
                for (py::handle fk : foreign_keys) {
                    if (list_or_empty(fk, KS("constrained_columns")).contains(py::str(column))) {
                        py::object referred = dict_get(fk, KS("referred_table"));
                        return referred.is_none() ? std::string() : utf8(referred);
                    }
                }
                return std::string();
            };
            relation_row(side("eid_from"), py::list(), table_text, side("eid_to"), py::list(), "**");
            continue;
        }

        // Taken after the junction check, so numbers run from 0 without gaps: an entity table, a
        // junction and another entity table give 0 and 1.
        const long number = entity_count++;
        types["ENTITY_TYPE"].append(py::int_(number));
        types["ENTITY_TYPE_NAME"].append(text_of(schema_name(table_text)));
        types["ENTITY_TYPE_DB_NAME"].append(table);
        types["ENTITY_TYPE_DESC"].append(description);

        for (py::handle column : columns) {
            py::object name = dict_get(column, KS("name"));
            py::object column_type = dict_get(column, KS("type"));
            attrs["ENTITY_TYPE_NAME"].append(text_of(schema_name(table_text)));
            attrs["ENTITY_ATTR"].append(name);
            // The prefix can only be cut from text; a name of another type is stored as it came.
            attrs["ENTITY_ATTR_NAME"].append(is_text(name) ? text_of(schema_name(utf8(name))) : name);
            attrs["ENTITY_ATTR_DB_NAME"].append(name);
            attrs["ENTITY_ATTR_DESC"].append(dict_get(column, KS("comment")));
            attrs["ATTR_TYPE_ENTITY_TYPE"].append(py::int_(number));
            attrs["ATTR_TYPE_ENTITY_TYPE_NAME"].append(table);
            attrs["CARDINALITY"].append("11");
            // One list object serves all three cells of this row, and a new one is made for each
            // column.
            py::list blank;
            blank.append(empty);
            attrs["FORMULA"].append(blank);
            attrs["CONST"].append(blank);
            attrs["CONSTRAINT_VALUE"].append(blank);
            attrs["ENTITY_ATTR_DEFAULT_VALUE"].append(dict_get(column, KS("default")));
            attrs["ATTRIBUTE_TYPE_NAME"].append(column_type);
            attrs["ENTITY_ATTR_IS_PK"].append(py::bool_(pk_columns.contains(name)));
            attrs["ENTITY_ATTR_IS_FK"].append(py::bool_(fk_columns.contains(name)));
            py::object valid = extract_enum_column_valid_values(column_type);
            // The cell is text in both cases: a JSON array or object when there are valid values,
            // else an empty string. The casts give both branches one type.
            attrs["ENTITY_ATTR_VALID_VALUES"].append(!valid.is_none() && truthy(valid) ? py::object(json_dumps(valid)) : py::object(empty));
        }

        // The columns a row is shown by: an identifying name or code over a categorical column, both
        // names of a person, else the key.
        py::list main = display_column_names(guard.engine, inspector, table, columns, pk_columns, fk_columns);
        // Two display columns become "first_name,last_name"; a table with none gets an empty
        // string.
        types["ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"].append(py::str(",").attr(KS("join"))(main));

        for (py::handle fk : foreign_keys) {
            py::object referred = dict_get(fk, KS("referred_table"));
            // A foreign key back to the same table gives no relation rows, nor does one without a
            // referred table.
            if (referred.is_none() || !truthy(referred) || referred.equal(table)) continue;
            const std::string referred_text = utf8(referred);
            py::list constrained = list_or_empty(fk, KS("constrained_columns"));
            py::list referred_columns = list_or_empty(fk, KS("referred_columns"));
            // Each remaining foreign key gives two rows, one per direction. With
            // cw_order.customer_id pointing to cw_customer.id, the first is order [customer_id] to
            // customer [id] as "*1", the second customer [id] to order [customer_id] as "1*". Two
            // keys to one table give two pairs that differ only in their columns.
            relation_row(table_text, constrained, referred_text, referred_text, referred_columns, "*1");
            relation_row(referred_text, py::list(referred_columns), table_text, table_text, py::list(constrained), "1*");
        }
    }

    // The locale columns are derived from the finished columns in the same order, which keeps them
    // in step with their rows. Descriptions and relation names are carried over untranslated.
    for (py::handle name : types["ENTITY_TYPE_NAME"])
        types["ENTITY_TYPE_NAME_LOCALE"].append(locale_label_for_entity(py::reinterpret_borrow<py::object>(name), locale));
    for (py::handle description : types["ENTITY_TYPE_DESC"]) types["ENTITY_TYPE_DESC_LOCALE"].append(description);
    for (py::handle description : attrs["ENTITY_ATTR_DESC"]) attrs["ENTITY_ATTR_DESC_LOCALE"].append(description);
    for (py::handle name : attrs["ENTITY_TYPE_NAME"])
        attrs["ENTITY_TYPE_NAME_LOCALE"].append(locale_label_for_entity(py::reinterpret_borrow<py::object>(name), locale));
    for (py::handle name : attrs["ENTITY_ATTR_NAME"])
        attrs["ENTITY_ATTR_NAME_LOCALE"].append(locale_label_for_attribute(py::reinterpret_borrow<py::object>(name), locale));
    for (py::handle name : rels["SUBJECT_ENTITY_TYPE_NAME"])
        rels["SUBJECT_ENTITY_TYPE_NAME_LOCALE"].append(locale_label_for_entity(py::reinterpret_borrow<py::object>(name), locale));
    for (py::handle name : rels["ENTITY_RELATION_NAME"]) rels["ENTITY_RELATION_NAME_LOCALE"].append(name);
    for (py::handle name : rels["OBJECT_ENTITY_TYPE_NAME"])
        rels["OBJECT_ENTITY_TYPE_NAME_LOCALE"].append(locale_label_for_entity(py::reinterpret_borrow<py::object>(name), locale));

    py::object entity_types = types.frame();
    // Logged before the merge, so these lines show what was reflected and not the enriched result.
    log_table("db_schema_entity_types:", entity_types);
    py::object entity_attributes = attrs.frame();
    log_table("db_schema_entity_attributes:", entity_attributes);
    py::object relations = rels.frame();
    log_table("db_schema_relations:", relations);

    py::module_ self = self_module();
    py::str alias_object(alias);
    // Both override functions are looked up on the Python module at each call, so a replacement
    // set there takes effect. None or empty overrides leave the reflected tables as they are.
    py::object overrides = self.attr(KS("load_connector_schema_overrides"))(alias_object);
    if (!overrides.is_none() && truthy(overrides)) {
        py::tuple merged = self.attr(KS("merge_connector_schema_overrides"))(entity_types, entity_attributes, relations,
                                                                         overrides, alias_object,
                                                                         py::arg("locale") = locale);
        return merged;
    }
    return py::make_tuple(entity_types, entity_attributes, relations);
}

}  // namespace

// The cache must exist before the first build, because display_column_names reads it from the
// module state for each entity table.
void bind_connector_schema(py::module_& m) {
    // The display columns chosen per database, table and column names: (expiry, names).
    m.attr(KS("_display_columns_cache")) = py::dict();
    m.def("grellin_data_model_from_db", &build_from_db, py::arg("DbConnector_entity"), py::arg("locale") = py::none(),
          "(db_schema_entity_types, db_schema_entity_attributes, db_schema_relations) of a connector's "
          "database (the host database for local_app_db), reflected now and enriched from the connector's "
          "enrichment file. An engine made for an external connector is disposed when the build ends.");
}

}  // namespace kestrum::grellin
