// The schema tables of the host application's ORM models: one entity type per table model, one
// attribute per column without a foreign key, a relation pair per foreign key and one many-to-many
// relation per junction model. Only the ORM's mapping information is read; no database is touched.
#include "display_columns.hpp"
#include "grellin.hpp"

namespace kestrum::grellin {

namespace {

// The side of a junction: the class name of the model mapping the first target table of the
// column's foreign keys, else that table's name, else "" (no column, no key, or an unresolved target).
py::object junction_side(const py::list& columns, const char* key, const py::dict& table_map) {
    // Looks the column up through get_column_by_key_or_name; a junction model without it gets a
    // blank side rather than an error.
    py::object column = get_column_by_key_or_name(columns, py::str(key));
    if (column.is_none()) return py::str("");
    py::object no_table = sqlalchemy().attr(KS("exc")).attr(KS("NoReferencedTableError"));
    py::list targets;
    try {
        // Reading fk.column makes SQLAlchemy resolve the target, which raises when the referred
        // table is not known to its metadata.
        for (py::handle fk : column.attr(KS("foreign_keys"))) targets.append(fk.attr(KS("column")));
    } catch (py::error_already_set& e) {
        if (!e.matches(no_table)) throw;
        // Drops the targets already gathered too, so one unresolved key leaves the whole side
        // blank instead of depending on the order of the keys.
        targets = py::list();
    }
    if (targets.empty()) return py::str("");
    py::object table = targets[0].attr(KS("table")).attr(KS("name"));
    if (!table.is_none() && truthy(table)) {
        // A table that no gathered model maps keeps its table name as the side's name.
        py::object model = table_map.attr(KS("get"))(table);
        if (!model.is_none()) return model.attr(KS("__name__"));
        return table;
    }
    return py::str("");
}

// Gathers all rows into column lists first, then adds the locale labels, and only then builds the
// three frames. Each row has to append to every column of its table that is not filled later, or
// the lists end up with different lengths.
py::tuple build_from_models(const py::object& /*self*/, const py::object& entity) {
    std::vector<py::object> models = sqlmodel_models();
    py::dict table_map;
    // Must be complete before the main loop, since a foreign key may point to a model that comes
    // later in the list. If two models share a table name, the later one is kept.
    for (const py::object& model : models) table_map[model.attr(KS("__table__")).attr(KS("name"))] = model;

    ColumnLists types(kEntityTypeColumns), attrs(kHostAttributeColumns), rels(kRelationColumns);
    py::object main_names = py::module_::import(kTamberl).attr(KS("obtain_model_main_attribute_names"));
    const py::str empty("");

    for (std::size_t i = 0; i < models.size(); ++i) {
        const py::object& model = models[i];
        py::object mapper = sa_inspect(model);
        py::list columns;
        for (py::handle column : mapper.attr(KS("columns"))) columns.append(column);
        py::object model_name = model.attr(KS("__name__"));
        py::object table_name = model.attr(KS("__table__")).attr(KS("name"));

        // A junction model yields a single "**" relation between its two sides and nothing else:
        // the continue skips its entity type, its attributes and the pairs per foreign key.
        if (is_relation_model(model)) {
            rels["SUBJECT_ENTITY_TYPE_NAME"].append(junction_side(columns, "eid_from", table_map));
            rels["SUBJECT_ENTITY_TYPE_COLUMNS"].append(py::list());
            rels["ENTITY_RELATION"].append(model_name);
            rels["ENTITY_RELATION_NAME"].append(model_name);
            rels["ENTITY_RELATION_DB_NAME"].append(table_name);
            py::object object_name = junction_side(columns, "eid_to", table_map);
            rels["OBJECT_ENTITY_TYPE"].append(object_name);
            rels["OBJECT_ENTITY_TYPE_NAME"].append(object_name);
            rels["OBJECT_ENTITY_TYPE_COLUMNS"].append(py::list());
            rels["CARDINALITY"].append("**");
            rels["COMPOSITE"].append(empty);
            continue;
        }

        // The number is the position among all models, junctions included, so it can have gaps:
        // with a junction in second place the types get 0 and 2. The attribute rows below store
        // the same number.
        types["ENTITY_TYPE"].append(py::int_(i));
        types["ENTITY_TYPE_NAME"].append(model_name);
        types["ENTITY_TYPE_DB_NAME"].append(table_name);
        py::object doc = model.attr(KS("__doc__"));
        py::object description = (doc.is_none() ? py::str("") : py::str(doc)).attr(KS("strip"))();
        // A missing or blank docstring falls back to the class name, so the description is not
        // left empty.
        types["ENTITY_TYPE_DESC"].append(truthy(description) ? description : model_name);

        for (py::handle column : columns) {
            // A foreign key column is left out of the attributes; it shows up in the relation
            // pairs further down.
            if (truthy(column.attr(KS("foreign_keys")))) continue;
            py::object field_name;
            try {
                // The mapped name can differ from the column's: class_ = Column("class") gives the
                // attribute name class_ and the database name class. A column for which the mapper
                // finds no property falls back to its own key.
                field_name = mapper.attr(KS("get_property_by_column"))(column).attr(KS("key"));
            } catch (py::error_already_set& e) {
                if (!is_ordinary(e)) throw;
                field_name = column.attr(KS("key"));
            }
            attrs["ENTITY_TYPE_NAME"].append(model_name);
            attrs["ENTITY_ATTR"].append(field_name);
            attrs["ENTITY_ATTR_NAME"].append(field_name);
            attrs["ENTITY_ATTR_DB_NAME"].append(column.attr(KS("name")));
            py::object comment = column.attr(KS("comment"));
            attrs["ENTITY_ATTR_DESC"].append(comment.is_none() || !truthy(comment) ? py::object(empty) : comment);
            attrs["ATTR_TYPE_ENTITY_TYPE"].append(py::int_(i));
            attrs["ATTR_TYPE_ENTITY_TYPE_NAME"].append(table_name);
            attrs["CARDINALITY"].append("11");
            // One list object goes into the three cells of this row, so changing it in place
            // through one cell would show in the others.
            py::list blank;
            blank.append(empty);
            attrs["FORMULA"].append(blank);
            attrs["CONST"].append(blank);
            attrs["CONSTRAINT_VALUE"].append(blank);
            py::object default_ = column.attr(KS("default"));
            if (default_.is_none()) {
                attrs["ENTITY_ATTR_DEFAULT_VALUE"].append(py::none());
            } else {
                // SQLAlchemy wraps a default in an object that carries the value as arg: default=5
                // arrives here as 5. A default without arg, such as a sequence, is passed on as
                // the object itself.
                py::object value = py::hasattr(default_, KS("arg")) ? default_.attr(KS("arg")) : default_;
                attrs["ENTITY_ATTR_DEFAULT_VALUE"].append(serialize_default_value(value));
            }
            attrs["ATTRIBUTE_TYPE_NAME"].append(py::type::of(column.attr(KS("type"))).attr(KS("__name__")));
            // Asked for by the mapped name, because model_fields is keyed by field names and not
            // by database names.
            py::object valid = extract_literal_field_valid_values(model, field_name);
            attrs["ENTITY_ATTR_VALID_VALUES"].append(!valid.is_none() && truthy(valid) ? py::object(json_dumps(valid)) : py::object(empty));
        }

        // An identifying name or code of the table by the column names; else the first title-like column.
        py::list main_columns = model_display_column_names(columns, table_name);
        // The fallback names are turned into database column names to agree with what the first
        // choice gives; a name without a matching column is kept as it is.
        if (main_columns.empty()) {
            for (py::handle name : main_names(model, 1)) {
                py::object column = get_column_by_key_or_name(columns, name);
                main_columns.append(column.is_none() ? py::reinterpret_borrow<py::object>(name) : column.attr(KS("name")));
            }
        }
        // One text per type: the columns first_name and last_name become "first_name,last_name".
        types["ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"].append(py::str(",").attr(KS("join"))(main_columns));

        // A second pass over the same columns for the foreign keys that the attribute loop
        // skipped; a column with several keys yields a pair for each.
        for (py::handle column : columns) {
            for (py::handle fk : column.attr(KS("foreign_keys"))) {
                py::object target = fk.attr(KS("column"));
                py::object referred_table = target.attr(KS("table")).attr(KS("name"));
                py::object referred_model = table_map.attr(KS("get"))(referred_table);
                py::object referred_name = referred_model.is_none() ? referred_table : referred_model.attr(KS("__name__"));
                // A key back to the same model, such as a parent_id, gives no relation. The
                // comparison is by the name just worked out, not by the class.
                if (referred_name.is_none() || !truthy(referred_name) || referred_name.equal(model_name)) continue;
                py::object constrained = column.attr(KS("name"));
                py::object referred_field = target.attr(KS("name"));
                // The relation takes the object's name, so two foreign keys to one model give rows
                // that differ only in their columns. The column lists are new on each call, so no
                // two rows share one.
                auto pair_row = [&](const py::object& subject, const py::object& subject_column, const py::object& object,
                                    const py::object& object_column, const char* cardinality) {
                    py::list subject_columns, object_columns;
                    subject_columns.append(subject_column);
                    object_columns.append(object_column);
                    rels["SUBJECT_ENTITY_TYPE_NAME"].append(subject);
                    rels["SUBJECT_ENTITY_TYPE_COLUMNS"].append(subject_columns);
                    rels["ENTITY_RELATION"].append(object);
                    rels["ENTITY_RELATION_NAME"].append(object);
                    rels["ENTITY_RELATION_DB_NAME"].append(object);
                    rels["OBJECT_ENTITY_TYPE"].append(object);
                    rels["OBJECT_ENTITY_TYPE_NAME"].append(object);
                    rels["OBJECT_ENTITY_TYPE_COLUMNS"].append(object_columns);
                    rels["CARDINALITY"].append(cardinality);
                    rels["COMPOSITE"].append(empty);
                };
                // For Order.customer_id pointing to Customer.id, the first row reads
                // Order(customer_id) "*1" Customer(id) and the second Customer(id) "1*"
                // Order(customer_id).
                pair_row(model_name, constrained, referred_name, referred_field, "*1");
                pair_row(referred_name, referred_field, model_name, constrained, "1*");
            }
        }
    }

    // Locale labels, once every model is gathered.
    py::object locale = entity.is_none() ? py::none() : py::getattr(entity, KS("nl_sentence_language"), py::none());
    // Walks one finished column and appends to another, which keeps both equally long. The locale
    // is None when there is no entity or it lacks the attribute.
    for (py::handle name : types["ENTITY_TYPE_NAME"])
        types["ENTITY_TYPE_NAME_LOCALE"].append(locale_label_for_entity(py::reinterpret_borrow<py::object>(name), locale));
    for (py::handle description : types["ENTITY_TYPE_DESC"]) types["ENTITY_TYPE_DESC_LOCALE"].append(description);
    for (py::handle name : attrs["ENTITY_TYPE_NAME"])
        attrs["ENTITY_TYPE_NAME_LOCALE"].append(locale_label_for_entity(py::reinterpret_borrow<py::object>(name), locale));
    for (py::handle name : attrs["ENTITY_ATTR_NAME"])
        attrs["ENTITY_ATTR_NAME_LOCALE"].append(locale_label_for_attribute(py::reinterpret_borrow<py::object>(name), locale));
    for (py::handle description : attrs["ENTITY_ATTR_DESC"]) attrs["ENTITY_ATTR_DESC_LOCALE"].append(description);
    for (py::handle name : rels["SUBJECT_ENTITY_TYPE_NAME"])
        rels["SUBJECT_ENTITY_TYPE_NAME_LOCALE"].append(locale_label_for_entity(py::reinterpret_borrow<py::object>(name), locale));
    // Relation names are copied without a label lookup, as merge_overrides does for the relations
    // it adds.
    for (py::handle name : rels["ENTITY_RELATION_NAME"]) rels["ENTITY_RELATION_NAME_LOCALE"].append(name);
    for (py::handle name : rels["OBJECT_ENTITY_TYPE_NAME"])
        rels["OBJECT_ENTITY_TYPE_NAME_LOCALE"].append(locale_label_for_entity(py::reinterpret_borrow<py::object>(name), locale));

    // The frames are built only now, because the locale columns had no cells before the loops
    // above.
    py::object entity_types = types.frame();
    log_table("schema_entity_types:", entity_types);
    py::object entity_attributes = attrs.frame();
    log_table("schema_entity_attributes:", entity_attributes);
    py::object relations = rels.frame();
    log_table("schema_relations:", relations);
    return py::make_tuple(entity_types, entity_attributes, relations);
}

}  // namespace

void bind_host_models(py::module_& m) {
    m.def("grellin_data_model_from_apps_models", &build_from_models, py::arg("self"), py::arg("entity"),
          "(schema_entity_types, schema_entity_attributes, schema_relations) of every table model of the "
          "process, labelled for the locale of entity.nl_sentence_language.");
}

}  // namespace kestrum::grellin
