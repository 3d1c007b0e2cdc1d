// The neighbours of one entity type: for a host model through the ORM mapping, for a connector entity
// type through its schema tables; and the numeric/categorical split of a connector entity's columns.
#include <algorithm>

#include "grellin.hpp"

namespace kestrum::grellin {

namespace {

// Classes compared by identity, in discovery order.
struct Placed {
    // Borrowed pointers without a reference count. They stay valid because the caller's model and
    // the models vector in find_related_models outlive this object. The list also holds the
    // starting model, which never enters related.
    std::vector<PyObject*> seen;
    py::list related;

    bool contains(const py::handle& model) const {
        return std::find(seen.begin(), seen.end(), model.ptr()) != seen.end();
    }
    void add(const py::handle& candidate) {
        // None is accepted and ignored, so the result of a table_map lookup can be passed straight
        // in when no model owns the table.
        if (candidate.is_none() || contains(candidate)) return;
        seen.push_back(candidate.ptr());
        related.append(candidate);
    }
};

// Gives None instead of an error for a class without a mapped table.
py::object table_name_of(const py::handle& model) {
    py::object table = py::getattr(model, KS("__table__"), py::none());
    if (table.is_none()) return py::none();
    return py::getattr(table, KS("name"), py::none());
}

py::list referenced_tables(const py::handle& column) {
    py::list tables;
    for (py::handle fk : column.attr(KS("foreign_keys"))) {
        py::object name = fk.attr(KS("column")).attr(KS("table")).attr(KS("name"));
        if (!tables.contains(name)) tables.append(name);
    }
    return tables;
}

// Works in three passes over one shared Placed, so a model found by an earlier pass keeps its
// place and is not added again.
py::list find_related_models(const py::object& model_cls) {
    std::vector<py::object> models = sqlmodel_models();
    py::dict table_map;
    for (const py::object& model : models) {
        py::object name = table_name_of(model);
        // Keyed by the bare table name; when two models share a name, the later one in the list is
        // kept.
        if (!name.is_none()) table_map[name] = model;
    }
    py::object own = table_name_of(model_cls);
    Placed placed;
    // Marking the starting model as seen keeps it out of the result when a foreign key points back
    // to its own table.
    placed.seen.push_back(model_cls.ptr());

    // Targets of the model's own foreign keys; a model that cannot be read ends this step quietly.
    try {
        for (py::handle column : sa_inspect(model_cls).attr(KS("columns"))) {
            for (py::handle fk : column.attr(KS("foreign_keys"))) {
                placed.add(table_map.attr(KS("get"))(fk.attr(KS("column")).attr(KS("table")).attr(KS("name"))));
            }
        }
    } catch (py::error_already_set& e) {
        // Models placed before the error stay in the result, and the later passes still run.
        if (!is_ordinary(e)) throw;
    }
    // Both remaining passes match on this table name, so without it they could find nothing.
    if (own.is_none() || !truthy(own)) return placed.related;

    // Models holding a foreign key to this model's table.
    for (const py::object& model : models) {
        // Junction models are left out here because the last pass goes through them to the model
        // on the other side.
        if (placed.contains(model) || is_relation_model(model)) continue;
        py::object columns;
        try {
            columns = sa_inspect(model).attr(KS("columns"));
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            // A model that cannot be inspected is skipped alone; the others are still examined.
            continue;
        }
        for (py::handle column : columns) {
            bool refers = false;
            for (py::handle fk : column.attr(KS("foreign_keys"))) {
                py::object target_table = fk.attr(KS("column")).attr(KS("table")).attr(KS("name"));
                if (target_table.equal(own)) refers = true;
            }
            if (refers) {
                placed.add(model);
                break;
            }
        }
    }

    // The far side of junction models.
    for (const py::object& junction : models) {
        if (!is_relation_model(junction)) continue;
        py::list columns;
        try {
            for (py::handle column : sa_inspect(junction).attr(KS("columns"))) columns.append(column);
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            continue;
        }
        py::object from = get_column_by_key_or_name(columns, py::str("eid_from"));
        py::object to = get_column_by_key_or_name(columns, py::str("eid_to"));
        // A junction counts only when it has both end columns, eid_from and eid_to.
        if (from.is_none() || to.is_none()) continue;
        py::list from_tables = referenced_tables(from), to_tables = referenced_tables(to);
        // Both directions are tested independently. With eid_from pointing to patient and eid_to
        // to drug, starting from patient adds the drug model, and starting from drug adds the
        // patient model. If both ends point to the starting table, both tests hold and add() drops
        // the model as already seen.
        if (from_tables.contains(own)) {
            for (py::handle table : to_tables) placed.add(table_map.attr(KS("get"))(table));
        }
        if (to_tables.contains(own)) {
            for (py::handle table : from_tables) placed.add(table_map.attr(KS("get"))(table));
        }
    }
    return placed.related;
}

// Uses the length because the truth value of a pandas DataFrame raises an error.
bool has_rows(const py::object& table) { return !table.is_none() && py::len(table) > 0; }

// tolist() turns the column into plain Python values, and each is held by its own reference after
// the temporary list is gone.
std::vector<py::object> column_values(const py::object& table, const char* column) {
    std::vector<py::object> values;
    for (py::handle value : table.attr(KS("__getitem__"))(column).attr(KS("tolist"))())
        values.push_back(py::reinterpret_borrow<py::object>(value));
    return values;
}

// Names are collected in two sweeps and then filtered. For A with the rows (A,B), (C,A), (A,C),
// (A,A), the subject sweep gives B, C, A and the object sweep adds C, A; the result is B, C.
py::list find_related_db_entities(const py::object& entity_type_name, const py::object& relations) {
    py::list result;
    if (!has_rows(relations)) return result;
    std::vector<py::object> subjects = column_values(relations, "SUBJECT_ENTITY_TYPE_NAME");
    std::vector<py::object> objects = column_values(relations, "OBJECT_ENTITY_TYPE_NAME");
    std::vector<py::object> ordered;
    for (std::size_t i = 0; i < subjects.size(); ++i)
        if (subjects[i].equal(entity_type_name)) ordered.push_back(objects[i]);
    for (std::size_t i = 0; i < objects.size(); ++i)
        if (objects[i].equal(entity_type_name)) ordered.push_back(subjects[i]);
    for (const py::object& name : ordered) {
        if (name.equal(entity_type_name) || result.contains(name)) continue;
        result.append(name);
    }
    return result;
}

py::tuple classify_db_columns(const py::object& entity_type_name, const py::object& attributes) {
    py::list categorical, numeric;
    if (!has_rows(attributes)) return py::make_tuple(categorical, numeric);
    // The five lists come from one table, so index i means the same row in each of them.
    std::vector<py::object> owners = column_values(attributes, "ENTITY_TYPE_NAME");
    std::vector<py::object> is_pk = column_values(attributes, "ENTITY_ATTR_IS_PK");
    std::vector<py::object> is_fk = column_values(attributes, "ENTITY_ATTR_IS_FK");
    std::vector<py::object> db_names = column_values(attributes, "ENTITY_ATTR_DB_NAME");
    std::vector<py::object> types = column_values(attributes, "ATTRIBUTE_TYPE_NAME");
    // iloc selects by position, which matches the loop counter even when the table was filtered
    // and its index labels have gaps.
    py::object iloc = attributes.attr(KS("iloc"));
    for (std::size_t i = 0; i < owners.size(); ++i) {
        if (!owners[i].equal(entity_type_name)) continue;
        // Key columns and sensitive names are dropped from both lists, so the two results together
        // can be shorter than the entity's attribute rows.
        if (truthy(is_pk[i]) || truthy(is_fk[i]) || is_sensitive_field_name(db_names[i])) continue;
        py::object row = iloc.attr(KS("__getitem__"))(py::int_(i));
        (is_numeric_column_type(types[i]) ? numeric : categorical).append(row);
    }
    // Categorical rows come first; callers unpack the pair by position.
    return py::make_tuple(categorical, numeric);
}

}  // namespace

// The bound functions sit in an unnamed namespace, so code outside reaches them through these
// Python names, which differ from the C++ ones.
void bind_related(py::module_& m) {
    m.def("find_directly_related_models", &find_related_models, py::arg("model_cls"),
          "The models directly related to one host model: targets of its foreign keys, models with a foreign "
          "key to it, then the far sides of junction models; without duplicates and without the model.");
    m.def("find_directly_related_db_entities", &find_related_db_entities, py::arg("entity_type_name"),
          py::arg("db_schema_relations"),
          "The schema names related to a connector entity type in a relations table, subject direction "
          "first, without repeats and without the entity type itself.");
    m.def("classify_db_columns_as_numeric_or_categorical", &classify_db_columns, py::arg("entity_type_name"),
          py::arg("db_schema_entity_attributes"),
          "(categorical_rows, numeric_rows): the attribute rows of a connector entity type other than key "
          "and credential-named columns, split by their reflected type.");
}

}  // namespace kestrum::grellin
