#pragma once
// grellin: the schema tables (entity types, entity attributes, relations) built from the host's ORM
// models or by reflecting a connector's database, their enrichment, locale labels, the synonyms table
// and the schema caches. Each feature file binds its own names; module.cpp calls them in order.
#include <pybind11/pybind11.h>

#include <type_traits>

#include "kestrum/native/interned_text.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum::grellin {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_chat_logic.grellin";
inline constexpr const char* kTamberl = "kestrum.modules.nlp.platform.tamberl";

// The grellin module, for reading its state (dw_log, caches, the clock) at call time.
py::module_ self_module();
py::object state(const char* name);

// Calls the module's current dw_log with the values (relevance first); a failing log is dropped.
void log_values(const py::tuple& values, const py::dict& kwargs = py::dict());
// True when the module's dw_log is the host's own and drops a line of this relevance (see
// native::host_log_drops); false when that cannot be told.
bool log_drops(double relevance);
// A line of a number relevance that the host's dw_log drops is neither handed over nor put together.
template <class First, class... Values>
void log(First&& relevance, Values&&... values) {
    using Relevance = std::remove_cv_t<std::remove_reference_t<First>>;
    if constexpr (std::is_arithmetic_v<Relevance> && !std::is_same_v<Relevance, bool>) {
        if (log_drops(static_cast<double>(relevance))) return;
    }
    log_values(py::make_tuple(std::forward<First>(relevance), std::forward<Values>(values)...));
}

// The modules of everyday use, imported at load (init_libraries); other names are imported now.
void init_libraries(py::module_& m);
py::module_ lib(const char* name);
py::module_ pandas();
py::module_ sqlalchemy();
py::object sa_inspect(const py::handle& obj);

bool truthy(const py::handle& value);
std::string utf8(const py::handle& text);  // str(value) as UTF-8
bool is_text(const py::handle& value);
// Whether an error caught as error_already_set is an ordinary Exception (not KeyboardInterrupt...).
bool is_ordinary(const py::error_already_set& e);

// A language code: ASCII letters and digits in parts joined by "-" or "_" (en, pt_BR, zh-Hant-TW).
bool is_locale_code(std::string_view locale);

// The schema name of a database name: one leading lower-case "cw_" removed.
std::string schema_name(const std::string& db_name);

// ---- schema tables ---------------------------------------------------------------------------
enum class Kind { Int, Bool, Object };

struct ColumnSpec {
    const char* name;
    Kind kind;
};

extern const std::vector<ColumnSpec> kEntityTypeColumns;
extern const std::vector<ColumnSpec> kHostAttributeColumns;
extern const std::vector<ColumnSpec> kConnectorAttributeColumns;
extern const std::vector<ColumnSpec> kRelationColumns;

// One list per column, filled row by row, turned into a DataFrame in one step.
class ColumnLists {
public:
    explicit ColumnLists(const std::vector<ColumnSpec>& specs);
    py::list& operator[](const char* name);
    py::object frame() const;  // a DataFrame with the columns in spec order
    std::size_t rows() const;

private:
    const std::vector<ColumnSpec>& specs_;
    std::vector<py::list> lists_;
    std::vector<std::pair<const char*, std::size_t>> by_pointer_;
};

// The Series of a column: int64, bool or object dtype (object keeps None, lists and type objects).
py::object column_series(const py::list& values, Kind kind);

// dw_log of one built table: "", heading, its first ten rows, "" (relevance 2).
void log_table(const char* heading, const py::object& frame);

// ---- shared functions of the feature files ----------------------------------------------------
py::object safe_mtime(const py::object& path);
py::str humanize_name(const py::object& name);
py::object locale_label_for_entity(const py::object& name, const py::object& locale);
py::object locale_label_for_attribute(const py::object& name, const py::object& locale);
py::object serialize_default_value(const py::object& value);
py::object extract_literal_field_valid_values(const py::object& model, const py::object& field_name);
bool is_numeric_column_type(const py::handle& column_type);
py::object extract_enum_column_valid_values(const py::handle& column_type);
bool is_sensitive_field_name(const py::handle& name);
std::vector<py::object> sqlmodel_models();  // the enumeration, materialised
bool is_relation_model(const py::handle& model);
py::object get_column_by_key_or_name(const py::handle& columns, const py::handle& target);
py::str json_dumps(const py::handle& value);

void bind_tables(py::module_& m);
void bind_columns(py::module_& m);
void bind_synonyms(py::module_& m);
void bind_labels(py::module_& m);
void bind_field_values(py::module_& m);
void bind_host_models(py::module_& m);
void bind_related(py::module_& m);
void bind_enrichment(py::module_& m);
void bind_connector_schema(py::module_& m);
void bind_caches(py::module_& m);

}  // namespace kestrum::grellin
