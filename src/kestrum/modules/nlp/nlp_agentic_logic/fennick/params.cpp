// Parameter records of route tools: the type name of an annotation, the fields of a request-body
// model, and a default value as the registry file can hold it.
#include "kestrum/native/py_bridge.hpp"
#include "tool_list.hpp"

namespace kestrum::fennick::tools {

namespace {

// pydantic's undefined-default marker, None when it cannot be loaded.
py::object undefined_marker() {
    // Without pydantic_core the marker is None. body_model_params still works then: a declared
    // default of None matches the marker and its value stays None, which is the same result.
    try {
        return native::import_name("pydantic_core", "PydanticUndefined");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return py::none();
    }
}

// The annotation itself, or its one member other than None when it is a union.
py::object without_none(py::object annotation) {
    // A union has two spellings: Optional[X] carries typing.Union as its __origin__, while X |
    // None can be an instance of types.UnionType, so both are tested.
    py::object origin = attr_or_none(annotation, "__origin__");
    bool is_union = origin.is(native::loaded_module("typing").attr("Union"));
    if (!is_union) {
        int r = PyObject_IsInstance(annotation.ptr(), native::loaded_module("types").attr("UnionType").ptr());
        if (r < 0) throw py::error_already_set();
        is_union = r == 1;
    }
    if (!is_union) return annotation;
    py::object args = attr_or_none(annotation, "__args__");
    if (args.is_none()) return annotation;
    py::list members;
    // The members of a union are types, so None appears as NoneType and is matched by identity
    // with the type of None.
    for (py::handle member : py::iter(args))
        if (member.ptr() != reinterpret_cast<PyObject*>(Py_TYPE(Py_None))) members.append(member);
    // Optional[int] leaves one member and gives int. Union[int, str, None] leaves two, so the
    // whole annotation comes back, None included.
    return py::len(members) == 1 ? py::object(members[0]) : annotation;
}

}  // namespace

py::object type_name(py::handle annotation) {
    if (annotation.is(native::loaded_module("inspect").attr("Parameter").attr("empty"))) return py::str("str");
    // Parametrised containers are recognised by __origin__: list[int] gives "array". A bare list
    // has no __origin__ and falls through to its __name__, giving "list".
    py::object origin = attr_or_none(annotation, "__origin__");
    if (origin.ptr() == reinterpret_cast<PyObject*>(&PyList_Type)) return py::str("array");
    if (origin.ptr() == reinterpret_cast<PyObject*>(&PyDict_Type)) return py::str("object");
    py::object name = attr_or_none(annotation, "__name__");
    if (!name.is_none() || PyObject_HasAttrString(annotation.ptr(), "__name__"))
        return py::str(name).attr("lower")();
    // Reached by objects without a __name__, such as an annotation kept as a string, whose own
    // text is returned.
    return py::str(annotation);
}

py::object serialize_default(py::handle value) {
    if (value.is_none()) return py::none();
    PyObject* v = value.ptr();
    // bool passes PyLong_Check because it is a subclass of int, so True stays a boolean. A
    // container becomes text: the default [1, 2] is held as "[1, 2]".
    if (PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v)) return py::reinterpret_borrow<py::object>(value);
    return py::str(value);
}

py::list body_model_params(py::handle model) {
    py::object undefined = undefined_marker();
    py::list records;
    py::object fields = model.attr("model_fields");
    for (py::handle item : py::iter(fields.attr("items")())) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object name = pair[0];
        py::object info = pair[1];
        py::object annotation = without_none(info.attr("annotation"));
        bool required = truthy(info.attr("is_required")());
        py::object value = py::none();
        if (!required) {
            py::object declared = info.attr("default");
            // A field with a default factory is not required, yet its default is the undefined
            // marker. Its record then says required False with default None, and the factory is
            // not called.
            if (!declared.is(undefined)) value = declared;
        }
        py::dict record;
        record["name"] = name;
        // The annotation has been through without_none, so an Optional[int] field is recorded as
        // "int"; that it may be left out shows in "required".
        record["type"] = type_name(annotation);
        record["required"] = py::bool_(required);
        record["default"] = serialize_default(value);
        py::object description = attr_or_none(info, "description");
        // The key is left out when there is no text, so readers of a record must not expect
        // "description" to be present.
        if (!description.is_none() && truthy(description)) record["description"] = description;
        records.append(record);
    }
    return records;
}

void bind_params(py::module_& m) {
    m.def("_type_name", &type_name, py::arg("annotation"),
          "The type name of an annotation: 'str' without one, 'array'/'object' for list[...]/dict[...], "
          "else its lower-cased __name__ or its text.");
    m.def("_serialize_default", &serialize_default, py::arg("val"),
          "A default as the registry holds it: None, a bool/int/float/str as it is, anything else as its text.");
    m.def("_body_model_params", &body_model_params, py::arg("model"),
          "The parameter records of a request-body model's fields, in declaration order.");
}

}  // namespace kestrum::fennick::tools
