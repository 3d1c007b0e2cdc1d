// "the countries that have greater surface area than any country in Europe", "the countries with a
// population less than that of any country in Asia": a number attribute compared with that of any record
// of the same kind that the words after "any" describe is compared with the bound those records reach
// (greater than the least of them, less than the greatest: what one of them at least is exceeded by), a
// sub-query over the same table with the conditions the sentence sets after "any"; the conditions set
// before stay on the records asked for. The records asked for are shown by their titles when the command
// showed the compared attribute alone.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "comparison_conditions.hpp"
#include "compose_helpers.hpp"
#include "measures.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/sql_dialects.hpp"
#include "kestrum/native/sql_type_text.hpp"

namespace kestrum::ostrin::steps {

using namespace compose;

namespace {

struct Word {
    std::string text;
    std::size_t at = 0;  // byte offset in the lower-cased sentence
};

std::vector<Word> words_with_offsets(const std::string& s) {
    std::vector<Word> out;
    std::string w;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        const unsigned char u = i < s.size() ? static_cast<unsigned char>(s[i]) : ' ';
        if (std::isalnum(u) || u >= 0x80) {
            if (w.empty()) start = i;
            w += char(std::tolower(u));
        } else if (!w.empty()) {
            out.push_back({w, start});
            w.clear();
        }
    }
    return out;
}


// The quoted literals of a condition, unquoted and lower-cased.
std::vector<std::string> literals_of(const std::string& condition) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < condition.size(); ++i) {
        if (condition[i] != '\'') continue;
        std::string v;
        for (++i; i < condition.size(); ++i) {
            if (condition[i] == '\'') {
                if (i + 1 < condition.size() && condition[i + 1] == '\'') {
                    v += '\'';
                    ++i;
                    continue;
                }
                break;
            }
            v += char(std::tolower(static_cast<unsigned char>(condition[i])));
        }
        if (!v.empty()) out.push_back(v);
    }
    return out;
}

}  // namespace

bool compared_with_any_record(QueryParser& p, const py::object& subjects, const py::object& objects,
                              std::string& select_body, std::string& where_text) {
    if (!PyUnicode_Check(p.original_sentence_text.ptr())) return false;
    std::string sentence = text(p.original_sentence_text);
    for (char& c : sentence) c = char(std::tolower(static_cast<unsigned char>(c)));
    const std::vector<Word> words = words_with_offsets(sentence);
    // "than any", "than that of any", "than those of any".
    std::size_t than = words.size(), any = words.size();
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i].text != "than") continue;
        std::size_t k = i + 1;
        if (k + 1 < words.size() && (words[k].text == "that" || words[k].text == "those") && words[k + 1].text == "of") k += 2;
        if (k < words.size() && words[k].text == "any") {
            than = i, any = k;
            break;
        }
    }
    if (any + 1 >= words.size()) return false;
    static const std::set<std::string> kGreater = {"greater", "larger", "bigger", "higher", "more", "longer",
                                                   "older", "taller", "heavier", "wider"};
    static const std::set<std::string> kLess = {"smaller", "less", "lower", "fewer", "shorter", "younger", "lighter",
                                                "narrower"};
    static const std::set<std::string> kSkipped = {"a", "an", "the", "that", "which", "is", "are", "has", "have", "with",
                                                   "whose", "its", "their", "of"};
    // The comparative word, at most four words before "than", and the words naming the attribute: those
    // between it and "than", else those right before it.
    std::size_t comparative = words.size();
    for (std::size_t k = than; k-- > 0 && than - k <= 4;)
        if (kGreater.count(words[k].text) || kLess.count(words[k].text)) {
            comparative = k;
            break;
        }
    if (comparative == words.size()) return false;
    const bool greater = kGreater.count(words[comparative].text) > 0;
    std::vector<std::string> phrase;
    for (std::size_t k = comparative + 1; k < than; ++k)
        if (!kSkipped.count(words[k].text)) phrase.push_back(words[k].text);
    if (phrase.empty())
        for (std::size_t k = comparative; k-- > 0 && comparative - k <= 4;) {
            if (kSkipped.count(words[k].text)) {
                if (!phrase.empty()) break;
                continue;
            }
            phrase.insert(phrase.begin(), words[k].text);
            if (phrase.size() == 2) break;
        }
    if (phrase.empty()) return false;
    // The records asked for, and the noun after "any" naming them.
    std::string head;
    for (const py::object* l : {&subjects, &objects})
        for (py::handle entry : *l)
            if (PyList_Check(entry.ptr()) && head.empty())
                for (py::handle element : entry)
                    if (kind_of(element) == Kind::Entity && head.empty()) {
                        py::object n = element.attr(KS("schema_entity_type_name"));
                        if (PyUnicode_Check(n.ptr())) head = text(n);
                    }
    if (head.empty()) return false;
    py::object types = p.schema_entity_types, attrs = p.schema_entity_attributes;
    const std::string table = entity_table(p, types, py::str(head));
    if (table.empty()) return false;
    {
        const std::string& noun = words[any + 1].text;
        bool names = false;
        for (const std::string& n : {head, table}) {
            const std::vector<std::string> parts = measures::name_words(n);
            if (parts.empty()) continue;
            const std::string& w = parts.back();
            names = names || noun == w || noun == w + "s" || noun + "s" == w || noun == w + "es";
        }
        if (!names) return false;
    }
    // The number column the phrase names.
    if (attrs.is_none() || !py::hasattr(attrs, KS("columns"))) return false;
    for (const char* c : {"ENTITY_TYPE_NAME", "ENTITY_ATTR_NAME", "ATTRIBUTE_TYPE_NAME"})
        if (!py::bool_(attrs.attr(KS("columns")).attr(KS("__contains__"))(c))) return false;
    py::list onames = column(attrs, "ENTITY_TYPE_NAME");
    py::list anames = column(attrs, "ENTITY_ATTR_NAME");
    py::list atypes = column(attrs, "ATTRIBUTE_TYPE_NAME");
    std::vector<comparisons::Column> columns;
    for (std::size_t j = 0; j < onames.size() && j < anames.size() && j < atypes.size(); ++j) {
        if (!PyUnicode_Check(py::handle(onames[j]).ptr()) || !PyUnicode_Check(py::handle(anames[j]).ptr()) ||
            py::handle(atypes[j]).is_none() || text(onames[j]) != head)
            continue;
        const std::string t = text(native::sql_type_text(atypes[j]));
        comparisons::Column c;
        c.name = text(anames[j]);
        c.words = comparisons::name_words(c.name);
        c.numeric = measures::is_numeric_type(t);
        if (!c.words.empty() && c.words.back() == "id") c.numeric = false;
        columns.push_back(c);
    }
    const int chosen = comparisons::column_named(columns, phrase, false);
    if (chosen < 0) return false;
    const std::string qt = quote(p, table);
    const std::string column = qt + "." + quote(p, attribute_column(p, attrs, py::str(head), py::str(columns[std::size_t(chosen)].name)));
    // The conditions on the records after "any" go into the sub-query; a condition of the compared
    // column itself (a number the parse read) is dropped.
    const std::size_t after = words[any].at;
    std::string outer, inner;
    for (const std::string& part : top_level_parts(where_text, " AND ")) {
        if (part.empty()) continue;
        if (part.find(column) != std::string::npos) continue;
        const std::vector<std::string> values = literals_of(part);
        bool later = !values.empty();
        for (const std::string& v : values) {
            const std::size_t at = sentence.find(v, after);
            later = later && at != std::string::npos;
        }
        if (later && part.find(qt + ".") != std::string::npos) inner += (inner.empty() ? "" : " AND ") + part;
        else outer += (outer.empty() ? "" : " AND ") + part;
    }
    // A value the parse did not keep: the words after "any <noun> in" ("any country in Asia") for the
    // sub-query, an adjective right before the records' noun ("the African countries") for the records
    // asked for, each searched as a whole value of the records' text columns (an adjective also without
    // its ending: "African" 'Africa', "European" 'Europe').
    py::object dialect = p.sql_dialect();
    auto stored_condition = [&](const std::vector<std::string>& forms) -> std::string {
        for (const std::string& form : forms) {
            if (form.size() < 3) continue;
            py::object hit = py::none();
            try {
                hit = name("_stored_whole_value")(py::str(head), py::str(form), attrs, p.DbConnector_entity_element);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                hit = py::none();
            }
            if (hit.is_none()) continue;
            const std::string c = attribute_column(p, attrs, py::str(head), hit[py::int_(0)]);
            if (c.empty()) continue;
            return "( LOWER(" + qt + "." + quote(p, c) + ") LIKE LOWER( " +
                   native::quote_sql_string(dialect, text(py::str(hit[py::int_(1)]))) + " ) )";
        }
        return "";
    };
    if (inner.empty()) {
        std::size_t k = any + 2;
        while (k < words.size() && (words[k].text == "in" || words[k].text == "from" || words[k].text == "of" ||
                                    words[k].text == "the"))
            ++k;
        if (k > any + 2 && k < words.size()) {
            std::vector<std::string> forms;
            for (std::size_t n = std::min<std::size_t>(3, words.size() - k); n > 0; --n) {
                std::string phrase_text;
                for (std::size_t j = k; j < k + n; ++j) phrase_text += (j > k ? " " : "") + words[j].text;
                forms.push_back(phrase_text);
            }
            inner = stored_condition(forms);
        }
    }
    for (std::size_t k = 1; k < comparative; ++k) {
        const std::string& noun = words[any + 1].text;
        const std::string& w = words[k].text;
        const bool plural_y = noun.size() > 2 && noun.back() == 'y' && w == noun.substr(0, noun.size() - 1) + "ies";
        if (w != noun && w != noun + "s" && w != noun + "es" && !plural_y) continue;
        const std::string& adjective = words[k - 1].text;
        if (kSkipped.count(adjective) || adjective.size() < 4 || adjective.back() != 'n') break;
        std::vector<std::string> forms = {adjective, adjective.substr(0, adjective.size() - 1)};
        if (adjective.size() > 5 && adjective.compare(adjective.size() - 2, 2, "an") == 0)
            forms.push_back(adjective.substr(0, adjective.size() - 2));
        const std::string condition = stored_condition(forms);
        if (!condition.empty() && outer.find(condition) == std::string::npos)
            outer += (outer.empty() ? "" : " AND ") + condition;
        break;
    }
    const std::string bound = std::string(greater ? " > " : " < ") + "(SELECT " + (greater ? "MIN(" : "MAX(") + column +
                              ") FROM " + qt + (inner.empty() ? "" : " WHERE " + inner) + ")";
    where_text = " " + (outer.empty() ? "" : outer + " AND ") + "( " + column + bound + " )\n";
    // The compared attribute alone shown: the records' titles instead.
    std::vector<std::string> items;
    {
        std::size_t at = 0;
        for (std::size_t next; (next = select_body.find(" , ", at)) != std::string::npos; at = next + 3)
            if (std::string t = blank_trimmed(select_body.substr(at, next - at)); !t.empty()) items.push_back(t);
        if (std::string t = blank_trimmed(select_body.substr(at)); !t.empty()) items.push_back(t);
    }
    if (items.size() == 1 && items.front().rfind(column, 0) == 0) {
        const std::vector<std::string> mains = main_attribute_names(p, types, "ENTITY_TYPE_NAME", py::str(head));
        std::string titles;
        for (const std::string& m : mains) {
            const std::string c = attribute_column(p, attrs, py::str(head), py::str(m));
            if (!c.empty()) titles += (titles.empty() ? "" : " , ") + qt + "." + quote(p, c) + " as " + quote_always(p, m);
        }
        if (!titles.empty()) select_body = titles;
    }
    Logger log;
    log(1.5, "compared with any of the records the sentence describes:", py::str(where_text));
    return true;
}

}  // namespace kestrum::ostrin::steps
