// The WHERE condition of one attribute and its modifier lists, in RQL, SQL or ORM SQL: operator,
// negation, joints and values written by the attribute's type. Values reach SQL only as literals of the
// target dialect; names only from the schema, quoted by the dialect's rules.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <set>
#include <string_view>

#include "comparison_conditions.hpp"
#include "compose_helpers.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/sql_dialects.hpp"
#include "schema_lookups.hpp"
#include "sentence_predicates.hpp"

namespace kestrum::ostrin {

using namespace compose;

// The country names an adjective of nationality may stand for (attribute_search.cpp).
const std::vector<std::string>* country_names_of(const std::string& adjective);

namespace {

using Words = std::set<std::string>;
const Words kEquals = {"equal", "equals"};
const Words kNegation = {"not", "no", "non"};
const Words kLarger = {"larger", "higher", "later", "more", "major"};
const Words kSmaller = {"smaller", "lower", "earlier", "less", "lesser", "minor"};
const Words kAlike = {"like", "similar", "alike"};
const Words kAnd = {"and"};
const Words kOr = {"or"};
const Words kOrderType = {"order", "descending", "ascending"};
const Words kSpecial = {"today", "yesterday", "tomorrow"};

bool among(const Words& w, const std::string& k) { return w.count(k) > 0; }
bool is_comparison(const std::string& k) {
    return among(kEquals, k) || among(kLarger, k) || among(kSmaller, k) || among(kAlike, k);
}
bool is_operand(const std::string& k) {
    return is_comparison(k) || among(kAnd, k) || among(kOr, k) || among(kSpecial, k) || among(kOrderType, k);
}

std::set<std::string> upper_set(std::initializer_list<const char*> names) {
    std::set<std::string> out;
    for (const char* n : names) out.insert(text(py::str(n).attr(KS("upper"))()));
    return out;
}

// identify_keywords(locale, text, ...) whole answer, memoised on the parser when there is one.
py::object keywords_memoised(QueryParser* p, py::handle locale, py::handle textv, std::initializer_list<const char*> types,
                       py::handle synonyms, int threshold) {
    py::list t;
    for (const char* x : types) t.append(native::interned(x));
    py::tuple key;
    if (p) {
        py::tuple type_key = py::reinterpret_steal<py::tuple>(PyList_AsTuple(t.ptr()));
        if (!type_key) throw py::error_already_set();
        key = py::make_tuple(KS("whole"), textv, type_key, threshold,
                             py::int_(reinterpret_cast<std::uintptr_t>(synonyms.ptr())), locale);
        PyObject* hit = PyDict_GetItemWithError(p->keyword_memo.ptr(), key.ptr());
        if (hit) return py::reinterpret_borrow<py::object>(hit);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    // The module's own identify_keywords directly, a replaced one through the namespace, as before.
    py::object found = call_identify_keywords(locale, textv, t, synonyms, py::int_(threshold));
    if (p) {
        p->keyword_memo[key] = found;
        p->keyword_memo_tables.append(synonyms);
    }
    return found;
}

// The table and column names of an attribute, or nothing when the schema has no row for either.
std::optional<std::pair<std::string, std::string>> db_names_of(QueryParser* p, const py::object& types,
                                                            const py::object& attributes, py::handle subject,
                                                            py::handle attribute) {
    if (p) {
        try {
            return std::make_pair(entity_table(*p, types, subject), attribute_column(*p, attributes, subject, attribute));
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_KeyError)) return std::nullopt;
            throw;
        }
    }
    py::object trows = obtain_entity_type_metadata(py::reinterpret_borrow<py::object>(subject), types);
    py::object arows = obtain_entity_attribute_metadata(py::reinterpret_borrow<py::object>(subject),
                                                        py::reinterpret_borrow<py::object>(attribute), attributes);
    if (py::bool_(trows.attr(KS("empty"))) || py::bool_(arows.attr(KS("empty")))) return std::nullopt;
    return std::make_pair(text(trows[py::str("ENTITY_TYPE_DB_NAME")].attr(KS("iloc"))[py::int_(0)]),
                          text(arows[py::str("ENTITY_ATTR_DB_NAME")].attr(KS("iloc"))[py::int_(0)]));
}

bool blank_keyword(py::handle k) {
    return k.is_none() || (PyUnicode_Check(k.ptr()) && is_blank(k)) || !py::bool_(py::reinterpret_borrow<py::object>(k));
}

// How the dialect writes the current date moved by `days` (-1, 0, 1).
std::string current_date(py::handle dialect, int days) {
    std::string dname = text(py::getattr(dialect, KS("name"), py::str("")));
    if (days == 0) return dname == "sqlite" ? "DATE('now')" : "CURRENT_DATE";
    const char* sign = days < 0 ? "-" : "+";
    if (dname == "sqlite") return std::string("DATE('now', '") + sign + "1 day')";
    if (dname == "postgresql") return std::string("CURRENT_DATE ") + sign + " 1";
    if (dname == "mysql" || dname == "mariadb") return std::string("CURRENT_DATE ") + sign + " INTERVAL 1 DAY";
    return std::string("CURRENT_DATE ") + sign + " INTERVAL '1' DAY";
}

// A user's % and _ match literally: escaped with '!' (and '!' itself), telling whether any was.
std::string like_escaped(const std::string& value, bool& escaped) {
    std::string out;
    for (char c : value) {
        if (c == '%' || c == '_' || c == '!') {
            out += '!';
            escaped = true;
        }
        // A backslash is the default LIKE escape of PostgreSQL and MariaDB: naming '!' makes it literal.
        if (c == '\\') escaped = true;
        out += c;
    }
    return out;
}

std::string rql_quoted(const std::string& value, char quote_char) {
    std::string out(1, quote_char);
    for (char c : value) {
        if (c == '"' || c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + quote_char;
}

// The plain decimal text of a finite number, or nothing.
std::optional<std::string> finite_number(py::handle candidate) {
    if (!py::bool_(name("dw_is_float")(candidate))) return std::nullopt;
    double v;
    try {
        v = py::cast<double>(py::module_::import("builtins").attr(KS("float"))(candidate));
    } catch (py::error_already_set&) {
        return std::nullopt;
    }
    if (!std::isfinite(v)) return std::nullopt;
    std::string t = text(candidate);
    if (auto lit = native::number_literal(t)) {
        // An exponent that overflows the text's meaning is still the finite value checked above.
        return lit;
    }
    return text(py::repr(py::float_(v)));
}

// The text of an exact str of ASCII characters only, else nothing (then Python's own str methods and
// regular expressions are asked).
std::optional<std::string_view> ascii_text(py::handle value) {
    PyObject* v = value.ptr();
    if (!PyUnicode_CheckExact(v) || !PyUnicode_IS_ASCII(v)) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(v)), std::size_t(PyUnicode_GET_LENGTH(v)));
}

// str.isspace for an ASCII character: the C whitespace and the four separators U+001C..U+001F.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

std::string ascii_lower(std::string_view t) {
    std::string out(t);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// value.strip().lower(), for ASCII text in C++.
std::string stripped_lower(py::handle value) {
    if (auto t = ascii_text(value)) {
        std::size_t b = 0, e = t->size();
        while (b < e && ascii_space((*t)[b])) ++b;
        while (e > b && ascii_space((*t)[e - 1])) --e;
        return ascii_lower(t->substr(b, e - b));
    }
    return text(py::str(value).attr(KS("strip"))().attr(KS("lower"))());
}

// re.findall(r"\w+", value.lower()): for ASCII text the word characters are letters, digits and "_".
std::vector<std::string> lowered_words(py::handle value, const py::object& re) {
    std::vector<std::string> words;
    if (auto t = ascii_text(value)) {
        std::string lowered = ascii_lower(*t);
        std::string word;
        for (char c : lowered) {
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
                word += c;
            } else if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
        }
        if (!word.empty()) words.push_back(word);
        return words;
    }
    for (py::handle x : re.attr(KS("findall"))(R"(\w+)", py::str(value).attr(KS("lower"))())) words.push_back(text(x));
    return words;
}

bool whole_word_part(const std::vector<std::string>& words, const std::vector<std::string>& other) {
    if (words.empty() || other.size() <= words.size()) return false;
    for (std::size_t i = 0; i + words.size() <= other.size(); ++i) {
        bool same = true;
        for (std::size_t j = 0; j < words.size() && same; ++j) same = other[i + j] == words[j];
        if (same) return true;
    }
    return false;
}

// Whether a value is written as a name or a number: a capital letter or a digit in it.
bool typed_as_name(py::handle value) {
    py::str v = py::reinterpret_borrow<py::str>(value);
    if (!py::object(v.attr(KS("lower"))()).equal(v)) return true;
    for (char c : text(v))
        if (c >= '0' && c <= '9') return true;
    return false;
}

// Whether the sentence writes `value` inside quotation marks (`quotations`), case aside.
bool quoted_in(const std::string& sentence, const std::string& value) {
    if (value.empty() || sentence.empty()) return false;
    auto lowered = [](std::string t) {
        for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    const std::string s = lowered(sentence), want = lowered(value);
    for (const Quotation& q : quotations(s))
        if (s.substr(q.from, q.end - q.from).find(want) != std::string::npos) return true;
    return false;
}

// The words of the sentence that only join or point (prepositions, articles and other determiners,
// particles, pronouns, subordinating conjunctions, question words), lowered, as the parse tagged them:
// none of them is a value ("products from Spain", "employees who work in Lyon"). Read once per parse
// from the document of the parser's sub-sentences (kept in its keyword memo).
py::object function_words(QueryParser* p) {
    if (!p) return py::none();
    static PyObject* key = [] {
        PyObject* k = PyUnicode_FromString("\x01function words");
        return k;
    }();
    PyObject* hit = PyDict_GetItemWithError(p->keyword_memo.ptr(), key);
    if (hit) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    // Conjunctions too: "either" of "either Paris or Lyon".
    static const std::set<std::string> kPos = {"ADP", "CCONJ", "DET", "PART", "PRON", "SCONJ"};
    static const std::set<std::string> kTags = {"WDT", "WP", "WP$", "WRB"};
    py::set words;
    py::object doc = py::none();
    try {
        for (py::handle sub : p->SVO_sub_sentences_structures_in_a_sentence) {
            for (const char* side : {"object_tokens", "subject_tokens", "verb_tokens"}) {
                py::object tokens = py::getattr(sub, side, py::none());
                if (tokens.is_none() || py::len(tokens) == 0) continue;
                doc = py::getattr(tokens[py::int_(0)], KS("doc"), py::none());
                if (!doc.is_none()) break;
            }
            if (doc.is_none()) continue;
            for (py::handle t : doc) {
                const std::string pos = text(py::getattr(t, KS("pos_"), py::str("")));
                const std::string tag = text(py::getattr(t, KS("tag_"), py::str("")));
                if (kPos.count(pos) || kTags.count(tag)) words.add(py::str(t.attr(KS("text"))).attr(KS("lower"))());
            }
            doc = py::none();
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    p->keyword_memo[py::handle(key)] = words;
    return words;
}

}  // namespace

py::tuple compose_where_condition(
    QueryParser* p, py::object subject_name, py::object subject_var, py::object attribute_name, py::object attribute_type,
    py::object modifiers, py::object count_obj, py::object entity_types, py::object attributes, py::object subjects,
    py::object objects, py::object locale, py::object synonyms, py::object type, py::object dialect_arg) {
    Logger log;
    std::string result;
    long count = py::cast<long>(count_obj);
    if (py::len(modifiers) == 0) return py::make_tuple(py::str(""), py::int_(count));
    if (!PyUnicode_Check(attribute_type.ptr()))
        throw py::type_error("attribute_type must be text, not " + text(py::type::of(attribute_type).attr(KS("__name__"))));
    auto own_names = db_names_of(p, entity_types, attributes, subject_name, attribute_name);
    if (!own_names) {
        std::string s = subject_name.is_none() ? "None" : text(subject_name);
        std::string a = attribute_name.is_none() ? "None" : text(attribute_name);
        log(1, "⚠️ Skipping where-clause for unresolved subject/attribute ('" + s + "', '" + a +
                   "') -- no matching schema metadata.",
            py::arg("color") = "YELLOW");
        return py::make_tuple(py::str(""), py::int_(count));
    }
    const bool rql = is_rql(type), sql = is_sql(type);
    py::object dialect = sql ? named_dialect(dialect_arg) : py::object(py::none());
    static const auto kString = upper_set({"String", "str", "VARCHAR", "NVARCHAR", "CHAR", "NCHAR", "TEXT", "Text",
                                           "Unicode", "UnicodeText"});
    static const auto kNumeric = upper_set({"Int", "int", "Integer", "SMALLINT", "INTEGER", "BIGINT", "SmallInteger",
                                            "BigInteger", "Float", "float", "FLOAT", "REAL", "DOUBLE",
                                            "DOUBLE_PRECISION", "Decimal", "decimal", "NUMERIC", "Numeric", "DECIMAL"});
    static const auto kDate = upper_set({"Date", "date", "DATE", "Datetime", "datetime", "DateTime", "DATETIME",
                                         "TIMESTAMP"});
    const std::string type_upper = text(attribute_type.attr(KS("upper"))());
    const bool is_string = kString.count(type_upper), is_numeric = kNumeric.count(type_upper),
               is_date = kDate.count(type_upper);
    // The subject's table and the attribute's column, written by the dialect's rules.
    std::string column_ref;
    if (sql) {
        column_ref = native::quote_sql_identifier(dialect, own_names->first) + "." +
                     native::quote_sql_identifier(dialect, own_names->second);
    }
    py::object re = name("re");
    long applied = 0;
    std::vector<std::vector<std::string>> keyword_lists;
    std::vector<std::pair<std::string, std::string>> sql_lists;  // (leading joint, body) per writing list
    std::optional<py::object> joiners;  // the sentence's joining words (function_words), read at first need
    bool name_part = false;
    for (std::size_t list_idx = 0; list_idx < py::len(modifiers); ++list_idx) {
        py::object raw = modifiers[py::int_(list_idx)];
        py::list unique = unique_list_of(raw);
        std::vector<std::string> keywords;
        std::vector<py::list> non_keywords;
        for (py::handle m : unique) {
            py::object r = keywords_memoised(p, locale, m, {"object_modifier", "comparison_operand", "conjunction_operand",
                                                   "order_type"},
                                       synonyms, 90);
            py::object k = r[py::int_(0)];
            keywords.push_back(k.is_none() ? "" : text(py::str(k).attr(KS("lower"))()));
            py::object nk = r[py::int_(1)];
            non_keywords.push_back(nk.is_none() ? py::list() : py::list(nk));
        }
        keyword_lists.push_back(keywords);
        std::string conjunction = " OR ";
        if (applied > 0) {
            bool and_first = false;
            for (const std::string& k : keywords) {
                if (is_comparison(k)) break;
                if (among(kAnd, k)) {
                    and_first = true;
                    break;
                }
            }
            if (and_first) conjunction = " AND ";
            else if (list_idx > 0 && !keyword_lists[list_idx - 1].empty() && among(kAnd, keyword_lists[list_idx - 1].back()))
                conjunction = " AND ";
        } else {
            conjunction = sql ? " AND " : " , ";
        }
        std::string op = " = ";
        bool determined = false;
        bool any_equals = false, any_negation = false;
        for (const std::string& k : keywords) {
            any_equals = any_equals || among(kEquals, k);
            any_negation = any_negation || among(kNegation, k);
        }
        py::list candidates;
        if (!joiners) joiners = function_words(p);
        auto joining_word = [&](py::handle m) {
            if (joiners->is_none() || !PyUnicode_Check(m.ptr())) return false;
            return PySet_Contains(joiners->ptr(), py::str(m).attr(KS("strip"))().attr(KS("lower"))().ptr()) == 1;
        };
        for (std::size_t i = 0; i < py::len(unique); ++i) {
            const std::string& k = keywords[i];
            py::object m = unique[i];
            if (among(kLarger, k) && !determined) {
                op = any_equals ? " >= " : " > ", determined = true;
            } else if (among(kSmaller, k) && !determined) {
                op = any_equals ? " <= " : " < ", determined = true;
            } else if (among(kAlike, k) && !determined) {
                op = " ILIKE ", determined = true;
            } else if (among(kEquals, k) && !determined) {
                op = " = ", determined = true;
            } else if (among(kAnd, k) || among(kOr, k)) {
            } else if (!is_operand(k)) {
                // Negation words are never values, nor the sentence's joining words.
                if (!among(kNegation, k) && !among(kNegation, stripped_lower(m)) && !joining_word(m))
                    candidates.append(m);
                continue;
            }
            for (py::handle w : non_keywords[i])
                if (!among(kNegation, stripped_lower(w))) candidates.append(w);
        }
        // Self references of the subject.
        std::string s = subject_name.is_none() ? "" : stripped_lower(subject_name);
        std::string s_trim = s;
        while (!s_trim.empty() && s_trim.back() == 's') s_trim.pop_back();
        py::list kept;
        for (py::handle c : candidates) {
            // A blank value would match every row.
            if (!PyUnicode_Check(c.ptr())) continue;
            std::string t;
            if (ascii_text(c)) {
                // Stripped, so "$" is the end of the text: a final "'s" is cut.
                t = stripped_lower(c);
                if (t.empty()) continue;
                if (t.size() >= 2 && t.compare(t.size() - 2, 2, "'s") == 0) t.resize(t.size() - 2);
            } else {
                if (py::len(py::str(c).attr(KS("strip"))()) == 0) continue;
                t = text(re.attr(KS("sub"))("'s$", "", py::str(c).attr(KS("strip"))().attr(KS("lower"))()));
            }
            if (t == s || t == s + "s" || t == s_trim) continue;
            kept.append(c);
        }
        std::vector<std::vector<std::string>> words;
        for (py::handle c : kept) words.push_back(lowered_words(c, re));
        py::list values;
        for (std::size_t i = 0; i < words.size(); ++i) {
            bool inside = false;
            for (std::size_t j = 0; j < words.size() && !inside; ++j) inside = j != i && whole_word_part(words[i], words[j]);
            if (inside) continue;
            py::object pronoun = keywords_memoised(p, locale, kept[i], {"possessive_pronoun"}, synonyms, 100)[py::int_(0)];
            if (!blank_keyword(pronoun)) continue;
            values.append(kept[i]);
        }
        // Words of one list that together, in their order, are a whole stored value of the attribute
        // ("vehicles of model Volvo FH16": 'Volvo FH16') are that one value, not a value each.
        bool joined_value = false;
        if (p && is_string && sql && py::len(values) >= 2 && py::len(values) <= 6) {
            bool texts = true;
            for (py::handle v : values) texts = texts && PyUnicode_Check(v.ptr());
            if (texts) {
                py::object joined = py::str(" ").attr(KS("join"))(values);
                py::object hit = py::none();
                try {
                    hit = name("_stored_whole_value")(subject_name, joined, attributes, p->DbConnector_entity_element);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    hit = py::none();  // a schema without the columns the search reads: the words as they are
                }
                if (!hit.is_none() && py::object(hit[py::int_(0)]).equal(attribute_name)) {
                    values = py::list();
                    values.append(hit[py::int_(1)]);
                    joined_value = true;
                }
            }
        }
        // The stored values written for the sentence's words, by the word the sentence says.
        py::dict written_as;
        auto said = [&](const py::object& value) {
            PyObject* hit = PyDict_GetItemWithError(written_as.ptr(), value.ptr());
            if (!hit && PyErr_Occurred()) throw py::error_already_set();
            return hit ? py::reinterpret_borrow<py::object>(hit) : value;
        };
        // The sentence's own words of quantity, distinctness or ranking ("the different countries", "how many
        // people", "the most common nationality") are no values: a word written in lower case filters only
        // when the attribute's column stores it, or when the sentence quotes it. A name written capitalised,
        // or a number, stays a value even when nothing holds it ("customers in Atlantis": no rows).
        if (p && is_string && !joined_value && py::len(values) > 0) {
            const std::string sentence = PyUnicode_Check(p->original_sentence_text.ptr())
                                             ? text(p->original_sentence_text)
                                             : std::string();
            py::list own_values;
            for (py::handle v0 : values) {
                py::object v = py::reinterpret_borrow<py::object>(v0);
                // An adjective of nationality the column does not store, for the country's name it stores
                // ("singers who are not French citizens": 'France').
                if (PyUnicode_Check(v.ptr()) && text(v).find(' ') == std::string::npos)
                    if (const auto* countries = country_names_of(stripped_lower(v)))
                        if (!py::cast<bool>(name("_stored_in_column")(subject_name, attribute_name, v, attributes,
                                                                     p->DbConnector_entity_element, 2)))
                            for (const std::string& country : *countries)
                                if (py::cast<bool>(name("_stored_in_column")(subject_name, attribute_name, py::str(country),
                                                                            attributes, p->DbConnector_entity_element, 2))) {
                                    log(1.5, "the country", py::str(country), "stored for the word", v);
                                    py::object word = v;
                                    v = py::str(country);
                                    written_as[v] = word;
                                    break;
                                }
                // One word is a value as a whole stored value ("the jazz tracks"), not as a word inside a
                // longer one ("the largest area" is no 'Autonomous Area'); several words as words of one.
                const int at_least = PyUnicode_Check(v.ptr()) && text(v).find(' ') != std::string::npos ? 1 : 2;
                if (!PyUnicode_Check(v.ptr()) || typed_as_name(v) || quoted_in(sentence, text(v)) ||
                    py::cast<bool>(name("_stored_in_column")(subject_name, attribute_name, v, attributes,
                                                            p->DbConnector_entity_element, at_least)))
                    own_values.append(v);
                else
                    log(1.5, "no value of", attribute_name, "in the sentence's word", v);
            }
            values = own_values;
        }
        // "whose birth year is either 1948 or 1949": a number the sentence joins to a value of the list by
        // "or" is another value of it, though the parse kept only the first.
        py::set alternatives;
        if (p && sql && is_numeric && py::len(values) > 0 && PyUnicode_Check(p->original_sentence_text.ptr())) {
            std::vector<std::string> words;
            {
                std::string w;
                for (char c : text(p->original_sentence_text)) {
                    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.') {
                        w += char(std::tolower(static_cast<unsigned char>(c)));
                    } else if (!w.empty()) {
                        words.push_back(w);
                        w.clear();
                    }
                }
                if (!w.empty()) words.push_back(w);
                for (std::string& x : words)
                    while (!x.empty() && x.back() == '.') x.pop_back();
            }
            auto is_number = [](const std::string& t) {
                if (t.empty()) return false;
                for (char c : t)
                    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
                return true;
            };
            std::set<std::string> present;
            for (py::handle v : values)
                if (PyUnicode_Check(v.ptr())) present.insert(text(py::str(v).attr(KS("strip"))()));
            const std::set<std::string> firsts = present;
            for (std::size_t i = 0; i + 2 < words.size(); ++i)
                if (firsts.count(words[i]) && words[i + 1] == "or" && is_number(words[i + 2]) && !present.count(words[i + 2])) {
                    present.insert(words[i + 2]);
                    py::str more(words[i + 2]);
                    values.append(more);
                    alternatives.add(more);
                }
        }
        // Values the sentence negates exclude together, across the lists too: "not from Paris or Lyon".
        if (applied > 0 && !any_negation)
            for (py::handle v : values)
                if (predicates::value_negated(p, said(py::reinterpret_borrow<py::object>(v)))) {
                    conjunction = " AND ";
                    break;
                }
        if (applied > 0 && any_negation) conjunction = " AND ";
        std::string list_text;
        if (py::len(values) > 0) {
            const bool wildcards = is_string && op == " ILIKE ";
            if (is_string && op == " = ") op = " ILIKE ";
            long written = 0;
            bool grouped = false, one_value = false, negated_before = false;
            std::string lead;
            for (std::size_t vi = 0; vi < py::len(values); ++vi) {
                if (one_value) break;
                py::object candidate = values[vi];
                const py::object word = said(candidate);
                std::string value_conj = " OR ";
                long position = -1;
                for (std::size_t u = 0; u < py::len(unique); ++u)
                    if (py::reinterpret_borrow<py::object>(unique[u]).equal(word)) {
                        position = long(u);
                        break;
                    }
                if (position < 0 && (joined_value || PySet_Contains(alternatives.ptr(), candidate.ptr()) == 1)) {
                } else if (position < 0) {
                    log(1, "An error occurred in compose_where_clause_attribute_expression_condition while trying to "
                           "find value_position in schema_object_modifiers_value. Ignoring it.");
                } else {
                    for (long u = 0; u < position; ++u)
                        if (among(kAnd, keywords[u])) value_conj = " AND ";
                }
                // A value the sentence negates ("not in Paris", "who do not live in Brazil", "is not
                // Germany") is one the rows must not hold, though the negation word is no modifier of it.
                // A row whose attribute holds no value is not known to differ: NOT keeps it out, as SQL's
                // <> does.
                bool value_negated = any_negation || predicates::value_negated(p, word);
                // A negated part of a name found across two columns ("not taught by Clara Costa": the first
                // and the last name) is written as it is: the caller negates the name's parts together.
                if (value_negated && !any_negation && sql && predicates::part_of_a_name(p, word)) {
                    value_negated = false;
                    name_part = true;
                }
                const std::string value_negation = value_negated ? " NOT " : "";
                // Negated values must all hold, and a value beside a negated one with them.
                if (value_negated || negated_before) value_conj = " AND ";
                negated_before = negated_before || value_negated;
                std::optional<std::string> value;
                bool escaped = false;
                py::list attr_types;
                attr_types.append(attribute_type);
                // "above the average age": the column's own average over its table's records.
                const bool average_bound = PyUnicode_Check(candidate.ptr()) && text(candidate) == comparisons::kAverageBound;
                py::list possible;
                if (!average_bound) {
                    py::object found = call_attribute_in_schema(py::str(""), candidate, py::int_(1), py::none(), attributes, AttributeAsk{.subjects_so_far=subjects, .objects_so_far=objects, .synonyms_df=synonyms, .exact=py::bool_(false), .locale=locale, .attribute_types=attr_types});
                    possible = py::list(found[py::int_(1)]);
                }
                bool another = py::len(possible) > 0;
                if (average_bound) {
                    if (sql && is_numeric)
                        value = " (SELECT AVG(" + native::quote_sql_identifier(dialect, own_names->second) + ") FROM " +
                                native::quote_sql_identifier(dialect, own_names->first) + ") ";
                } else if (another) {
                    if (rql) {
                        value = text(possible[py::len(possible) - 1].attr(KS("schema_attribute_var_name")));
                    } else if (sql) {
                        py::handle first = possible[0];
                        auto other = db_names_of(p, entity_types, attributes, first.attr(KS("schema_attribute_subject_name")),
                                              first.attr(KS("schema_attribute_name")));
                        // Unknown table or column: no value. A word that names the attribute itself (the
                        // aggregate's "total" of "the total sales") compares nothing: no condition.
                        if (other && *other == *own_names)
                            log(1.5, "the word", candidate, "names", attribute_name, "itself: no condition");
                        else if (other)
                            value = native::quote_sql_identifier(dialect, other->first) + "." +
                                    native::quote_sql_identifier(dialect, other->second);
                    }
                } else {
                    std::string ctext = text(candidate);
                    if (is_string) {
                        bool needs = false;
                        std::string inner = (op == " ILIKE " && !rql) ? like_escaped(ctext, needs) : ctext;
                        escaped = needs;
                        std::string body = wildcards ? "%" + inner + "%" : inner;
                        if (rql) value = " " + rql_quoted(body, '\'') + " ";
                        else value = " " + native::quote_sql_string(dialect, body) + " ";
                    }
                    if (!value && is_numeric) value = finite_number(candidate);
                    if (!value && is_date) {
                        char dq = rql ? '"' : '\'';
                        auto date_literal = [&](const std::string& d) {
                            return rql ? rql_quoted(d, dq) : native::quote_sql_string(dialect, d);
                        };
                        py::list joined_parts;
                        for (py::handle r : raw)
                            if (in_list(values, r)) joined_parts.append(r);
                        py::object parsed = py::none();
                        try {
                            py::list langs;
                            langs.append(locale);
                            parsed = name("dw_extract_date_from_any_format")(py::str(" ").attr(KS("join"))(joined_parts),
                                                                             py::arg("languages") = langs);
                        } catch (py::error_already_set&) {
                            parsed = py::none();  // no date
                        }
                        py::object dt_mod = py::module_::import("datetime");
                        if (py::isinstance(parsed, dt_mod.attr(KS("date")))) {
                            py::object d = py::isinstance(parsed, dt_mod.attr(KS("datetime"))) ? parsed.attr(KS("date"))() : parsed;
                            value = date_literal(text(d.attr(KS("strftime"))("%Y-%m-%d")));
                            one_value = true;
                        } else if (py::bool_(name("dw_is_date")(candidate))) {
                            value = date_literal(ctext);
                        } else {
                            py::object k = keywords_memoised(p, locale, candidate, {"special_date_operand"}, synonyms, 90)[py::int_(0)];
                            std::string kt = blank_keyword(k) ? "" : text(py::str(k).attr(KS("lower"))());
                            int days = kt == "today" ? 0 : kt == "yesterday" ? -1 : kt == "tomorrow" ? 1 : 99;
                            if (days != 99) {
                                if (rql) value = days == 0 ? "TODAY" : days < 0 ? "TODAY - 1" : "TODAY + 1";
                                else if (sql) value = current_date(dialect, days);
                            }
                        }
                    }
                }
                if (value && rql) {
                    if (written == 0) {
                        ++count;
                        list_text += count == 1 ? " " : conjunction;
                    }
                    list_text += (written == 0 ? " " : value_conj) + value_negation + "( " + text(subject_var) + " " +
                                 text(attribute_name) + op + *value + " ) \n";
                    ++written, ++count, ++applied;
                    for (py::handle a : possible)
                        list_text += ", ( " + text(a.attr(KS("schema_attribute_subject_var_name"))) + " " +
                                     text(a.attr(KS("schema_attribute_name"))) + " " + text(a.attr(KS("schema_attribute_var_name"))) + " ) ";
                } else if (value && sql) {
                    if (written == 0) {
                        ++count;
                        lead = "\n" + std::string(count == 1 ? " " : conjunction);
                        if (py::len(values) > 1) {
                            list_text += "( ";
                            grouped = true;
                        }
                    }
                    std::string col_pre, col_suf, sql_op = op, val_suf;
                    if (op == " ILIKE ") {
                        col_pre = " LOWER(", col_suf = ") ", sql_op = " LIKE LOWER(", val_suf = " ) ";
                        if (escaped) val_suf += "ESCAPE '!' ";
                    }
                    list_text += (written == 0 ? " " : value_conj) + value_negation + "( " + col_pre + column_ref + col_suf +
                                 sql_op + *value + val_suf + " ) ";
                    ++written, ++applied;
                }
                if (vi + 1 == py::len(values) && grouped) {
                    list_text += " )\n";
                    grouped = false;
                }
            }
            if (grouped) list_text += " )\n";
            if (sql && written > 0) sql_lists.emplace_back(lead, list_text);
            else result += list_text;
        }
        log(1.5, "where condition of", attribute_name, "modifiers:", raw, "list", py::int_(list_idx), "unique:", unique,
            "operator:", py::str(op), "values:", values, "so far:", py::str(result));
    }
    if (sql) {
        // Several lists: one parenthesised group after the leading joint.
        if (sql_lists.size() == 1) {
            result += sql_lists[0].first + sql_lists[0].second;
        } else if (sql_lists.size() > 1) {
            result += sql_lists[0].first + "( " + sql_lists[0].second;
            for (std::size_t i = 1; i < sql_lists.size(); ++i) result += sql_lists[i].first + sql_lists[i].second;
            result += " ) ";
        }
    }
    // Marked for the caller (only the parse's own composer, which has the parser, marks).
    if (name_part && !result.empty()) result = "\x02" + result;
    return py::make_tuple(py::str(result), py::int_(count));
}

namespace {
py::tuple compose_where_clause_attribute_expression_condition(
    py::object subject_name, py::object subject_var, py::object attribute_name, py::object attribute_type,
    py::object modifiers, py::object count, py::object entity_types, py::object attributes, py::object subjects,
    py::object objects, py::object locale, py::object synonyms, py::object type, py::object dialect) {
    return compose_where_condition(nullptr, subject_name, subject_var, attribute_name, attribute_type, modifiers, count,
                                   entity_types, attributes, subjects, objects, locale, synonyms, type, dialect);
}
}  // namespace

void bind_where_conditions(py::module_& m) {
    using py::arg;
    define("compose_where_clause_attribute_expression_condition",
           py::cpp_function(&compose_where_clause_attribute_expression_condition,
                            py::name("compose_where_clause_attribute_expression_condition"), py::scope(m),
                            arg("schema_subject_name"), arg("schema_subject_var_name"), arg("schema_entity_type_name"),
                            arg("attribute_type"), arg("schema_attribute_modifiers"),
                            arg("where_clause_elements_added_count"), arg("schema_entity_types"),
                            arg("schema_entity_attributes"), arg("schema_subjects_so_far_in_sentence"),
                            arg("schema_objects_so_far_in_sentence"), arg("locale"), arg("synonyms_df"),
                            arg("executable_command_type"), py::kw_only(), arg("dialect") = py::none()));
}

}  // namespace kestrum::ostrin
