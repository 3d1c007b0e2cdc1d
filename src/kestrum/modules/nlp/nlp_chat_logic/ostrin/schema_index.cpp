// The read-only index over a candidate's schema tables (see schema_index.hpp).
#include "schema_index.hpp"

#include "query_parser.hpp"
#include "kestrum/native/sql_type_text.hpp"

namespace kestrum::ostrin {

namespace {

bool has_column(py::handle table, const char* column) {
    return py::bool_(table.attr(KS("columns")).attr(KS("__contains__"))(column));
}

std::string utf8_text_of(py::handle v) { return py::cast<std::string>(py::str(v)); }
std::string lower_of(py::handle v) { return py::cast<std::string>(py::str(v).attr(KS("lower"))()); }

std::unique_ptr<SchemaIndex> build(QueryParser& p) {
    auto index = std::make_unique<SchemaIndex>();
    py::object types = p.schema_entity_types, attributes = p.schema_entity_attributes, relations = p.schema_relations;
    py::object frame = name("pd").attr(KS("DataFrame"));
    for (const py::object& t : {types, attributes, relations})
        if (t.is_none() || !py::isinstance(t, frame)) return nullptr;
    index->types = types.ptr();
    index->attributes = attributes.ptr();
    index->relations = relations.ptr();

    if (!has_column(types, "ENTITY_TYPE_NAME") || !has_column(types, "ENTITY_TYPE_DB_NAME")) return nullptr;
    py::list names = column(types, "ENTITY_TYPE_NAME"), tables = column(types, "ENTITY_TYPE_DB_NAME");
    for (std::size_t i = 0; i < py::len(names); ++i) {
        py::handle n = names[i];
        std::string table = utf8_text_of(tables[i]);
        if (PyUnicode_Check(n.ptr())) index->type_table.emplace(py::cast<std::string>(n), table);
        index->type_table_lower.emplace(lower_of(n), table);
    }
    index->has_mains = has_column(types, "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES");
    if (index->has_mains) {
        // Flattened as the lookups do: the values of all rows of a name, in row order.
        py::object normalise = name("_normalize_attribute_name_list");
        py::list mains = column(types, "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES");
        std::unordered_map<std::string, py::list> by_name, by_table;
        std::vector<std::string> name_order, table_order;
        for (std::size_t i = 0; i < py::len(names); ++i) {
            if (PyUnicode_Check(names[i].ptr())) {
                std::string n = py::cast<std::string>(names[i]);
                if (!by_name.count(n)) name_order.push_back(n);
                by_name[n].append(mains[i]);
            }
            if (PyUnicode_Check(tables[i].ptr())) {
                std::string t = py::cast<std::string>(tables[i]);
                if (!by_table.count(t)) table_order.push_back(t);
                by_table[t].append(mains[i]);
            }
        }
        // The lookups read a name's rows as one column of cells, of which the first is normalised. The
        // module's own normaliser reads that first cell the same from a one-item tuple, without the column.
        const bool own_normalise = is_own("_normalize_attribute_name_list");
        auto flatten = [&](const py::list& values) {
            std::vector<std::string> out;
            py::object cells = own_normalise ? py::object(py::make_tuple(values[0]))
                                             : name("pd").attr(KS("Series"))(values, py::arg("dtype") = "object");
            for (py::handle v : normalise(cells)) out.push_back(utf8_text_of(v));
            return out;
        };
        for (auto& n : name_order) index->mains_by_name[n] = flatten(by_name[n]);
        for (auto& t : table_order) index->mains_by_table[t] = flatten(by_table[t]);
    }

    if (has_column(attributes, "ENTITY_TYPE_NAME") && has_column(attributes, "ENTITY_ATTR_NAME") &&
        has_column(attributes, "ENTITY_ATTR_DB_NAME")) {
        py::list owners = column(attributes, "ENTITY_TYPE_NAME"), attrs = column(attributes, "ENTITY_ATTR_NAME"),
                 columns = column(attributes, "ENTITY_ATTR_DB_NAME");
        index->has_attr_types = has_column(attributes, "ATTRIBUTE_TYPE_NAME");
        py::list kinds = index->has_attr_types ? column(attributes, "ATTRIBUTE_TYPE_NAME") : py::list();
        index->has_constraints = has_column(attributes, "CONSTRAINT_VALUE");
        py::list cells = index->has_constraints ? column(attributes, "CONSTRAINT_VALUE") : py::list();
        if (index->has_constraints)
            for (std::size_t i = 0; i < py::len(owners); ++i)
                if (PyUnicode_Check(owners[i].ptr()))
                    index->constraints[py::cast<std::string>(owners[i])].emplace_back(attrs[i], cells[i]);
        for (std::size_t i = 0; i < py::len(owners); ++i) {
            std::string col = utf8_text_of(columns[i]);
            bool both_text = PyUnicode_Check(owners[i].ptr()) && PyUnicode_Check(attrs[i].ptr());
            if (both_text) {
                std::string k = SchemaIndex::key(py::cast<std::string>(owners[i]), py::cast<std::string>(attrs[i]));
                index->attr_column.emplace(k, col);
                if (index->has_attr_types) {
                    std::string t = py::cast<std::string>(native::sql_type_text(kinds[i]));
                    index->attr_type.emplace(k, t.substr(0, t.find('(')));
                }
            }
            index->attr_column_lower.emplace(SchemaIndex::key(lower_of(owners[i]), lower_of(attrs[i])), col);
        }
    }

    if (has_column(relations, "ENTITY_RELATION_NAME") && has_column(relations, "SUBJECT_ENTITY_TYPE_NAME") &&
        has_column(relations, "OBJECT_ENTITY_TYPE_NAME") && has_column(relations, "ENTITY_RELATION_DB_NAME")) {
        py::list rel = column(relations, "ENTITY_RELATION_NAME"), subj = column(relations, "SUBJECT_ENTITY_TYPE_NAME"),
                 obj = column(relations, "OBJECT_ENTITY_TYPE_NAME"), db = column(relations, "ENTITY_RELATION_DB_NAME");
        index->has_cardinality = has_column(relations, "CARDINALITY");
        index->has_columns = has_column(relations, "SUBJECT_ENTITY_TYPE_COLUMNS") &&
                             has_column(relations, "OBJECT_ENTITY_TYPE_COLUMNS");
        py::list card = index->has_cardinality ? column(relations, "CARDINALITY") : py::list();
        py::list scols = index->has_columns ? column(relations, "SUBJECT_ENTITY_TYPE_COLUMNS") : py::list();
        py::list ocols = index->has_columns ? column(relations, "OBJECT_ENTITY_TYPE_COLUMNS") : py::list();
        for (std::size_t i = 0; i < py::len(rel); ++i) {
            if (!PyUnicode_Check(rel[i].ptr()) || !PyUnicode_Check(subj[i].ptr()) || !PyUnicode_Check(obj[i].ptr()))
                continue;
            std::string k = SchemaIndex::key(py::cast<std::string>(rel[i]), py::cast<std::string>(subj[i]),
                                             py::cast<std::string>(obj[i]));
            index->relation_table.emplace(k, utf8_text_of(db[i]));
            SchemaIndex::RelationRow row{index->has_cardinality ? py::object(card[i]) : py::object(py::none()),
                                         index->has_columns ? py::object(scols[i]) : py::object(py::none()),
                                         index->has_columns ? py::object(ocols[i]) : py::object(py::none())};
            auto first = index->relation_rows.find(k);
            if (first == index->relation_rows.end()) {
                index->relation_rows.emplace(k, std::move(row));
            } else {
                auto& alternatives = index->relation_alternatives[k];
                if (alternatives.empty()) alternatives.push_back(first->second);
                alternatives.push_back(std::move(row));
            }
        }
    }
    return index;
}

}  // namespace

namespace {

// The shared indexes of the kept schema tables last indexed (the host's and the connectors' being
// answered), each with the tables it was made of (held, so that their identities are not taken by others
// while it is kept): at most kKeptIndexes, the oldest dropped first. The list is replaced whole, never
// changed in place, so that a lookup in another thread always reads a whole list.
struct KeptIndex {
    py::object types, attributes, relations;
    std::shared_ptr<SchemaIndex> index;
};
constexpr std::size_t kKeptIndexes = 8;
std::vector<KeptIndex>* g_kept_indexes = nullptr;

bool same_tables(const SchemaIndex& index, const QueryParser& p) {
    return index.types == p.schema_entity_types.ptr() && index.attributes == p.schema_entity_attributes.ptr() &&
           index.relations == p.schema_relations.ptr();
}

}  // namespace

SchemaIndex* schema_index(QueryParser& p) {
    SchemaIndex* index = p.index.get();
    if (index && same_tables(*index, p)) return index;
    p.primary_keys.clear();
    // Kept tables are indexed once while the module's own normaliser reads the main attribute names.
    const bool kept = is_own("_normalize_attribute_name_list") && is_kept_schema_table(p.schema_entity_types) &&
                      is_kept_schema_table(p.schema_entity_attributes) && is_kept_schema_table(p.schema_relations);
    if (kept && g_kept_indexes)
        for (const KeptIndex& k : *g_kept_indexes)
            if (k.index && same_tables(*k.index, p)) {
                p.index = k.index;
                return p.index.get();
            }
    std::shared_ptr<SchemaIndex> made(build(p).release());
    p.index = made;
    if (kept && made) {
        // Swapped in one step; the list it replaces is released after.
        auto* fresh = new std::vector<KeptIndex>();
        if (g_kept_indexes) {
            const std::size_t from = g_kept_indexes->size() >= kKeptIndexes ? g_kept_indexes->size() - kKeptIndexes + 1 : 0;
            fresh->assign(g_kept_indexes->begin() + std::ptrdiff_t(from), g_kept_indexes->end());
        }
        fresh->push_back({p.schema_entity_types, p.schema_entity_attributes, p.schema_relations, made});
        std::unique_ptr<std::vector<KeptIndex>> previous(g_kept_indexes);
        g_kept_indexes = fresh;
    }
    return p.index.get();
}

bool SchemaIndex::many_side_keys(const std::string& from_type, const std::string& to_type,
                                 std::vector<std::string>& from_cols, std::vector<std::string>& to_cols) const {
    auto names_of = [](py::handle cell) {
        std::vector<std::string> out;
        if (PyList_Check(cell.ptr()) || PyTuple_Check(cell.ptr()))
            for (py::handle c : cell)
                if (PyUnicode_Check(c.ptr())) out.push_back(utf8_text_of(c));
        return out;
    };
    for (const auto& [key, row] : relation_rows) {
        const std::size_t a = key.find('\x1f'), b = key.find('\x1f', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        if (key.compare(a + 1, b - a - 1, from_type) != 0 || key.compare(b + 1, std::string::npos, to_type) != 0) continue;
        if (!PyUnicode_Check(row.cardinality.ptr()) || utf8_text_of(row.cardinality) != "*1") continue;
        from_cols = names_of(row.subject_columns), to_cols = names_of(row.object_columns);
        if (!from_cols.empty() && from_cols.size() == to_cols.size()) return true;
    }
    return false;
}

}  // namespace kestrum::ostrin
