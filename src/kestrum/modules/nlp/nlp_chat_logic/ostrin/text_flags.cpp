// "How many official languages does Afghanistan have?": a flag kept as text ("IsOfficial" holding 'T' and
// 'F', or 'Y' and 'N', "yes" and "no", "true" and "false") whose word the sentence says of the records
// read ("official") holds its true value; a word the sentence negates ("not the official language") is
// left to the other rules. Number and boolean flags are the WHERE builder's.
#include <set>
#include <string>
#include <vector>

#include "compose_helpers.hpp"
#include "measures.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/sql_dialects.hpp"
#include "kestrum/native/sql_type_text.hpp"

namespace kestrum::ostrin::steps {

using namespace compose;

void text_flag_conditions(QueryParser& p, const py::object& subjects, const py::object& objects,
                          std::string& where_text) {
    if (!PyUnicode_Check(p.original_sentence_text.ptr())) return;
    py::object attrs = p.schema_entity_attributes, types = p.schema_entity_types;
    if (attrs.is_none() || !py::hasattr(attrs, KS("columns"))) return;
    for (const char* c : {"ENTITY_TYPE_NAME", "ENTITY_ATTR_NAME", "ATTRIBUTE_TYPE_NAME"})
        if (!py::bool_(attrs.attr(KS("columns")).attr(KS("__contains__"))(c))) return;
    std::vector<std::string> words;
    {
        std::string w;
        for (char c : text(p.original_sentence_text)) {
            if (std::isalnum(static_cast<unsigned char>(c))) {
                w += char(std::tolower(static_cast<unsigned char>(c)));
            } else if (!w.empty()) {
                words.push_back(w);
                w.clear();
            }
        }
        if (!w.empty()) words.push_back(w);
    }
    std::set<std::string> owners;
    for_each_named_entity(subjects, objects, [&](py::handle, const std::string& n) { owners.insert(n); });
    if (owners.empty()) return;
    auto stores = [&](const std::string& owner, const std::string& attribute, const std::string& value) {
        try {
            return py::cast<bool>(name("_stored_in_column")(py::str(owner), py::str(attribute), py::str(value),
                                                            attrs, p.DbConnector_entity_element, 2));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
    };
    static const std::vector<std::pair<std::string, std::string>> kPairs = {
        {"T", "F"}, {"Y", "N"}, {"Yes", "No"}, {"True", "False"}};
    static const std::set<std::string> kNegation = {"not", "no", "non", "never", "without", "t"};
    py::list onames = column(attrs, "ENTITY_TYPE_NAME");
    py::list anames = column(attrs, "ENTITY_ATTR_NAME");
    py::list atypes = column(attrs, "ATTRIBUTE_TYPE_NAME");
    py::object dialect = p.sql_dialect();
    Logger log;
    for (std::size_t j = 0; j < onames.size() && j < anames.size() && j < atypes.size(); ++j) {
        if (!PyUnicode_Check(py::handle(onames[j]).ptr()) || !PyUnicode_Check(py::handle(anames[j]).ptr()) ||
            py::handle(atypes[j]).is_none())
            continue;
        const std::string owner = text(onames[j]), attribute = text(anames[j]);
        if (!owners.count(owner)) continue;
        const std::string t = text(native::sql_type_text(atypes[j]).attr(KS("upper"))());
        if (t.find("CHAR") == std::string::npos && t.find("TEXT") == std::string::npos) continue;
        const std::vector<std::string> parts = measures::name_words(attribute);
        if (parts.size() < 2 || (parts[0] != "is" && parts[0] != "has" && parts[0] != "can")) continue;
        // The flag's word said, not negated just before it.
        const std::string& word = parts[1];
        if (parts.size() != 2) continue;
        long at = -1;
        for (std::size_t i = 0; i < words.size(); ++i)
            if (words[i] == word) {
                at = long(i);
                break;
            }
        if (at < 0) continue;
        bool negated = false;
        for (long k = at - 1; k >= 0 && k >= at - 3; --k) negated = negated || kNegation.count(words[std::size_t(k)]) > 0;
        if (negated) continue;
        const std::string column = quote(p, entity_table(p, types, py::str(owner))) + "." +
                                   quote(p, attribute_column(p, attrs, py::str(owner), py::str(attribute)));
        if (where_text.find(column) != std::string::npos) continue;
        // The true value the column holds, beside its false one (and no value it cannot hold: a column
        // that cannot be read is taken to store any).
        if (stores(owner, attribute, "\x01\x02")) continue;
        for (const auto& [yes, no] : kPairs) {
            if (!stores(owner, attribute, yes) || !stores(owner, attribute, no)) continue;
            std::string stored = yes;
            try {
                py::object hit = name("_stored_whole_value")(py::str(owner), py::str(yes), attrs, p.DbConnector_entity_element);
                if (!hit.is_none() && text(py::str(hit[py::int_(0)])) == attribute) stored = text(py::str(hit[py::int_(1)]));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
            const std::string condition =
                "( LOWER(" + column + ") LIKE LOWER( " + native::quote_sql_string(dialect, stored) + " ) )";
            where_text = where_text.empty() ? " " + condition + "\n" : where_text + " AND " + condition + "\n";
            log(1.5, "a flag kept as text, said of the records read:", py::str(condition));
            break;
        }
    }
}

}  // namespace kestrum::ostrin::steps
