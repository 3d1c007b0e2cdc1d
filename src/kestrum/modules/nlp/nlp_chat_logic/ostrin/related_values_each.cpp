// "countries that speak both English and Dutch", "the channels playing cartoons directed by Ben Jones and
// cartoons directed by Michael Chang", "the battle that lost the ship named Lettice and the ship named HMS
// Atalanta": values the sentence joins by "and", of one column of the records on the many side of the
// records asked for (or of records joined to them through link records), ask for the records that have a
// related record holding each value, not for those that have one holding either. The value conditions the
// WHERE builder wrote as alternatives of one column are rewritten: the first stays on the joined records,
// each other one becomes an EXISTS over the related records of its own.
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "compose_helpers.hpp"
#include "schema_index.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::ostrin::steps {

using namespace compose;

namespace {

std::string lowered(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

std::string unquoted_name(const std::string& name) {
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '`') && name.back() == name.front())
        return name.substr(1, name.size() - 2);
    return name;
}

// The end of the parenthesised group opening at `open` (the index of its ")"), skipping quoted texts;
// npos when it does not close.
std::size_t group_end(const std::string& s, std::size_t open) {
    int depth = 0;
    for (std::size_t i = open; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\'') {
            for (++i; i < s.size(); ++i)
                if (s[i] == '\'') {
                    if (i + 1 < s.size() && s[i + 1] == '\'') ++i;
                    else break;
                }
            continue;
        }
        if (c == '(') ++depth;
        else if (c == ')' && --depth == 0) return i;
    }
    return std::string::npos;
}


// One value condition of a column: "LOWER(col) LIKE LOWER( 'v' )" or "col = v".
struct ValueCondition {
    std::string text, column, value;
    std::size_t column_at = 0;  // where the column stands in `text`
};

bool read_condition(const std::string& written, ValueCondition& out) {
    static const std::string kName = R"((?:"[^"]+"|`[^`]+`|[A-Za-z_][A-Za-z0-9_]*))";
    static const std::regex kLike("^LOWER\\(\\s*(" + kName + "\\." + kName +
                                  ")\\s*\\)\\s*LIKE\\s+LOWER\\(\\s*'((?:[^']|'')*)'\\s*\\)(?:\\s*ESCAPE\\s+'!')?$");
    static const std::regex kEqual("^(" + kName + "\\." + kName + ")\\s*=\\s*(-?[0-9]+(?:\\.[0-9]+)?|'(?:[^']|'')*')$");
    std::smatch m;
    out.text = blank_trimmed(written);
    if (std::regex_match(out.text, m, kLike) || std::regex_match(out.text, m, kEqual)) {
        out.column = m[1].str();
        out.column_at = std::size_t(m.position(1));
        std::string v = m[2].str();
        if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
        const bool escaped = out.text.find("ESCAPE '!'") != std::string::npos;
        std::string plain;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (escaped && v[i] == '!' && i + 1 < v.size()) ++i;
            plain += v[i];
            if (v[i] == '\'' && i + 1 < v.size() && v[i + 1] == '\'') ++i;
        }
        out.value = plain;
        return !out.value.empty() && (escaped || out.value.find_first_of("%_") == std::string::npos);
    }
    return false;
}

// Where a value stands in the lower-cased sentence as whole words (npos when it does not).
std::size_t value_position(const std::string& sentence, const std::string& value, std::size_t from = 0) {
    const std::string v = lowered(value);
    for (std::size_t at = sentence.find(v, from); at != std::string::npos; at = sentence.find(v, at + 1)) {
        const bool start = at == 0 || !std::isalnum(static_cast<unsigned char>(sentence[at - 1]));
        const std::size_t end = at + v.size();
        const bool stop = end >= sentence.size() || !std::isalnum(static_cast<unsigned char>(sentence[end]));
        if (start && stop) return at;
    }
    return std::string::npos;
}

std::vector<std::string> words_of(const std::string& s) {
    std::vector<std::string> out;
    std::string w;
    for (char c : s) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            w += c;
        } else if (!w.empty()) {
            out.push_back(w);
            w.clear();
        }
    }
    if (!w.empty()) out.push_back(w);
    return out;
}

// Whether the sentence joins the values, in this order, each by "and" (no "or" between them, no "either"
// before the first).
bool joined_by_and(const std::string& sentence, const std::vector<std::string>& values) {
    std::size_t at = 0, end_of_previous = std::string::npos;
    for (std::size_t k = 0; k < values.size(); ++k) {
        const std::size_t found = value_position(sentence, values[k], end_of_previous == std::string::npos ? 0 : end_of_previous);
        if (found == std::string::npos) return false;
        if (k == 0) {
            for (const std::string& w : words_of(sentence.substr(0, found)))
                if (w == "either") return false;
        } else {
            bool and_word = false;
            for (const std::string& w : words_of(sentence.substr(end_of_previous, found - end_of_previous))) {
                if (w == "or" || w == "nor") return false;
                and_word = and_word || w == "and";
            }
            if (!and_word) return false;
        }
        at = found;
        end_of_previous = at + values[k].size();
    }
    return values.size() >= 2;
}

}  // namespace

void values_held_by_each_related_record(QueryParser& p, const py::object& subjects, const py::object& objects,
                                        std::string& where_text) {
    if (where_text.find(" OR ") == std::string::npos || !PyUnicode_Check(p.original_sentence_text.ptr())) return;
    SchemaIndex* index = schema_index(p);
    if (!index || !index->has_columns || !index->has_cardinality || index->relations != p.schema_relations.ptr()) return;
    const std::string sentence = lowered(text(p.original_sentence_text));
    py::object types = p.schema_entity_types;
    // The records asked for: the first entity type named; the tables of every entity type of the command.
    std::string head;
    std::vector<std::pair<std::string, std::string>> tables;  // entity type, table
    for_each_named_entity(subjects, objects, [&](py::handle, const std::string& n) {
        if (head.empty()) head = n;
        const std::string t = entity_table(p, types, py::str(n));
        if (!t.empty()) tables.emplace_back(n, t);
    });
    if (head.empty()) return;
    const std::string head_table = entity_table(p, types, py::str(head));
    if (head_table.empty()) return;
    auto pairs_of = [&](const std::string& from_written, const std::vector<std::string>& from_cols,
                        const std::string& to_written, const std::vector<std::string>& to_cols) {
        std::string pairs;
        for (std::size_t i = 0; i < from_cols.size(); ++i)
            pairs += std::string(i ? " AND " : "") + from_written + "." + quote(p, from_cols[i]) + " = " + to_written +
                     "." + quote(p, to_cols[i]);
        return pairs;
    };
    Logger log;
    for (std::size_t open = where_text.find('('); open != std::string::npos; open = where_text.find('(', open + 1)) {
        const std::size_t close = group_end(where_text, open);
        if (close == std::string::npos) break;
        const std::vector<std::string> parts = top_level_parts(where_text.substr(open + 1, close - open - 1), " OR ", {" AND ", " NOT "});
        if (parts.size() < 2) continue;
        std::vector<ValueCondition> conditions;
        for (const std::string& part : parts) {
            if (part.size() < 2 || part.front() != '(' || group_end(part, 0) != part.size() - 1) break;
            ValueCondition c;
            if (!read_condition(part.substr(1, part.size() - 2), c)) break;
            if (!conditions.empty() && c.column != conditions.front().column) break;
            conditions.push_back(c);
        }
        if (conditions.size() != parts.size()) continue;
        std::vector<std::string> values;
        for (const ValueCondition& c : conditions) values.push_back(c.value);
        if (!joined_by_and(sentence, values)) continue;
        // The records holding the column: on the many side of those asked for, or joined to them through
        // the records that hold the keys of both.
        const std::string& column = conditions.front().column;
        const std::size_t dot = column.rfind('.', column.size() - 1);
        std::string written_table = column.substr(0, dot);
        // A quoted name holds no dot of its own here: the table is what stands before the last one.
        const std::string table = unquoted_name(written_table);
        std::string owner;
        for (const auto& [type, t] : tables)
            if (t == table) owner = type;
        if (owner.empty()) continue;
        std::string alias = quote(p, table + "_each"), sub_from, correlation;
        // The key pairs from the related records (or their link records) to the records `asked` (of the
        // table `asked_table`); false when none relate them.
        auto relate = [&](const std::string& asked, const std::string& asked_table) {
            std::vector<std::string> from, to;
            if (index->many_side_keys(owner, asked, from, to)) {
                sub_from = quote(p, table) + " AS " + alias;
                correlation = pairs_of(alias, from, quote(p, asked_table), to);
                return true;
            }
            std::string link_table;
            std::vector<std::string> lf, lt, of, ot;
            int found = 0;
            // The link records may be joined by the command without being named ("bands that played at
            // festivals ..." over their appearances): any entity type of the schema.
            for (const auto& [type, t] : index->type_table) {
                if (type == asked || type == owner) continue;
                std::vector<std::string> a, b, c, d;
                if (index->many_side_keys(type, asked, a, b) && index->many_side_keys(type, owner, c, d))
                    ++found, link_table = t, lf = a, lt = b, of = c, ot = d;
            }
            if (found != 1) return false;
            const std::string link_alias = quote(p, link_table + "_each");
            sub_from = quote(p, link_table) + " AS " + link_alias + " , " + quote(p, table) + " AS " + alias;
            correlation = pairs_of(link_alias, lf, quote(p, asked_table), lt) + " AND " + pairs_of(link_alias, of, alias, ot);
            return true;
        };
        // The records asked for: the first named, else the first named others the related records relate
        // to (the first named may be the related records themselves).
        bool related = table != head_table && relate(head, head_table);
        for (std::size_t k = 0; k < tables.size() && !related; ++k)
            if (tables[k].second != table && tables[k].first != head) related = relate(tables[k].first, tables[k].second);
        if (!related) continue;
        // The sentence's other conditions on the related records hold of each of them ("English and French
        // as official languages"): the value conditions of that table alone, outside the group.
        std::string shared;
        {
            const std::string outside = where_text.substr(0, open) + " AND " + where_text.substr(close + 1);
            int depth = 0;
            std::size_t from = 0;
            std::vector<std::string> parts;
            for (std::size_t i = 0; i <= outside.size(); ++i) {
                if (i < outside.size() && outside[i] == '\'') {
                    for (++i; i < outside.size() && outside[i] != '\''; ++i) {
                    }
                    continue;
                }
                if (i < outside.size() && outside[i] == '(') ++depth;
                else if (i < outside.size() && outside[i] == ')') --depth;
                else if (i == outside.size() || (depth == 0 && outside.compare(i, 5, " AND ") == 0)) {
                    parts.push_back(blank_trimmed(outside.substr(from, i - from)));
                    from = i + 5;
                }
            }
            for (const std::string& part : parts) {
                if (part.size() < 2 || part.front() != '(' || group_end(part, 0) != part.size() - 1) continue;
                ValueCondition c;
                if (!read_condition(part.substr(1, part.size() - 2), c) || c.column == column) continue;
                if (c.column.compare(0, written_table.size() + 1, written_table + ".") != 0) continue;
                std::string own = c.text;
                own.replace(c.column_at, written_table.size(), alias);
                shared += " AND ( " + own + " )";
            }
        }
        std::string rewritten = "( " + conditions.front().text + " )";
        for (std::size_t k = 1; k < conditions.size(); ++k) {
            std::string own = conditions[k].text;
            own.replace(conditions[k].column_at, written_table.size(), alias);
            rewritten += " AND EXISTS (SELECT 1 FROM " + sub_from + " WHERE " + correlation + " AND ( " + own + " )" +
                         shared + ")";
        }
        log(1.5, "values held by each of the related records:", py::str(column), py::str(rewritten));
        where_text.replace(open, close - open + 1, rewritten);
        open += rewritten.size() - 1;
    }
}

}  // namespace kestrum::ostrin::steps
