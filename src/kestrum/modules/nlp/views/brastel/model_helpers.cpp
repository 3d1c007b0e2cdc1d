// The model table and key helpers of the conversion, and the text hook that returns its input.
#include "brastel.hpp"

namespace kestrum::brastel {

// Registers helpers that read a model through Python attributes at call time, so a class needs no
// C++ declaration. The text hook escapes nothing, whatever its name says.
void bind_model_helpers(py::module_& m) {
    m.def(
        "_get_table_name",
        [](py::object model) -> py::object {
            // The None default lets an unmapped class give the empty string instead of raising
            // AttributeError.
            py::object table = py::getattr(model, "__table__", py::none());
            if (table.is_none()) return py::str("");
            return table.attr("name");
        },
        py::arg("model"), "The SQL table name of a mapped model class; the empty string without a table.");
    m.def(
        "_get_primary_key_column",
        [m](py::object model) -> py::object {
            py::object mapper = py::module_::import("sqlalchemy").attr("inspect")(model);
            py::object keys = mapper.attr("primary_key");
            // Of a composite key only the first column is returned; the others are dropped.
            if (py::len(keys) == 0) return py::none();
            return keys[py::int_(0)];
        },
        py::arg("model"), "The first primary-key column of a mapped model, or None.");
    m.def(
        "xml_escape", [](py::object text_to_xml_escape) { return text_to_xml_escape; }, py::arg("text_to_xml_escape"),
        "Returns its argument unchanged.");
}

}  // namespace kestrum::brastel
