// Shared pieces of the command writers.
#include "compose_helpers.hpp"

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/sql_dialects.hpp"
#include "schema_lookups.hpp"

namespace kestrum::ostrin::compose {

namespace {
bool instance_of(py::handle value, const char* cls) {
    int r = PyObject_IsInstance(value.ptr(), name(cls).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::string first_cell(py::handle rows, const char* column, const std::string& what) {
    if (py::bool_(rows.attr("empty")))
        native::raise_python(PyExc_KeyError, what);
    py::object cell = rows[py::str(column)].attr("iloc")[py::int_(0)];
    return text(cell);
}
}  // namespace

Kind kind_of(py::handle element) {
    if (instance_of(element, "schema_entity_type_class")) return Kind::Entity;
    if (instance_of(element, "schema_attribute_class")) return Kind::Attribute;
    if (instance_of(element, "schema_relation_class")) return Kind::Relation;
    return Kind::Other;
}

std::string text(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return py::cast<std::string>(value);
    return py::cast<std::string>(py::str(value));
}

bool is_blank_text(py::handle value) { return is_blank(value); }

bool is_sql(py::handle type) {
    if (!PyUnicode_Check(type.ptr())) return false;
    std::string t = py::cast<std::string>(type);
    return t == "SQL" || t == "ORM SQL";
}

bool is_rql(py::handle type) { return PyUnicode_Check(type.ptr()) && py::cast<std::string>(type) == "RQL"; }

bool contains(py::handle element_type, const char* word) {
    return PyUnicode_Check(element_type.ptr()) && py::cast<std::string>(element_type).find(word) != std::string::npos;
}

bool in_list(py::handle list, py::handle key) {
    int r = PySequence_Contains(list.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::string entity_table(QueryParser&, py::handle types, py::handle entity_type_name) {
    py::object rows = obtain_entity_type_metadata(py::reinterpret_borrow<py::object>(entity_type_name),
                                                  py::reinterpret_borrow<py::object>(types));
    return first_cell(rows, "ENTITY_TYPE_DB_NAME", "entity type " + text(py::repr(entity_type_name)) +
                                                       " has no row in the schema");
}

std::string attribute_column(QueryParser&, py::handle attributes, py::handle subject, py::handle attribute) {
    py::object rows = obtain_entity_attribute_metadata(py::reinterpret_borrow<py::object>(subject),
                                                       py::reinterpret_borrow<py::object>(attribute),
                                                       py::reinterpret_borrow<py::object>(attributes));
    return first_cell(rows, "ENTITY_ATTR_DB_NAME",
                      "attribute " + text(py::repr(attribute)) + " of " + text(py::repr(subject)) +
                          " has no row in the schema");
}

std::string relation_table(QueryParser& p, py::handle relation, py::handle subject, py::handle object) {
    py::object rows = obtain_relation_metadata(py::reinterpret_borrow<py::object>(relation), p.schema_relations,
                                               py::reinterpret_borrow<py::object>(subject),
                                               py::reinterpret_borrow<py::object>(object));
    return first_cell(rows, "ENTITY_RELATION_DB_NAME",
                      "relation " + text(py::repr(relation)) + " between " + text(py::repr(subject)) + " and " +
                          text(py::repr(object)) + " has no row in the schema");
}

std::string quote(QueryParser& p, const std::string& n) { return native::quote_sql_identifier(p.sql_dialect(), n); }

std::string quote_always(QueryParser& p, const std::string& n) {
    return native::quote_sql_identifier_always(p.sql_dialect(), n);
}

std::vector<std::string> primary_keys(const std::string& table, py::object* model_out) {
    std::vector<std::string> keys;
    if (model_out) *model_out = py::none();
    try {
        py::object model = name("dw_obtain_model_by_name")(table);
        if (model_out) *model_out = model;
        if (model.is_none()) return keys;
        py::object mapper = py::module_::import("sqlalchemy").attr("inspect")(model);
        for (py::handle column : mapper.attr("primary_key")) keys.push_back(text(column.attr("name")));
    } catch (py::error_already_set&) {
        keys.clear();
    }
    return keys;
}

std::string entity_alias(const std::string& table, const py::object& model) {
    std::string base;
    if (model && !model.is_none()) {
        base = py::cast<std::string>(py::str(model.attr("__name__")).attr("lower")());
    } else {
        base = table;
        for (std::size_t at; (at = base.find("cw_")) != std::string::npos;) base.erase(at, 3);
    }
    return base + "__eid";
}

std::vector<std::string> main_attribute_names(py::handle types, const char* column, py::handle value) {
    std::vector<std::string> names;
    if (!py::bool_(types.attr("columns").attr("__contains__")("ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"))) return names;
    py::object mask = types[py::str(column)].attr("__eq__")(value);
    py::object values = types.attr("loc")[py::make_tuple(mask, "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES")];
    py::object flat = name("_normalize_attribute_name_list")(values);
    for (py::handle n : flat) names.push_back(text(n));
    return names;
}

bool is_host_database(QueryParser& p) {
    return py::bool_(name("_is_local_connector")(p.DbConnector_entity_element));
}

std::string translated(const char* word) { return text(name("_")(word)); }

std::string separator(long count) { return count == 1 ? " " : " , "; }

py::object pair_key(py::handle a, py::handle b) { return py::make_tuple(a, b); }

}  // namespace kestrum::ostrin::compose
