// The SVO-to-SRO conversion pass's bounds on a number or a date ("heavier than 900 kg", "shipped in
// March 2024"): found over the sentence's words before its terms are resolved, then each put on the
// column of its entity type once it is known; the bounds on a count of records.
#include <algorithm>

#include <pybind11/numpy.h>

#include "conversion_pass.hpp"
#include "kestrum/native/sql_type_text.hpp"

namespace kestrum::ostrin::parse::conversion {

// Whether the term at `seq` of a token list stands for a number, date or operator word of a bound.
bool Pass::bound_term(py::handle tokens, std::size_t seq) {
    if (bound_tokens.empty() || tokens.is_none() || seq >= length(tokens)) return false;
    py::object token = tokens[py::int_(seq)];
    if (!py::hasattr(token, KS("i")) || !py::hasattr(token, KS("doc"))) return false;
    std::uintptr_t doc = reinterpret_cast<std::uintptr_t>(token.attr(KS("doc")).ptr());
    return bound_tokens.count({doc, py::cast<long>(token.attr(KS("i")))}) > 0;
}

// The vocabulary of bounds of a synonyms table, read once while the table lives.
const comparisons::Vocabulary& Pass::bound_vocabulary() {
    struct Kept {
        py::object table;
        std::size_t rows;
        comparisons::Vocabulary vocabulary;
    };
    static auto* kept = new std::vector<Kept>();  // never freed: outlives the interpreter's objects
    static const comparisons::Vocabulary none;
    if (synonyms_df.is_none() || !py::hasattr(synonyms_df, KS("columns"))) return none;
    std::size_t rows = length(synonyms_df);
    for (const Kept& k : *kept)
        if (k.table.is(synonyms_df) && k.rows == rows) return k.vocabulary;
    auto texts = [&](const char* name_) {
        std::vector<std::string> out;
        for (py::handle v : synonyms_column(synonyms_df, name_))
            out.push_back(PyUnicode_Check(v.ptr()) ? py::str(v).cast<std::string>() : std::string());
        return out;
    };
    comparisons::Vocabulary v = comparisons::vocabulary_of(texts("term"), texts("synonym"), texts("keyword_type"));
    if (kept->size() >= 8) kept->erase(kept->begin());
    kept->push_back({synonyms_df, rows, std::move(v)});
    return kept->back().vocabulary;
}

// The documents of the sub-sentences, each once, in their order.
std::vector<py::object> Pass::sentence_docs() {
    std::vector<py::object> docs;
    for (py::handle svo : svos)
        for (const char* field : {"subject_tokens", "verb_tokens", "object_tokens"}) {
            py::object tokens = get_or(svo, field, py::none());
            if (tokens.is_none() || length(tokens) == 0) continue;
            py::object first = tokens[py::int_(0)];
            if (!py::hasattr(first, KS("doc"))) continue;
            py::object doc = first.attr(KS("doc"));
            bool seen = false;
            for (const py::object& d : docs) seen = seen || d.is(doc);
            if (!seen) docs.push_back(doc);
        }
    // The whole sentence's parse, last: a clause no sub-sentence kept ("the products whose price is
    // above 30") is read there.
    py::object module = py::module_::import("kestrum.modules.nlp.nlp_chat_logic.oskarn");
    py::object current = py::getattr(module, KS("dw_matching_sentence_doc"), py::none());
    py::object whole = current.is_none() ? py::object(py::none()) : current.attr(KS("get"))(py::none());
    if (!whole.is_none() && py::hasattr(whole, KS("__iter__")) && !docs.empty()) {
        bool seen = false;
        for (const py::object& d : docs) seen = seen || d.is(whole);
        if (!seen) docs.push_back(whole);
    }
    return docs;
}

// The words of a parsed document of the language pipeline from one export of its token attributes
// (lower form, lemma, tag, part of speech, trailing space), the strings named by their hashes; false
// for anything else, whose tokens are then read one by one. A hash names the same string in every
// vocabulary, so the strings found are kept for the process (the lemma in lower case), the store
// emptied once it holds 65,536 of them.
bool Pass::exported_words(const py::object& doc, std::vector<comparisons::Word>& words) {
    static PyObject* doc_type = [] {
        py::object type = py::module_::import("spacy.tokens").attr(KS("Doc"));
        return type.release().ptr();
    }();
    if (Py_TYPE(doc.ptr()) != reinterpret_cast<PyTypeObject*>(doc_type)) return false;
    static py::object* wanted = [] {
        py::module_ attrs = py::module_::import("spacy.attrs");
        auto* list = new py::object(py::list());
        for (const char* name : {"LOWER", "LEMMA", "TAG", "POS", "SPACY"}) list->attr("append")(attrs.attr(name));
        return list;
    }();
    using Array = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;
    Array array = Array::ensure(doc.attr(KS("to_array"))(*wanted));
    if (!array || array.ndim() != 2 || array.shape(1) != 5) return false;
    struct Named {
        std::string text, lowered;
        bool has_lowered = false;
    };
    static auto* named = new std::unordered_map<std::uint64_t, Named>();
    py::object strings;
    auto find = [&](std::uint64_t key) -> Named& {
        auto it = named->find(key);
        if (it != named->end()) return it->second;
        if (named->size() >= 65536) named->clear();
        if (!strings) strings = doc.attr(KS("vocab")).attr(KS("strings"));
        Named n;
        n.text = py::cast<std::string>(strings[py::int_(key)]);
        return named->emplace(key, std::move(n)).first->second;
    };
    const std::uint64_t* data = array.data();
    const auto n = static_cast<std::size_t>(array.shape(0));
    words.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t* row = data + i * 5;
        comparisons::Word w;
        w.lower = find(row[0]).text;
        Named& lemma = find(row[1]);
        if (!lemma.has_lowered) {
            lemma.lowered = py::cast<std::string>(py::str(lemma.text).attr(KS("lower"))());
            lemma.has_lowered = true;
        }
        w.lemma = lemma.lowered;
        w.tag = find(row[2]).text;
        w.pos = find(row[3]).text;
        w.space_after = row[4] != 0;
        words.push_back(std::move(w));
    }
    return true;
}

// The words of a document, read once while it is among the last ones read.
const std::vector<comparisons::Word>& Pass::words_of_doc(const py::object& doc) {
    struct Kept {
        py::object doc;
        std::vector<comparisons::Word> words;
    };
    static auto* kept = new std::vector<Kept>();  // never freed: outlives the interpreter's objects
    for (const Kept& k : *kept)
        if (k.doc.is(doc)) return k.words;
    std::vector<comparisons::Word> words;
    if (!exported_words(doc, words)) {
        for (py::handle t : doc) {
            comparisons::Word w;
            w.lower = py::str(t.attr(KS("lower_"))).cast<std::string>();
            w.lemma = py::str(t.attr(KS("lemma_"))).attr(KS("lower"))().cast<std::string>();
            w.tag = py::str(t.attr(KS("tag_"))).cast<std::string>();
            w.pos = py::str(t.attr(KS("pos_"))).cast<std::string>();
            w.space_after = py::len(t.attr(KS("whitespace_"))) > 0;
            words.push_back(std::move(w));
        }
    }
    if (kept->size() >= 4) kept->erase(kept->begin());
    kept->push_back({doc, std::move(words)});
    return kept->back().words;
}

void Pass::find_bounds() {
    const comparisons::Vocabulary& v = bound_vocabulary();
    if (v.empty()) return;
    std::vector<py::object> docs = sentence_docs();
    if (docs.empty()) return;
    today = py::str(py::module_::import("datetime").attr(KS("date")).attr(KS("today"))().attr(KS("isoformat"))())
                .cast<std::string>();
    std::set<std::string> spans;  // the words of each bound found, a bound read twice once
    for (const py::object& doc : docs) {
        const std::vector<comparisons::Word>& words = words_of_doc(doc);
        std::uintptr_t id = reinterpret_cast<std::uintptr_t>(doc.ptr());
        for (comparisons::Condition& c : comparisons::find_conditions(words, v, today)) {
            // A bare number after a comparison word with nothing naming what it bounds ("more than 5
            // orders" counts records) is left to the other rules.
            if (!c.date && c.unit.empty() && c.implied.empty() && c.named.empty()) {
                if (c.end < words.size() && (words[c.end].pos == "NOUN" || words[c.end].pos == "PROPN" ||
                                             words[c.end].pos == "ADJ"))
                    count_bounds.push_back({id, c.begin, c.end, c.bounds, false, -1});
                continue;
            }
            const bool before_noun = !c.date && c.unit.empty() && c.end < words.size() &&
                                     (words[c.end].pos == "NOUN" || words[c.end].pos == "PROPN");
            std::string span;
            for (std::size_t k = c.begin; k < c.end; ++k) span += words[k].lower + " ";
            if (!spans.insert(span).second) continue;
            static const std::set<std::string> joints = {"and", "or", "the", "to", "-", ",", "a", "an"};
            for (std::size_t k = c.begin; k < c.end; ++k) {
                bool unit = std::find(c.unit_words.begin(), c.unit_words.end(), k) != c.unit_words.end();
                if (!unit) bound_tokens.insert({id, long(k)});
                if (!joints.count(words[k].lower)) bound_words.insert(words[k].lower);
            }
            // "which clients placed more than 3 shipments": a count of the noun's records when it
            // is an entity type's, the column bound otherwise.
            if (before_noun) count_bounds.push_back({id, c.begin, c.end, c.bounds, false, long(bounds.size())});
            bounds.push_back(std::move(c));
            bound_docs.push_back(doc_words.size());
            bound_applied.push_back(false);
        }
        std::vector<std::string> lowered;
        for (const comparisons::Word& w : words) lowered.push_back(w.lower);
        doc_words.push_back(std::move(lowered));
    }
}

// The entity type a bound applies to: the entity element named nearest before it, else the first
// one, else the owner of an attribute element; (name, variable name) or nothing.
std::optional<std::pair<py::object, py::object>> Pass::bound_target(const comparisons::Condition& c,
                                                                    const std::vector<std::string>& sentence_words,
                                                                    py::handle svo) {
    std::optional<std::pair<py::object, py::object>> first, nearest;
    long nearest_at = -1;
    for (py::handle list : {subjects, objects})
        for (py::handle e : list) {
            if (!is_entity_type_element(e)) continue;
            std::pair<py::object, py::object> named{get(e, "schema_entity_type_name"),
                                                    get(e, "schema_entity_type_var_name")};
            if (!first) first = named;
            py::object svo_name = get_or(e, "svo_name", py::str(""));
            if (!PyUnicode_Check(svo_name.ptr())) continue;
            py::list parts = words_of(py::str(svo_name).attr(KS("lower"))());
            if (parts.size() == 0) continue;
            std::string last = py::str(parts[parts.size() - 1]).cast<std::string>();
            for (long k = long(std::min(c.cue, sentence_words.size())) - 1; k >= 0; --k)
                if (sentence_words[std::size_t(k)] == last) {
                    if (k > nearest_at) nearest_at = k, nearest = named;
                    break;
                }
        }
    if (nearest) return nearest;
    // No element named before the bound ("orders placed in 2024", "shipments weighing between 100
    // and 200 kg" parse the noun as no term): the word before it that names an entity type of the
    // schema becomes an object of the sentence.
    py::object types = state("schema_entity_types");
    if (!types.is_none() && py::hasattr(types, KS("columns"))) {
        py::list names = column(types, "ENTITY_TYPE_NAME");
        for (long k = long(std::min(c.cue, sentence_words.size())) - 1; k >= 0; --k) {
            const std::string& w = sentence_words[std::size_t(k)];
            for (py::handle n : names) {
                if (!PyUnicode_Check(n.ptr())) continue;
                std::string lowered = py::str(n).attr(KS("lower"))().cast<std::string>();
                if (w != lowered && w != lowered + "s" && w != lowered + "es") continue;
                if (first && equal(first->first, n)) return first;
                py::object made = resolve(svo, py::str(w), "Object", length(get(svo, "objects")));
                if (!made.is_none() && is_entity_type_element(made))
                    return std::make_pair(get(made, "schema_entity_type_name"), get(made, "schema_entity_type_var_name"));
            }
        }
    }
    if (first) return first;
    for (py::handle e : attributes)
        if (is_attribute_element(e))
            return std::make_pair(get(e, "schema_attribute_subject_name"), get(e, "schema_attribute_subject_var_name"));
    return std::nullopt;
}

// The columns of `entity` that a bound may compare (numbers and dates, not keys).
std::vector<comparisons::Column> Pass::bound_columns(py::handle entity) {
    std::vector<comparisons::Column> out;
    py::object table = state("schema_entity_attributes");
    if (table.is_none() || !py::hasattr(table, KS("columns"))) return out;
    py::object present = table.attr(KS("columns"));
    auto has = [&](const char* c) { return py::bool_(present.attr(KS("__contains__"))(c)); };
    if (!has("ATTRIBUTE_TYPE_NAME")) return out;
    py::list owners = column(table, "ENTITY_TYPE_NAME");
    py::list names = column(table, "ENTITY_ATTR_NAME");
    py::list types = column(table, "ATTRIBUTE_TYPE_NAME");
    py::list labels = has("ENTITY_ATTR_NAME_LOCALE") ? column(table, "ENTITY_ATTR_NAME_LOCALE") : py::list();
    py::list pks = has("ENTITY_ATTR_IS_PK") ? column(table, "ENTITY_ATTR_IS_PK") : py::list();
    py::list fks = has("ENTITY_ATTR_IS_FK") ? column(table, "ENTITY_ATTR_IS_FK") : py::list();
    auto flag = [](const py::list& l, std::size_t j) {
        if (j >= l.size()) return false;
        py::handle v = l[j];
        if (v.is_none()) return false;
        if (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AsDouble(v.ptr()))) return false;
        return truthy(v);
    };
    for (std::size_t j = 0; j < names.size(); ++j) {
        if (!equal(owners[j], entity) || !PyUnicode_Check(py::handle(names[j]).ptr()) ||
            py::handle(types[j]).is_none())
            continue;
        comparisons::Column col;
        col.name = py::str(names[j]).cast<std::string>();
        col.words = comparisons::name_words(col.name);
        if (col.words.empty() || col.words.back() == "id" || flag(pks, j) || flag(fks, j)) continue;
        if (j < labels.size() && PyUnicode_Check(py::handle(labels[j]).ptr()))
            for (const std::string& w : comparisons::name_words(py::str(labels[j]).cast<std::string>()))
                if (std::find(col.words.begin(), col.words.end(), w) == col.words.end()) col.words.push_back(w);
        std::string t = native::sql_type_text(types[j]).attr(KS("upper"))().cast<std::string>();
        col.date = t.rfind("DATE", 0) == 0 || t.rfind("TIMESTAMP", 0) == 0;
        col.numeric = !col.date && t.rfind("INTERVAL", 0) != 0 && t.rfind("BOOL", 0) != 0 &&
                      (t.find("INT") != std::string::npos || t.rfind("REAL", 0) == 0 || t.rfind("FLOAT", 0) == 0 ||
                       t.rfind("DOUBLE", 0) == 0 || t.rfind("NUMERIC", 0) == 0 || t.rfind("DECIMAL", 0) == 0 ||
                       t.rfind("NUMBER", 0) == 0 || t.rfind("MONEY", 0) == 0);
        if (col.numeric || col.date) out.push_back(std::move(col));
    }
    return out;
}

// The column a bound compares: named before it ("a max load below", "that cost more than"), else
// by a synonyms row, else what its operator, its verb or its unit implies ("heavier": a weight, "kg":
// a weight in kg), else for a date the entity's first date.
int Pass::bound_column(const comparisons::Condition& c, py::handle entity, const std::vector<comparisons::Column>& cols,
                       bool date) {
    for (const auto* named : {&c.named, &c.named_lemmas})
        for (std::size_t n = named->size(); n > 0; --n) {
            std::vector<std::string> phrase(named->end() - long(n), named->end());
            int found = comparisons::column_named(cols, phrase, date);
            if (found >= 0) return found;
        }
    auto by_row = [&](const std::string& word) {
        std::string named_column = attribute_named_by(entity, word);
        for (std::size_t k = 0; k < cols.size() && !named_column.empty(); ++k)
            if (cols[k].name == named_column && (date ? cols[k].date : cols[k].numeric)) return int(k);
        return -1;
    };
    for (const auto* named : {&c.named, &c.named_lemmas})
        for (const std::string& w : *named)
            if (int found = by_row(w); found >= 0) return found;
    std::vector<std::string> implied = c.implied;
    const comparisons::Vocabulary& v = bound_vocabulary();
    for (const auto* named : {&c.named, &c.named_lemmas})
        for (const std::string& w : *named) {
            auto d = v.dimensions.find(w);
            if (d == v.dimensions.end()) continue;
            for (const std::string& noun : d->second)
                if (std::find(implied.begin(), implied.end(), noun) == implied.end()) implied.push_back(noun);
        }
    for (const std::string& noun : implied) {
        if (int found = by_row(noun); found >= 0) return found;
        if (int found = comparisons::column_named(cols, {noun}, date); found >= 0) return found;
    }
    if (!c.unit.empty())
        if (int found = comparisons::column_named(cols, {c.unit}, date); found >= 0) return found;
    // Else the entity's only date, or its only number ("invoices above 15").
    int only = -1;
    for (std::size_t k = 0; k < cols.size(); ++k)
        if (date ? cols[k].date : cols[k].numeric) {
            if (date) return int(k);
            if (only >= 0) return -1;
            only = int(k);
        }
    return only;
}

py::list Pass::bound_group(const comparisons::Bound& b, bool joined) {
    py::list group;
    if (joined) group.append(py::str("and"));
    if (b.op[0] == '>') group.append(py::str("larger"));
    if (b.op[0] == '<') group.append(py::str("smaller"));
    if (b.op.back() == '=') group.append(py::str("equal"));
    group.append(py::str(b.value));
    return group;
}

bool Pass::apply_bound(const comparisons::Condition& c, const std::vector<std::string>& sentence_words,
                       py::handle svo) {
    auto target = bound_target(c, sentence_words, svo);
    if (!target) return false;
    std::vector<comparisons::Column> cols = bound_columns(target->first);
    // "poker players who have earnings above 300000" (the earnings a poker player's, the names a
    // person's), "poker players with height higher than 200": a number the words before the bound
    // name as a column of another entity type of the sentence, and of none of the target's, bounds
    // that column.
    if (!c.date && !c.average && !c.older) {
        auto named_in = [&](const std::vector<comparisons::Column>& cs) {
            for (const auto* named : {&c.named, &c.named_lemmas})
                for (std::size_t n = named->size(); n > 0; --n)
                    if (comparisons::column_named(cs, std::vector<std::string>(named->end() - long(n), named->end()),
                                                  false) >= 0)
                        return true;
            return false;
        };
        if (!named_in(cols)) {
            std::vector<std::pair<py::object, py::object>> others;
            auto consider = [&](const py::object& n, const py::object& var) {
                if (!PyUnicode_Check(n.ptr()) || equal(n, target->first)) return;
                for (const auto& o : others)
                    if (equal(o.first, n)) return;
                if (named_in(bound_columns(n))) others.emplace_back(n, var);
            };
            for (py::handle list : {subjects, objects})
                for (py::handle e : list)
                    if (is_entity_type_element(e))
                        consider(get(e, "schema_entity_type_name"), get(e, "schema_entity_type_var_name"));
            for (py::handle e : attributes)
                if (is_attribute_element(e))
                    consider(get(e, "schema_attribute_subject_name"), get(e, "schema_attribute_subject_var_name"));
            if (others.size() == 1) {
                target = others.front();
                cols = bound_columns(target->first);
            }
        }
    }
    // "concerts in 2014", "museums opened after 2010" of records with no date: a year alone bounds the
    // attribute that holds the year (Year, Open_Year), a number or a text, compared as the year.
    int year_column = -1;
    if (c.date && !c.bare_year.empty()) {
        bool dated = false;
        // A number column the words before it name is compared below.
        for (const auto* named : {&c.named, &c.named_lemmas})
            for (std::size_t n = named->size(); n > 0 && !dated; --n)
                dated = comparisons::column_named(cols, std::vector<std::string>(named->end() - long(n), named->end()),
                                                  false) >= 0;
        for (const comparisons::Column& col : cols) dated = dated || col.date;
        const std::string held = dated ? std::string() : year_attribute_of(target->first, py::none());
        for (std::size_t k = 0; k < cols.size() && !held.empty() && year_column < 0; ++k)
            if (cols[k].name == held) year_column = int(k);
        if (!held.empty() && year_column < 0) {
            comparisons::Column col;
            col.name = held;
            col.words = comparisons::name_words(held);
            col.numeric = true;
            cols.push_back(std::move(col));
            year_column = int(cols.size()) - 1;
        }
    }
    if (c.date && !c.bare_year.empty() && year_column < 0) {
        // "a capacity of 2000", "founded before 1990": a year alone after the name of a number column
        // ("founded_year") is that number.
        int number = -1;
        for (const auto* named : {&c.named, &c.named_lemmas})
            for (std::size_t n = named->size(); n > 0 && number < 0; --n)
                number = comparisons::column_named(cols, std::vector<std::string>(named->end() - long(n), named->end()), false);
        if (number >= 0) {
            comparisons::Condition equal_to = c;
            equal_to.date = false;
            equal_to.bare_year.clear();
            const std::string& k = c.kind;
            equal_to.bounds = {{k == "before" ? "<" : k == "after" ? ">" : k == "since" ? ">=" : k == "until" ? "<=" : "=",
                                c.bare_year}};
            return apply_bound(equal_to, sentence_words, svo);
        }
    }
    int found = year_column >= 0 ? year_column : bound_column(c, target->first, cols, c.date);
    // A bound by an average compares a number column the words name, as it is.
    if (c.average && (found < 0 || !cols[std::size_t(found)].numeric)) return false;
    std::vector<comparisons::Bound> written = c.bounds;
    // The other years the sentence joins to it by "or" ("in 2014 or 2015"), each one more year allowed;
    // by "and" ("concerts in 2014 and 2015") each one more year asked for, of records of either year
    // (of related records, the rule for values held by each reads the "and").
    std::vector<comparisons::Bound> alternatives;
    if (year_column >= 0) {
        const std::string& k = c.kind;
        const std::string op = k == "before" ? "<" : k == "after" ? ">" : k == "since" ? ">=" : k == "until" ? "<=" : "=";
        written = {{op, c.bare_year}};
        auto a_year = [](const std::string& w) {
            return w.size() == 4 && std::all_of(w.begin(), w.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) &&
                   w >= "1000" && w <= "2999";
        };
        for (std::size_t at = c.end;
             op == "=" && at + 1 < sentence_words.size() && (sentence_words[at] == "or" || sentence_words[at] == "and");) {
            std::size_t next = at + 1;
            if (next + 1 < sentence_words.size() && sentence_words[next] == "in") ++next;
            if (!a_year(sentence_words[next])) break;
            alternatives.push_back({op, sentence_words[next]});
            at = next + 1;
        }
    }
    auto year_like = [&] {
        for (const comparisons::Bound& b : c.bounds)
            if (b.value.size() != 4 || b.value < "1000" || b.value > "2999" ||
                b.value.find('.') != std::string::npos)
                return false;
        return !c.bounds.empty();
    };
    // Years between which no number column the sentence names lies ("teachers hired between 2010 and
    // 2015", "invoices between 2022 and 2023") bound a date of the entity, not its only number.
    if (c.average) {
    } else if (found >= 0 && !c.date && !c.older && c.unit.empty() && year_like() && c.bounds.size() == 2) {
        bool recent = true, named_number = false;
        for (const comparisons::Bound& b : c.bounds) recent = recent && b.value >= "1900" && b.value <= "2100";
        for (const auto* named : {&c.named, &c.named_lemmas, &c.implied})
            for (std::size_t n = named->size(); n > 0 && !named_number; --n)
                named_number = comparisons::column_named(
                                   cols, std::vector<std::string>(named->end() - long(n), named->end()), false) >= 0;
        if (recent && !named_number) {
            int dated = bound_column(c, target->first, cols, true);
            if (dated >= 0 && cols[std::size_t(dated)].date) found = -1;
        }
    }
    if (found < 0 && !c.date && !c.older && c.unit.empty() && year_like()) {
        // "hired between 2018 and 2020": years bound the date the words name.
        found = bound_column(c, target->first, cols, true);
        for (comparisons::Bound& b : written) {
            int year = std::stoi(b.value);
            bool through = b.op == ">" || b.op == "<=";  // the year itself is in, or left out, whole
            b.value = std::to_string(through ? year + 1 : year) + "-01-01";
            b.op = b.op[0] == '>' ? ">=" : "<";
        }
    } else if (found < 0 && !c.date && c.older && (c.unit.empty() || c.unit == "year")) {
        // "older than 40": a birth date before the day 40 years ago.
        found = bound_column(c, target->first, cols, true);
        if (found >= 0 && !cols[std::size_t(found)].words.empty())
            for (comparisons::Bound& b : written) {
                b.value = comparisons::years_before(today, std::strtod(b.value.c_str(), nullptr));
                b.op[0] = b.op[0] == '>' ? '<' : b.op[0] == '<' ? '>' : b.op[0];
            }
    } else if (found >= 0 && !c.date && !c.unit.empty()) {
        // A number in other units than the column's ("longer than 5 minutes" over milliseconds).
        std::string to = comparisons::unit_of_column(cols[std::size_t(found)], bound_vocabulary());
        for (comparisons::Bound& b : written)
            if (auto value = comparisons::converted(b.value, c.unit, to)) b.value = *value;
    }
    if (found < 0) return false;
    // A unit word the resolution took for another entity type's attribute ("kg": a parcel's weight
    // in a sentence about shipments) names no element of its own.
    bool removed = false;
    for (py::handle list : {attributes, subjects, objects}) {
        py::list others;
        for (py::handle e : list) {
            bool stray = false;
            bool attribute = is_attribute_element(e);
            auto no_modifiers = [&] {
                for (py::handle g : get(e, attribute ? "schema_attribute_modifiers" : "schema_entity_type_modifiers"))
                    if (!PyList_Check(g.ptr()) || py::len(g) > 0) return false;
                return true;
            };
            if ((attribute || is_entity_type_element(e)) &&
                !equal(get(e, attribute ? "schema_attribute_subject_name" : "schema_entity_type_name"), target->first) &&
                no_modifiers()) {
                py::object svo_name = get_or(e, "svo_name", py::str(""));
                std::string lowered = PyUnicode_Check(svo_name.ptr())
                                          ? py::str(svo_name).attr(KS("lower"))().cast<std::string>()
                                          : std::string();
                for (std::size_t u : c.unit_words)
                    stray = stray || (u < sentence_words.size() && sentence_words[u] == lowered);
                // The owner the resolution added for such an attribute, which no attribute keeps.
                if (!attribute && removed && lowered.empty()) {
                    stray = true;
                    for (py::handle a : attributes)
                        stray = stray && !(is_attribute_element(a) &&
                                           equal(get(a, "schema_attribute_subject_name"), get(e, "schema_entity_type_name")));
                }
            }
            if (!stray) others.append(e);
        }
        if (length(others) != length(list)) {
            replace_contents(list, others);
            removed = true;
        }
    }
    py::list modifiers;
    for (std::size_t k = 0; k < written.size(); ++k) modifiers.append(bound_group(written[k], k > 0));
    for (const comparisons::Bound& b : alternatives) modifiers.append(bound_group(b, false));
    py::str name_(cols[std::size_t(found)].name);
    py::object owner_var = target->second;
    py::object made = attribute_element(target->first, owner_var, name_, modifiers, name_);
    // An element of that attribute the sentence already has takes the bounds (one column, one
    // element).
    for (py::handle e : attributes)
        if (is_attribute_element(e) && equal(get(e, "schema_attribute_name"), name_) &&
            equal(get(e, "schema_attribute_subject_name"), target->first)) {
            py::object groups = get(e, "schema_attribute_modifiers");
            // The words that named the column are no values of it ("a total amount greater than").
            std::set<std::string> naming(c.named.begin(), c.named.end());
            // "above the average age": the average is the bound's, no aggregate of what is shown.
            if (c.average) naming.insert({"average", "mean"});
            // Nor are the bound's own words ("is not higher than 4": the "not" is the bound's).
            for (std::size_t k = c.begin; k < c.end && k < sentence_words.size(); ++k)
                if (sentence_words[k] == "not" || sentence_words[k] == "no") naming.insert(sentence_words[k]);
            std::string phrase;
            for (const std::string& w : c.named) phrase += (phrase.empty() ? "" : " ") + w;
            naming.insert(phrase);
            py::list kept_groups;
            for (py::handle g : groups) {
                if (!PyList_Check(g.ptr())) {
                    kept_groups.append(g);
                    continue;
                }
                py::list kept;
                for (py::handle w : g)
                    if (!PyUnicode_Check(w.ptr()) || !naming.count(py::str(w).attr(KS("lower"))().cast<std::string>()))
                        kept.append(w);
                if (kept.size() > 0 || py::len(g) == 0) kept_groups.append(kept);
            }
            replace_contents(groups, kept_groups);
            for (py::handle g : modifiers) groups.attr(KS("append"))(g);
            bound_elements.append(e);
            log(1, "bound of the sentence on", target->first, name_, modifiers);
            return true;
        }
    if (!contains(attributes, made)) attributes.attr(KS("append"))(made);
    bound_elements.append(made);
    log(1, "bound of the sentence on", target->first, name_, modifiers);
    return true;
}

// Makes the elements of the bounds whose entity type is known, and takes the bounds' words out of
// the other elements' modifiers (a number there would read as a value or a row limit).
void Pass::apply_bounds(py::handle svo) {
    if (bounds.empty()) return;
    for (py::handle list : {subjects, objects, attributes})
        for (py::handle e : list) {
            bool own = false;
            for (py::handle b : bound_elements) own = own || b.is(e);
            if (own) continue;
            const char* field = is_attribute_element(e) ? "schema_attribute_modifiers"
                                : is_entity_type_element(e) ? "schema_entity_type_modifiers"
                                                            : nullptr;
            if (!field) continue;
            py::object groups = get(e, field);
            if (!PyList_Check(groups.ptr())) continue;
            py::list kept_groups;
            bool changed = false;
            for (py::handle g : groups) {
                if (!PyList_Check(g.ptr())) {
                    kept_groups.append(g);
                    continue;
                }
                py::list kept;
                std::size_t before = py::len(g);
                for (py::handle w : g) {
                    if (PyUnicode_Check(w.ptr()) &&
                        bound_words.count(py::str(w).attr(KS("lower"))().cast<std::string>())) {
                        changed = true;
                        continue;
                    }
                    kept.append(w);
                }
                if (kept.size() != before) replace_contents(g, kept);
                if (kept.size() > 0 || before == 0) kept_groups.append(g);
                else changed = true;
            }
            if (changed) replace_contents(groups, kept_groups);
        }
    for (std::size_t k = 0; k < bounds.size(); ++k)
        if (!bound_applied[k] && !counts_records(long(k), doc_words[bound_docs[k]]))
            bound_applied[k] = apply_bound(bounds[k], doc_words[bound_docs[k]], svo);
}

// "cities that have more than one employee under age 30": a bound on a whole number right before a
// noun that names an entity type of the schema counts that noun's records (left to the count rules),
// though words before it name a column; it bounds no column.
bool Pass::counts_records(long k, const std::vector<std::string>& sentence_words) {
    const comparisons::Condition& c = bounds[std::size_t(k)];
    if (c.date || !c.unit.empty() || c.bounds.empty()) return false;
    for (const comparisons::Bound& b : c.bounds)
        if (b.value.empty() || b.value.find('.') != std::string::npos) return false;
    bool counted = false;
    for (const CountBound& b : count_bounds) counted = counted || b.bound == k;
    if (!counted || c.end >= sentence_words.size()) return false;
    py::object types = state("schema_entity_types");
    if (types.is_none() || !py::hasattr(types, KS("columns")) ||
        !py::bool_(types.attr(KS("columns")).attr(KS("__contains__"))("ENTITY_TYPE_NAME")))
        return false;
    std::string noun = sentence_words[c.end];
    std::vector<std::string> forms{noun};
    if (noun.size() > 3 && noun.back() == 's') forms.push_back(noun.substr(0, noun.size() - 1));
    for (py::handle n : column(types, "ENTITY_TYPE_NAME")) {
        if (!PyUnicode_Check(n.ptr())) continue;
        std::string name = py::str(n).attr(KS("lower"))().cast<std::string>();
        for (const std::string& f : forms)
            if (f == name || f + "s" == name) return true;
    }
    return false;
}

}  // namespace kestrum::ostrin::parse::conversion
