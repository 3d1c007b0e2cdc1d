// DW_Rset.get_entity: the ORM object that one cell of a result set refers to, either a model
// instance held in the cell or the object whose eid the cell holds.
#include "cell_entity.hpp"

#include <cmath>

#include "entities.hpp"
#include "orm_support.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::tamberl::cell_entity {

using entities::is_list_or_tuple;
using entities::is_ordinary_error;
using entities::isinstance_of;
using entities::truthy;

namespace {

// The col-th column label of the record's DataFrame, or None.
py::object column_label(const py::object& rset_df, long long col) {
    // Negative columns are refused here because Python indexing would read -1 as the last label.
    if (rset_df.is_none() || col < 0) return py::none();
    py::object columns = rset_df.attr(KS("columns"));
    if (col >= static_cast<long long>(py::len(columns))) return py::none();
    return columns[py::int_(col)];
}

// The col-th value of a mapping, in its order, or nullopt when col is out of range.
std::optional<py::object> value_at(const py::object& mapping, long long col) {
    if (col < 0 || col >= static_cast<long long>(py::len(mapping))) return std::nullopt;
    // A mapping's values() need not support indexing, so they are copied to a list to reach one by
    // position.
    py::list values(mapping.attr(KS("values"))());
    return py::object(values[static_cast<size_t>(col)]);
}

// Looks NumPy up among the loaded modules so that checking a cell never triggers its import. On
// None, normalize_entity_id skips the matching type test.
py::object numpy_type(const char* name) {
    py::dict modules = py::module_::import("sys").attr(KS("modules"));
    if (!modules.contains("numpy")) return py::none();  // no NumPy scalar can exist without NumPy
    return modules["numpy"].attr(name);
}

}  // namespace

// The shape of the row decides how col is read, and the first matching test wins. A row of no
// known shape is one cell: a row 42 gives 42 for column 0 and None for column 1.
py::object resolve_cell_value_from_row(const py::object& row_value, long long col, const py::object& rset_df) {
    if (isinstance_of(row_value, entities::sqlmodel_class())) {
        return col == 0 ? row_value : py::none();
    }
    if (is_list_or_tuple(row_value)) {
        if (col >= 0 && col < static_cast<long long>(py::len(row_value))) return row_value[py::int_(col)];
        return py::none();
    }
    if (py::hasattr(row_value, KS("_mapping"))) {
        py::object mapping = row_value.attr(KS("_mapping"));
        // Position and label are tried in separate blocks, so an ordinary error in the first still
        // lets the second run.
        try {
            if (auto v = value_at(mapping, col)) return *v;
        } catch (py::error_already_set& e) {
            if (!is_ordinary_error(e)) throw;
        }
        try {
            py::object name = column_label(rset_df, col);
            // PySequence_Contains returns -1 with a Python error pending when the test itself
            // fails. The next line turns that error into an exception, so it is not left pending
            // for later Python calls.
            if (!name.is_none() && PySequence_Contains(mapping.ptr(), name.ptr()) == 1) return mapping[name];
            if (PyErr_Occurred()) throw py::error_already_set();
        } catch (py::error_already_set& e) {
            if (!is_ordinary_error(e)) throw;
        }
        return py::none();
    }
    if (PyDict_Check(row_value.ptr())) {
        py::dict row = py::reinterpret_borrow<py::dict>(row_value);
        // A dict's own order may differ from the frame's, so the label goes first. With {"b": 7,
        // "a": 5} and columns a, b, column 0 gives 5; without a frame, position gives 7.
        try {
            py::object name = column_label(rset_df, col);
            if (!name.is_none() && row.contains(name)) return row[name];
        } catch (py::error_already_set& e) {
            if (!is_ordinary_error(e)) throw;
        }
        try {
            if (auto v = value_at(row, col)) return *v;
        } catch (py::error_already_set& e) {
            if (!is_ordinary_error(e)) throw;
        }
        return py::none();
    }
    return col == 0 ? row_value : py::none();
}

py::object normalize_entity_id(const py::object& raw_value) {
    // bool is a subclass of int in Python, so this test must precede PyLong_Check, or True would
    // become id 1.
    if (raw_value.is_none() || PyBool_Check(raw_value.ptr())) return py::none();
    if (PyLong_Check(raw_value.ptr())) return orm_support::python_int(raw_value);
    // NumPy integers are not Python ints and need their own test; likewise float32 is not a Python
    // float, though float64 is.
    py::object np_integer = numpy_type("integer");
    if (!np_integer.is_none() && isinstance_of(raw_value, np_integer)) return orm_support::python_int(raw_value);
    py::object np_floating = numpy_type("floating");
    if (PyFloat_Check(raw_value.ptr()) || (!np_floating.is_none() && isinstance_of(raw_value, np_floating))) {
        double d = py::float_(raw_value).cast<double>();
        // 12.0 becomes 12, while 12.5, NaN and the infinities give None. The finite test is needed
        // because floor(inf) equals inf, and PyLong_FromDouble would then raise.
        if (!std::isfinite(d) || std::floor(d) != d) return py::none();
        return py::reinterpret_steal<py::object>(PyLong_FromDouble(d));
    }
    if (PyUnicode_Check(raw_value.ptr())) return entities::digits_text_to_int(raw_value);
    return py::none();
}

py::object get_entity(py::object self, py::object row, py::object col) {
    // Accepts ints and objects with __index__, such as NumPy integers. A float or text column
    // raises TypeError to the caller, unlike a column out of range, which gives None.
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(col.ptr()));
    if (!index) throw py::error_already_set();
    // A column beyond 64 bits is out of range like any other: it names no cell (-1 names none).
    int overflow = 0;
    long long col_idx = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // -1 is both a legal value and the error mark, so only a pending Python error tells them
    // apart.
    if (col_idx == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) col_idx = -1;
    py::object row_value = py::none();
    // A row that can't be fetched, for instance one past the end, counts as absent and leads to a
    // None result; errors that are not ordinary ones still propagate.
    try {
        row_value = self.attr(KS("rset"))[row];
    } catch (py::error_already_set& e) {
        if (!is_ordinary_error(e)) throw;
        row_value = py::none();
    }

    py::object result = py::none();
    if (!row_value.is_none()) {
        py::object rset_df = py::getattr(self, KS("rset_df"), py::none());
        py::object cell = resolve_cell_value_from_row(row_value, col_idx, rset_df);
        // A cell that already holds an entity is returned as it is. Only a plain value goes on to
        // the lookup by id, and a value that yields no id skips it.
        if (isinstance_of(cell, entities::sqlmodel_class())) {
            result = cell;
        } else if (py::hasattr(cell, KS("eid")) && py::hasattr(cell, KS("__class__"))) {
            result = cell;
        } else {
            py::object entity_id = normalize_entity_id(cell);
            if (!entity_id.is_none()) result = state("dw_obtain_entity_by_eid")(py::none(), py::none(), entity_id);
        }
    }

    log(2, "");
    log(2, "Entity obtained in get_entity:", result);
    log(2, "");
    return result;
}

}  // namespace kestrum::tamberl::cell_entity

namespace kestrum::tamberl {

void bind_cell_entity(pybind11::module_& m) {
    // DW_Rset is bound before this file; get_entity is added to it as a method.
    if (!py::hasattr(m, KS("DW_Rset"))) return;
    py::object rset_class = m.attr(KS("DW_Rset"));
    // is_method makes `self` the implicit first argument, so only row and col are named. It must
    // come before the py::arg entries, because pybind11 adds `self` when it meets the first of
    // them.
    py::cpp_function method(&cell_entity::get_entity, py::name("get_entity"), py::is_method(rset_class),
                            py::arg("row"), py::arg("col"),
                            "The ORM object that the cell (row, col) refers to, or None.");
    py::setattr(rset_class, KS("get_entity"), method);
}

}  // namespace kestrum::tamberl
