// The one thing a suggested sentence is about: a host model class or an entity type of a connector's
// introspected schema, behind one small interface (label, related entities, categorical and numeric fields).
#include "kestrum/native/py_bridge.hpp"
#include "tarrow.hpp"

namespace kestrum::tarrow {

using namespace pybind11::literals;

namespace {

// Looked up inside the functions that need it, when they are called, so binding these classes does
// not itself import this module.
constexpr const char* kGrellin = "kestrum.modules.nlp.nlp_chat_logic.grellin";

// Holds a callable instead of a finished label, so the text is worked out when label() is called
// and can follow the locale passed then.
struct FieldRef {
    py::object name;
    py::object label_fn;
};

// The virtual destructor makes the type polymorphic, so deleting through the base is well defined.
// The four entity methods are not C++ virtuals: the derived classes override them as Python
// attributes in bind_entities.
struct IdentifiedEntity {
    virtual ~IdentifiedEntity() = default;
};

struct HostModelEntity : IdentifiedEntity {
    py::object model_cls;
};

// The three tables are Python references, so copying an entity shares the tables instead of
// duplicating them.
struct ConnectorEntity : IdentifiedEntity {
    py::object entity_type_name, entity_types, entity_attributes, relations;
};

// The Python error has to be set before the throw, because error_already_set picks up the pending
// error when it is constructed.
[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

py::object class_name(const py::object& model_cls) { return model_cls.attr("__name__"); }

// The cast moves the struct into a new Python-owned object. It works once bind_entities has
// registered FieldRef.
py::object make_field(py::object name, py::object label_fn) {
    return py::cast(FieldRef{std::move(name), std::move(label_fn)});
}

// Returns a pair of lists in the classifier's order: index 0 is served as the categorical fields,
// index 1 as the numeric ones. Nothing is cached, so categorical_fields() and numeric_fields()
// each run the classification again.
py::tuple host_fields(const HostModelEntity& self) {
    py::object classify = kestrum::native::import_name(kGrellin, "classify_columns_as_numeric_or_categorical");
    py::object pair = classify(self.model_cls);
    py::list halves[2];
    for (int half = 0; half < 2; ++half) {
        for (py::handle column : py::object(pair[py::int_(half)])) {
            py::object column_name = column.attr("name");
            // The column name is captured by value because the label is asked for long after this
            // loop has moved on. With is_model false, underscores are turned into blanks:
            // "unit_price" becomes "Unit Price" before translation.
            py::cpp_function label_fn(
                [column_name](py::object locale) {
                    return own("_display_label")(column_name, "is_model"_a = false, "locale"_a = locale);
                },
                py::arg("locale") = py::none());
            halves[half].append(make_field(column_name, label_fn));
        }
    }
    return py::make_tuple(halves[0], halves[1]);
}

// Reads both cells now, so the label function no longer needs the row. It accepts a locale to
// match the host fields' signature but ignores it, since the localised name already comes from the
// schema.
py::object field_ref(const py::object& row) {
    py::object name = row[py::str("ENTITY_ATTR_DB_NAME")];
    py::object locale_name = row[py::str("ENTITY_ATTR_NAME_LOCALE")];
    py::cpp_function label_fn(
        [name, locale_name](py::object) { return own("_connector_display_label")(name, locale_name); },
        py::arg("locale") = py::none());
    return make_field(name, label_fn);
}

// Mirrors host_fields, with the same order of halves, but the classifier gets the type name and
// the attribute table and returns rows, not column objects.
py::tuple connector_fields(const ConnectorEntity& self) {
    py::object classify = kestrum::native::import_name(kGrellin, "classify_db_columns_as_numeric_or_categorical");
    py::object pair = classify(self.entity_type_name, self.entity_attributes);
    py::list halves[2];
    for (int half = 0; half < 2; ++half) {
        for (py::handle row : py::object(pair[py::int_(half)])) {
            // The loop handle is borrowed from the iterator, so a reference of our own is taken
            // before the row is passed on.
            halves[half].append(field_ref(py::reinterpret_borrow<py::object>(row)));
        }
    }
    return py::make_tuple(halves[0], halves[1]);
}

// Finds this type's row to get its localised name. With no matching row, or no locale column, None
// is passed on and the label falls back to the prettified raw name.
py::object connector_label(const ConnectorEntity& self) {
    const py::object& table = self.entity_types;
    py::object locale_name = py::none();
    py::list names = column_values(table, "ENTITY_TYPE_NAME");
    const Py_ssize_t n = py::len(names);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The result is -1 when the comparison raises. It must be checked first, since -1 would
        // otherwise count as a match and leave a Python error pending.
        int same = PyObject_RichCompareBool(py::object(names[i]).ptr(), self.entity_type_name.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (!same) continue;
        if (has_column(table, "ENTITY_TYPE_NAME_LOCALE")) {
            locale_name = column_values(table, "ENTITY_TYPE_NAME_LOCALE")[i];
        }
        // The first matching row decides; later duplicates of the name are not looked at.
        break;
    }
    return own("_connector_display_label")(self.entity_type_name, locale_name);
}

// Builds a neighbour of an existing entity: a new name over the same three tables, so its own
// relations and fields can be asked for in turn.
py::object make_connector(py::object name, const ConnectorEntity& like) {
    ConnectorEntity e;
    e.entity_type_name = std::move(name);
    e.entity_types = like.entity_types;
    e.entity_attributes = like.entity_attributes;
    e.relations = like.relations;
    return py::cast(std::move(e));
}

}  // namespace

// The order of registration matters: pybind11 needs _IdentifiedEntity to be known before the two
// classes that name it as their base.
void bind_entities(py::module_& m) {
    py::class_<FieldRef>(m, "_FieldRef", py::dynamic_attr(), "One selectable field: its raw name and its label.")
        .def(py::init([](py::object name, py::object label_fn) { return FieldRef{std::move(name), std::move(label_fn)}; }),
             py::arg("name"), py::arg("label_fn"))
        .def_readwrite("name", &FieldRef::name)
        .def_readwrite("_label_fn", &FieldRef::label_fn)
        .def("label", [](const FieldRef& f, py::object locale) { return f.label_fn(locale); },
             py::arg("locale") = py::none());

    // Python code can create and subclass this base. Whatever a subclass does not define raises
    // NotImplementedError here.
    py::class_<IdentifiedEntity>(m, "_IdentifiedEntity", py::dynamic_attr(),
                                 "The thing a suggested sentence is about.")
        .def(py::init<>())
        .def("label", [](IdentifiedEntity&, py::object) -> py::object { not_implemented(); },
             py::arg("locale") = py::none())
        .def("related_entities", [](IdentifiedEntity&) -> py::object { not_implemented(); },
             "Every entity directly related to this one (one hop only).")
        .def("categorical_fields", [](IdentifiedEntity&) -> py::object { not_implemented(); })
        .def("numeric_fields", [](IdentifiedEntity&) -> py::object { not_implemented(); });

    py::class_<HostModelEntity, IdentifiedEntity>(m, "_HostModelEntity", py::dynamic_attr(),
                                                  "An entity over a host model class.")
        .def(py::init([](py::object model_cls) {
                 // Filled member by member because a type with a virtual destructor is not an
                 // aggregate and cannot be brace-initialised with its fields.
                 HostModelEntity e;
                 e.model_cls = std::move(model_cls);
                 return e;
             }),
             py::arg("model_cls"))
        .def_readwrite("model_cls", &HostModelEntity::model_cls)
        .def_property_readonly("raw_name", [](const HostModelEntity& e) { return class_name(e.model_cls); })
        .def("label",
             [](const HostModelEntity& e, py::object locale) {
                 // With is_model true the name is split at capitals, not at underscores:
                 // "SalesOrder" becomes "Sales Order" before translation.
                 return own("_display_label")(class_name(e.model_cls), "is_model"_a = true, "locale"_a = locale);
             },
             py::arg("locale") = py::none())
        .def("related_entities",
             [](const HostModelEntity& e) {
                 py::object find = kestrum::native::import_name(kGrellin, "find_directly_related_models");
                 py::list out;
                 for (py::handle cls : find(e.model_cls)) {
                     // Related classes are wrapped again, so callers get entities with the same
                     // interface and can walk on from them.
                     HostModelEntity related;
                     related.model_cls = py::reinterpret_borrow<py::object>(cls);
                     out.append(py::cast(std::move(related)));
                 }
                 return out;
             },
             "Every entity directly related to this one (one hop only).")
        .def("_fields", &host_fields)
        .def("categorical_fields", [](const HostModelEntity& e) { return py::object(host_fields(e)[0]); })
        .def("numeric_fields", [](const HostModelEntity& e) { return py::object(host_fields(e)[1]); })
        .def("__eq__",
             [](const HostModelEntity& e, py::object other) {
                 // An entity equals another entity over an equal class, and also the bare model
                 // class itself. The hash below is the class's own hash, so both forms find the
                 // same entry in a dict or set.
                 py::object value = py::isinstance<HostModelEntity>(other) ? other.cast<HostModelEntity&>().model_cls
                                                                          : other;
                 // Hands back the object the comparison produced, without forcing it to a bool.
                 PyObject* r = PyObject_RichCompare(e.model_cls.ptr(), value.ptr(), Py_EQ);
                 if (!r) throw py::error_already_set();
                 return py::reinterpret_steal<py::object>(r);
             })
        .def("__hash__", [](const HostModelEntity& e) { return py::hash(e.model_cls); })
        .def("__repr__", [](const HostModelEntity& e) {
            return py::str("_HostModelEntity(") + py::str(class_name(e.model_cls)) + py::str(")");
        });

    py::class_<ConnectorEntity, IdentifiedEntity>(m, "_ConnectorEntity", py::dynamic_attr(),
                                                  "An entity over one entity type of a connector's schema.")
        .def(py::init([](py::object name, py::object types, py::object attributes, py::object relations) {
                 ConnectorEntity e;
                 e.entity_type_name = std::move(name);
                 e.entity_types = std::move(types);
                 e.entity_attributes = std::move(attributes);
                 e.relations = std::move(relations);
                 return e;
             }),
             py::arg("entity_type_name"), py::arg("db_schema_entity_types"), py::arg("db_schema_entity_attributes"),
             py::arg("db_schema_relations"))
        .def_readwrite("entity_type_name", &ConnectorEntity::entity_type_name)
        .def_readwrite("_entity_types", &ConnectorEntity::entity_types)
        .def_readwrite("_entity_attributes", &ConnectorEntity::entity_attributes)
        .def_readwrite("_relations", &ConnectorEntity::relations)
        .def_property_readonly("raw_name", [](const ConnectorEntity& e) { return e.entity_type_name; })
        .def("label", [](const ConnectorEntity& e, py::object) { return connector_label(e); },
             py::arg("locale") = py::none())
        .def("related_entities",
             [](const ConnectorEntity& e) {
                 py::object find = kestrum::native::import_name(kGrellin, "find_directly_related_db_entities");
                 py::list out;
                 // The helper returns names, not rows; make_connector gives each one the tables of
                 // this entity.
                 for (py::handle name : find(e.entity_type_name, e.relations)) {
                     out.append(make_connector(py::reinterpret_borrow<py::object>(name), e));
                 }
                 return out;
             },
             "Every entity directly related to this one (one hop only).")
        .def("_fields", &connector_fields)
        .def("categorical_fields", [](const ConnectorEntity& e) { return py::object(connector_fields(e)[0]); })
        .def("numeric_fields", [](const ConnectorEntity& e) { return py::object(connector_fields(e)[1]); })
        .def_static("_field_ref", &field_ref, py::arg("row"))
        .def("__eq__",
             [](const ConnectorEntity& e, py::object other) {
                 // Unlike a host entity, which equals its bare class, a connector entity does not
                 // equal its plain type name.
                 if (!py::isinstance<ConnectorEntity>(other)) return false;
                 // Only the names are compared; the tables play no part. The hash follows the same
                 // rule, built from the name and a class tag, so equal entities hash alike.
                 int r = PyObject_RichCompareBool(e.entity_type_name.ptr(),
                                                  other.cast<ConnectorEntity&>().entity_type_name.ptr(), Py_EQ);
                 if (r < 0) throw py::error_already_set();
                 return r == 1;
             })
        .def("__hash__",
             [](const ConnectorEntity& e) { return py::hash(py::make_tuple("_ConnectorEntity", e.entity_type_name)); })
        .def("__repr__", [](const ConnectorEntity& e) {
            return py::str("_ConnectorEntity(") + py::str(e.entity_type_name) + py::str(")");
        });

    // Lets callers pass either a model class or a finished entity and go on with the common
    // interface.
    m.def(
        "_as_identified_entity",
        [](py::object value) -> py::object {
            // An entity comes back as the same object, so attributes set on it from Python are
            // kept.
            if (py::isinstance<IdentifiedEntity>(value)) return value;
            // Any other value is taken to be a model class without a check, so an unsuitable one
            // shows up later, when its name or fields are read.
            HostModelEntity e;
            e.model_cls = std::move(value);
            return py::cast(std::move(e));
        },
        py::arg("model_cls_or_entity"));
}

}  // namespace kestrum::tarrow
