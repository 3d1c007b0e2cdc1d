// Integer values against the range of their column on a dialect.
#include "kestrum/native/key_ranges.hpp"

#include <string>

#include "kestrum/native/sql_dialects.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::native {

namespace {

// The C call answers -1 with a Python exception set when the check itself raises; that is passed
// on as a C++ exception, not read as "no".
bool is_instance(py::handle object, const py::object& cls) {
    int r = PyObject_IsInstance(object.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool less(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The number of bits of an integer column type on a dialect; 0 for a type that is not an integer one.
int integer_bits(py::object type, const std::string& dialect_name) {
    // A TypeDecorator wraps a column type without being a subclass of it, so the wrapped type is
    // taken out first; otherwise a decorated integer would count as not an integer.
    py::module_ sa = py::module_::import("sqlalchemy");
    if (is_instance(type, sa.attr(KS("types")).attr(KS("TypeDecorator")))) type = type.attr(KS("impl_instance"));
    if (!is_instance(type, sa.attr(KS("Integer")))) return 0;
    // BigInteger and SmallInteger are themselves subclasses of Integer, so both must be told apart
    // before the plain 32-bit case. SQLite comes first because its width is the same for all of
    // them.
    if (dialect_name == "sqlite" || is_instance(type, sa.attr(KS("BigInteger")))) return 64;
    if (is_instance(type, sa.attr(KS("SmallInteger")))) return 16;
    if (dialect_name == "postgresql" || dialect_name == "mysql" || dialect_name == "mariadb" ||
        dialect_name == "mssql" || dialect_name == "oracle")
        return 32;
    // A dialect not named above gets the widest range, so a value is not refused on a guess.
    return 64;
}

}  // namespace

bool fits_integer_column(py::handle column, py::handle value, py::handle dialect) {
    // Python's bool is a subclass of int and passes PyLong_Check, hence the second test.
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return true;
    py::object type = py::getattr(column, KS("type"), py::none());
    if (type.is_none()) return true;
    return fits_integer_type(type, value, dialect);
}

bool fits_integer_type(py::handle type_handle, py::handle value, py::handle dialect) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return true;
    py::object type = py::reinterpret_borrow<py::object>(type_handle);
    py::object resolved = resolve_sql_dialect(dialect);
    std::string name = py::cast<std::string>(py::str(py::getattr(resolved, KS("name"), py::str(""))));
    int bits = integer_bits(type, name);
    if (bits == 0) return true;
    bool is_unsigned = PyObject_IsTrue(py::getattr(type, KS("unsigned"), py::bool_(false)).ptr()) == 1;
    py::int_ one(1);
    // The bounds are Python ints because 1 << 64, needed for an unsigned 64-bit column, does not
    // fit a C++ 64-bit integer, and the value itself may be larger still. With 32 bits, signed
    // gives a span of 2147483648 and accepts -2147483648 to 2147483647; unsigned gives 4294967296
    // and accepts 0 to 4294967295.
    py::int_ span = py::reinterpret_steal<py::int_>(PyNumber_Lshift(one.ptr(), py::int_(is_unsigned ? bits : bits - 1).ptr()));
    if (!span) throw py::error_already_set();
    py::object lowest = is_unsigned ? py::object(py::int_(0)) : -span;
    // value < lowest or value >= span (the highest is span - 1)
    return !less(value, lowest) && less(value, span);
}

bool fits_record_key(py::handle model, py::handle value, py::handle dialect) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return true;
    py::object mapper = py::module_::import("sqlalchemy").attr(KS("inspect"))(model);
    py::tuple keys(mapper.attr(KS("primary_key")));
    // With a composite key, one value cannot be matched to one column, so no range is applied.
    if (py::len(keys) != 1) return true;
    return fits_integer_column(keys[0], value, dialect);
}

py::object session_dialect(py::handle session, py::handle model) {
    if (!session.is_none() && py::hasattr(session, KS("get_bind"))) {
        py::object mapper = py::module_::import("sqlalchemy").attr(KS("inspect"))(model);
        // The mapper is passed because a session can bind different models to different engines,
        // and so to different dialects.
        py::object bind = session.attr(KS("get_bind"))(py::arg("mapper") = mapper);
        if (!bind.is_none()) return bind.attr(KS("dialect"));
    }
    return resolve_sql_dialect(py::none());
}

}  // namespace kestrum::native
