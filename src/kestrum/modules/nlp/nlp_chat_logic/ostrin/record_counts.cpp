// Conditions on the count of related records ("customers with more than 5 orders", "artists with at
// least 3 albums"): the counted entity type carries "@having<op><number>" modifier groups, written as
// HAVING over the same count the select list shows.
#include <algorithm>
#include <string>

#include <set>
#include <vector>

#include "compose_helpers.hpp"
#include "measures.hpp"
#include "schema_index.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::ostrin::steps {

using namespace compose;

namespace {

constexpr const char* kMarker = "@having";

// "<op><number>" split into a comparison operator and a plain decimal number; false for anything else.
bool split_bound(const std::string& written, std::string& op, std::string& number) {
    std::size_t k = 0;
    while (k < written.size() && (written[k] == '<' || written[k] == '>' || written[k] == '=')) ++k;
    op = written.substr(0, k);
    number = written.substr(k);
    if (op != ">" && op != ">=" && op != "<" && op != "<=" && op != "=") return false;
    if (number.empty()) return false;
    bool dot = false;
    for (std::size_t i = 0; i < number.size(); ++i) {
        const char c = number[i];
        if (c == '.' && !dot && i > 0) dot = true;
        else if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// The stems a verb's forms may name records by ("loaned": loan, "shipped": ship, "studied": study).
std::vector<std::string> verb_stems(const std::string& written, const std::string& lemma) {
    std::vector<std::string> out;
    auto add = [&](const std::string& s) {
        if (s.size() >= 3 && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    };
    add(lemma);
    add(written);
    const std::size_t n = written.size();
    if (n > 5 && written.compare(n - 3, 3, "ied") == 0) add(written.substr(0, n - 3) + "y");
    if (n > 4 && written.compare(n - 2, 2, "ed") == 0) {
        const std::string base = written.substr(0, n - 2);
        add(base);
        add(written.substr(0, n - 1));
        if (base.size() > 2 && base[base.size() - 1] == base[base.size() - 2]) add(base.substr(0, base.size() - 1));
    }
    return out;
}

}  // namespace

// "books that were never loaned", "customers who did not order": a verb under "never" or "not" whose stem
// names an entity type on the many side of a relation with the records asked for (the loans of a book,
// the orders of a customer), that the command does not join, asks for the records that have none of
// them: NOT EXISTS over the relation's key columns. Gives the conditions, "" when none.
std::string records_never_related(QueryParser& p, const py::object& subjects, const py::object& objects) {
    SchemaIndex* index = schema_index(p);
    if (!index || !index->has_columns || !index->has_cardinality || index->relations != p.schema_relations.ptr())
        return "";
    py::object subs = p.SVO_sub_sentences_structures_in_a_sentence;
    if (subs.is_none() || !PyList_Check(subs.ptr())) return "";
    std::vector<std::vector<std::string>> negated;  // the stems of each negated verb
    for (py::handle sub : subs) {
        py::object verbs = py::getattr(sub, KS("verb_tokens"), py::none());
        if (verbs.is_none() || !PyList_Check(verbs.ptr())) continue;
        for (py::handle verb : verbs) {
            if (!py::hasattr(verb, KS("children"))) continue;
            bool never = false;
            for (py::handle kid : verb.attr(KS("children"))) {
                std::string w = lower(text(kid.attr(KS("lower_"))));
                never = never || w == "never" || ((w == "not" || w == "n't") && text(kid.attr(KS("dep_"))) == "neg");
            }
            if (never)
                negated.push_back(verb_stems(lower(text(verb.attr(KS("lower_")))), lower(text(verb.attr(KS("lemma_"))))));
        }
    }
    if (negated.empty()) return "";
    std::string subject;
    std::set<std::string> present;
    for_each_named_entity(subjects, objects, [&](py::handle, const std::string& n) {
        if (subject.empty()) subject = n;
        present.insert(n);
    });
    if (subject.empty()) return "";
    auto names_of = [](py::handle cell) {
        std::vector<std::string> out;
        if (PyList_Check(cell.ptr()) || PyTuple_Check(cell.ptr()))
            for (py::handle c : cell)
                if (PyUnicode_Check(c.ptr())) out.push_back(text(c));
        return out;
    };
    std::string conditions;
    for (const std::vector<std::string>& stems : negated) {
        const SchemaIndex::RelationRow* best_row = nullptr;
        std::string best;
        int best_score = 0;
        for (const auto& [key, row] : index->relation_rows) {
            const std::size_t a = key.find('\x1f'), b = key.find('\x1f', a + 1);
            if (a == std::string::npos || b == std::string::npos || key.substr(b + 1) != subject) continue;
            const std::string other = key.substr(a + 1, b - a - 1);
            if (other == subject || present.count(other)) continue;
            if (!PyUnicode_Check(row.cardinality.ptr()) || text(row.cardinality) != "*1") continue;
            int score = 0;
            for (const std::string& w : measures::name_words(other))
                for (const std::string& stem : stems) {
                    if (w == stem || w == stem + "s") score = std::max(score, 2);
                    else if (stem.size() >= 4 && w.size() > stem.size() && w.compare(0, stem.size(), stem) == 0)
                        score = std::max(score, 1);
                }
            if (score > best_score || (score == best_score && score > 0 && other < best))
                best_score = score, best = other, best_row = &row;
        }
        if (!best_row) continue;
        std::vector<std::string> from = names_of(best_row->subject_columns), to = names_of(best_row->object_columns);
        if (from.empty() || from.size() != to.size()) continue;
        const std::string O_ = entity_table(p, p.schema_entity_types, py::str(best));
        const std::string S = entity_table(p, p.schema_entity_types, py::str(subject));
        if (O_.empty() || S.empty()) continue;
        std::string pairs;
        for (std::size_t i = 0; i < from.size(); ++i)
            pairs += std::string(i ? " AND " : "") + quote(p, O_) + "." + quote(p, from[i]) + " = " + quote(p, S) + "." +
                     quote(p, to[i]);
        conditions += std::string(conditions.empty() ? "" : " AND ") + "NOT EXISTS (SELECT 1 FROM " + quote(p, O_) +
                      " WHERE " + pairs + ")";
    }
    if (!conditions.empty()) {
        Logger log;
        log(1, "Records that have none of those a negated verb names:", py::str(conditions));
    }
    return conditions;
}

// Whether a modifier word is a bound on a count (no value or other modifier of its element).
bool is_count_bound_word(py::handle word) {
    return PyUnicode_Check(word.ptr()) && text(word).rfind(kMarker, 0) == 0;
}

// The HAVING body of a SQL command: each counted entity type's bounds over its count, "" when none.
std::string count_bound_conditions(QueryParser& p, py::handle type, const py::object& subjects,
                                   const py::object& objects, const py::object& types, const py::dict& aggregated) {
    if (!is_sql(type)) return "";
    std::string conditions;
    for (const py::object& list : {subjects, objects})
        for (py::handle entry : list) {
            if (!PyList_Check(entry.ptr())) continue;
            for (py::handle element : entry) {
                if (kind_of(element) != Kind::Entity) continue;
                py::object modifiers = element.attr(KS("schema_entity_type_modifiers"));
                std::string expression;
                bool tried = false;
                for (py::handle group : modifiers) {
                    if (!PyList_Check(group.ptr())) continue;
                    for (py::handle word : group) {
                        if (!is_count_bound_word(word)) continue;
                        std::string op, number;
                        if (!split_bound(text(word).substr(std::char_traits<char>::length(kMarker)), op, number)) continue;
                        if (!tried) {
                            tried = true;
                            // The count as the ORDER BY builder writes it for this element.
                            py::list one;
                            one.append(element);
                            py::tuple r = add_schema_element_to_order_by_clause(p, py::reinterpret_borrow<py::object>(type),
                                                                                py::str(""), one, py::int_(0), py::list(),
                                                                                types, aggregated);
                            expression = text(r[0]);
                            while (!expression.empty() && expression.back() == ' ') expression.pop_back();
                            while (!expression.empty() && expression.front() == ' ') expression.erase(0, 1);
                            if (expression.find("COUNT(") == std::string::npos) expression.clear();
                        }
                        if (expression.empty()) continue;
                        conditions += (conditions.empty() ? " " : " AND ") + expression + " " + op + " " + number;
                    }
                }
            }
        }
    return conditions;
}

}  // namespace kestrum::ostrin::steps
