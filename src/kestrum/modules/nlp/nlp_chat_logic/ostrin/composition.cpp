// One SRO sentence schema becomes one query command: the clause builders are called in a fixed
// order and their bodies assembled by the command's dialect.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "compose_helpers.hpp"
#include "schema_index.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/sql_dialects.hpp"
#include "kestrum/native/sql_type_text.hpp"

namespace kestrum::ostrin::steps {

using namespace compose;

// The attribute an entity type is ordered "by" among its modifiers ("" when none; the ORDER BY builder's).
std::string ordered_by_attribute(QueryParser& p, py::handle entity_name, py::handle modifiers);
// Aggregates over records joined to finer ones (a sum over the finest records' own amount, a count of
// distinct keys), as written and as they become (fan_out.cpp).
std::vector<std::pair<std::string, std::string>> aggregates_over_finest_records(
    QueryParser& p, py::handle type, const py::object& subjects, const py::object& objects, const py::object& relations,
    const py::dict& aggregated);
void rewrite_aggregates(const std::vector<std::pair<std::string, std::string>>& rewritten, std::string& text_);
// "books that were never loaned": NOT EXISTS of the related records a negated verb names (record_counts.cpp).
std::string records_never_related(QueryParser& p, const py::object& subjects, const py::object& objects);
// The HAVING body bounding the counts of related records ("more than 5 orders"; record_counts.cpp).
std::string count_bound_conditions(QueryParser& p, py::handle type, const py::object& subjects,
                                   const py::object& objects, const py::object& types, const py::dict& aggregated);
// "official languages": a flag kept as text ('T'/'F') said of the records read (text_flags.cpp).
void text_flag_conditions(QueryParser& p, const py::object& subjects, const py::object& objects,
                          std::string& where_text);
// "countries with greater surface area than any country in Europe": a number compared with the bound the
// records after "any" reach (compared_with_any.cpp).
bool compared_with_any_record(QueryParser& p, const py::object& subjects, const py::object& objects,
                              std::string& select_body, std::string& where_text);
// "people that are not poker players": records named after a negation that the parse kept no element of
// (unnamed_absent_records.cpp).
std::string records_absent_though_unmatched(QueryParser& p, const py::object& subjects, const py::object& objects);
// "countries that speak both English and Dutch": values joined by "and" of one column of related records
// ask for records having a related record holding each (related_values_each.cpp).
void values_held_by_each_related_record(QueryParser& p, const py::object& subjects, const py::object& objects,
                                        std::string& where_text);
// A quoted text stored by records related to those read asks for records having such a related record
// (related_quoted_values.cpp).
void quoted_values_of_related_records(QueryParser& p, const py::object& subjects, const py::object& objects,
                                      std::string& where_text, const std::string& written_elsewhere);

namespace {

// " LIMIT n" for a positive 64-bit row limit (an integer, not a bool, or a text of decimal digits).
std::string limit_piece(py::handle value) {
    if (value.is_none() || PyBool_Check(value.ptr())) return "";
    long long v = 0;
    if (PyLong_Check(value.ptr())) {
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow) return "";
    } else if (PyUnicode_Check(value.ptr())) {
        py::object stripped = py::reinterpret_borrow<py::object>(value);
        if (!py::bool_(stripped.attr(KS("isdecimal"))())) return "";
        py::object as_int = py::module_::import("builtins").attr(KS("int"))(stripped);
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
        if (overflow) return "";
    } else {
        py::object numbers = py::module_::import("numbers");
        if (!py::isinstance(value, numbers.attr(KS("Integral")))) return "";
        py::object as_int = py::module_::import("builtins").attr(KS("int"))(value);
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
        if (overflow) return "";
    }
    if (v <= 0) return "";
    return " LIMIT " + std::to_string(v);
}


// The relation elements that join the entity types of a SQL command which its own relations leave
// apart: for each entity type not yet reached, the shortest path of the schema's relations from the
// ones already joined (at most `kMaxJoinPath` relations), one element per relation of the path, read
// as stored. A command over several tables without them would ask for their cross product.
constexpr std::size_t kMaxJoinPath = 5;

struct RelationRow {
    py::object subject, subject_label, relation, relation_label, object, object_label;
};

py::list joining_relations(QueryParser& p, const py::list& entity_entries, const py::object& relation_entries) {
    py::list made;
    py::object table = p.schema_relations;
    if (table.is_none() || !py::hasattr(table, KS("columns"))) return made;
    // The entity types of the command, in order, and what its relations already join.
    std::vector<std::string> names;
    auto add_name = [&](const std::string& n) {
        for (const auto& m : names)
            if (m == n) return;
        names.push_back(n);
    };
    for (py::handle entry : entity_entries)
        for (py::handle e : entry) {
            if (kind_of(e) != Kind::Entity) continue;
            py::object n = e.attr(KS("schema_entity_type_name"));
            if (!PyUnicode_Check(n.ptr()) || is_blank_text(n) || is_blank_text(e.attr(KS("schema_entity_type_var_name"))))
                continue;
            add_name(text(n));
        }
    std::map<std::string, std::string> parent;
    std::function<std::string(const std::string&)> find = [&](const std::string& x) -> std::string {
        auto it = parent.find(x);
        if (it == parent.end() || it->second == x) return x;
        return it->second = find(it->second);
    };
    auto unite = [&](const std::string& a, const std::string& b) { parent[find(a)] = find(b); };
    for (const auto& n : names) parent.emplace(n, n);
    for (py::handle entry : relation_entries)
        for (py::handle e : entry) {
            py::object a = e.attr(KS("schema_relation_subject_name")), b = e.attr(KS("schema_relation_object_name"));
            if (!PyUnicode_Check(a.ptr()) || !PyUnicode_Check(b.ptr()) || is_blank_text(a) || is_blank_text(b)) continue;
            parent.emplace(text(a), text(a));
            parent.emplace(text(b), text(b));
            unite(text(a), text(b));
        }
    if (names.size() < 2) return made;
    // The schema's relations as an undirected graph, each edge remembering its first stored row.
    std::vector<RelationRow> rows;
    {
        py::list s = column(table, "SUBJECT_ENTITY_TYPE_NAME"), r = column(table, "ENTITY_RELATION_NAME"),
                 o = column(table, "OBJECT_ENTITY_TYPE_NAME");
        py::object columns = table.attr(KS("columns"));
        auto labels = [&](const char* c) {
            return py::bool_(columns.attr(KS("__contains__"))(c)) ? column(table, c) : py::list();
        };
        py::list sl = labels("SUBJECT_ENTITY_TYPE_NAME_LOCALE"), rl = labels("ENTITY_RELATION_NAME_LOCALE"),
                 ol = labels("OBJECT_ENTITY_TYPE_NAME_LOCALE");
        for (std::size_t i = 0; i < s.size(); ++i) {
            py::object a = s[i], rel = r[i], b = o[i];
            if (!PyUnicode_Check(a.ptr()) || !PyUnicode_Check(rel.ptr()) || !PyUnicode_Check(b.ptr())) continue;
            if (is_blank_text(a) || is_blank_text(rel) || is_blank_text(b) || text(rel) == "identity") continue;
            auto label = [&](const py::list& l, const py::object& fallback) {
                if (i >= l.size() || is_missing(l[i]) || !PyUnicode_Check(py::handle(l[i]).ptr())) return fallback;
                return py::reinterpret_borrow<py::object>(l[i]);
            };
            rows.push_back({a, label(sl, a), rel, label(rl, rel), b, label(ol, b)});
        }
    }
    std::map<std::string, std::vector<std::pair<std::string, std::size_t>>> adjacent;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::string a = text(rows[i].subject), b = text(rows[i].object);
        if (a == b) continue;
        adjacent[a].push_back({b, i});
        adjacent[b].push_back({a, i});
    }
    std::set<std::size_t> used;
    for (std::size_t k = 1; k < names.size(); ++k) {
        const std::string target = names[k];
        std::string joined_root = find(names[0]);
        if (find(target) == joined_root) continue;
        // Breadth first from the target to any entity type already joined to the first one.
        std::map<std::string, std::pair<std::string, std::size_t>> came_from;
        std::map<std::string, std::size_t> depth;
        std::deque<std::string> queue{target};
        depth[target] = 0;
        std::string reached;
        while (!queue.empty() && reached.empty()) {
            std::string at = queue.front();
            queue.pop_front();
            if (depth[at] >= kMaxJoinPath) continue;
            for (const auto& [next, row] : adjacent[at]) {
                if (depth.count(next)) continue;
                depth[next] = depth[at] + 1;
                came_from[next] = {at, row};
                if (parent.count(next) && find(next) == joined_root) {
                    reached = next;
                    break;
                }
                queue.push_back(next);
            }
        }
        if (reached.empty()) continue;
        for (std::string at = reached; at != target;) {
            auto [previous, row] = came_from[at];
            parent.emplace(at, at);
            parent.emplace(previous, previous);
            unite(at, previous);
            if (used.insert(row).second) {
                const RelationRow& r = rows[row];
                py::dict f;
                f["schema_relation_subject_name"] = py::str(r.subject);
                f["schema_relation_subject_var_name"] = py::str(r.subject).attr(KS("upper"))();
                f["schema_relation_subject_label"] = py::str(r.subject_label);
                f["schema_relation_name"] = py::str(r.relation);
                f["schema_relation_label"] = py::str(r.relation_label);
                f["schema_relation_object_name"] = py::str(r.object);
                f["schema_relation_object_var_name"] = py::str(r.object).attr(KS("upper"))();
                f["schema_relation_object_label"] = py::str(r.object_label);
                made.append(name("schema_relation_class")(**f));
            }
            at = previous;
        }
    }
    return made;
}

// A possessive pronoun before a noun of the sentence ("the customers with their orders"), or a noun
// coordinated with another ("the clients and the shipments to Milan"): the records of another entity
// type are asked for beside each record, one row per pair.
bool pairs_records(QueryParser& p) {
    py::object svos = py::getattr(py::cast(&p, py::return_value_policy::reference),
                                  KS("SVO_sub_sentences_structures_in_a_sentence"), py::none());
    if (svos.is_none() || !py::isinstance<py::iterable>(svos)) return false;
    for (py::handle svo : svos)
        for (const char* field : {"subject_tokens", "object_tokens"}) {
            py::object tokens = py::getattr(svo, field, py::none());
            if (tokens.is_none() || !py::isinstance<py::iterable>(tokens)) continue;
            for (py::handle token : tokens) {
                if (text(py::str(py::getattr(token, KS("dep_"), py::str("")))) == "conj" &&
                    text(py::str(py::getattr(token, KS("pos_"), py::str("")))) == "NOUN") {
                    py::object head = py::getattr(token, KS("head"), py::none());
                    if (!head.is_none() && text(py::str(py::getattr(head, KS("pos_"), py::str("")))) == "NOUN")
                        return true;
                }
                if (!py::hasattr(token, KS("lefts"))) continue;
                for (py::handle left : token.attr(KS("lefts"))) {
                    std::string dep = text(py::str(py::getattr(left, KS("dep_"), py::str(""))));
                    std::string pos = text(py::str(py::getattr(left, KS("pos_"), py::str(""))));
                    if ((dep == "poss" || dep == "nmod:poss") && pos == "PRON") return true;
                }
            }
        }
    return false;
}

// The words the sentence asks to have none of: a noun after "without" ("films without screenings"),
// under "no" ("actors that have no castings") or the object of a verb under "never" or "not", as
// lower-cased texts and lemmas.
std::set<std::string> absent_words(QueryParser& p) {
    std::set<std::string> out;
    auto lowered = [](py::handle value) {
        std::string w = PyUnicode_Check(value.ptr()) ? text(value) : "";
        for (char& ch : w)
            if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
        return w;
    };
    py::object subs = p.SVO_sub_sentences_structures_in_a_sentence;
    if (subs.is_none() || !PyList_Check(subs.ptr())) return out;
    for (py::handle sub : subs)
        for (const char* key : {"object_tokens", "subject_tokens"}) {
            py::object tokens = py::getattr(sub, key, py::none());
            if (tokens.is_none() || !PyList_Check(tokens.ptr())) continue;
            for (py::handle token : tokens) {
                if (!py::hasattr(token, KS("pos_")) || lowered(token.attr(KS("pos_"))) != "noun") continue;
                bool hit = lowered(token.attr(KS("dep_"))) == "pobj" &&
                           lowered(token.attr(KS("head")).attr(KS("lower_"))) == "without";
                for (py::handle kid : token.attr(KS("children")))
                    hit = hit || lowered(kid.attr(KS("lower_"))) == "no";
                // The object of a verb under "never" or "not" ("employees who never supported a customer",
                // "clients that have not placed any order"), or a noun with "any" after a preposition of
                // such a verb ("templates not used by any document", "not sold in any store").
                py::object head = token.attr(KS("head"));
                auto negated_verb = [&](py::handle verb) {
                    bool negated = false;
                    for (py::handle kid : py::iter(verb.attr(KS("children")))) {
                        std::string w = lowered(kid.attr(KS("lower_")));
                        negated = negated || w == "never" ||
                                  ((w == "not" || w == "n't") && lowered(kid.attr(KS("dep_"))) == "neg");
                    }
                    return negated;
                };
                const std::string dep = lowered(token.attr(KS("dep_")));
                if (!hit && dep == "dobj") hit = negated_verb(head);
                if (!hit && dep == "pobj" &&
                    (lowered(head.attr(KS("dep_"))) == "prep" || lowered(head.attr(KS("dep_"))) == "agent")) {
                    bool any = false;
                    for (py::handle kid : token.attr(KS("children"))) any = any || lowered(kid.attr(KS("lower_"))) == "any";
                    if (any) hit = negated_verb(head.attr(KS("head")));
                }
                // "all stadiums except for stadiums having a concert in 2014", "except those with a
                // concert": the object of a verb, or of "with", qualifying the noun that "except" governs.
                if (!hit && (dep == "dobj" || (dep == "pobj" && lowered(head.attr(KS("lower_"))) == "with"))) {
                    py::object owner = head.attr(KS("head"));
                    py::object above = owner.attr(KS("head"));
                    auto is_except = [&](py::handle t) { return lowered(t.attr(KS("lower_"))) == "except"; };
                    hit = !owner.is(head) && !above.is(owner) &&
                          (is_except(above) || (lowered(above.attr(KS("lower_"))) == "for" && is_except(above.attr(KS("head")))));
                }
                if (!hit) continue;
                out.insert(lowered(token.attr(KS("lower_"))));
                out.insert(lowered(token.attr(KS("lemma_"))));
            }
        }
    return out;
}

bool has_modifier_words(py::handle element);

// "films without screenings": the entity types the sentence asks its first subject to have none of,
// each on the many side of a relation with it, or joined to it through records that hold the keys of
// both ("shops that do not hire any employee": the hirings), are taken out of the lists and relations and
// asked for as NOT EXISTS over the relation's key columns. The conditions the sentence sets on those
// records go inside the sub-query, as said ("stadiums that did not have a concert in year 2014": none of
// their concerts is of 2014; "channels not playing any cartoon directed by Ben Jones"). Gives the
// conditions.
std::string absent_related_records(QueryParser& p, py::object& subjects, py::object& objects, py::object& relations,
                                   py::object& attributes_list, const py::object& type) {
    SchemaIndex* index = schema_index(p);
    if (!index || !index->has_columns || !index->has_cardinality || index->relations != p.schema_relations.ptr())
        return "";
    std::set<std::string> absent = absent_words(p);
    // The records asked for: the first subject's, else (a verbless "films without screenings") the first
    // object's; one the sentence asks to have none of is not ("templates not used by any document": the
    // agent of a passive verb is its subject).
    // Whether an entity element names what the sentence asks to have none of: by the word the sentence
    // said, else by its entity type's name, in the singular or the plural ("Documents": "any document").
    auto names_absent = [&](py::handle element) {
        py::object said = element.attr(KS("svo_name"));
        std::string word = PyUnicode_Check(said.ptr()) ? text(said) : "";
        if (word.empty() || word == " ") {
            py::object n = element.attr(KS("schema_entity_type_name"));
            word = PyUnicode_Check(n.ptr()) ? text(n) : "";
        }
        for (char& ch : word)
            if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
        if (word.empty()) return false;
        return absent.count(word) > 0 || (word.size() > 3 && word.back() == 's' && absent.count(word.substr(0, word.size() - 1)) > 0) ||
               absent.count(word + "s") > 0;
    };
    std::string subject, first;
    std::vector<std::string> present, absent_types;
    for_each_named_entity(subjects, objects, [&](py::handle element, const std::string& n) {
        if (first.empty()) first = n;
        if (!names_absent(element)) {
            if (subject.empty()) subject = n;
            present.push_back(n);
        } else {
            absent_types.push_back(n);
        }
    });
    if (subject.empty()) subject = first;
    if (subject.empty()) return "";
    // The entity types holding keys of both `a` and `b` (their link records), by name.
    auto links_of = [&](const std::string& a, const std::string& b) {
        std::set<std::string> to_a, out;
        for (const auto& [key, row] : index->relation_rows) {
            const std::size_t x = key.find('\x1f'), y = key.find('\x1f', x + 1);
            if (x == std::string::npos || y == std::string::npos) continue;
            if (!PyUnicode_Check(row.cardinality.ptr()) || text(row.cardinality) != "*1") continue;
            if (key.substr(y + 1) == a) to_a.insert(key.substr(x + 1, y - x - 1));
        }
        for (const auto& [key, row] : index->relation_rows) {
            const std::size_t x = key.find('\x1f'), y = key.find('\x1f', x + 1);
            if (x == std::string::npos || y == std::string::npos) continue;
            if (!PyUnicode_Check(row.cardinality.ptr()) || text(row.cardinality) != "*1") continue;
            const std::string link = key.substr(x + 1, y - x - 1);
            if (key.substr(y + 1) == b && to_a.count(link) && link != a && link != b) out.insert(link);
        }
        return out;
    };
    // "the names of orchestras that have no performance": the records asked for are the first named ones
    // that the records they have none of relate to, when the first named ones are not ("names" read as a
    // conductor's), directly or through link records.
    if (!absent_types.empty()) {
        auto related_to = [&](const std::string& candidate) {
            std::vector<std::string> f, t;
            for (const std::string& other : absent_types)
                if (index->many_side_keys(other, candidate, f, t) || links_of(candidate, other).size() == 1) return true;
            return false;
        };
        if (!related_to(subject))
            for (const std::string& candidate : present)
                if (related_to(candidate)) {
                    subject = candidate;
                    break;
                }
    }
    auto pairs_of = [&](const std::string& from_table, const std::vector<std::string>& from_cols,
                        const std::string& to_table, const std::vector<std::string>& to_cols) {
        std::string pairs;
        for (std::size_t i = 0; i < from_cols.size(); ++i)
            pairs += std::string(i ? " AND " : "") + quote(p, from_table) + "." + quote(p, from_cols[i]) + " = " +
                     quote(p, to_table) + "." + quote(p, to_cols[i]);
        return pairs;
    };
    // The conditions the sentence sets on the records of `other`, written for a sub-query over them: the
    // negation that puts them in the sub-query is not read again over their values.
    auto conditions_on = [&](const std::string& other, std::vector<PyObject*>& moved, bool suspend = true) {
        py::list entry;
        for (py::handle e : attributes_list)
            if (PyList_Check(e.ptr()))
                for (py::handle element : e)
                    if (kind_of(element) == Kind::Attribute) {
                        py::object owner = element.attr(KS("schema_attribute_subject_name"));
                        if (!PyUnicode_Check(owner.ptr()) || text(owner) != other) continue;
                        moved.push_back(element.ptr());
                        if (has_modifier_words(element)) entry.append(element);
                    }
        if (entry.size() == 0) return std::string();
        const int step = suspend ? 1 : 0;
        p.negations_suspended += step;
        std::string body;
        try {
            py::tuple r = add_schema_element_to_where_clause(p, type, py::str(""), entry, py::int_(0), py::list(),
                                                             py::str("attribute_type"), p.schema_entity_attributes);
            body = text(r[0]);
        } catch (...) {
            p.negations_suspended -= step;
            throw;
        }
        p.negations_suspended -= step;
        std::size_t a = body.find_first_not_of(" \n\t"), b = body.find_last_not_of(" \n\t");
        return a == std::string::npos ? std::string() : body.substr(a, b - a + 1);
    };
    std::string conditions;
    std::set<std::string> removed;
    std::vector<PyObject*> moved;
    for (const py::object* l : {&subjects, &objects})
        for (py::handle entry : *l) {
            if (!PyList_Check(entry.ptr())) continue;
            for (py::handle element : entry) {
                if (kind_of(element) != Kind::Entity) continue;
                py::object n = element.attr(KS("schema_entity_type_name"));
                if (!PyUnicode_Check(n.ptr())) continue;
                const std::string other = text(n);
                if (other == subject || removed.count(other) || !names_absent(element)) continue;
                const std::string O_ = entity_table(p, p.schema_entity_types, py::str(other));
                const std::string S = entity_table(p, p.schema_entity_types, py::str(subject));
                if (O_.empty() || S.empty()) continue;
                std::vector<std::string> from, to;
                std::string sub_query;
                std::vector<PyObject*> moved_here;
                if (index->many_side_keys(other, subject, from, to)) {
                    const std::string own = conditions_on(other, moved_here);
                    sub_query = "SELECT 1 FROM " + quote(p, O_) + " WHERE " + pairs_of(O_, from, S, to) +
                                (own.empty() ? "" : " AND " + own);
                } else {
                    // Through the records that hold the keys of both, when one entity type alone does.
                    std::set<std::string> links = links_of(subject, other);
                    if (links.size() != 1) continue;
                    const std::string link = *links.begin();
                    const std::string L = entity_table(p, p.schema_entity_types, py::str(link));
                    std::vector<std::string> lf, lt, of, ot;
                    if (L.empty() || !index->many_side_keys(link, subject, lf, lt) || !index->many_side_keys(link, other, of, ot)) continue;
                    const std::string own = conditions_on(other, moved_here);
                    sub_query = "SELECT 1 FROM " + quote(p, L) + (own.empty() ? "" : " , " + quote(p, O_)) + " WHERE " +
                                pairs_of(L, lf, S, lt) + (own.empty() ? "" : " AND " + pairs_of(L, of, O_, ot) + " AND " + own);
                    removed.insert(link);
                }
                conditions += std::string(conditions.empty() ? "" : " AND ") + "NOT EXISTS (" + sub_query + ")";
                moved.insert(moved.end(), moved_here.begin(), moved_here.end());
                removed.insert(other);
            }
        }
    // "countries that do not speak English", "channels whose cartoons are not written by Todd Casey": a
    // value the sentence negates on the records on the many side of the records asked for asks for those
    // that have none of the records holding it, not for those that have some other one.
    for (const py::object* l : {&subjects, &objects})
        for (py::handle entry : *l) {
            if (!PyList_Check(entry.ptr())) continue;
            for (py::handle element : entry) {
                if (kind_of(element) != Kind::Entity) continue;
                py::object n = element.attr(KS("schema_entity_type_name"));
                if (!PyUnicode_Check(n.ptr())) continue;
                const std::string other = text(n);
                if (other == subject || removed.count(other)) continue;
                std::vector<std::string> from, to;
                if (!index->many_side_keys(other, subject, from, to)) continue;
                const std::string O_ = entity_table(p, p.schema_entity_types, py::str(other));
                const std::string S = entity_table(p, p.schema_entity_types, py::str(subject));
                if (O_.empty() || S.empty()) continue;
                // Only records that carry conditions alone: none of their attributes is merely shown.
                std::vector<PyObject*> owned;
                bool shown_only = false;
                for (py::handle e : attributes_list)
                    if (PyList_Check(e.ptr()))
                        for (py::handle a : e)
                            if (kind_of(a) == Kind::Attribute) {
                                py::object owner = a.attr(KS("schema_attribute_subject_name"));
                                if (PyUnicode_Check(owner.ptr()) && text(owner) == other && !has_modifier_words(a))
                                    shown_only = true;
                            }
                if (shown_only) continue;
                std::vector<PyObject*> ignored;
                const std::string as_read = conditions_on(other, ignored, false);
                const std::string as_said = conditions_on(other, owned, true);
                if (as_read.empty() || as_said.empty() || as_read == as_said ||
                    as_read.find("NOT ") == std::string::npos || as_said.find("NOT ") != std::string::npos)
                    continue;
                conditions += std::string(conditions.empty() ? "" : " AND ") + "NOT EXISTS (SELECT 1 FROM " +
                              quote(p, O_) + " WHERE " + pairs_of(O_, from, S, to) + " AND " + as_said + ")";
                moved.insert(moved.end(), owned.begin(), owned.end());
                removed.insert(other);
            }
        }
    if (removed.empty()) return "";
    auto without = [&](const py::object& list) {
        py::list out;
        for (py::handle entry : list) {
            if (!PyList_Check(entry.ptr())) {
                out.append(entry);
                continue;
            }
            py::list kept;
            for (py::handle element : entry) {
                if (std::find(moved.begin(), moved.end(), element.ptr()) != moved.end()) continue;
                if (kind_of(element) == Kind::Entity) {
                    py::object n = element.attr(KS("schema_entity_type_name"));
                    if (PyUnicode_Check(n.ptr()) && removed.count(text(n))) continue;
                } else if (py::hasattr(element, KS("schema_relation_name"))) {
                    py::object a = element.attr(KS("schema_relation_subject_name")), b = element.attr(KS("schema_relation_object_name"));
                    if ((PyUnicode_Check(a.ptr()) && removed.count(text(a))) || (PyUnicode_Check(b.ptr()) && removed.count(text(b))))
                        continue;
                }
                kept.append(element);
            }
            out.append(kept);
        }
        return out;
    };
    subjects = without(subjects);
    objects = without(objects);
    relations = without(relations);
    attributes_list = without(attributes_list);
    Logger log;
    log(1, "Records the subject has none of:", py::str(conditions));
    return conditions;
}

// Whether an attribute element's modifier lists hold a word asking for its distinct values ("the
// different countries", "how many distinct nationalities").
bool asks_distinct_values(py::handle element) {
    static const std::set<std::string> kDistinct = {"different", "distinct", "unique"};
    py::object lists = element.attr(KS("schema_attribute_modifiers"));
    if (lists.is_none()) return false;
    for (py::handle l : lists) {
        if (!PyList_Check(l.ptr())) continue;
        for (py::handle w : l)
            if (PyUnicode_Check(w.ptr()) && kDistinct.count(text(py::str(w).attr(KS("strip"))().attr(KS("lower"))())))
                return true;
    }
    return false;
}

// Whether an element's modifier lists hold any word.
bool has_modifier_words(py::handle element) {
    Kind k = kind_of(element);
    if (k != Kind::Entity && k != Kind::Attribute) return false;
    py::object lists = k == Kind::Entity ? py::object(element.attr(KS("schema_entity_type_modifiers")))
                                         : py::object(element.attr(KS("schema_attribute_modifiers")));
    if (lists.is_none()) return false;
    for (py::handle l : lists)
        if (PyList_Check(l.ptr()) && PyList_GET_SIZE(l.ptr()) > 0) return true;
    return false;
}

// The key columns of an entity type: the host's from its model, a connector's from the attributes
// the schema marks as its primary key.
std::vector<std::string> record_keys(QueryParser& p, py::handle types, py::handle attributes, py::handle entity) {
    if (is_host_database(p)) return primary_keys(p, entity_table(p, types, entity));
    std::vector<std::string> keys;
    if (attributes.is_none() || !py::hasattr(attributes, KS("columns"))) return keys;
    py::object present = attributes.attr(KS("columns"));
    for (const char* c : {"ENTITY_TYPE_NAME", "ENTITY_ATTR_NAME", "ENTITY_ATTR_IS_PK"})
        if (!py::bool_(present.attr(KS("__contains__"))(c))) return keys;
    py::list owners = column(attributes, "ENTITY_TYPE_NAME");
    py::list names = column(attributes, "ENTITY_ATTR_NAME");
    py::list pks = column(attributes, "ENTITY_ATTR_IS_PK");
    for (std::size_t j = 0; j < owners.size() && j < names.size() && j < pks.size(); ++j) {
        py::handle v = pks[j];
        if (v.is_none() || (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AsDouble(v.ptr())))) continue;
        if (!PyObject_IsTrue(v.ptr()) || !py::object(owners[j]).equal(py::reinterpret_borrow<py::object>(entity))) continue;
        if (!PyUnicode_Check(py::handle(names[j]).ptr())) continue;
        std::string column = attribute_column(p, attributes, entity, names[j]);
        if (!column.empty() && std::find(keys.begin(), keys.end(), column) == keys.end()) keys.push_back(column);
    }
    return keys;
}

// The pieces of a clause body written with separator(), trimmed.
std::vector<std::string> clause_items(const std::string& body) {
    std::vector<std::string> items;
    auto trimmed = [](std::string s) {
        std::size_t a = s.find_first_not_of(" \n\t"), b = s.find_last_not_of(" \n\t");
        return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    std::size_t at = 0;
    for (std::size_t next; (next = body.find(" , ", at)) != std::string::npos; at = next + 3)
        if (std::string t = trimmed(body.substr(at, next - at)); !t.empty()) items.push_back(t);
    if (std::string t = trimmed(body.substr(at)); !t.empty()) items.push_back(t);
    return items;
}

// Whether an attribute element's modifier words only join it to the others ("the region and population").
bool only_joining_words(py::handle element) {
    static const std::set<std::string> kJoining = {"and", "or", ",", "as", "well", "both", "either", "also", "&"};
    py::object lists = element.attr(KS("schema_attribute_modifiers"));
    if (lists.is_none()) return true;
    for (py::handle l : lists) {
        if (!PyList_Check(l.ptr())) return false;
        for (py::handle w : l)
            if (!PyUnicode_Check(w.ptr()) || !kJoining.count(text(py::str(w).attr(KS("strip"))().attr(KS("lower"))())))
                return false;
    }
    return true;
}

// Where the words of a term (an element's `svo_name`) first stand in the sentence's words, a word
// matching itself or its plural ("singer": "singers"); -1 when they do not.
long phrase_position(const std::vector<std::string>& sentence, py::handle term,
                     const std::set<long>& skipped = std::set<long>()) {
    if (term.is_none() || !PyUnicode_Check(term.ptr())) return -1;
    std::vector<std::string> words = lowered_words_of(text(term));
    if (words.empty()) return -1;
    auto same = [](const std::string& want, const std::string& got) {
        if (got == want) return true;
        const std::string& longer = got.size() > want.size() ? got : want;
        const std::string& shorter = got.size() > want.size() ? want : got;
        return longer.size() > shorter.size() && longer.size() <= shorter.size() + 2 &&
               longer.compare(0, shorter.size(), shorter) == 0 &&
               (longer.substr(shorter.size()) == "s" || longer.substr(shorter.size()) == "es");
    };
    for (std::size_t i = 0; i + words.size() <= sentence.size(); ++i) {
        if (skipped.count(long(i))) continue;
        bool all = true;
        for (std::size_t j = 0; j < words.size() && all; ++j) all = same(words[j], sentence[i + j]);
        if (all) return long(i);
    }
    return -1;
}

// A text the sentence writes inside quotation marks, with the words before and after it.
struct QuotedText {
    std::string value;
    std::vector<std::string> before, after;  // lower-cased words
};

// The quoted texts of a sentence (the quotations of `quotations`), trimmed, with the words around them.
std::vector<QuotedText> quoted_texts(const std::string& s) {
    std::vector<QuotedText> out;
    for (const Quotation& q : quotations(s)) {
        std::string value = s.substr(q.from, q.end - q.from);
        const std::size_t a = value.find_first_not_of(" \t"), b = value.find_last_not_of(" \t");
        value = a == std::string::npos ? std::string() : value.substr(a, b - a + 1);
        if (!value.empty() && value.size() <= 200) {
            QuotedText t;
            t.value = value;
            t.before = lowered_words_of(s.substr(0, q.open));
            t.after = lowered_words_of(s.substr(q.end + q.close_size));
            out.push_back(std::move(t));
        }
    }
    return out;
}

// How a quoted text is searched: inside the values ("having 'Hey' in its name", "contains", "the letter
// 'w'", "substring"), at their start ("starts with") or end ("ends with"), else as a whole value.
enum class QuotedMatch { whole, inside, start, end };

QuotedMatch quoted_match(const QuotedText& t) {
    static const std::set<std::string> kInside = {"contain", "contains", "containing", "contained", "substring",
                                                  "letter", "letters", "word", "words", "include", "includes",
                                                  "including", "phrase"};
    const std::size_t n = t.before.size();
    for (std::size_t k = n >= 4 ? n - 4 : 0; k < n; ++k) {
        const std::string& w = t.before[k];
        if (kInside.count(w)) return QuotedMatch::inside;
        const bool with = k + 1 < n && t.before[k + 1] == "with";
        if (with && (w == "starts" || w == "start" || w == "starting" || w == "begins" || w == "begin" || w == "beginning"))
            return QuotedMatch::start;
        if (with && (w == "ends" || w == "end" || w == "ending")) return QuotedMatch::end;
    }
    // "having 'Hey' in its name", "with 'w' in it".
    if (!t.after.empty() && t.after[0] == "in" && n > 0 &&
        (t.before[n - 1] == "having" || t.before[n - 1] == "has" || t.before[n - 1] == "with" || t.before[n - 1] == "have"))
        return QuotedMatch::inside;
    return QuotedMatch::whole;
}

// Whether the words ask for a falling order: "descending", "decreasing", "in reverse order", or a
// span from a high end to a low one ("from high to low", "from the oldest to the youngest").
bool asks_falling_order(const std::vector<std::string>& words) {
    static const std::set<std::string> kFalling = {"descending", "desc", "decreasing", "descendingly"};
    static const std::set<std::string> kHigh = {"high", "highest", "higher", "large", "largest", "larger", "big",
                                                "biggest", "most", "old", "oldest", "older", "new", "newest", "latest",
                                                "late", "recent", "great", "greatest", "long", "longest", "z", "many"};
    static const std::set<std::string> kLow = {"low", "lowest", "lower", "small", "smallest", "smaller", "least",
                                               "young", "youngest", "younger", "earliest", "early", "old", "oldest",
                                               "short", "shortest", "a", "few", "fewest"};
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (kFalling.count(words[i])) return true;
        if (words[i] == "reverse" && i + 1 < words.size() && (words[i + 1] == "order" || words[i + 1] == "alphabetical"))
            return true;
        if (words[i] != "from" || i + 1 >= words.size()) continue;
        std::size_t k = i + 1;
        if (k < words.size() && words[k] == "the") ++k;
        if (k >= words.size() || !kHigh.count(words[k])) continue;
        const std::string& high = words[k];
        ++k;
        if (k >= words.size() || words[k] != "to") continue;
        ++k;
        if (k < words.size() && words[k] == "the") ++k;
        // "from new to old": old is the low end after a new; "from old to young": old the high one.
        if (k < words.size() && kLow.count(words[k]) && words[k] != high &&
            !((high == "old" || high == "oldest") && (words[k] == "new" || words[k] == "newest")))
            return true;
    }
    return false;
}

// Whether a verb of containing asks for the quoted text ("documents that contain the text 'Brazil'"): the
// records hold it, as a whole value or inside one.
bool containing_verb(const QuotedText& t) {
    static const std::set<std::string> kVerbs = {"contain", "contains", "containing", "include", "includes", "including"};
    const std::size_t n = t.before.size();
    for (std::size_t k = n >= 4 ? n - 4 : 0; k < n; ++k)
        if (kVerbs.count(t.before[k])) return true;
    return false;
}

// Whether the words just before a quoted text negate it ("is not 'Boril'", "don't have the type 'x'").
bool quoted_negated(const QuotedText& t) {
    const std::size_t n = t.before.size();
    for (std::size_t k = n >= 4 ? n - 4 : 0; k < n; ++k)
        if (t.before[k] == "not" || t.before[k] == "t" || t.before[k] == "never" || t.before[k] == "no") return true;
    return false;
}

std::string lower_text(std::string t) {
    for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

}  // namespace

namespace {

// "the districts that have both shops with less than 3000 products and shops with more than 10000", "the
// record companies used by both orchestras founded before 2003 and those founded after 2003": two bounds
// of one column that the sentence asks to hold both, over records of which each holds one value, ask for
// the values of the other attributes shown that records meeting each share: the rows of one bound
// INTERSECT the rows of the other, over those attributes alone (the records' titles and the bounded
// column left out). "" when the command is no such one.
std::string values_shared_by_both(QueryParser& p, const std::string& select_body, const std::string& from_piece,
                                  const std::string& where_text) {
    if (!PyUnicode_Check(p.sentence_text.ptr())) return "";
    std::string sentence = text(p.sentence_text);
    for (char& ch : sentence)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    static const std::regex kBothWord(R"(\b(both|shared|share)\b)");
    if (!std::regex_search(sentence, kBothWord)) return "";
    if (select_body.rfind("DISTINCT ", 0) == 0) return "";
    for (const char* a : {"COUNT(", "SUM(", "AVG(", "MIN(", "MAX("})
        if (select_body.find(a) != std::string::npos) return "";
    static const std::regex kPair(
        R"(\(\s*\(\s*([^()\s]+)\s+(<|>|<=|>=|=)\s+([^()\s]+)\s*\)\s+OR\s+\(\s*\1\s+(<|>|<=|>=|=)\s+([^()\s]+)\s*\)\s*\))");
    std::smatch m;
    if (!std::regex_search(where_text, m, kPair)) return "";
    const std::string column = m[1].str();
    const std::string first = column + " " + m[2].str() + " " + m[3].str();
    const std::string second = column + " " + m[4].str() + " " + m[5].str();
    if (first == second) return "";
    std::string kept;
    for (const std::string& item : clause_items(select_body)) {
        const std::size_t as = item.rfind(" as ");
        const std::string expression = as == std::string::npos ? item : item.substr(0, as);
        std::string alias = as == std::string::npos ? "" : item.substr(as + 4);
        if (alias.size() >= 2 && (alias.front() == '"' || alias.front() == '`') && alias.back() == alias.front())
            alias = alias.substr(1, alias.size() - 2);
        if (expression == column) continue;
        // A record's title, shown under its entity type's name.
        const std::size_t dot = expression.find('.');
        std::string table = dot == std::string::npos ? "" : expression.substr(0, dot);
        if (table.size() >= 2 && (table.front() == '"' || table.front() == '`')) table = table.substr(1, table.size() - 2);
        std::string upper_table = table;
        for (char& ch : upper_table)
            if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
        if (!alias.empty() && alias == upper_table) continue;
        if (expression.find(".*") != std::string::npos) return "";
        kept += (kept.empty() ? "" : " , ") + item;
    }
    if (kept.empty()) return "";
    const std::string before = where_text.substr(0, std::size_t(m.position(0)));
    const std::string after = where_text.substr(std::size_t(m.position(0) + m.length(0)));
    auto one = [&](const std::string& bound) {
        return "SELECT " + kept + "\n\n" + from_piece + "\n\n WHERE \n" + before + "( " + bound + " )" + after;
    };
    Logger log;
    log(1.5, "values shared by records meeting each bound:", py::str(column));
    return one(first) + "\n\n INTERSECT \n\n" + one(second) + "\n\n";
}

}  // namespace

// The entity types whose columns the command writes (attributes of the select list, the conditions, the
// orders and the groups, and entity types ordered or grouped by) but whose tables none of its subjects,
// objects or relations read: a term read as an attribute of the whole schema ("the final tables made")
// may belong to an entity type the sentence names nowhere. Each becomes an object entity type of its
// own, in the order met, for the FROM and the joins only; empty when every table is read.
py::list owners_not_read(QueryParser& p, const py::object& subjects, const py::object& objects,
                         const py::object& relations, std::initializer_list<const py::object*> written) {
    py::list owners;
    py::object types = p.schema_entity_types;
    // The table of a name; "" for a name the schema has no row of (the clause builders say so).
    auto table_of = [&](auto&& lookup) -> std::string {
        try {
            return lookup();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyError)) throw;
            return "";
        }
    };
    std::set<std::string> tables, listed;
    for (const py::object* l : {&subjects, &objects})
        for (py::handle entry : *l)
            for (py::handle e : entry) {
                if (kind_of(e) != Kind::Entity) continue;
                py::object n = e.attr(KS("schema_entity_type_name"));
                if (!PyUnicode_Check(n.ptr()) || is_blank(n) || is_blank(e.attr(KS("schema_entity_type_var_name"))))
                    continue;
                tables.insert(table_of([&] { return entity_table(p, types, n); }));
            }
    for (py::handle entry : relations)
        for (py::handle e : entry) {
            if (kind_of(e) != Kind::Relation) continue;
            py::object subject = e.attr(KS("schema_relation_subject_name")), object = e.attr(KS("schema_relation_object_name")),
                       relation = e.attr(KS("schema_relation_name"));
            // Its ends, and its own table (a link table) when it joins two.
            bool both_ends = true;
            for (const py::object& end : {subject, object}) {
                const bool named = PyUnicode_Check(end.ptr()) && !is_blank(end);
                if (named) tables.insert(table_of([&] { return entity_table(p, types, end); }));
                both_ends = both_ends && named;
            }
            if (both_ends && PyUnicode_Check(relation.ptr()) && !is_blank(relation) && text(relation) != "identity")
                tables.insert(table_of([&] { return relation_table(p, relation, subject, object); }));
        }
    tables.erase("");
    if (tables.empty()) return owners;
    auto need = [&](py::handle owner) {
        if (!PyUnicode_Check(owner.ptr()) || is_blank(owner)) return;
        const std::string name_ = text(owner);
        if (listed.count(name_)) return;
        const std::string table = table_of([&] { return entity_table(p, types, owner); });
        if (table.empty() || tables.count(table)) return;
        listed.insert(name_);
        py::object var = py::str(owner).attr(KS("upper"))();
        owners.append(name("schema_object_entity_type_class")(
            py::arg("schema_entity_type_name") = py::str(owner), py::arg("schema_entity_type_var_name") = var,
            py::arg("schema_entity_type_label") = py::str(owner), py::arg("schema_entity_type_modifiers") = py::list()));
    };
    for (const py::object* l : written)
        for (py::handle entry : *l) {
            if (!PyList_Check(entry.ptr())) continue;
            for (py::handle e : entry) {
                Kind k = kind_of(e);
                if (k == Kind::Attribute) need(e.attr(KS("schema_attribute_subject_name")));
                else if (k == Kind::Entity && !is_blank(e.attr(KS("schema_entity_type_var_name"))))
                    need(e.attr(KS("schema_entity_type_name")));
            }
        }
    return owners;
}

py::tuple compose_executable_query_command(QueryParser& p, O schema) {
    Logger log;
    py::object type = schema.attr(KS("sentence_executable_command_type"));
    py::object subjects = schema.attr(KS("sentence_schema_subjects")), objects = schema.attr(KS("sentence_schema_objects")),
               relations = schema.attr(KS("sentence_schema_relations")),
               attributes_list = schema.attr(KS("sentence_schema_attributes")),
               orders = schema.attr(KS("sentence_schema_orders")), groups = schema.attr(KS("sentence_schema_groups"));
    py::object types = p.schema_entity_types, attrs = p.schema_entity_attributes;
    std::string absent_conditions =
        is_sql(type) ? absent_related_records(p, subjects, objects, relations, attributes_list, type) : std::string();
    if (is_sql(type)) {
        const std::string never = records_never_related(p, subjects, objects);
        // A condition two rules find is written once.
        if (!never.empty() && absent_conditions.find(never) == std::string::npos)
            absent_conditions += (absent_conditions.empty() ? "" : " AND ") + never;
        const std::string unmatched = records_absent_though_unmatched(p, subjects, objects);
        if (!unmatched.empty() && absent_conditions.find(unmatched) == std::string::npos)
            absent_conditions += (absent_conditions.empty() ? "" : " AND ") + unmatched;
    }

    py::object any_clause = py::str(""), any_count = py::int_(0);
    py::list any_added, any_labels;
    py::object row_limit = py::none();
    py::dict aggregated;
    py::list all_elements;
    for (const py::object& l : {attributes_list, subjects, objects})
        for (py::handle e : l) all_elements.append(e);
    auto select = [&](const py::object& list, const char* element_type) {
        for (py::handle entry : list) {
            py::tuple r = add_schema_element_to_any_clause(p, type, any_clause, py::reinterpret_borrow<py::object>(entry),
                                                           any_count, any_added, any_labels, types, attrs,
                                                           py::str(element_type), groups, all_elements, true, aggregated);
            any_clause = r[0], any_count = r[1];
            if (py::bool_(r[4])) row_limit = r[4];
        }
    };
    select(subjects, "entity_type");
    select(objects, "entity_type");
    select(relations, "relation_type");
    select(attributes_list, "attribute_type");
    // An entity type ordered by one of its attributes shows that attribute too.
    py::list shown;
    if (is_sql(type)) {
        for (py::handle entry : orders)
            for (py::handle element : entry) {
                if (kind_of(element) != Kind::Entity) continue;
                py::object owner = element.attr(KS("schema_entity_type_name"));
                std::string by = ordered_by_attribute(p, owner, element.attr(KS("schema_entity_type_modifiers")));
                if (by.empty()) continue;
                bool listed = false;
                for (py::handle e : all_elements)
                    listed = listed || (kind_of(e) == Kind::Attribute && py::object(e.attr(KS("schema_attribute_subject_name"))).equal(owner) &&
                                        text(e.attr(KS("schema_attribute_name"))) == by);
                if (listed) continue;
                py::object owner_var = py::str(owner).attr(KS("upper"))();
                py::str attribute(by);
                shown.append(name("schema_attribute_class")(
                    py::arg("schema_attribute_name") = attribute,
                    py::arg("schema_attribute_var_name") = owner_var + py::str("_") + attribute.attr(KS("upper"))(),
                    py::arg("schema_attribute_label") = attribute, py::arg("schema_attribute_subject_name") = owner,
                    py::arg("schema_attribute_subject_var_name") = owner_var, py::arg("schema_attribute_modifiers") = py::list(),
                    py::arg("match_probability") = 0, py::arg("svo_name") = attribute));
            }
        if (shown.size() > 0) {
            py::list one;
            one.append(shown);
            select(one, "attribute_type");
        }
    }

    py::object order_body = py::str(""), order_count = py::int_(0);
    py::list order_added;
    // An entity type ordered with no attribute of its own named ("sort the products by price") is
    // ordered by the attribute of it that is ordered too, not by its key first.
    py::list ordered_owners;
    for (py::handle entry : orders)
        for (py::handle element : entry)
            if (kind_of(element) == Kind::Attribute) ordered_owners.append(element.attr(KS("schema_attribute_subject_name")));
    py::list order_entries;
    for (py::handle entry : orders) {
        py::list kept;
        for (py::handle element : entry) {
            if (kind_of(element) == Kind::Entity && is_sql(type) &&
                in_list(ordered_owners, element.attr(KS("schema_entity_type_name"))) &&
                ordered_by_attribute(p, element.attr(KS("schema_entity_type_name")),
                                     element.attr(KS("schema_entity_type_modifiers"))).empty())
                continue;
            kept.append(element);
        }
        order_entries.append(kept);
    }
    for (py::handle entry : order_entries) {
        py::tuple r = add_schema_element_to_order_by_clause(p, type, order_body, py::reinterpret_borrow<py::object>(entry),
                                                            order_count, order_added, types, aggregated);
        order_body = r[0], order_count = r[1];
    }
    py::object group_body = py::str(""), group_count = py::int_(0);
    py::list group_added;
    for (py::handle entry : groups) {
        py::tuple r = add_schema_element_to_group_by_clause(p, type, group_body, py::reinterpret_borrow<py::object>(entry),
                                                            group_count, group_added, types);
        group_body = r[0], group_count = r[1];
    }
    log(1.5, "sentence_executable_command_any_clause_labels :", any_labels);

    py::object from_body = py::str(""), from_count = py::int_(0);
    py::list from_added;
    auto from = [&](const py::object& list, const char* element_type) {
        for (py::handle entry : list) {
            py::tuple r = add_schema_element_to_from_clause(p, type, from_body, py::reinterpret_borrow<py::object>(entry),
                                                            from_count, from_added, py::str(element_type));
            from_body = r[0], from_count = r[1];
        }
    };
    // The joins the sentence's own relations do not give.
    py::object join_relations = relations;
    py::list unread_owners;
    if (is_sql(type)) {
        py::list shown_entries;
        if (shown.size() > 0) shown_entries.append(shown);
        py::list owners =
            owners_not_read(p, subjects, objects, relations, {&attributes_list, &orders, &groups, &shown_entries});
        if (owners.size() > 0) {
            log(1.5, "tables of the command's columns that nothing else reads:", owners);
            unread_owners.append(owners);
        }
        py::list entity_entries;
        for (const py::object& l : {subjects, objects, py::object(unread_owners)})
            for (py::handle e : l) entity_entries.append(e);
        py::list joins = joining_relations(p, entity_entries, relations);
        if (joins.size() > 0) {
            log(1.5, "relations joining the command's entity types:", joins);
            py::list extended;
            for (py::handle e : relations) extended.append(e);
            extended.append(joins);
            join_relations = extended;
        }
    }
    from(subjects, "entity_type");
    from(objects, "entity_type");
    from(unread_owners, "entity_type");
    from(join_relations, "relation_type");

    py::object where_body = py::str(""), where_count = py::int_(0);
    py::list where_added;
    // The WHERE builder reads no attributes table for relation entries: none is made for them.
    const py::object no_attributes = py::none();
    // The entity types the sentence's conditions sit on, and the attribute elements that carry them.
    std::set<std::string> condition_owners;
    std::set<PyObject*> condition_attributes;
    auto where = [&](const py::object& list, const char* element_type, const py::object& table, bool trace) {
        for (py::handle entry : list) {
            if (trace) log(1.5, "", p.sentence_schema_attributes);
            const long before = py::cast<long>(where_count);
            py::tuple r = add_schema_element_to_where_clause(p, type, where_body, py::reinterpret_borrow<py::object>(entry),
                                                             where_count, where_added, py::str(element_type), table);
            where_body = r[0], where_count = r[1];
            if (table.is_none() || py::cast<long>(where_count) <= before) continue;
            for (py::handle element : entry) {
                Kind k = kind_of(element);
                if (k == Kind::Entity) {
                    condition_owners.insert(text(element.attr(KS("schema_entity_type_name"))));
                } else if (k == Kind::Attribute && has_modifier_words(element)) {
                    condition_owners.insert(text(element.attr(KS("schema_attribute_subject_name"))));
                    condition_attributes.insert(element.ptr());
                }
            }
        }
    };
    where(join_relations, "relation_type", no_attributes, false);
    where(subjects, "entity_type", attrs, false);
    where(objects, "entity_type", attrs, false);
    where(attributes_list, "attribute_type", attrs, true);

    // Figures per period come in the periods' order unless the sentence orders them otherwise.
    if (is_sql(type) && text(order_body).empty()) {
        std::string periods;
        for (py::handle entry : groups)
            for (py::handle element : entry) {
                if (period_of(element).empty()) continue;
                py::object owner = element.attr(KS("schema_attribute_subject_name"));
                std::string column = quote(p, entity_table(p, types, owner)) + "." +
                                     quote(p, attribute_column(p, attrs, owner, element.attr(KS("schema_attribute_name"))));
                periods += (periods.empty() ? " " : " , ") + period_expression(p, element, column);
            }
        order_body = py::str(periods);
    }
    std::string select_body = text(any_clause), order_text = text(order_body), group_text = text(group_body),
                from_text = text(from_body), where_text = text(where_body);
    const auto fanned_out = aggregates_over_finest_records(p, type, subjects, objects, join_relations, aggregated);
    rewrite_aggregates(fanned_out, select_body);
    rewrite_aggregates(fanned_out, order_text);

    // An attribute asked for with a word of distinctness ("the different countries", "how many distinct
    // nationalities", "the unique languages") is asked for its distinct values: a count counts each value
    // once, and a list without groups or aggregates lists each value once, by the attributes asked for
    // alone (the records that hold them are not shown).
    bool distinct_values = false;
    if (is_sql(type)) {
        std::vector<std::string> distinct_columns;
        for (py::handle entry : attributes_list)
            for (py::handle element : entry)
                if (kind_of(element) == Kind::Attribute && asks_distinct_values(element)) {
                    py::object owner = element.attr(KS("schema_attribute_subject_name"));
                    const std::string column = attribute_column(p, attrs, owner, element.attr(KS("schema_attribute_name")));
                    if (!column.empty()) distinct_columns.push_back(quote(p, entity_table(p, types, owner)) + "." + quote(p, column));
                }
        for (const std::string& column : distinct_columns)
            for (std::string* body : {&select_body, &order_text}) {
                const std::string counted = "COUNT(" + column + ")";
                for (std::size_t at = body->find(counted); at != std::string::npos; at = body->find(counted, at + 1))
                    body->replace(at, counted.size(), "COUNT(DISTINCT " + column + ")");
            }
        bool aggregate_written = false;
        for (const char* a : {"COUNT(", "SUM(", "AVG(", "MIN(", "MAX("})
            aggregate_written = aggregate_written || select_body.find(a) != std::string::npos;
        if (!distinct_columns.empty() && group_text.empty() && !aggregate_written && aggregated.size() == 0) {
            py::list asked;
            for (py::handle entry : attributes_list) {
                py::list one;
                for (py::handle element : entry)
                    if (kind_of(element) == Kind::Attribute &&
                        (!condition_attributes.count(element.ptr()) || asks_distinct_values(element)))
                        one.append(element);
                if (one.size() > 0) asked.append(one);
            }
            py::object saved_clause = any_clause, saved_count = any_count;
            py::list saved_added = any_added, saved_labels = any_labels;
            any_clause = py::str(""), any_count = py::int_(0);
            any_added = py::list(), any_labels = py::list();
            select(asked, "attribute_type");
            const std::string rebuilt = text(any_clause);
            // An order the values alone cannot give (by a column not shown) keeps the records' rows.
            bool order_shown = true;
            for (std::string item : clause_items(order_text)) {
                for (const char* d : {" DESC", " ASC"})
                    if (item.size() > std::strlen(d) && item.compare(item.size() - std::strlen(d), std::string::npos, d) == 0)
                        item.resize(item.size() - std::strlen(d));
                while (!item.empty() && item.back() == ' ') item.pop_back();
                order_shown = order_shown && rebuilt.find(item) != std::string::npos;
            }
            if (!rebuilt.empty() && order_shown) {
                select_body = "DISTINCT " + rebuilt;
                distinct_values = true;
                log(1.5, "distinct values of the attributes asked for:", py::str(select_body));
            } else {
                any_clause = saved_clause, any_count = saved_count, any_added = saved_added, any_labels = saved_labels;
            }
        }
    }

    // Records of one entity type (the first one named) asked for through others that only carry a
    // condition or a relation to it ("the products ordered by customers in Germany", "the clients with
    // shipments to Milan"): each record is listed once, by its own columns and the attributes asked
    // for, not once per joined row with the joined records' titles and the filter columns. Answers of
    // groups or aggregates, and records paired with others ("the customers with their orders"), keep
    // their rows.
    const bool grouped_before_records = !group_text.empty();
    if (is_sql(type) && !distinct_values && group_text.empty() && aggregated.size() == 0) {
        py::object head = py::none();
        for (const py::object& l : {subjects, objects}) {
            for (py::handle entry : l) {
                for (py::handle element : entry)
                    if (kind_of(element) == Kind::Entity) {
                        head = element.attr(KS("schema_entity_type_name"));
                        break;
                    }
                if (!head.is_none()) break;
            }
            if (!head.is_none()) break;
        }
        const std::string head_name = head.is_none() ? "" : text(head);
        bool elsewhere = false;
        for (const std::string& owner : condition_owners) elsewhere = elsewhere || owner != head_name;
        bool aggregate_written = false;
        for (const char* a : {"COUNT(", "SUM(", "AVG(", "MIN(", "MAX("})
            aggregate_written = aggregate_written || select_body.find(a) != std::string::npos;
        if (!head_name.empty() && elsewhere && !aggregate_written && !pairs_records(p)) {
            auto own = [&](py::handle element) {
                Kind k = kind_of(element);
                if (k == Kind::Entity) return text(element.attr(KS("schema_entity_type_name"))) == head_name;
                if (k == Kind::Attribute)
                    return text(element.attr(KS("schema_attribute_subject_name"))) == head_name ||
                           !condition_attributes.count(element.ptr());
                return false;
            };
            auto kept = [&](const py::object& list, bool attributes_too) {
                py::list out;
                for (py::handle entry : list) {
                    py::list one;
                    for (py::handle element : entry)
                        if (own(element) && (attributes_too || kind_of(element) == Kind::Entity)) one.append(element);
                    if (one.size() > 0) out.append(one);
                }
                return out;
            };
            py::list shown_own;
            for (py::handle element : shown)
                if (text(element.attr(KS("schema_attribute_subject_name"))) == head_name) shown_own.append(element);
            any_clause = py::str(""), any_count = py::int_(0);
            any_added = py::list(), any_labels = py::list();
            select(kept(subjects, false), "entity_type");
            select(kept(objects, false), "entity_type");
            select(kept(attributes_list, true), "attribute_type");
            if (shown_own.size() > 0) {
                py::list one;
                one.append(shown_own);
                select(one, "attribute_type");
            }
            py::object kept_order = py::str(""), kept_count = py::int_(0);
            py::list kept_added;
            for (py::handle entry : order_entries) {
                py::list one;
                for (py::handle element : entry) {
                    Kind k = kind_of(element);
                    if ((k == Kind::Entity || k == Kind::Attribute) && own(element) &&
                        (k == Kind::Entity || !condition_attributes.count(element.ptr())))
                        one.append(element);
                }
                if (one.size() == 0) continue;
                py::tuple r = add_schema_element_to_order_by_clause(p, type, kept_order, one, kept_count, kept_added,
                                                                    types, aggregated);
                kept_order = r[0], kept_count = r[1];
            }
            const std::string rebuilt = text(any_clause);
            std::vector<std::string> keys = record_keys(p, types, attrs, head);
            if (!rebuilt.empty()) {
                select_body = rebuilt;
                order_text = text(kept_order);
                if (keys.empty()) {
                    select_body = "DISTINCT " + select_body;
                } else {
                    // Grouped by the record's key and every column shown or ordered by: one row per record
                    // on every dialect.
                    std::vector<std::string> by;
                    auto add = [&](const std::string& item) {
                        if (!item.empty() && item.find(".*") == std::string::npos &&
                            std::find(by.begin(), by.end(), item) == by.end())
                            by.push_back(item);
                    };
                    const std::string qt = quote(p, entity_table(p, types, head));
                    for (const std::string& k : keys) add(qt + "." + quote(p, k));
                    for (const std::string& item : clause_items(select_body)) {
                        std::size_t as = item.rfind(" as ");
                        add(as == std::string::npos ? item : item.substr(0, as));
                    }
                    for (std::string item : clause_items(order_text)) {
                        for (const char* d : {" DESC", " ASC"})
                            if (item.size() > std::strlen(d) && item.compare(item.size() - std::strlen(d), std::string::npos, d) == 0)
                                item.resize(item.size() - std::strlen(d));
                        while (!item.empty() && item.back() == ' ') item.pop_back();
                        add(item);
                    }
                    for (std::size_t i = 0; i < by.size(); ++i) group_text += (i ? " , " : " ") + by[i];
                }
                log(1.5, "records of one entity type, each once:", head, py::str(select_body), py::str(group_text));
            }
        }
    }
    // "the name and age of the singers", "what is the content of the channel named Sky Radio": the
    // attributes the sentence asks for, named before the records they belong to, are the answer's
    // columns, in the order named; the records' titles and the columns of the conditions and the order
    // are not shown beside them. Records named first ("the employees ordered by salary", "the customers
    // and their cities") keep their titles and what orders them.
    if (is_sql(type) && !distinct_values && !grouped_before_records && aggregated.size() == 0) {
        bool aggregate_written = false;
        for (const char* a : {"COUNT(", "SUM(", "AVG(", "MIN(", "MAX("})
            aggregate_written = aggregate_written || select_body.find(a) != std::string::npos;
        const std::vector<std::string> sentence_words =
            PyUnicode_Check(p.original_sentence_text.ptr()) ? lowered_words_of(text(p.original_sentence_text))
                                                           : std::vector<std::string>();
        if (!aggregate_written && !sentence_words.empty()) {
            // The words of the attributes' own terms ("template type codes") name no records.
            std::set<long> attribute_words;
            for (py::handle entry : attributes_list)
                for (py::handle element : entry) {
                    if (kind_of(element) != Kind::Attribute) continue;
                    py::object term = py::getattr(element, KS("svo_name"), py::none());
                    const long at = phrase_position(sentence_words, term);
                    // A noun right before an attribute's word qualifies it ("template ids").
                    if (at > 0) attribute_words.insert(at - 1);
                    if (at < 0 || lowered_words_of(text(py::str(term))).size() < 2) continue;
                    for (long k = at; k < at + long(lowered_words_of(text(py::str(term))).size()); ++k) attribute_words.insert(k);
                }
            std::map<std::string, long> entity_at;  // the first mention of each entity type
            for (const py::object& l : {subjects, objects})
                for (py::handle entry : l)
                    for (py::handle element : entry) {
                        if (kind_of(element) != Kind::Entity) continue;
                        const std::string owner = text(element.attr(KS("schema_entity_type_name")));
                        long at = phrase_position(sentence_words, py::getattr(element, KS("svo_name"), py::none()),
                                                  attribute_words);
                        if (at < 0) at = phrase_position(sentence_words, py::getattr(element, KS("svo_name"), py::none()));
                        auto it = entity_at.find(owner);
                        if (it == entity_at.end() || (at >= 0 && (it->second < 0 || at < it->second))) entity_at[owner] = at;
                    }
            std::vector<std::pair<long, py::object>> asked;
            std::set<std::string> seen, owners_asked;
            for (py::handle entry : attributes_list)
                for (py::handle element : entry) {
                    if (kind_of(element) != Kind::Attribute || !period_of(element).empty()) continue;
                    // An attribute holding a condition ("whose nationality is not USA") is no column asked for.
                    const std::string written_column =
                        quote(p, entity_table(p, types, element.attr(KS("schema_attribute_subject_name")))) + "." +
                        quote(p, attribute_column(p, attrs, element.attr(KS("schema_attribute_subject_name")),
                                                  element.attr(KS("schema_attribute_name"))));
                    if (condition_attributes.count(element.ptr()) && !only_joining_words(element) &&
                        where_text.find(written_column) != std::string::npos)
                        continue;
                    std::string owner = text(element.attr(KS("schema_attribute_subject_name")));
                    const long at = phrase_position(sentence_words, py::getattr(element, KS("svo_name"), py::none()));
                    if (at < 0) continue;
                    py::object shown_element = py::reinterpret_borrow<py::object>(element);
                    // "the ids and texts of paragraphs": an id asked for is the key of the records named
                    // next after it.
                    const std::string word = sentence_words[std::size_t(at)];
                    if (word == "id" || word == "ids") {
                        py::object next = py::none();
                        long next_at = -1;
                        for (const py::object& l : {subjects, objects})
                            for (py::handle e : l)
                                for (py::handle en : e) {
                                    if (kind_of(en) != Kind::Entity) continue;
                                    const std::string o = text(en.attr(KS("schema_entity_type_name")));
                                    const long ea = entity_at.count(o) ? entity_at[o] : -1;
                                    if (ea > at && (next_at < 0 || ea < next_at)) next_at = ea, next = en.attr(KS("schema_entity_type_name"));
                                }
                        if (!next.is_none() && text(next) != owner) {
                            std::vector<std::string> keys = record_keys(p, types, attrs, next);
                            if (keys.size() == 1) {
                                py::object owner_var = py::str(next).attr(KS("upper"))();
                                py::str key(keys.front());
                                shown_element = name("schema_attribute_class")(
                                    py::arg("schema_attribute_name") = key,
                                    py::arg("schema_attribute_var_name") = owner_var + py::str("_") + key.attr(KS("upper"))(),
                                    py::arg("schema_attribute_label") = key, py::arg("schema_attribute_subject_name") = next,
                                    py::arg("schema_attribute_subject_var_name") = owner_var,
                                    py::arg("schema_attribute_modifiers") = py::list(), py::arg("match_probability") = 0,
                                    py::arg("svo_name") = element.attr(KS("svo_name")));
                                owner = text(next);
                            }
                        }
                    }
                    auto it = entity_at.find(owner);
                    if (it != entity_at.end() && it->second >= 0 && it->second < at) continue;
                    // "the premium members": a word right before its records' noun that filters them is
                    // no attribute asked for.
                    const std::size_t term_words =
                        lowered_words_of(text(py::str(py::getattr(element, KS("svo_name"), py::str(""))))).size();
                    if (it != entity_at.end() && it->second == at + long(term_words) &&
                        where_text.find(quote(p, entity_table(p, types, element.attr(KS("schema_attribute_subject_name")))) + "." +
                                        quote(p, attribute_column(p, attrs, element.attr(KS("schema_attribute_subject_name")),
                                                                  element.attr(KS("schema_attribute_name"))))) !=
                            std::string::npos)
                        continue;
                    if (!seen.insert(owner + "\x01" + text(shown_element.attr(KS("schema_attribute_name")))).second) continue;
                    asked.emplace_back(at, shown_element);
                    owners_asked.insert(owner);
                }
            // Records named beside the attributes, none of whose attributes is asked for nor holds a
            // condition ("the names of conductors and the orchestras they conducted"), are shown by their
            // titles; a record with no title nor key is shown whole, its condition aside.
            if (!asked.empty())
                for (const py::object& l : {subjects, objects})
                    for (py::handle entry : l)
                        for (py::handle element : entry) {
                            if (kind_of(element) != Kind::Entity) continue;
                            const std::string owner = text(element.attr(KS("schema_entity_type_name")));
                            const long at = entity_at.count(owner) ? entity_at[owner] : -1;
                            // "the opened on date of each warehouse": records under "each" or "every" are
                            // shown by their titles too, first.
                            const bool each = at > 0 && (sentence_words[std::size_t(at - 1)] == "each" ||
                                                         sentence_words[std::size_t(at - 1)] == "every");
                            if ((owners_asked.count(owner) && !each) || !seen.insert(owner).second) continue;
                            const bool whole = select_body.find(quote(p, entity_table(p, types, element.attr(KS("schema_entity_type_name")))) + ".*") !=
                                               std::string::npos;
                            if (condition_owners.count(owner) && !whole && !each) continue;
                            asked.emplace_back(each ? -1 : at < 0 ? long(sentence_words.size()) : at,
                                               py::reinterpret_borrow<py::object>(element));
                        }
            // The same for records under "each" the parse kept no element of.
            for (const std::string& owner : std::set<std::string>(owners_asked)) {
                if (entity_at.count(owner) && entity_at[owner] >= 0) continue;
                const long at = phrase_position(sentence_words, py::str(owner));
                if (at <= 0 || (sentence_words[std::size_t(at - 1)] != "each" && sentence_words[std::size_t(at - 1)] != "every") ||
                    !seen.insert(owner).second)
                    continue;
                py::str entity(owner);
                asked.emplace_back(-1, name("schema_entity_type_class")(
                                           py::arg("schema_entity_type_name") = entity,
                                           py::arg("schema_entity_type_var_name") = entity.attr(KS("upper"))(),
                                           py::arg("schema_entity_type_label") = entity,
                                           py::arg("schema_entity_type_modifiers") = py::list(),
                                           py::arg("match_probability") = 0, py::arg("svo_name") = entity));
            }
            std::stable_sort(asked.begin(), asked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            if (!asked.empty()) {
                py::object saved_clause = any_clause, saved_count = any_count;
                py::list saved_added = any_added, saved_labels = any_labels;
                any_clause = py::str(""), any_count = py::int_(0);
                any_added = py::list(), any_labels = py::list();
                for (const auto& a : asked) {
                    py::list one;
                    one.append(a.second);
                    py::list entries;
                    entries.append(one);
                    select(entries, kind_of(a.second) == Kind::Entity ? "entity_type" : "attribute_type");
                }
                const std::string rebuilt = text(any_clause);
                // Only columns the command shows already: a grouping of the records stays valid.
                bool shown_before = !rebuilt.empty();
                for (const std::string& item : clause_items(rebuilt)) {
                    const std::size_t as = item.rfind(" as ");
                    shown_before = shown_before && select_body.find(as == std::string::npos ? item : item.substr(0, as)) !=
                                                       std::string::npos;
                }
                if (shown_before) {
                    const bool distinct = select_body.rfind("DISTINCT ", 0) == 0;
                    select_body = (distinct ? "DISTINCT " : "") + rebuilt;
                    log(1.5, "the attributes asked for, alone:", py::str(select_body));
                } else {
                    any_clause = saved_clause, any_count = saved_count, any_added = saved_added, any_labels = saved_labels;
                }
            }
        }
    }
    // "in descending order of age", "from the oldest to the youngest", "from high to low": a sentence that
    // asks for a falling order orders its one ordering column downwards when no direction is written.
    if (is_sql(type) && PyUnicode_Check(p.original_sentence_text.ptr()) && clause_items(order_text).size() == 1 &&
        order_text.find(" DESC") == std::string::npos && order_text.find(" ASC") == std::string::npos) {
        const std::vector<std::string> words = lowered_words_of(text(p.original_sentence_text));
        if (asks_falling_order(words)) {
            while (!order_text.empty() && (order_text.back() == ' ' || order_text.back() == '\n')) order_text.pop_back();
            order_text += " DESC ";
            log(1.5, "a falling order asked for:", py::str(order_text));
        }
    }
    // A quoted text is a value the sentence asks for ("the singer who has a song having 'Hey' in its
    // name", "the document named \"Robbin CV\"", "notes which have the substring 'East'"): when no
    // condition holds it yet, it is searched in the text columns of the records the command reads, a
    // column that stores it (whole, else inside a value) taken, one the words after it name ("in its
    // name") first; written as a LIKE pattern when the words ask for a part of the values.
    if (is_sql(type) && PyUnicode_Check(p.original_sentence_text.ptr())) {
        const std::string sentence = text(p.original_sentence_text);
        py::object dialect = p.sql_dialect();
        std::vector<std::string> owners;
        for (const py::object& l : {subjects, objects})
            for (py::handle entry : l)
                for (py::handle element : entry)
                    if (kind_of(element) == Kind::Entity) {
                        const std::string o = text(element.attr(KS("schema_entity_type_name")));
                        if (std::find(owners.begin(), owners.end(), o) == owners.end()) owners.push_back(o);
                    }
        for (const QuotedText& quoted : owners.empty() ? std::vector<QuotedText>() : quoted_texts(sentence)) {
            QuotedMatch match = quoted_match(quoted);
            const std::string where_lower = lower_text(where_text);
            const std::string literal = lower_text(native::quote_sql_string(dialect, quoted.value));
            const bool written_already = where_lower.find(literal) != std::string::npos;
            if (written_already && match == QuotedMatch::whole) continue;
            if (quoted.value.find_first_of("%_!") != std::string::npos) continue;
            // The text columns of the records read, with the words of their names.
            struct Candidate {
                std::string owner, attribute;
                std::vector<std::string> words;
            };
            std::vector<Candidate> columns;
            py::object table = p.schema_entity_attributes;
            if (table.is_none() || !py::hasattr(table, KS("columns"))) break;
            py::list onames = column(table, "ENTITY_TYPE_NAME");
            py::list anames = column(table, "ENTITY_ATTR_NAME");
            py::list atypes = column(table, "ATTRIBUTE_TYPE_NAME");
            for (std::size_t j = 0; j < onames.size() && j < anames.size() && j < atypes.size(); ++j) {
                if (!PyUnicode_Check(py::handle(onames[j]).ptr()) || !PyUnicode_Check(py::handle(anames[j]).ptr()) ||
                    py::handle(atypes[j]).is_none())
                    continue;
                const std::string o = text(onames[j]);
                if (std::find(owners.begin(), owners.end(), o) == owners.end()) continue;
                const std::string t = text(native::sql_type_text(atypes[j]).attr(KS("upper"))());
                if (t.find("CHAR") == std::string::npos && t.find("TEXT") == std::string::npos &&
                    t.find("STRING") == std::string::npos && t.find("CLOB") == std::string::npos)
                    continue;
                columns.push_back({o, text(anames[j]), lowered_words_of(text(anames[j]))});
            }
            // "in its name", "in the title": the noun after the quote names the column.
            std::set<std::string> named;
            for (std::size_t k = 0; k + 1 < quoted.after.size() && k < 3; ++k)
                if (quoted.after[k] == "in") {
                    std::size_t m = k + 1;
                    while (m < quoted.after.size() && (quoted.after[m] == "its" || quoted.after[m] == "the" ||
                                                       quoted.after[m] == "their"))
                        ++m;
                    if (m < quoted.after.size()) named.insert(quoted.after[m]);
                    break;
                }
            // The noun before a cue ("description with the letter 'w'", "with text 'Korea'").
            for (std::size_t k = quoted.before.size(); k > 0 && quoted.before.size() - k < 5; --k) named.insert(quoted.before[k - 1]);
            auto stores = [&](const Candidate& c, int at_least) {
                try {
                    return py::cast<bool>(name("_stored_in_column")(py::str(c.owner), py::str(c.attribute), py::str(quoted.value),
                                                                    p.schema_entity_attributes, p.DbConnector_entity_element,
                                                                    at_least));
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    return false;
                }
            };
            auto pick = [&](int at_least) -> const Candidate* {
                std::vector<const Candidate*> storing;
                for (const Candidate& c : columns)
                    if (stores(c, at_least)) storing.push_back(&c);
                if (storing.size() == 1) return storing.front();
                for (const Candidate* c : storing)
                    for (const std::string& w : c->words)
                        if (named.count(w) || named.count(w + "s")) return c;
                return nullptr;
            };
            // A text some column holds whole is that value ("the paragraph that includes the text 'Korea'").
            bool whole_somewhere = false;
            for (const Candidate& c : columns) whole_somewhere = whole_somewhere || stores(c, 2);
            if (whole_somewhere && containing_verb(quoted)) match = QuotedMatch::whole;
            if (written_already) {
                // Written whole by the value rules, though the words ask for a part of the values.
                if (match != QuotedMatch::whole) {
                    const std::string pattern = native::quote_sql_string(
                        dialect, (match == QuotedMatch::start ? "" : "%") + quoted.value + (match == QuotedMatch::end ? "" : "%"));
                    const std::string written = native::quote_sql_string(dialect, quoted.value);
                    const std::size_t at = where_text.find("LIKE LOWER( " + written);
                    if (at != std::string::npos) where_text.replace(at + 12, written.size(), pattern);
                }
                continue;
            }
            QuotedMatch written_match = match;
            const Candidate* chosen = match == QuotedMatch::whole ? pick(2) : nullptr;
            if (!chosen) {
                chosen = pick(0);
                // A quoted text no value holds whole is searched inside the values.
                if (chosen && match == QuotedMatch::whole) written_match = QuotedMatch::inside;
            }
            if (!chosen) continue;
            const std::string column = quote(p, entity_table(p, types, py::str(chosen->owner))) + "." +
                                       quote(p, attribute_column(p, attrs, py::str(chosen->owner), py::str(chosen->attribute)));
            // A second value of a column a condition holds already ("the text 'Brazil' and 'Ireland'")
            // would ask one row for both: left to the condition there.
            if (where_text.find(column) != std::string::npos) continue;
            const std::string pattern =
                written_match == QuotedMatch::whole ? quoted.value
                : written_match == QuotedMatch::start ? quoted.value + "%"
                : written_match == QuotedMatch::end ? "%" + quoted.value
                                                     : "%" + quoted.value + "%";
            std::string condition = "( LOWER(" + column + ") LIKE LOWER( " + native::quote_sql_string(dialect, pattern) + " ) )";
            if (quoted_negated(quoted)) condition = "NOT " + condition;
            where_text = where_text.empty() ? " " + condition + "\n" : where_text + " AND " + condition + "\n";
            log(1.5, "a quoted text searched in", py::str(chosen->owner), py::str(chosen->attribute), py::str(condition));
        }
    }
    if (is_sql(type)) {
        quoted_values_of_related_records(p, subjects, objects, where_text, absent_conditions);
        text_flag_conditions(p, subjects, objects, where_text);
    }
    // "Which continent is Anguilla in?": a value compared with a text column that does not hold it,
    // which another text column of the same records holds whole (and only that one), is compared with
    // that column.
    if (is_sql(type) && !where_text.empty() && where_text.find("LIKE LOWER( '") != std::string::npos) {
        py::object table = p.schema_entity_attributes;
        std::map<std::string, std::vector<std::pair<std::string, std::string>>> text_columns;  // owner: (attribute, written)
        if (!table.is_none() && py::hasattr(table, KS("columns"))) {
            py::list onames = column(table, "ENTITY_TYPE_NAME");
            py::list anames = column(table, "ENTITY_ATTR_NAME");
            py::list atypes = column(table, "ATTRIBUTE_TYPE_NAME");
            std::set<std::string> read;
            for (const py::object& l : {subjects, objects})
                for (py::handle entry : l)
                    for (py::handle element : entry)
                        if (kind_of(element) == Kind::Entity) read.insert(text(element.attr(KS("schema_entity_type_name"))));
            for (std::size_t j = 0; j < onames.size() && j < anames.size() && j < atypes.size(); ++j) {
                if (!PyUnicode_Check(py::handle(onames[j]).ptr()) || !PyUnicode_Check(py::handle(anames[j]).ptr()) ||
                    py::handle(atypes[j]).is_none() || !read.count(text(onames[j])))
                    continue;
                const std::string t = text(native::sql_type_text(atypes[j]).attr(KS("upper"))());
                if (t.find("CHAR") == std::string::npos && t.find("TEXT") == std::string::npos) continue;
                const std::string o = text(onames[j]);
                text_columns[o].emplace_back(text(anames[j]), quote(p, entity_table(p, types, py::str(o))) + "." +
                                                                  quote(p, attribute_column(p, attrs, py::str(o), anames[j])));
            }
        }
        auto stores_at = [&](const std::string& owner, const std::string& attribute, const std::string& value, int level) {
            try {
                return py::cast<bool>(name("_stored_in_column")(py::str(owner), py::str(attribute), py::str(value),
                                                                p.schema_entity_attributes, p.DbConnector_entity_element, level));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                return true;
            }
        };
        auto stores = [&](const std::string& owner, const std::string& attribute, const std::string& value) {
            return stores_at(owner, attribute, value, 2);
        };
        for (const auto& [owner, cols] : text_columns)
            for (const auto& [attribute, written] : cols) {
                const std::string head = "LOWER(" + written + ")  LIKE LOWER( '";
                for (std::size_t at = where_text.find(head); at != std::string::npos; at = where_text.find(head, at + 1)) {
                    const std::size_t from = at + head.size();
                    std::string value;
                    std::size_t k = from;
                    for (; k < where_text.size(); ++k) {
                        if (where_text[k] == '\\') break;
                        if (where_text[k] == '\'') {
                            if (k + 1 < where_text.size() && where_text[k + 1] == '\'') {
                                value += '\'';
                                ++k;
                                continue;
                            }
                            break;
                        }
                        value += where_text[k];
                    }
                    if (k >= where_text.size() || where_text[k] != '\'' || value.empty() ||
                        value.find_first_of("%_") != std::string::npos)
                        continue;
                    if (stores(owner, attribute, value)) {
                        // "governments that are republics": a plural word the column stores only in the
                        // singular, no value of it whole nor in part (above any whole match), is compared
                        // as that singular ('Republic').
                        if (value.find(' ') == std::string::npos && stores_at(owner, attribute, value, 3)) {
                            std::vector<std::string> singulars;
                            const std::size_t n = value.size();
                            if (n > 4 && value.compare(n - 3, 3, "ies") == 0) singulars.push_back(value.substr(0, n - 3) + "y");
                            if (n > 4 && value.compare(n - 2, 2, "es") == 0) singulars.push_back(value.substr(0, n - 2));
                            if (n > 3 && value[n - 1] == 's' && value[n - 2] != 's') singulars.push_back(value.substr(0, n - 1));
                            for (const std::string& single : singulars)
                                if (stores(owner, attribute, single)) {
                                    std::string literal;
                                    for (char c : single) literal += c == '\'' ? std::string("''") : std::string(1, c);
                                    where_text.replace(from, k - from, literal);
                                    log(1.5, "a plural compared as the singular the column stores:", py::str(value), py::str(single));
                                    break;
                                }
                        }
                        continue;
                    }
                    const std::string* other = nullptr;
                    const std::string* titled = nullptr;
                    int holding = 0, titles = 0;
                    const std::vector<std::string> mains = main_attribute_names(p, types, "ENTITY_TYPE_NAME", py::str(owner));
                    for (const auto& [a2, w2] : cols)
                        if (a2 != attribute && stores(owner, a2, value)) {
                            ++holding, other = &w2;
                            if (std::find(mains.begin(), mains.end(), a2) != mains.end()) ++titles, titled = &w2;
                        }
                    // Several: the records' title among them.
                    if (holding > 1 && titles == 1) holding = 1, other = titled;
                    if (holding != 1) continue;
                    where_text.replace(at + 6, written.size(), *other);
                    log(1.5, "a value held by another column:", py::str(value), py::str(*other));
                }
            }
    }
    if (is_sql(type) && !where_text.empty()) values_held_by_each_related_record(p, subjects, objects, where_text);
    if (is_sql(type) && group_text.empty() && aggregated.size() == 0)
        compared_with_any_record(p, subjects, objects, select_body, where_text);
    std::string limit;
    if (!p.entity.is_none()) {
        py::object entity_limit = py::getattr(p.entity, KS("row_limit"), py::none());
        if (py::bool_(entity_limit)) limit = limit_piece(entity_limit);
    }
    if (py::bool_(row_limit)) {
        std::string detected = limit_piece(row_limit);
        if (!detected.empty()) limit = detected;
    }
    std::string command;
    if (!absent_conditions.empty())
        where_text = where_text.empty() ? " " + absent_conditions + "\n" : where_text + " AND " + absent_conditions + "\n";
    std::string where_piece = where_text.empty() ? "" : " WHERE \n" + where_text;
    if (is_rql(type)) {
        std::string order_piece, group_piece;
        if (!group_text.empty()) {
            order_piece = " ORDERBY " + group_text;
            group_piece = " GROUPBY " + group_text;
        } else if (!order_text.empty()) {
            order_piece = " ORDERBY " + order_text;
        }
        command = select_body.empty() ? " "
                                      : "Any " + select_body + "\n\n" + group_piece + "\n\n" + order_piece + "\n\n" +
                                            limit + "\n\n" + where_piece + "\n\n";
    } else if (is_sql(type)) {
        std::string select_piece = select_body.empty() ? "SELECT * " : "SELECT " + select_body;
        std::string from_piece = from_text.empty() ? "" : " FROM " + from_text;
        std::string order_piece = order_text.empty() ? "" : " ORDER BY " + order_text;
        std::string group_piece = group_text.empty() ? "" : " GROUP BY " + group_text;
        if (!group_piece.empty()) {
            const std::string having = count_bound_conditions(p, type, subjects, objects, types, aggregated);
            if (!having.empty()) group_piece += "\n\n HAVING" + having;
            rewrite_aggregates(fanned_out, group_piece);
        }
        command = from_piece.empty() ? " "
                                     : select_piece + "\n\n" + from_piece + "\n\n" + where_piece + "\n\n" +
                                           group_piece + "\n\n" + order_piece + "\n\n" + limit + "\n\n";
        if (!from_piece.empty() && group_piece.empty() && order_piece.empty() && limit.empty()) {
            const std::string both = values_shared_by_both(p, select_body, from_piece, where_text);
            if (!both.empty()) command = both;
        }
    }
    return py::make_tuple(py::str(command), any_labels);
}

namespace {

// text.replace("\r\n", "\n").replace("\r", "\n") with re.sub(r"\n[ \t]*(?:\n[ \t]*){2,}", "\n\n", ...) after
// it: a run of line breaks, spaces and tabs that starts with a line break and holds three or more is one
// blank line (the expression matches at a line break exactly when the longest such run from there holds
// three, and then takes all of it). Over UTF-8 bytes: the characters involved are ASCII, never a byte of
// another character.
std::string collapsed_blank_lines(std::string_view text) {
    std::string lines;
    lines.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            lines += text[i];
        } else {
            lines += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        }
    }
    std::string out;
    out.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size();) {
        if (lines[i] != '\n') {
            out += lines[i++];
            continue;
        }
        std::size_t end = i, breaks = 0;
        while (end < lines.size() && (lines[end] == '\n' || lines[end] == ' ' || lines[end] == '\t'))
            breaks += lines[end++] == '\n';
        if (breaks >= 3) out += "\n\n";
        else out.append(lines, i, end - i);
        i = end;
    }
    return out;
}

}  // namespace

O create_SRO_sentence_schema(QueryParser& p, O schema, bool create_executable_commands) {
    Logger log;
    if (create_executable_commands) {
        py::tuple r = compose_executable_query_command(p, schema);
        py::object command = r[0];
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_CheckExact(command.ptr()) ? PyUnicode_AsUTF8AndSize(command.ptr(), &size) : nullptr;
        if (PyUnicode_CheckExact(command.ptr()) && !utf8) PyErr_Clear();  // not UTF-8 (a lone surrogate): below
        if (utf8) {
            command = py::str(collapsed_blank_lines(std::string_view(utf8, std::size_t(size))));
        } else if (PyUnicode_Check(command.ptr())) {
            command = command.attr(KS("replace"))("\r\n", "\n").attr(KS("replace"))("\r", "\n");
            static PyObject* pattern = [] {
                PyObject* c = py::module_::import("re").attr(KS("compile"))(R"(\n[ \t]*(?:\n[ \t]*){2,})").ptr();
                Py_INCREF(c);
                return c;
            }();
            command = py::reinterpret_borrow<py::object>(pattern).attr(KS("sub"))("\n\n", command);
        }
        schema.attr(KS("sentence_executable_command")) = command;
        schema.attr(KS("sentence_executable_command_any_clause_labels")) = r[1];
    }
    std::string rule(64, '-');
    if (log.enabled(2)) {
        log(2, py::str(rule));
        log(2, "RQL executable_command_for_one_sentence_list created: ", schema);
        log(2, "SVO_sub_sentences_structures_in_a_sentence:", p.SVO_sub_sentences_structures_in_a_sentence);
        log(2, "sentence_schema_subjects:", p.sentence_schema_subjects, "sentence_schema_relations:",
            p.sentence_schema_relations, "sentence_schema_objects:", p.sentence_schema_objects,
            "sentence_schema_attributes:", p.sentence_schema_attributes);
        log(2, py::str(rule));
    }
    return schema;
}

}  // namespace kestrum::ostrin::steps
