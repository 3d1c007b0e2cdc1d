// The three schema tables: their columns in order, the kind of each column, and building a table
// from one list per column.
#include <cstring>
#include <stdexcept>

#include "grellin.hpp"

namespace kestrum::grellin {

const std::vector<ColumnSpec> kEntityTypeColumns = {
    {"ENTITY_TYPE", Kind::Int},
    {"ENTITY_TYPE_NAME", Kind::Object},
    {"ENTITY_TYPE_DB_NAME", Kind::Object},
    {"ENTITY_TYPE_DESC", Kind::Object},
    {"ENTITY_TYPE_NAME_LOCALE", Kind::Object},
    {"ENTITY_TYPE_DESC_LOCALE", Kind::Object},
    {"ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES", Kind::Object},
};

namespace {
std::vector<ColumnSpec> attribute_columns(bool with_key_flags) {
    std::vector<ColumnSpec> specs = {
        {"ENTITY_TYPE_NAME", Kind::Object},
        {"ENTITY_ATTR", Kind::Object},
        {"ENTITY_ATTR_NAME", Kind::Object},
        {"ENTITY_ATTR_DB_NAME", Kind::Object},
        {"ENTITY_ATTR_DESC", Kind::Object},
        {"ATTR_TYPE_ENTITY_TYPE", Kind::Int},
        {"ATTR_TYPE_ENTITY_TYPE_NAME", Kind::Object},
        {"CARDINALITY", Kind::Object},
        {"FORMULA", Kind::Object},
        {"CONST", Kind::Object},
        {"ENTITY_ATTR_DEFAULT_VALUE", Kind::Object},
        {"ATTRIBUTE_TYPE_NAME", Kind::Object},
        {"CONSTRAINT_VALUE", Kind::Object},
        {"ENTITY_ATTR_DESC_LOCALE", Kind::Object},
        {"ENTITY_TYPE_NAME_LOCALE", Kind::Object},
        {"ENTITY_ATTR_NAME_LOCALE", Kind::Object},
    };
    if (with_key_flags) {
        specs.push_back({"ENTITY_ATTR_IS_PK", Kind::Bool});
        specs.push_back({"ENTITY_ATTR_IS_FK", Kind::Bool});
    }
    specs.push_back({"ENTITY_ATTR_VALID_VALUES", Kind::Object});
    return specs;
}
}  // namespace

const std::vector<ColumnSpec> kHostAttributeColumns = attribute_columns(false);
const std::vector<ColumnSpec> kConnectorAttributeColumns = attribute_columns(true);

const std::vector<ColumnSpec> kRelationColumns = {
    {"SUBJECT_ENTITY_TYPE_NAME", Kind::Object},
    {"SUBJECT_ENTITY_TYPE_COLUMNS", Kind::Object},
    {"ENTITY_RELATION", Kind::Object},
    {"ENTITY_RELATION_NAME", Kind::Object},
    {"ENTITY_RELATION_DB_NAME", Kind::Object},
    {"OBJECT_ENTITY_TYPE", Kind::Object},
    {"OBJECT_ENTITY_TYPE_NAME", Kind::Object},
    {"OBJECT_ENTITY_TYPE_COLUMNS", Kind::Object},
    {"CARDINALITY", Kind::Object},
    {"COMPOSITE", Kind::Object},
    {"SUBJECT_ENTITY_TYPE_NAME_LOCALE", Kind::Object},
    {"ENTITY_RELATION_NAME_LOCALE", Kind::Object},
    {"OBJECT_ENTITY_TYPE_NAME_LOCALE", Kind::Object},
};

namespace {
PyObject* g_int64 = nullptr;
PyObject* g_bool = nullptr;
PyObject* g_object = nullptr;
}  // namespace

ColumnLists::ColumnLists(const std::vector<ColumnSpec>& specs) : specs_(specs), lists_(specs.size()) {}

py::list& ColumnLists::operator[](const char* name) {
    // Call sites pass string literals: their addresses find the column again without comparing texts.
    for (const auto& [pointer, index] : by_pointer_) {
        if (pointer == name) return lists_[index];
    }
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        if (std::strcmp(specs_[i].name, name) == 0) {
            by_pointer_.emplace_back(name, i);
            return lists_[i];
        }
    }
    throw std::logic_error(std::string("no schema column ") + name);
}

std::size_t ColumnLists::rows() const { return lists_.empty() ? 0 : lists_.front().size(); }

py::object column_series(const py::list& values, Kind kind) {
    // NumPy dtype objects: pandas takes them as they are, without parsing a dtype name.
    py::handle dtype = kind == Kind::Int ? g_int64 : kind == Kind::Bool ? g_bool : g_object;
    return pandas().attr(KS("Series"))(values, py::arg("dtype") = dtype);
}

py::object ColumnLists::frame() const {
    // Text columns are object columns: pandas' own text dtype would turn None into NaN and refuse the
    // lists and unchecked values an enrichment merge writes into cells.
    py::dict data;
    for (std::size_t i = 0; i < specs_.size(); ++i) data[specs_[i].name] = column_series(lists_[i], specs_[i].kind);
    return pandas().attr(KS("DataFrame"))(data);
}

void log_table(const char* heading, const py::object& frame) {
    log(2, "");
    log(2, heading);
    log(2, frame.attr(KS("head"))(10));
    log(2, "");
}

void bind_tables(py::module_&) {
    py::object dtype = py::module_::import("numpy").attr(KS("dtype"));
    g_int64 = dtype("int64").release().ptr();
    g_bool = dtype("bool").release().ptr();
    g_object = dtype("O").release().ptr();
}

}  // namespace kestrum::grellin
