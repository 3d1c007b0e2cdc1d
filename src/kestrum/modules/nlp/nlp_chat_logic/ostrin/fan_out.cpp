// A sum whose records are joined to finer ones: "the total sales per genre" reaches the genre of an
// invoice through its lines, and every invoice's total would be added once per line. The sum is taken
// over the finest table's own amount instead (a line's amount, or its unit price times its quantity).
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "compose_helpers.hpp"
#include "kestrum/native/sql_dialects.hpp"
#include "kestrum/native/sql_type_text.hpp"
#include "measures.hpp"
#include "schema_index.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::ostrin::steps {

using namespace compose;

namespace {

bool has_any(const std::vector<std::string>& words, std::initializer_list<const char*> wanted) {
    for (const std::string& w : words)
        for (const char* k : wanted)
            if (w == k || (w.size() == std::strlen(k) + 1 && w.back() == 's' && w.compare(0, w.size() - 1, k) == 0))
                return true;
    return false;
}

// Words of a money measure, and those of an amount a record holds whole (no price of one unit).
bool is_money(const std::vector<std::string>& w) {
    return has_any(w, {"price", "cost", "amount", "fee", "charge", "fare", "total", "value", "sale", "revenue",
                       "sum", "subtotal", "turnover", "income", "paid", "payment"});
}
bool is_whole_amount(const std::vector<std::string>& w) {
    return has_any(w, {"amount", "total", "subtotal", "sum", "value", "revenue", "sale", "turnover"}) &&
           !has_any(w, {"unit", "per", "tax", "discount", "rate"});
}
bool is_unit_price(const std::vector<std::string>& w) {
    return has_any(w, {"price", "cost", "fee", "charge", "fare", "rate"}) && !has_any(w, {"total", "discount", "tax"});
}
bool is_quantity(const std::vector<std::string>& w) {
    return has_any(w, {"quantity", "qty", "units", "count", "pieces"});
}
bool is_key_name(const std::vector<std::string>& w) {
    return !w.empty() && (w.back() == "id" || w.back() == "eid" || w.back() == "key" || w.back() == "fk");
}

// Whether the schema has a relation whose records of `many` each refer to one of `one`.
bool refers_to(const SchemaIndex& index, const std::string& many, const std::string& one) {
    for (const auto& [key, row] : index.relation_rows) {
        const std::size_t a = key.find('\x1f'), b = key.find('\x1f', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        if (key.compare(a + 1, b - a - 1, many) != 0 || key.compare(b + 1, std::string::npos, one) != 0) continue;
        if (PyUnicode_Check(row.cardinality.ptr()) && text(row.cardinality) == "*1") return true;
    }
    return false;
}

struct Attribute {
    std::string name, column, type;
    std::vector<std::string> words;
};

std::vector<Attribute> attributes_of(QueryParser& p, const std::string& entity) {
    std::vector<Attribute> out;
    py::object table = p.schema_entity_attributes;
    if (table.is_none() || !py::hasattr(table, KS("columns"))) return out;
    py::object columns = table.attr(KS("columns"));
    auto has = [&](const char* c) { return py::bool_(columns.attr(KS("__contains__"))(c)); };
    if (!has("ENTITY_TYPE_NAME") || !has("ENTITY_ATTR_NAME") || !has("ATTRIBUTE_TYPE_NAME")) return out;
    py::list owners = column(table, "ENTITY_TYPE_NAME"), names = column(table, "ENTITY_ATTR_NAME"),
             types = column(table, "ATTRIBUTE_TYPE_NAME");
    for (std::size_t i = 0; i < owners.size() && i < names.size() && i < types.size(); ++i) {
        py::handle o = owners[i], n = names[i], t = types[i];
        if (!PyUnicode_Check(o.ptr()) || !PyUnicode_Check(n.ptr()) || text(o) != entity) continue;
        Attribute a;
        a.name = text(n);
        if (is_missing(t)) continue;
        a.type = native::sql_type_text(t).cast<std::string>();
        if (!measures::is_numeric_type(a.type)) continue;
        a.words = measures::name_words(a.name);
        if (is_key_name(a.words)) continue;
        a.column = attribute_column(p, table, py::str(entity), py::str(a.name));
        if (a.column.empty()) continue;
        out.push_back(std::move(a));
    }
    return out;
}

// The expression of `finest`'s own amount that stands for `measure` (an attribute of a coarser table):
// its attribute of the same name, else (a money measure) its whole amount, else its unit price times its
// quantity, else its price alone; "" when it has none.
std::string own_amount(QueryParser& p, const std::string& finest, const std::vector<std::string>& measure) {
    std::vector<Attribute> attributes = attributes_of(p, finest);
    const std::string t = quote(p, entity_table(p, p.schema_entity_types, py::str(finest))) + ".";
    for (const Attribute& a : attributes)
        if (a.words == measure) return t + quote(p, a.column);
    if (!is_money(measure)) return "";
    for (const Attribute& a : attributes)
        if (is_whole_amount(a.words)) return t + quote(p, a.column);
    const Attribute *price = nullptr, *quantity = nullptr;
    for (const Attribute& a : attributes) {
        if (!price && is_unit_price(a.words)) price = &a;
        if (!quantity && is_quantity(a.words)) quantity = &a;
    }
    if (price && quantity) return t + quote(p, price->column) + " * " + t + quote(p, quantity->column);
    if (price) return t + quote(p, price->column);
    return "";
}

// The key columns of an entity type: the host model's, else those its attribute rows mark as the key.
std::vector<std::string> key_columns(QueryParser& p, const std::string& entity) {
    if (is_host_database(p)) return primary_keys(p, entity_table(p, p.schema_entity_types, py::str(entity)));
    std::vector<std::string> keys;
    py::object table = p.schema_entity_attributes;
    if (table.is_none() || !py::hasattr(table, KS("columns"))) return keys;
    py::object present = table.attr(KS("columns"));
    for (const char* c : {"ENTITY_TYPE_NAME", "ENTITY_ATTR_NAME", "ENTITY_ATTR_IS_PK"})
        if (!py::bool_(present.attr(KS("__contains__"))(c))) return keys;
    py::list owners = column(table, "ENTITY_TYPE_NAME"), names = column(table, "ENTITY_ATTR_NAME"),
             pks = column(table, "ENTITY_ATTR_IS_PK");
    for (std::size_t j = 0; j < owners.size() && j < names.size() && j < pks.size(); ++j) {
        py::handle o = owners[j], n = names[j], k = pks[j];
        if (is_missing(k) || !PyObject_IsTrue(k.ptr()) || !PyUnicode_Check(o.ptr()) || text(o) != entity ||
            !PyUnicode_Check(n.ptr()))
            continue;
        std::string c = attribute_column(p, table, py::str(entity), n);
        if (!c.empty() && std::find(keys.begin(), keys.end(), c) == keys.end()) keys.push_back(c);
    }
    return keys;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

}  // namespace

// A SUM of an attribute of A in a command that also joins a table whose records each refer to one of
// A (A's lines, say) counts each of A's amounts once per joined record: it is written over the finest
// such table's own amount instead; a COUNT of A's records there counts A's distinct keys. Gives the
// aggregates as written and what they become, for the select list, the ORDER BY and the HAVING.
std::vector<std::pair<std::string, std::string>> aggregates_over_finest_records(
    QueryParser& p, py::handle type, const py::object& subjects, const py::object& objects, const py::object& relations,
    const py::dict& aggregated) {
    std::vector<std::pair<std::string, std::string>> rewritten;
    if (!is_sql(type) || aggregated.size() == 0) return rewritten;
    SchemaIndex* index = schema_index(p);
    if (!index || !index->has_cardinality || index->relations != p.schema_relations.ptr()) return rewritten;
    bool any = false;
    for (auto item : aggregated)
        if (PyTuple_Check(item.second.ptr()) && PyTuple_GET_SIZE(item.second.ptr()) > 0) {
            const std::string prefix = text(PyTuple_GET_ITEM(item.second.ptr(), 0));
            any = any || prefix.find("SUM(") != std::string::npos || prefix.find("COUNT(") != std::string::npos;
        }
    if (!any) return rewritten;
    // The pairs of entity types the command's relations join.
    std::set<std::pair<std::string, std::string>> joined;
    for (py::handle entry : relations) {
        if (!PyList_Check(entry.ptr())) continue;
        for (py::handle e : entry) {
            if (!py::hasattr(e, KS("schema_relation_subject_name"))) continue;
            py::object a = e.attr(KS("schema_relation_subject_name")), b = e.attr(KS("schema_relation_object_name"));
            if (!PyUnicode_Check(a.ptr()) || !PyUnicode_Check(b.ptr())) continue;
            joined.insert({text(a), text(b)});
            joined.insert({text(b), text(a)});
        }
    }
    if (joined.empty()) return rewritten;
    // The finest table joined below `owner`: each step a table whose records refer to the last.
    auto finest_below = [&](const std::string& owner) {
        std::string finest = owner;
        std::set<std::string> seen{owner};
        for (bool deeper = true; deeper;) {
            deeper = false;
            for (const auto& [a, b] : joined)
                if (b == finest && !seen.count(a) && refers_to(*index, a, finest)) {
                    finest = a;
                    seen.insert(a);
                    deeper = true;
                    break;
                }
        }
        return finest;
    };
    // Records counted ("how many invoices per genre") through finer ones are counted once each: by
    // their key, DISTINCT.
    std::map<std::string, std::string> entity_of_var;
    for (const py::object* l : {&subjects, &objects})
        for (py::handle entry : *l)
            if (PyList_Check(entry.ptr()))
                for (py::handle element : entry)
                    if (kind_of(element) == Kind::Entity) {
                        py::object n = element.attr(KS("schema_entity_type_name")),
                                   v = element.attr(KS("schema_entity_type_var_name"));
                        if (PyUnicode_Check(n.ptr()) && PyUnicode_Check(v.ptr())) entity_of_var.emplace(text(v), text(n));
                    }
    Logger log;
    for (auto item : aggregated) {
        if (!PyUnicode_Check(item.first.ptr()) || !PyTuple_Check(item.second.ptr()) ||
            PyTuple_GET_SIZE(item.second.ptr()) < 1)
            continue;
        const std::string prefix = text(PyTuple_GET_ITEM(item.second.ptr(), 0));
        auto found = entity_of_var.find(text(item.first));
        if (prefix.rfind("COUNT(", 0) != 0 || found == entity_of_var.end()) continue;
        const std::string owner = found->second;
        if (finest_below(owner) == owner) continue;
        std::vector<std::string> keys = key_columns(p, owner);
        if (keys.size() != 1) continue;
        const std::string table = quote(p, entity_table(p, p.schema_entity_types, py::str(owner)));
        const std::string key = "COUNT(DISTINCT " + table + "." + quote(p, keys.front()) + ")";
        // The count as the select list and the ORDER BY write it: over the key or the title.
        std::vector<std::string> counted{keys.front()};
        for (const std::string& m : main_attribute_names(p, p.schema_entity_types, "ENTITY_TYPE_NAME", py::str(owner)))
            counted.push_back(m);
        for (const std::string& c : counted) {
            log(1.5, "records counted through finer ones, each once:", py::str(owner), py::str(key));
            rewritten.emplace_back("COUNT(" + table + "." + quote(p, c) + ")", key);
        }
    }
    for (auto item : aggregated) {
        // Attributes are keyed by (owner, name), entity types by their variable name.
        if (!PyTuple_Check(item.first.ptr()) || !PyTuple_Check(item.second.ptr())) continue;
        py::tuple key = py::reinterpret_borrow<py::tuple>(item.first);
        py::tuple written = py::reinterpret_borrow<py::tuple>(item.second);
        if (key.size() != 2 || written.size() < 1 || !PyUnicode_Check(key[0].ptr()) || !PyUnicode_Check(key[1].ptr()))
            continue;
        if (text(written[0]).find("SUM(") == std::string::npos) continue;
        const std::string owner = text(key[0]);
        const std::string finest = finest_below(owner);
        if (finest == owner) continue;
        const std::string measured = attribute_column(p, p.schema_entity_attributes, key[0], key[1]);
        const std::string amount = own_amount(p, finest, measures::name_words(text(key[1])));
        if (measured.empty() || amount.empty()) continue;
        const std::string from =
            "SUM(" + quote(p, entity_table(p, p.schema_entity_types, key[0])) + "." + quote(p, measured) + ")";
        log(1.5, "a sum over finer records, taken over their own amount:", py::str(from), py::str(amount));
        rewritten.emplace_back(from, "SUM(" + amount + ")");
    }
    return rewritten;
}

void rewrite_aggregates(const std::vector<std::pair<std::string, std::string>>& rewritten, std::string& text_) {
    for (const auto& [from, to] : rewritten) replace_all(text_, from, to);
}

}  // namespace kestrum::ostrin::steps
