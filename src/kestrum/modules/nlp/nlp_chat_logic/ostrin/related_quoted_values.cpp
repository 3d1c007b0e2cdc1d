// "the TV channel that shows the cartoon \"The Rise of the Blue Beetle!\"", "the series that has the episode
// \"A Love of a Lifetime\"": a quoted text that no condition holds and no text column of the records the
// command reads stores, stored whole by exactly one text column of the records related to them by a
// foreign key (either way), asks for the records that have such a related record: an EXISTS over that
// table, correlated by the key. And a condition the value rules wrote with a word of a quoted text, on a
// column that stores the quoted text whole, is asked with the whole text.
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "compose_helpers.hpp"
#include "schema_index.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/sql_dialects.hpp"
#include "kestrum/native/sql_type_text.hpp"

namespace kestrum::ostrin::steps {

using namespace compose;

namespace {

std::string lowered_text(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> names_in(py::handle cell) {
    std::vector<std::string> out;
    if (PyList_Check(cell.ptr()) || PyTuple_Check(cell.ptr()))
        for (py::handle c : cell)
            if (PyUnicode_Check(c.ptr())) out.push_back(text(c));
    return out;
}

bool text_type(py::handle stored) {
    if (stored.is_none()) return false;
    const std::string t = text(native::sql_type_text(stored).attr(KS("upper"))());
    return t.find("CHAR") != std::string::npos || t.find("TEXT") != std::string::npos ||
           t.find("STRING") != std::string::npos || t.find("CLOB") != std::string::npos;
}

}  // namespace

void quoted_values_of_related_records(QueryParser& p, const py::object& subjects, const py::object& objects,
                                      std::string& where_text, const std::string& written_elsewhere) {
    if (!PyUnicode_Check(p.original_sentence_text.ptr())) return;
    SchemaIndex* index = schema_index(p);
    if (!index || !index->has_columns || !index->has_cardinality || index->relations != p.schema_relations.ptr()) return;
    py::object table = p.schema_entity_attributes;
    if (table.is_none() || !py::hasattr(table, KS("columns"))) return;
    for (const char* c : {"ENTITY_TYPE_NAME", "ENTITY_ATTR_NAME", "ATTRIBUTE_TYPE_NAME"})
        if (!py::bool_(table.attr(KS("columns")).attr(KS("__contains__"))(c))) return;
    const std::string sentence = text(p.original_sentence_text);
    std::vector<Quotation> marks = quotations(sentence);
    py::object types = p.schema_entity_types, attrs = p.schema_entity_attributes;
    py::object dialect = p.sql_dialect();
    std::vector<std::string> owners;
    for_each_named_entity(subjects, objects, [&](py::handle, const std::string& o) {
        if (std::find(owners.begin(), owners.end(), o) == owners.end()) owners.push_back(o);
    });
    if (owners.empty()) return;
    py::list onames = column(table, "ENTITY_TYPE_NAME");
    py::list anames = column(table, "ENTITY_ATTR_NAME");
    py::list atypes = column(table, "ATTRIBUTE_TYPE_NAME");
    auto text_columns_of = [&](const std::string& owner) {
        std::vector<std::string> out;
        for (std::size_t j = 0; j < onames.size() && j < anames.size() && j < atypes.size(); ++j) {
            if (!PyUnicode_Check(py::handle(onames[j]).ptr()) || !PyUnicode_Check(py::handle(anames[j]).ptr())) continue;
            if (text(onames[j]) != owner || !text_type(atypes[j])) continue;
            out.push_back(text(anames[j]));
        }
        return out;
    };
    auto stores = [&](const std::string& owner, const std::string& attribute, const std::string& value) {
        try {
            return py::cast<bool>(name("_stored_in_column")(py::str(owner), py::str(attribute), py::str(value),
                                                            p.schema_entity_attributes, p.DbConnector_entity_element, 2));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
    };
    auto written_column = [&](const std::string& owner, const std::string& attribute) {
        return quote(p, entity_table(p, types, py::str(owner))) + "." +
               quote(p, attribute_column(p, attrs, py::str(owner), py::str(attribute)));
    };
    Logger log;
    // The one text column of the entity types related to those read (with the key pairs that correlate
    // them) that stores `value` whole: an EXISTS over its table is added. False when none or several do.
    // A name the sentence does not quote is taken only from the values a column is read to hold: a column
    // too large to read stores no unquoted name.
    // The column of each entity type holding a value whole, searched once per entity type and value.
    std::map<std::string, std::string> holder_of;
    auto stored_value = [&](const std::string& owner, const std::string& attribute, const std::string& value) {
        const std::string key = owner + '\x1f' + value;
        auto known = holder_of.find(key);
        if (known == holder_of.end()) {
            std::string holder;
            try {
                py::object hit = name("_stored_whole_value")(py::str(owner), py::str(value), p.schema_entity_attributes,
                                                             p.DbConnector_entity_element);
                if (!hit.is_none() && lowered_text(text(py::str(hit[py::int_(1)]))) == lowered_text(value))
                    holder = text(py::str(hit[py::int_(0)]));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
            known = holder_of.emplace(key, holder).first;
        }
        return !known->second.empty() && known->second == attribute;
    };
    auto held_by_related = [&](const std::string& value, const std::string& literal, bool read_values_only) {
        struct Related {
            std::string owner, attribute, correlation;
        };
        std::vector<Related> storing;
        std::set<std::string> seen;
        for (const auto& [key, row] : index->relation_rows) {
            const std::size_t x = key.find('\x1f'), y = key.find('\x1f', x + 1);
            if (x == std::string::npos || y == std::string::npos) continue;
            if (!PyUnicode_Check(row.cardinality.ptr()) || text(row.cardinality) != "*1") continue;
            const std::string many = key.substr(x + 1, y - x - 1), one = key.substr(y + 1);
            const std::vector<std::string> many_cols = names_in(row.subject_columns), one_cols = names_in(row.object_columns);
            if (many_cols.empty() || many_cols.size() != one_cols.size() || many == one) continue;
            const bool many_read = std::find(owners.begin(), owners.end(), many) != owners.end();
            const bool one_read = std::find(owners.begin(), owners.end(), one) != owners.end();
            if (many_read == one_read) continue;
            const std::string other = many_read ? one : many;
            if (!seen.insert(other + "\x1f" + many + "\x1f" + one).second) continue;
            const std::string mt = quote(p, entity_table(p, types, py::str(many))),
                              ot = quote(p, entity_table(p, types, py::str(one)));
            std::string pairs;
            for (std::size_t i = 0; i < many_cols.size(); ++i)
                pairs += std::string(i ? " AND " : "") + mt + "." + quote(p, many_cols[i]) + " = " + ot + "." +
                         quote(p, one_cols[i]);
            for (const std::string& attribute : text_columns_of(other))
                if (read_values_only ? stored_value(other, attribute, value) : stores(other, attribute, value))
                    storing.push_back({other, attribute, pairs});
        }
        if (storing.size() != 1) return false;
        const Related& r = storing.front();
        const std::string condition = "EXISTS (SELECT 1 FROM " + quote(p, entity_table(p, types, py::str(r.owner))) +
                                      " WHERE " + r.correlation + " AND ( LOWER(" + written_column(r.owner, r.attribute) +
                                      ") LIKE LOWER( " + literal + " ) ))";
        where_text = where_text.empty() ? " " + condition + "\n" : where_text + " AND " + condition + "\n";
        log(1.5, "a value held by related records:", py::str(r.owner), py::str(r.attribute), py::str(condition));
        return true;
    };
    for (const Quotation& q : marks) {
        std::string value = sentence.substr(q.from, q.end - q.from);
        const std::size_t a = value.find_first_not_of(" \t"), b = value.find_last_not_of(" \t");
        value = a == std::string::npos ? std::string() : value.substr(a, b - a + 1);
        if (value.empty() || value.size() > 200 || value.find_first_of("%_") != std::string::npos) continue;
        const std::string literal = native::quote_sql_string(dialect, value);
        // Written already, as it is or as a LIKE pattern escapes it.
        std::string escaped_value;
        for (char c : value) {
            if (c == '!' || c == '%' || c == '_') escaped_value += '!';
            escaped_value += c;
        }
        const std::string written = lowered_text(where_text + written_elsewhere);
        if (written.find(lowered_text(literal)) != std::string::npos ||
            written.find(lowered_text(native::quote_sql_string(dialect, escaped_value))) != std::string::npos)
            continue;
        // A word of the quoted text written alone on a column that stores the whole text.
        bool replaced = false;
        for (const std::string& owner : owners) {
            for (const std::string& attribute : text_columns_of(owner)) {
                const std::string column = written_column(owner, attribute);
                for (std::size_t at = where_text.find(column); at != std::string::npos && !replaced;
                     at = where_text.find(column, at + 1)) {
                    const std::string head = "LIKE LOWER( '";
                    const std::size_t like = where_text.find(head, at + column.size());
                    if (like == std::string::npos || like > at + column.size() + 8) continue;
                    const std::size_t from = like + head.size(), to = where_text.find('\'', from);
                    if (to == std::string::npos) continue;
                    const std::string word = where_text.substr(from, to - from);
                    if (word.empty() || word.size() >= value.size() || word.find_first_of("%_") != std::string::npos ||
                        lowered_text(" " + value + " ").find(" " + lowered_text(word) + " ") == std::string::npos ||
                        !stores(owner, attribute, value))
                        continue;
                    where_text.replace(from - 1, to - from + 2, literal);
                    replaced = true;
                    log(1.5, "a word of a quoted text asked with the whole text:", py::str(column), py::str(literal));
                }
                if (replaced) break;
            }
            if (replaced) break;
        }
        if (replaced) continue;
        // Stored by a column of the records read: the quoted-text rule's. A second quoted text of a column
        // that a condition holds another quoted text of already ("the paragraph text 'Brazil' and
        // 'Ireland'") is another value of that condition, either of them held: the rule for values held by
        // each related record reads the "and" between them.
        std::vector<std::string> read_storing;
        for (const std::string& owner : owners)
            for (const std::string& attribute : text_columns_of(owner))
                if (stores(owner, attribute, value)) read_storing.push_back(written_column(owner, attribute));
        if (read_storing.size() == 1) {
            std::string escaped;
            for (char c : read_storing.front()) {
                if (std::strchr("\\^$.|?*+()[]{}", c)) escaped += '\\';
                escaped += c;
            }
            const std::regex held("\\(\\s*LOWER\\(\\s*" + escaped + "\\s*\\)\\s*LIKE\\s+LOWER\\(\\s*'((?:[^']|'')*)'\\s*\\)\\s*\\)");
            std::vector<std::smatch> found;
            for (std::sregex_iterator it(where_text.begin(), where_text.end(), held), end; it != end; ++it) found.push_back(*it);
            bool quoted_before = false;
            std::size_t mentions = 0;
            for (std::size_t at = where_text.find("LOWER(" + read_storing.front()); at != std::string::npos;
                 at = where_text.find("LOWER(" + read_storing.front(), at + 1))
                ++mentions;
            if (found.size() == 1 && mentions == 1) {
                std::string other = found.front()[1].str();
                for (const Quotation& o : marks) {
                    std::string v = sentence.substr(o.from, o.end - o.from);
                    const std::size_t x = v.find_first_not_of(" \t"), y = v.find_last_not_of(" \t");
                    v = x == std::string::npos ? std::string() : v.substr(x, y - x + 1);
                    quoted_before = quoted_before || (o.from < q.from && lowered_text(native::quote_sql_string(dialect, v)) ==
                                                                             lowered_text("'" + other + "'"));
                }
            }
            if (quoted_before) {
                const std::string condition = found.front().str();
                const std::string added = "( LOWER(" + read_storing.front() + ") LIKE LOWER( " + literal + " ) )";
                where_text.replace(std::size_t(found.front().position(0)), condition.size(),
                                   "( " + condition + " OR " + added + " )");
                log(1.5, "another quoted value of a condition's column:", py::str(read_storing.front()), py::str(literal));
            }
        }
        if (!read_storing.empty()) continue;
        held_by_related(value, literal, false);
    }
    // "Which language is the most popular in Aruba?", "the country whose head of state is Beatrix": a name
    // the sentence writes with capitals (not its first word, nor inside a quotation) that no condition
    // holds, stored whole by one text column of the records read, is a condition on it; stored by none
    // of them but by one text column of the records related to them, it asks for records having such a
    // related record, as a quoted text does. Only values a column is read to hold count.
    std::vector<std::pair<std::size_t, std::size_t>> quoted_spans;
    for (const Quotation& q : marks) quoted_spans.emplace_back(q.open, q.end + q.close_size);
    std::vector<std::string> names;
    {
        std::size_t i = 0;
        bool first_word = true;
        while (i < sentence.size()) {
            const unsigned char c = static_cast<unsigned char>(sentence[i]);
            if (!std::isalnum(c)) {
                if (c == '?' || c == '.' || c == '!' || c == ';') first_word = true;
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < sentence.size() && (std::isalnum(static_cast<unsigned char>(sentence[j])) || sentence[j] == '-')) ++j;
            const bool capital = std::isupper(c) && j - i > 1;
            bool quoted = false;
            for (const auto& [from, to] : quoted_spans) quoted = quoted || (i >= from && i < to);
            if (capital && !first_word && !quoted) {
                // Capitalised words in a row make one name ("Los Angeles").
                std::size_t end = j;
                for (std::size_t k = j; k + 1 < sentence.size() && sentence[k] == ' ' &&
                                        std::isupper(static_cast<unsigned char>(sentence[k + 1]));) {
                    std::size_t e = k + 1;
                    while (e < sentence.size() && std::isalnum(static_cast<unsigned char>(sentence[e]))) ++e;
                    end = e;
                    k = e;
                }
                names.push_back(sentence.substr(i, end - i));
                j = end;
            }
            first_word = false;
            i = j;
        }
    }
    for (const std::string& value : names) {
        const std::string literal = native::quote_sql_string(dialect, value);
        const std::string written = lowered_text(where_text + written_elsewhere);
        if (written.find(lowered_text(value)) != std::string::npos) continue;
        // Held by one column of the records read ("whose head of state is Beatrix"): a condition on it.
        std::vector<std::string> holding;
        for (const std::string& owner : owners)
            for (const std::string& attribute : text_columns_of(owner))
                if (stored_value(owner, attribute, value)) holding.push_back(written_column(owner, attribute));
        // Two columns joined by the command's key pair hold the same values ("the PPT template type": a
        // template's type code and the type's own): either is that one.
        if (holding.size() == 2 && (where_text.find(holding[0] + " = " + holding[1]) != std::string::npos ||
                                    where_text.find(holding[1] + " = " + holding[0]) != std::string::npos))
            holding.pop_back();
        if (holding.size() == 1) {
            const std::string condition = "( LOWER(" + holding.front() + ") LIKE LOWER( " + literal + " ) )";
            where_text = where_text.empty() ? " " + condition + "\n" : where_text + " AND " + condition + "\n";
            log(1.5, "a name held by a column of the records read:", py::str(condition));
            continue;
        }
        bool read_stores = !holding.empty();
        for (const std::string& owner : owners)
            for (const std::string& attribute : text_columns_of(owner))
                read_stores = read_stores || stores(owner, attribute, value);
        if (read_stores) continue;
        held_by_related(value, literal, true);
    }
}

}  // namespace kestrum::ostrin::steps
