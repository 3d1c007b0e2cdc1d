// Display labels: host models and fields humanised and translated; connector names from the schema's
// own localised name or prettified; connector descriptions, field-type words and model definitions.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrum/native/py_bridge.hpp"
#include "tarrow.hpp"

namespace kestrum::tarrow {

using namespace pybind11::literals;

namespace {

// A blank before every upper-case letter that follows a letter that is not upper case.
py::str humanize_model_name(const py::str& name) {
    // Works on code points, not bytes, so letters beyond ASCII are handled. The data pointer
    // belongs to name and is valid while that string lives.
    PyObject* text = name.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    std::u32string out;
    out.reserve(static_cast<size_t>(n) + 4);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_UCS4 previous = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        // The first character never gets a blank. "SalesOrder" becomes "Sales Order", while
        // "HTTPServer" stays as it is, because its S follows another capital. A digit counts as
        // not upper case: "Order2Item" gives "Order2 Item".
        if (i > 0 && Py_UNICODE_ISUPPER(c) && !Py_UNICODE_ISUPPER(previous)) out.push_back(U' ');
        out.push_back(c);
        previous = c;
    }
    // Python copies the buffer and returns a new reference, which is why the result is stolen
    // below and not borrowed.
    PyObject* result = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(result);
}

// Underscores become blanks, then title case (Python's own rule).
py::str humanize_field_name(const py::str& name) {
    // Title case also lowers the letters inside a word: "order_id" becomes "Order Id", but
    // "customerID" becomes "Customerid".
    py::object spaced = name.attr("replace")("_", " ");
    return spaced.attr("title")();
}

// PyObject_IsTrue gives -1 when the value's own truth test raises; that error is passed on instead
// of being read as true.
bool truthy(const py::handle& value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The order matters: a cell that empty_cell reports is not tested for truth. Truth alone would not
// do, since a float NaN counts as true in Python.
bool filled(const py::handle& value) { return !empty_cell(value) && truthy(value); }

// Humanising comes before translation, so the text looked up for a locale is "Unit Price", not
// "unit_price". A raw name that is not a string is converted with str() first.
py::object display_label(const py::object& raw_name, const py::object& is_model, const py::object& locale) {
    py::str name(raw_name);
    py::str humanised = truthy(is_model) ? humanize_model_name(name) : humanize_field_name(name);
    return own("_")(humanised, "locale"_a = locale);
}

// The localised name wins if it is filled and differs from the raw name. One that merely repeats
// the raw name, say "CUST_ORDER" for "CUST_ORDER", counts as missing and the name is prettified
// instead.
py::object connector_display_label(const py::object& raw_name, const py::object& locale_name) {
    if (filled(locale_name)) {
        int same = PyObject_RichCompareBool(locale_name.ptr(), raw_name.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (!same) return locale_name;
    }
    // The prettifier works on a list of names, so a single name is wrapped and the first result
    // taken out.
    py::list names;
    names.append(raw_name);
    py::object pretty = own("dw_pretty_df_column_names")(names);
    return pretty[py::int_(0)];
}

// Prefers the localised text, then the raw one. Blank texts end as None, so callers have one form
// of "no description" to handle.
py::object connector_desc(const py::object& raw_desc, const py::object& locale_desc) {
    if (filled(locale_desc)) return locale_desc;
    if (filled(raw_desc)) return raw_desc;
    return py::none();
}

// Tests instances, so a subclass counts as its generic type: SQLAlchemy's TIMESTAMP derives from
// DateTime and gives "datetime". The numeric helper is asked after the four generic types, and
// whatever is left is a "string".
py::str map_connector_field_type(const py::object& column_type) {
    py::module_ types = py::module_::import("sqlalchemy.types");
    auto is = [&](const char* name) { return py::isinstance(column_type, types.attr(name)); };
    if (is("Boolean")) return py::str("boolean");
    if (is("DateTime")) return py::str("datetime");
    if (is("Date")) return py::str("date");
    if (is("Time")) return py::str("time");
    py::object numeric = kestrum::native::import_name("kestrum.modules.nlp.nlp_chat_logic.grellin", "_is_numeric_column_type");
    if (truthy(numeric(column_type))) return py::str("number");
    return py::str("string");
}

// A column's values, or a list of None when the table lacks it (an optional column).
py::list optional_column(const py::handle& table, const char* name, Py_ssize_t rows) {
    // Both branches give a list that can be indexed by row number, provided rows is the table's
    // length; callers therefore need no test for a missing column.
    if (has_column(table, name)) return column_values(table, name);
    py::list out;
    for (Py_ssize_t i = 0; i < rows; ++i) out.append(py::none());
    return out;
}

// Expects an iterable of column names: ["ID", "REGION"] gives "ID,REGION". None, an empty cell and
// an empty list give an empty text.
py::str joined_columns(const py::handle& columns) {
    if (columns.is_none() || empty_cell(columns)) return py::str("");
    std::string out;
    bool first = true;
    for (py::handle item : columns) {
        if (!first) out += ",";
        out += py::str(item).cast<std::string>();
        first = false;
    }
    return py::str(out);
}

// Identical objects count as equal without calling their ==, so even the same NaN object matches
// itself.
bool equal(const py::handle& a, const py::handle& b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The rows of a column by cell value, built once: text cells grouped by their UTF-8 bytes (equal
// texts are equal bytes), any other cell kept aside and compared with Python's == when asked.
class RowsByValue {
public:
    // Takes one pass over the cells. For "A", "B", "A", 7 the text groups are A: 0, 2 and B: 1,
    // and row 3 goes to the odd cells. Rows are added in ascending order, which rows_of relies on.
    explicit RowsByValue(const py::list& cells) : cells_(cells) {
        const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(cells));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* cell = PyList_GET_ITEM(cells.ptr(), i);
            Py_ssize_t size = 0;
            const char* data = PyUnicode_Check(cell) ? PyUnicode_AsUTF8AndSize(cell, &size) : nullptr;
            if (data == nullptr) {
                // A null pointer means either a non-text cell, with no error set, or a text that
                // has no UTF-8 form, such as a lone surrogate. The latter leaves a Python error
                // that must be cleared before more calls are made.
                PyErr_Clear();
                odd_.push_back(i);
                continue;
            }
            // The explicit size keeps texts with embedded null characters whole.
            by_text_[std::string(data, static_cast<std::size_t>(size))].push_back(i);
        }
    }

    // The rows whose cell equals `value`, in table order.
    std::vector<Py_ssize_t> rows_of(const py::handle& value) const {
        std::vector<Py_ssize_t> out;
        Py_ssize_t size = 0;
        const char* data = PyUnicode_Check(value.ptr()) ? PyUnicode_AsUTF8AndSize(value.ptr(), &size) : nullptr;
        if (data == nullptr) {
            PyErr_Clear();
            const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(cells_));
            // A value without a UTF-8 form has no group to look up, so it is compared with every
            // cell.
            for (Py_ssize_t i = 0; i < n; ++i)
                if (equal(cells_[i], value)) out.push_back(i);
            return out;
        }
        auto found = by_text_.find(std::string(data, static_cast<std::size_t>(size)));
        if (found != by_text_.end()) out = found->second;
        // Cells that are not text may still equal a text through their own ==, so they are checked
        // one by one.
        if (!odd_.empty()) {
            for (Py_ssize_t i : odd_)
                if (equal(cells_[i], value)) out.push_back(i);
            // Restores table order after the odd rows were appended: text rows 0 and 4 plus odd
            // row 2 give 0, 2, 4. A row sits in one group, so none appears twice.
            std::sort(out.begin(), out.end());
        }
        return out;
    }

private:
    // Shares the caller's list instead of copying it. The stored row numbers refer to it, so the
    // list must not change while this object is in use.
    py::list cells_;
    std::unordered_map<std::string, std::vector<Py_ssize_t>> by_text_;
    std::vector<Py_ssize_t> odd_;
};

// Builds one dict per entity type row, in table order, with its fields and its relations seen from
// both ends. Columns read with column_values are required; those read with optional_column become
// None cells when the table lacks them.
py::list build_connector_model_defs(const py::object& entity_types, const py::object& attributes,
                                    const py::object& relations) {
    py::list result;
    if (no_rows(entity_types)) return result;
    const Py_ssize_t n_types = py::len(entity_types);
    py::list type_names = column_values(entity_types, "ENTITY_TYPE_NAME");
    py::list type_locale = optional_column(entity_types, "ENTITY_TYPE_NAME_LOCALE", n_types);
    py::list type_desc = optional_column(entity_types, "ENTITY_TYPE_DESC", n_types);
    py::list type_desc_locale = optional_column(entity_types, "ENTITY_TYPE_DESC_LOCALE", n_types);

    const bool have_attributes = !no_rows(attributes);
    // These stay empty without attribute rows, so they may be indexed only under have_attributes.
    // The relation lists follow the same rule with have_relations.
    py::list a_type, a_db, a_locale, a_types, a_pk, a_desc, a_desc_locale;
    if (have_attributes) {
        const Py_ssize_t n = py::len(attributes);
        a_type = column_values(attributes, "ENTITY_TYPE_NAME");
        a_db = column_values(attributes, "ENTITY_ATTR_DB_NAME");
        a_types = column_values(attributes, "ATTRIBUTE_TYPE_NAME");
        a_locale = optional_column(attributes, "ENTITY_ATTR_NAME_LOCALE", n);
        a_pk = optional_column(attributes, "ENTITY_ATTR_IS_PK", n);
        a_desc = optional_column(attributes, "ENTITY_ATTR_DESC", n);
        a_desc_locale = optional_column(attributes, "ENTITY_ATTR_DESC_LOCALE", n);
    }
    const bool have_relations = !no_rows(relations);
    py::list r_subject, r_object, r_name, r_subject_cols, r_object_cols, r_locale;
    if (have_relations) {
        const Py_ssize_t n = py::len(relations);
        r_subject = column_values(relations, "SUBJECT_ENTITY_TYPE_NAME");
        r_object = column_values(relations, "OBJECT_ENTITY_TYPE_NAME");
        r_name = column_values(relations, "ENTITY_RELATION_NAME");
        r_subject_cols = optional_column(relations, "SUBJECT_ENTITY_TYPE_COLUMNS", n);
        r_object_cols = optional_column(relations, "OBJECT_ENTITY_TYPE_COLUMNS", n);
        r_locale = optional_column(relations, "ENTITY_RELATION_NAME_LOCALE", n);
    }

    // Each column read once and grouped by value: a table's rows are looked up, not filtered.
    std::optional<RowsByValue> attribute_rows, subject_rows, object_rows;
    // The lookups exist only if their table has rows; the loops below test the same flags before
    // dereferencing them.
    if (have_attributes) attribute_rows.emplace(a_type);
    if (have_relations) {
        subject_rows.emplace(r_subject);
        object_rows.emplace(r_object);
    }
    for (Py_ssize_t t = 0; t < n_types; ++t) {
        py::object name = type_names[t];
        py::dict model;
        model["name"] = name;
        model["label"] = connector_display_label(name, type_locale[t]);
        model["description"] = connector_desc(type_desc[t], type_desc_locale[t]);
        py::list fields;
        if (have_attributes) {
            for (Py_ssize_t i : attribute_rows->rows_of(name)) {
                py::dict field;
                py::object key = a_db[i];
                field["key"] = key;
                field["label"] = connector_display_label(key, a_locale[i]);
                field["type"] = map_connector_field_type(a_types[i]);
                py::object pk = a_pk[i];
                // A missing key column arrives as None and gives False, so isPk is a real bool in
                // either case.
                field["isPk"] = py::bool_(!empty_cell(pk) && truthy(pk));
                field["description"] = connector_desc(a_desc[i], a_desc_locale[i]);
                fields.append(field);
            }
        }
        py::list relation_entries;
        if (have_relations) {
            // Relations where this type is the subject. For CUSTOMER "places" ORDER, joined on ID
            // and CUST_ID, the CUSTOMER entry has resource ORDER, targetKey "ID" and otherKey
            // "CUST_ID": targetKey is this type's own side.
            for (Py_ssize_t i : subject_rows->rows_of(name)) {
                py::dict entry;
                entry["resource"] = r_object[i];
                entry["otherResource"] = r_object[i];
                entry["targetKey"] = joined_columns(r_subject_cols[i]);
                entry["otherKey"] = joined_columns(r_object_cols[i]);
                entry["relationName"] = r_name[i];
                entry["label"] = connector_display_label(r_name[i], r_locale[i]);
                relation_entries.append(entry);
            }
            for (Py_ssize_t i : object_rows->rows_of(name)) {
                // A relation from a type to itself was already added by the loop above; without
                // this test it would be listed twice.
                if (equal(r_subject[i], name)) continue;
                py::dict entry;
                entry["resource"] = r_subject[i];
                entry["otherResource"] = r_subject[i];
                // The key columns swap sides here: in the same example the ORDER entry has
                // resource CUSTOMER, targetKey "CUST_ID" and otherKey "ID".
                entry["targetKey"] = joined_columns(r_object_cols[i]);
                entry["otherKey"] = joined_columns(r_subject_cols[i]);
                // The suffix tells the two directions apart, as in "places_reverse". The label is
                // built from the plain name, so both ends show the same text.
                entry["relationName"] = py::str(r_name[i]) + py::str("_reverse");
                entry["label"] = connector_display_label(r_name[i], r_locale[i]);
                relation_entries.append(entry);
            }
        }
        model["fields"] = fields;
        model["relations"] = relation_entries;
        result.append(model);
    }
    return result;
}

}  // namespace

// entities.cpp reaches _display_label and _connector_display_label by these names, as strings, so
// a rename here would compile and fail when a label is asked for.
void bind_labels(py::module_& m) {
    m.def("_humanize_model_name", [](const py::str& name) { return humanize_model_name(name); }, py::arg("name"));
    m.def("_humanize_field_name", [](const py::str& name) { return humanize_field_name(name); }, py::arg("name"));
    // is_model and locale have no defaults and must be passed by keyword, as the entity labels do.
    m.def("_display_label", &display_label, py::arg("raw_name"), py::kw_only(), py::arg("is_model"),
          py::arg("locale"));
    m.def("_connector_display_label", &connector_display_label, py::arg("raw_name"), py::arg("locale_name"));
    m.def("_connector_desc", &connector_desc, py::arg("raw_desc"), py::arg("locale_desc"));
    m.def("_map_connector_field_type", &map_connector_field_type, py::arg("column_type"));
    m.def("build_connector_model_defs", &build_connector_model_defs, py::arg("db_schema_entity_types"),
          py::arg("db_schema_entity_attributes"), py::arg("db_schema_relations"));
}

}  // namespace kestrum::tarrow
