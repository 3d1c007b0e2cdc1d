// DataFrames from result sets and column naming: dw_create_df_from_rset,
// dw_extract_column_names_from_SQL, dw_pretty_df_column_names, dw_rowcount.
#include "query_text.hpp"
#include "kestrum/native/frame_text.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::tamberl {

namespace st = native::sql_text;

namespace {

// The value-type names of an RQL-style column description; any other type name is an entity type.
constexpr std::array<const char*, 9> kValueTypes = {"String", "RichString", "Date",    "Datetime", "Int",
                                                    "Float",  "Decimal",    "Boolean", "Time"};

py::object data_frame() { return py::module_::import("pandas").attr(KS("DataFrame")); }

bool is_instance(const py::handle& value, const py::handle& cls) {
    const int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Whether the error in flight belongs to the interpreter's ordinary error class (Exception).
bool ordinary_error(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// A one-shot iterator (a generator, a driver's result object) read into a list, so that the rows can
// be counted and still be built into a DataFrame afterwards. Other rows objects pass unchanged.
py::object readable_rows(const py::object& rows) {
    if (rows.is_none()) return rows;
    PyObject* it = PyObject_GetIter(rows.ptr());
    if (!it) {
        PyErr_Clear();
        return rows;
    }
    const bool one_shot = it == rows.ptr();
    Py_DECREF(it);
    if (!one_shot) return rows;
    PyObject* list = PySequence_List(rows.ptr());
    if (!list) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(list);
}

// True when the rows object holds at least one row.
bool has_rows(const py::object& rows) {
    if (rows.is_none()) return false;
    const Py_ssize_t n = PyObject_Length(rows.ptr());
    if (n >= 0) return n > 0;
    PyErr_Clear();
    PyObject* it = PyObject_GetIter(rows.ptr());
    if (!it) {
        PyErr_Clear();
        return false;
    }
    PyObject* first = PyIter_Next(it);
    Py_DECREF(it);
    if (!first) {
        if (PyErr_Occurred()) PyErr_Clear();
        return false;
    }
    Py_DECREF(first);
    return true;
}

py::object translate(const py::object& text) {
    py::module_ self = self_module();
    py::object translator = py::hasattr(self, KS("_")) ? self.attr(KS("_"))
                                                  : py::module_::import("corvane_framework.utils.orrin").attr(KS("_"));
    return translator(text);
}

py::list pretty_names(const py::object& labels, const py::object& strings_to_replace, bool capitalize) {
    const py::list replacements(strings_to_replace);  // read once, also when given as a generator
    py::list out;
    for (py::handle label : labels) {
        py::object text = py::str(label);
        for (py::handle s : replacements) text = text.attr(KS("replace"))(s, " ");
        if (capitalize) text = text.attr(KS("capitalize"))();
        out.append(text);
    }
    return out;
}

py::list default_strings_to_replace() {
    static py::list* shared = [] {
        auto* list = new py::list();  // lives as long as the module's defaults
        list->append("_");
        list->append("-");
        return list;
    }();
    return *shared;
}

py::object dw_pretty_df_column_names(py::object rset_df_columns, py::object strings_to_replace,
                                     py::object capitalize_column_names) {
    return pretty_names(rset_df_columns, strings_to_replace, PyObject_IsTrue(capitalize_column_names.ptr()) == 1);
}

void log_naming_failure(const py::error_already_set& e) {
    log(1, "An exception has occurred in dw_create_df_from_rset while assigning rql_column_names.", e.value());
    log(1, "Using defaults.");
}

py::object dw_create_df_from_rset(py::object /*self*/, py::object rset, py::object rql_command,
                                  py::object rql_column_names, py::object get_rql_column_names_from_rset,
                                  py::object pretty_df_column_names, py::object /*df_values_with_rset_entity_names*/) {
    py::object DataFrame = data_frame();
    const bool is_record = is_instance(rset, state("DW_Rset"));
    auto record_rows = [&] { return is_record ? readable_rows(rset.attr(KS("rset"))) : rset; };

    py::object df = DataFrame();
    if (!rql_column_names.is_none()) {
        try {
            // Reading the rows is part of the build: a rows iterator that fails is logged too.
            if (!is_record) rset = readable_rows(rset);
            df = DataFrame(record_rows());
            if (py::len(rql_column_names) == py::len(df.attr(KS("columns")))) df.attr(KS("columns")) = rql_column_names;
        } catch (py::error_already_set& e) {
            if (!ordinary_error(e)) throw;
            log_naming_failure(e);
        }
    } else {
        if (!is_record) rset = readable_rows(rset);
        py::list names;
        for (py::handle segment : variable_segments(rql_command)) names.append(segment["variable_name"]);
        bool built = false;
        if (py::len(names) > 0) {
            try {
                if (PyObject_IsTrue(get_rql_column_names_from_rset.ptr()) == 1 &&
                    py::int_(0) < rset.attr(KS("rowcount"))()) {
                    py::object types = rset.attr(KS("description"))[py::int_(0)];
                    py::list value_types;
                    for (const char* t : kValueTypes) value_types.append(t);
                    Py_ssize_t col = 0;
                    for (py::handle type_name : types) {
                        if (!value_types.contains(type_name)) {
                            py::object label;
                            try {
                                label = translate(py::str("%s").attr(KS("__mod__"))(py::make_tuple(type_name)))
                                            .attr(KS("capitalize"))();
                            } catch (py::error_already_set& e) {
                                if (!ordinary_error(e)) throw;
                                label = type_name.attr(KS("capitalize"))();
                            }
                            names[col] = label;  // IndexError when the description is wider: fallback
                        }
                        ++col;
                    }
                }
                df = DataFrame(rset, py::arg("columns") = names);
                built = true;
            } catch (py::error_already_set& e) {
                if (!ordinary_error(e)) throw;
            }
        }
        if (!built) {
            py::object rows = record_rows();
            df = has_rows(rows) ? DataFrame(rows) : DataFrame();
        }
    }
    if (PyObject_IsTrue(pretty_df_column_names.ptr()) == 1)
        df.attr(KS("columns")) = pretty_names(df.attr(KS("columns")), default_strings_to_replace(), true);
    return df;
}

py::list dw_extract_column_names_from_SQL(py::object sql_statement) {
    // Same steps and failures as on a str: a value without these methods raises AttributeError.
    const std::string lowered = sql_statement.attr(KS("replace"))("\n", " ").attr(KS("replace"))("\r", " ").attr(KS("lower"))()
                                    .cast<std::string>();
    std::optional<std::vector<std::string>> names;
    {
        py::gil_scoped_release release;
        names = st::select_list_names(lowered);
    }
    if (!names) throw py::index_error("list index out of range");
    py::list out;
    for (const auto& n : *names) out.append(py::str(n));
    return out;
}

Py_ssize_t dw_rowcount(py::object element) {
    PyObject* e = element.ptr();
    if (PyList_Check(e) || PySet_Check(e) || PyDict_Check(e) || PyTuple_Check(e)) {
        const Py_ssize_t n = PyObject_Length(e);  // a subclass's own __len__ may fail: that error passes
        if (n < 0) throw py::error_already_set();
        return n;
    }
    // Only a loaded pandas can have made a DataFrame.
    py::dict modules = py::module_::import("sys").attr(KS("modules"));
    if (modules.contains("pandas") && is_instance(element, modules["pandas"].attr(KS("DataFrame"))))
        return element.attr(KS("shape"))[py::int_(0)].cast<Py_ssize_t>();
    if (py::hasattr(element, KS("__len__"))) {
        const Py_ssize_t n = PyObject_Length(e);
        if (n >= 0) return n;
        py::error_already_set err;
        if (!ordinary_error(err)) throw err;
        return 0;
    }
    return 0;
}

}  // namespace

void bind_frames(pybind11::module_& m) {
    m.def(
        "_frame_log_text",
        [](py::handle value) -> py::object {
            py::object text = native::frame_text(value);
            return text ? text : py::none();
        },
        py::arg("value"),
        "The text str() gives a DataFrame the log renders itself (see the log's printed values), or None for a "
        "value it leaves to str().");
    m.def(
        "_no_rows_frame_log_text",
        [](py::handle frame) -> py::object {
            py::object text = native::no_rows_frame_text(frame);
            return text ? text : py::none();
        },
        py::arg("frame"), "The text str() gives frame.iloc[[]], made without taking the rows, or None.");
    m.def("dw_create_df_from_rset", &dw_create_df_from_rset, py::arg("self"), py::arg("rset"), py::arg("rql_command"),
          py::arg("rql_column_names") = py::none(), py::arg("get_rql_column_names_from_rset") = false,
          py::arg("pretty_df_column_names") = false, py::arg("df_values_with_rset_entity_names") = false,
          "A DataFrame of a result set, its columns named from explicit names, the command's variables or the "
          "column types of the result set.");
    m.def("dw_extract_column_names_from_SQL", &dw_extract_column_names_from_SQL, py::arg("sql_statement"),
          "The column names (or aliases) of the select list of an SQL text, in lower case.");
    m.def("dw_pretty_df_column_names", &dw_pretty_df_column_names, py::arg("rset_df_columns"),
          py::arg("strings_to_replace") = default_strings_to_replace(), py::arg("capitalize_column_names") = true,
          "Display headers for column labels: the given strings become spaces, then the text is capitalised.");
    m.def("dw_rowcount", &dw_rowcount, py::arg("element"),
          "The number of rows of a list, set, dict, tuple, DataFrame or sized value; 0 for anything else.");
}

}  // namespace kestrum::tamberl
