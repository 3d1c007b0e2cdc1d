// Field defaults as plain cell values, and the literal values a field's declared type allows.
#include "grellin.hpp"

namespace kestrum::grellin {

// The tests run from cheap to costly: plain values leave at once, callables are reduced to a name,
// and only what remains is tried with pickle.
py::object serialize_default_value(const py::object& value) {
    if (value.is_none()) return value;
    PyObject* raw = value.ptr();
    if (PyUnicode_Check(raw) || PyLong_Check(raw) || PyFloat_Check(raw) || PyBytes_Check(raw)) return value;  // bool is an int
    // A function or class such as list gives "list"; a callable object without a name, such as a
    // functools.partial, gives its text form.
    if (PyCallable_Check(raw)) {
        if (py::hasattr(value, KS("__name__"))) return value.attr(KS("__name__"));
        return py::str(value);
    }
    try {
        // Only a trial: the bytes are dropped, and success means the value itself is returned.
        lib("pickle").attr(KS("dumps"))(value);
        return value;
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return py::str(value);
    }
}

py::object extract_literal_field_valid_values(const py::object& model, const py::object& field_name) {
    py::object fields = py::getattr(model, KS("model_fields"), py::none());
    // A class without model_fields, or with none declared, simply has no literal values.
    if (fields.is_none() || !truthy(fields)) return py::none();
    if (!fields.contains(field_name)) return py::none();
    py::object annotation = py::getattr(fields.attr(KS("__getitem__"))(field_name), "annotation", py::none());
    if (annotation.is_none()) return py::none();
    py::module_ typing = lib("typing");
    py::object get_origin = typing.attr(KS("get_origin"));
    py::object get_args = typing.attr(KS("get_args"));
    py::object origin = get_origin(annotation);
    // Optional[X], Union[X, None] and X | None all count as the union.
    bool is_union = origin.is(typing.attr(KS("Union"))) || origin.is(lib("types").attr(KS("UnionType")));
    if (is_union) {
        py::object none_type = py::type::of(py::none());
        py::list members;
        for (py::handle arg : get_args(annotation)) {
            if (!arg.is(none_type)) members.append(arg);
        }
        // Literal["a", "b"] | None leaves one member, which then replaces the annotation.
        // Literal["a"] | int leaves two, stays a union and ends in None below.
        if (members.size() == 1) {
            annotation = members[0];
            // Computed anew, because the test below must see the inner type and not the union.
            origin = get_origin(annotation);
        }
    }
    if (!origin.is(typing.attr(KS("Literal")))) return py::none();
    py::list values;
    // Keeps the order in which the values were declared.
    for (py::handle arg : get_args(annotation)) values.append(arg);
    return values;
}

void bind_field_values(py::module_& m) {
    m.def("_serialize_default_value", &serialize_default_value, py::arg("default_value"),
          "A column default as a plain value: None, texts, numbers, booleans and bytes unchanged, a callable's "
          "name, a picklable value unchanged, anything else its text form.");
    m.def("_extract_literal_field_valid_values", &extract_literal_field_valid_values, py::arg("model"),
          py::arg("field_name"),
          "The values of a field typed as a Literal (directly or as an optional), as a new list; None otherwise.");
}

}  // namespace kestrum::grellin
