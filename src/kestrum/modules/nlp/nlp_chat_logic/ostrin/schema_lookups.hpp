#pragma once
// The schema-table lookups, for the command writers of the module.
#include "ostrin.hpp"

namespace kestrum::ostrin {

py::object obtain_entity_type_metadata(py::object entity_type_name, py::object entity_types);
py::object obtain_entity_attribute_metadata(py::object entity_type_name, py::object attribute_name,
                                            py::object attributes);
py::object obtain_relation_metadata(py::object relation_name, py::object relations, py::object subject_name,
                                    py::object object_name);
// The dialect to write for (None: the host's; a text names one) with paramstyle "named": the text is run
// without parameters, so a % in a name is never doubled.
py::object named_dialect(py::handle dialect);
// The name as the dialect writes it (unchanged when it is no text); None is the host's dialect.
py::object quote_identifier_if_reserved(py::object identifier, py::object dialect);

}  // namespace kestrum::ostrin
