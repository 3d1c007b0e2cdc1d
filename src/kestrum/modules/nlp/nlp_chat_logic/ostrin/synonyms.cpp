// Schema names by synonym, and the name form in which both schema builders' names meet.
#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrum/native/fuzzy.hpp"
#include "kestrum/native/fuzzy_py.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "ostrin.hpp"

namespace kestrum::ostrin {

namespace fz = kestrum::native::fuzzy;

namespace {

struct KeptColumn {
    py::object table;  // held, so that no other table takes its address while the entry lives
    std::string column_name;
    py::list values;
};

// Read and changed with the GIL held, each change one step; bounded, emptied when full.
std::vector<KeptColumn>& kept_columns() {
    static auto* columns = new std::vector<KeptColumn>();  // never destroyed: it holds Python objects
    return *columns;
}
constexpr std::size_t kKeptColumns = 24;

}  // namespace

py::list synonyms_column(py::handle table, const char* column_name) {
    if (!native::held_in_module_cache("kestrum.modules.nlp.nlp_chat_logic.grellin", "_synonyms_cache", table))
        return column(table, column_name);
    py::list values;
    bool found = false;
    for (const KeptColumn& c : kept_columns())
        if (c.table.ptr() == table.ptr() && c.column_name == column_name) {
            values = c.values;
            found = true;
            break;
        }
    if (!found) {
        values = column(table, column_name);
        if (kept_columns().size() >= kKeptColumns) kept_columns().clear();
        kept_columns().push_back({py::reinterpret_borrow<py::object>(table), column_name, values});
    }
    // The caller's own list.
    return py::reinterpret_steal<py::list>(PyList_GetSlice(values.ptr(), 0, PyList_GET_SIZE(values.ptr())));
}

namespace {

// Whether a synonyms table grellin keeps (never changed in place) has a column, asked once per table and
// column. Read and changed with the GIL held, with no Python call between a lookup and the change it leads
// to; bounded, emptied when full.
struct KeptColumnPresence {
    py::object table;  // held, so that no other table takes its address while the entry lives
    std::string column_name;
    bool present;
};

std::vector<KeptColumnPresence>& kept_column_presence() {
    static auto* kept = new std::vector<KeptColumnPresence>();  // never destroyed: it holds Python objects
    return *kept;
}
constexpr std::size_t kKeptColumnPresence = 32;

}  // namespace

bool synonyms_table_has_column(py::handle table, const char* column_name) {
    const bool kept = native::held_in_module_cache("kestrum.modules.nlp.nlp_chat_logic.grellin", "_synonyms_cache", table);
    if (kept)
        for (const KeptColumnPresence& c : kept_column_presence())
            if (c.table.ptr() == table.ptr() && c.column_name == column_name) return c.present;
    const int found = PySequence_Contains(table.attr(KS("columns")).ptr(), py::str(column_name).ptr());
    if (found < 0) throw py::error_already_set();
    if (kept) {
        if (kept_column_presence().size() >= kKeptColumnPresence) kept_column_presence().clear();
        kept_column_presence().push_back({py::reinterpret_borrow<py::object>(table), column_name, found == 1});
    }
    return found == 1;
}

bool synonyms_column_is_kept(py::handle table, const char* column_name) {
    if (!native::held_in_module_cache("kestrum.modules.nlp.nlp_chat_logic.grellin", "_synonyms_cache", table))
        return false;
    for (const KeptColumn& c : kept_columns())
        if (c.table.ptr() == table.ptr() && c.column_name == column_name) return true;
    return false;
}

namespace {

// The rows of a file-backed synonyms table by their synonym lower-cased (rows of a text synonym only), in
// row order, with the rows' keyword types and terms: read once while grellin keeps the table (such a
// table is never changed in place). Read and changed with the GIL held; bounded, emptied when full.
struct SynonymRows {
    py::object table;  // held, so that no other table takes its address while the entry lives
    py::list types, terms;
    std::unordered_map<std::u32string, std::vector<std::size_t>> rows_of;
};

std::vector<std::shared_ptr<SynonymRows>>& kept_synonym_rows() {
    static auto* kept = new std::vector<std::shared_ptr<SynonymRows>>();  // never destroyed: Python objects
    return *kept;
}
constexpr std::size_t kKeptSynonymRows = 8;

std::shared_ptr<SynonymRows> synonym_rows(const py::object& table) {
    for (const auto& kept : kept_synonym_rows())
        if (kept->table.ptr() == table.ptr()) return kept;
    auto made = std::make_shared<SynonymRows>();
    made->table = table;
    py::list synonyms = synonyms_column(table, "synonym");
    made->types = synonyms_column(table, "keyword_type");
    made->terms = synonyms_column(table, "term");
    if (made->types.size() < synonyms.size() || made->terms.size() < synonyms.size()) return nullptr;
    for (std::size_t i = 0; i < synonyms.size(); ++i) {
        py::handle synonym = synonyms[i];
        if (!PyUnicode_Check(synonym.ptr())) continue;  // a missing synonym never qualifies
        made->rows_of[fz::py_lower(fz::u32_of(synonym.ptr()))].push_back(i);
    }
    std::vector<std::shared_ptr<SynonymRows>> dropped;  // released once the store is consistent
    if (kept_synonym_rows().size() >= kKeptSynonymRows) dropped.swap(kept_synonym_rows());
    kept_synonym_rows().push_back(made);
    return made;
}

bool keyword_type_ok(py::handle type, const py::object& include_keyword_types, bool any_type) {
    if (any_type || (PyUnicode_Check(type.ptr()) && PyUnicode_GET_LENGTH(type.ptr()) == 0)) return true;
    int contains = PySequence_Contains(include_keyword_types.ptr(), type.ptr());
    if (contains < 0) throw py::error_already_set();
    return contains == 1;
}

py::object determine_schema_name_by_synonym(py::object possible_schema_object_name, py::object object_name,
                                            py::object include_keyword_types, py::object synonyms_df) {
    if (synonyms_df.is_none() || !PyUnicode_Check(possible_schema_object_name.ptr()) ||
        py::str(possible_schema_object_name).cast<std::string>() != " ")
        return possible_schema_object_name;
    if (native::held_in_module_cache("kestrum.modules.nlp.nlp_chat_logic.grellin", "_synonyms_cache", synonyms_df)) {
        if (std::shared_ptr<SynonymRows> rows = synonym_rows(synonyms_df)) {
            std::u32string wanted = fz::py_lower(fz::u32_of(py::str(object_name).ptr()));
            bool any_type = PySequence_Contains(include_keyword_types.ptr(), py::str("*").ptr()) == 1;
            auto found = rows->rows_of.find(wanted);
            if (found != rows->rows_of.end())
                for (std::size_t i : found->second)
                    if (keyword_type_ok(rows->types[i], include_keyword_types, any_type)) return rows->terms[i];
            return possible_schema_object_name;
        }
    }
    py::list synonyms = synonyms_column(synonyms_df, "synonym");
    py::list types = synonyms_column(synonyms_df, "keyword_type");
    py::list terms = synonyms_column(synonyms_df, "term");
    std::u32string wanted = fz::py_lower(fz::u32_of(py::str(object_name).ptr()));
    const bool wanted_ascii = std::all_of(wanted.begin(), wanted.end(), [](char32_t c) { return c < 128; });
    bool any_type = PySequence_Contains(include_keyword_types.ptr(), py::str("*").ptr()) == 1;
    for (std::size_t i = 0; i < synonyms.size(); ++i) {
        py::handle synonym = synonyms[i];
        if (!PyUnicode_Check(synonym.ptr())) continue;  // a missing synonym never qualifies
        // An ASCII text lower-cases to ASCII of its own length: it can only match an ASCII text as long.
        if (PyUnicode_IS_ASCII(synonym.ptr()) &&
            (!wanted_ascii || std::size_t(PyUnicode_GET_LENGTH(synonym.ptr())) != wanted.size()))
            continue;
        if (fz::py_lower(fz::u32_of(synonym.ptr())) != wanted) continue;
        py::handle type = types[i];
        bool type_ok = any_type || (PyUnicode_Check(type.ptr()) && PyUnicode_GET_LENGTH(type.ptr()) == 0);
        if (!type_ok) {
            int contains = PySequence_Contains(include_keyword_types.ptr(), type.ptr());
            if (contains < 0) throw py::error_already_set();
            type_ok = contains == 1;
        }
        if (type_ok) return terms[i];
    }
    return possible_schema_object_name;
}

py::object normalize_entity_type_name(py::str entity_name) {
    std::u32string lowered = fz::py_lower(fz::u32_of(entity_name.ptr()));
    std::u32string out;
    out.reserve(lowered.size());
    for (char32_t c : lowered)
        if (c != U'_') out.push_back(c);
    return py::reinterpret_steal<py::object>(fz::py_of(out));
}

}  // namespace

py::object call_schema_name_by_synonym(py::handle possible_name, py::handle object_name, py::handle types,
                                       py::handle synonyms_df) {
    auto own = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    if (is_own("determine_schema_name_by_synonym"))
        return as_python_call([&] {
            return determine_schema_name_by_synonym(own(possible_name), own(object_name), own(types), own(synonyms_df));
        });
    return name("determine_schema_name_by_synonym")(possible_name, object_name, py::arg("include_keyword_types") = types,
                                                    py::arg("synonyms_df") = synonyms_df);
}

void bind_synonyms(py::module_& m) {
    py::list entity_type_only;
    entity_type_only.append("entity_type");
    define("determine_schema_name_by_synonym",
           py::cpp_function(&determine_schema_name_by_synonym, py::name("determine_schema_name_by_synonym"),
                            py::scope(m), py::arg("possible_schema_object_name"), py::arg("object_name"),
                            py::arg("include_keyword_types") = entity_type_only, py::arg("synonyms_df") = py::none()));
    // Attribute-value synonyms: (connector key, entity type, attribute) -> (expiry, values).
    m.attr(KS("_attribute_value_synonym_cache")) = py::dict();
    m.attr(KS("_ATTRIBUTE_VALUE_SYNONYM_CACHE_TTL_SECONDS")) = 60;
    define("_normalize_entity_type_name_for_matching",
           py::cpp_function(&normalize_entity_type_name, py::name("_normalize_entity_type_name_for_matching"),
                            py::scope(m), py::arg("name")));
}

}  // namespace kestrum::ostrin
