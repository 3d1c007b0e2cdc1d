// What the command writers ask of the three schema tables: an attribute's type and valid values, the
// rows of an entity type, an attribute or a relation (selections of the table, rows in table order
// with their labels), and the quoting of an identifier for the target database.
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/sql_dialects.hpp"
#include "kestrum/native/sql_type_text.hpp"
#include "ostrin.hpp"
#include "schema_lookups.hpp"

namespace kestrum::ostrin {

namespace {

py::object equals(py::handle table, const char* column, py::handle value) {
    return table[py::str(column)].attr(KS("__eq__"))(value);
}

py::object lowered_equals(py::handle table, const char* column, py::handle value) {
    return table[py::str(column)].attr(KS("astype"))(py::module_::import("builtins").attr(KS("str"))).attr(KS("str")).attr(
               "lower")()
        .attr(KS("__eq__"))(value.attr(KS("lower"))());
}

py::object select(py::handle table, py::handle mask) { return table.attr(KS("loc"))[mask]; }

py::tuple get_attribute_info(py::object attribute_name, py::object subject_name, py::object attributes) {
    py::object mask =
        equals(attributes, "ENTITY_ATTR_NAME", attribute_name).attr(KS("__and__"))(equals(attributes, "ENTITY_TYPE_NAME", subject_name));
    py::str attribute_type("");
    if (py::bool_(attributes.attr(KS("columns")).attr(KS("__contains__"))("ATTRIBUTE_TYPE_NAME"))) {
        py::list cells = attributes.attr(KS("loc"))[py::make_tuple(mask, "ATTRIBUTE_TYPE_NAME")].attr(KS("tolist"))();
        if (py::len(cells) > 0) attribute_type = native::sql_type_text(cells[0]).attr(KS("split"))("(")[py::int_(0)];
    }
    py::list values = attributes.attr(KS("loc"))[py::make_tuple(mask, "CONSTRAINT_VALUE")].attr(KS("tolist"))();
    return py::make_tuple(attribute_type, values);
}

}  // namespace

py::object obtain_entity_type_metadata(py::object entity_type_name, py::object entity_types) {
    py::object rows = select(entity_types, equals(entity_types, "ENTITY_TYPE_NAME", entity_type_name));
    if (py::bool_(rows.attr(KS("empty"))) && PyUnicode_Check(entity_type_name.ptr()))
        rows = select(entity_types, lowered_equals(entity_types, "ENTITY_TYPE_NAME", entity_type_name));
    return rows;
}

py::object obtain_entity_attribute_metadata(py::object entity_type_name, py::object attribute_name,
                                            py::object attributes) {
    py::object rows = select(attributes, equals(attributes, "ENTITY_TYPE_NAME", entity_type_name)
                                             .attr(KS("__and__"))(equals(attributes, "ENTITY_ATTR_NAME", attribute_name)));
    if (py::bool_(rows.attr(KS("empty"))) && PyUnicode_Check(entity_type_name.ptr()) &&
        PyUnicode_Check(attribute_name.ptr()))
        rows = select(attributes, lowered_equals(attributes, "ENTITY_TYPE_NAME", entity_type_name)
                                      .attr(KS("__and__"))(lowered_equals(attributes, "ENTITY_ATTR_NAME", attribute_name)));
    return rows;
}

py::object obtain_relation_metadata(py::object relation_name, py::object relations, py::object subject_name,
                                    py::object object_name) {
    py::object mask = py::none();
    auto add = [&](const char* column, const py::object& value) {
        if (PyUnicode_Check(value.ptr()) && value.cast<std::string>() == "*") return;
        py::object m = equals(relations, column, value);
        mask = mask.is_none() ? m : mask.attr(KS("__and__"))(m);
    };
    add("ENTITY_RELATION_NAME", relation_name);
    add("SUBJECT_ENTITY_TYPE_NAME", subject_name);
    add("OBJECT_ENTITY_TYPE_NAME", object_name);
    if (mask.is_none()) return relations.attr(KS("loc"))[py::slice(py::none(), py::none(), py::none())];
    return select(relations, mask);
}

py::object named_dialect(py::handle dialect) {
    py::object resolved = native::resolve_sql_dialect(dialect);
    py::object style = py::getattr(resolved, KS("paramstyle"), py::none());
    if (PyUnicode_Check(style.ptr()) && style.cast<std::string>() == "named") return resolved;
    return py::type::of(resolved)(py::arg("paramstyle") = "named");
}

py::object quote_identifier_if_reserved(py::object identifier, py::object dialect) {
    if (!PyUnicode_Check(identifier.ptr())) return identifier;
    return py::str(native::quote_sql_identifier(named_dialect(dialect), identifier.cast<std::string>()));
}

void bind_schema_lookups(py::module_& m) {
    using py::arg;
    define("get_attribute_info", py::cpp_function(&get_attribute_info, py::name("get_attribute_info"), py::scope(m),
                                                  arg("schema_attribute_name"), arg("schema_subject_name"),
                                                  arg("schema_entity_attributes")));
    define("obtain_entity_type_metadata",
           py::cpp_function(&obtain_entity_type_metadata, py::name("obtain_entity_type_metadata"), py::scope(m),
                            arg("entity_type_name"), arg("schema_entity_types")));
    define("obtain_entity_attribute_metadata",
           py::cpp_function(&obtain_entity_attribute_metadata, py::name("obtain_entity_attribute_metadata"),
                            py::scope(m), arg("entity_type_name"), arg("schema_attribute_name"),
                            arg("schema_entity_attributes")));
    define("obtain_relation_metadata",
           py::cpp_function(&obtain_relation_metadata, py::name("obtain_relation_metadata"), py::scope(m),
                            arg("relation_name"), arg("schema_relations"), arg("schema_subject_name") = "*",
                            arg("schema_object_name") = "*"));
    define("_quote_sql_identifier_if_reserved",
           py::cpp_function(&quote_identifier_if_reserved, py::name("_quote_sql_identifier_if_reserved"),
                            py::scope(m), arg("identifier_name"), py::kw_only(), arg("dialect") = py::none()));
}

}  // namespace kestrum::ostrin
