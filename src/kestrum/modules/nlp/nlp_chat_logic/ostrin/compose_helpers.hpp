#pragma once
// Shared pieces of the command writers: element kinds, schema names of the candidate, quoting by the
// candidate's dialect, host primary keys.
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "query_parser.hpp"

namespace kestrum::ostrin::compose {

enum class Kind { Entity, Attribute, Relation, Other };
Kind kind_of(py::handle element);

std::string text(py::handle value);
bool is_blank_text(py::handle value);  // "" or " " (a non-text value counts as not blank)
bool is_sql(py::handle type);          // "SQL" or "ORM SQL"
bool is_rql(py::handle type);
bool contains(py::handle element_type, const char* word);
bool in_list(py::handle list, py::handle key);

// The first row's cell of a lookup; KeyError naming the element when there is no row.
std::string entity_table(QueryParser& p, py::handle types, py::handle entity_type_name);
std::string attribute_column(QueryParser& p, py::handle attributes, py::handle subject, py::handle attribute);
std::string relation_table(QueryParser& p, py::handle relation, py::handle subject, py::handle object);

std::string quote(QueryParser& p, const std::string& name);         // where the dialect needs it
std::string quote_always(QueryParser& p, const std::string& name);  // quoted aliases

// Primary-key column names of the host model of a table, in order (empty: no model or a failure);
// `model` receives the model (None when none).
std::vector<std::string> primary_keys(QueryParser& p, const std::string& table, py::object* model = nullptr);
// The entity alias of a table: the model's class name lower-cased, else the table without "cw_", + "__eid".
std::string entity_alias(const std::string& table, const py::object& model);
// The main attribute names of the rows of `types` whose `column` equals `value`, in order.
std::vector<std::string> main_attribute_names(QueryParser& p, py::handle types, const char* column, py::handle value);
// The stored type of an attribute cut before "(" ("" when none is stored).
std::string attribute_type_of(QueryParser& p, py::handle attributes, py::handle attribute_name, py::handle subject);

bool is_host_database(QueryParser& p);
// The calendar period ("year", "quarter", "month", "week", "day") an attribute element groups its date by, else "".
std::string period_of(py::handle element);
// The column written as the element's period in the candidate's dialect ("strftime('%Y', c)" on
// SQLite, EXTRACT/TO_CHAR on PostgreSQL, YEAR()/QUARTER()/MONTH() on MariaDB); the column as it is
// for an element without a period.
std::string period_expression(QueryParser& p, py::handle element, const std::string& column);
std::string translated(const char* word);
std::string separator(long count);  // for the count after it was raised
py::object pair_key(py::handle a, py::handle b);

// The words of a text, lower-cased: runs of letters and digits (ASCII), other bytes kept inside a word.
std::vector<std::string> lowered_words_of(const std::string& sentence);
// Calls `f(element, name)` for each entity element of the command's subject and object lists, in order,
// with its entity type's name (an element whose name is no text is passed over).
template <class F>
void for_each_named_entity(const py::object& subjects, const py::object& objects, F&& f) {
    for (const py::object* l : {&subjects, &objects})
        for (py::handle entry : *l)
            if (PyList_Check(entry.ptr()))
                for (py::handle element : entry)
                    if (kind_of(element) == Kind::Entity) {
                        py::object n = element.attr(KS("schema_entity_type_name"));
                        if (PyUnicode_Check(n.ptr())) f(element, text(n));
                    }
}

// A text without its leading and trailing blanks (spaces, tabs, line breaks).
std::string blank_trimmed(const std::string& s);
// The parts of a WHERE body joined by `joint` (" AND ", " OR ") at its top level, quoted texts and
// brackets kept whole, each trimmed; none when one of `refused` also stands at the top level.
std::vector<std::string> top_level_parts(const std::string& body, const std::string& joint,
                                         const std::vector<std::string>& refused = {});

// A quotation of a sentence: where its opening mark stands, where its text starts and ends, and the size
// of its closing mark.
struct Quotation {
    std::size_t open, from, end, close_size;
};

// The quotations of a sentence, by mark ("the singer with 'Hey' in its name", the document named "Robbin
// CV"). An apostrophe opens a quotation only after a space or an opening bracket, and closes it only
// before a space, punctuation or the end ("the singer's song" quotes nothing).
inline std::vector<Quotation> quotations(const std::string& s) {
    std::vector<Quotation> out;
    static const std::string kOpen[] = {"\"", "'", "\xe2\x80\x9c", "\xe2\x80\x98"};
    static const std::string kClose[] = {"\"", "'", "\xe2\x80\x9d", "\xe2\x80\x99"};
    for (std::size_t q = 0; q < 4; ++q) {
        for (std::size_t at = s.find(kOpen[q]); at != std::string::npos; at = s.find(kOpen[q], at + 1)) {
            if (q == 1 && at > 0 && s[at - 1] != ' ' && s[at - 1] != '(') continue;
            const std::size_t from = at + kOpen[q].size();
            std::size_t end = s.find(kClose[q], from);
            while (q == 1 && end != std::string::npos && end + 1 < s.size() &&
                   std::isalnum(static_cast<unsigned char>(s[end + 1])))
                end = s.find(kClose[q], end + 1);
            if (end == std::string::npos) break;
            out.push_back({at, from, end, kClose[q].size()});
            at = end;
        }
    }
    return out;
}

}  // namespace kestrum::ostrin::compose
