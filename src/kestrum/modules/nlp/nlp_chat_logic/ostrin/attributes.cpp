// The schema attribute a term names: candidate scopes (the subject's attributes, those of the entity
// types found so far, the sub-sentence's subjects as names, every attribute, then by meaning), the
// search within one scope, and the term's extra words sorted into attribute modifiers.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestrum/native/fuzzy.hpp"
#include "kestrum/native/fuzzy_py.hpp"
#include "measures.hpp"
#include "ostrin.hpp"
#include "query_parse.hpp"

namespace kestrum::ostrin {

namespace fz = kestrum::native::fuzzy;

// Whether two spellings are one word up to an English plural ending (entity_matching.cpp).
bool same_up_to_plural(const std::string& a, const std::string& b);

namespace {

const char* const kRule91 =
    "___________________________________________________________________________________________";

using Rows = std::vector<std::size_t>;

// A name of the builtins module, read at each call (the module object is kept for the process).
py::object builtin(const char* key) {
    static PyObject* builtins = py::module_::import("builtins").release().ptr();
    return py::reinterpret_borrow<py::object>(builtins).attr(key);
}

py::list one_type_list(const char* type) {
    py::list l;
    l.append(type);
    return l;
}

// The attributes table read once: its columns as plain lists, rows named by position. The forms below
// are made per row at first use; those of a kept table (see attribute_table_of) are all made when it is
// kept and never changed after, so calls on several threads read them without the GIL.
struct AttributeTable {
    py::object table;
    py::list entity, entity_label, attr, attr_label, type;
    std::size_t n = 0;
    bool whole = false;  // every form made (a kept table)
    py::list index_labels;  // the table's row labels as a list (read at first use)
    bool has_index_labels = false;
    // Lower-cased names and labels (None for a missing cell), made at first use.
    std::vector<py::object> attr_lower, label_lower;

    explicit AttributeTable(py::object t)
        : table(t),
          entity(column(t, "ENTITY_TYPE_NAME")),
          entity_label(column(t, "ENTITY_TYPE_NAME_LOCALE")),
          attr(column(t, "ENTITY_ATTR_NAME")),
          attr_label(column(t, "ENTITY_ATTR_NAME_LOCALE")),
          type(column(t, "ATTRIBUTE_TYPE_NAME")),
          n(entity.size()) {}

    void lower_names() {
        if (!attr_lower.empty() || n == 0) return;
        for (std::size_t i = 0; i < n; ++i) {
            attr_lower.push_back(is_missing(attr[i]) ? py::object(py::none()) : py::str(attr[i]).attr(KS("lower"))());
            label_lower.push_back(is_missing(attr_label[i]) ? py::object(py::none())
                                                            : py::str(attr_label[i]).attr(KS("lower"))());
        }
    }

    // Names and labels as code points, and their normalised label forms, made per row at first use;
    // plain(rows) is false when a cell of those rows is neither text nor missing (then the Python forms
    // are used throughout).
    std::vector<char> state;  // 0 not made, 1 texts, 2 another kind of value
    std::vector<std::u32string> attr_u, label_u, attr_norm, label_norm;
    std::vector<bool> attr_ok, label_ok;
    std::vector<char> attr_norm_made, label_norm_made;

    static std::u32string normalized(const std::u32string& text) {
        std::u32string spaced = text;
        for (char32_t& c : spaced)
            if (c == U'_') c = U' ';
        return fz::py_lower(fz::py_strip(spaced));
    }

    bool plain(const Rows& positions) {
        if (state.empty()) {
            state.assign(n, 0);
            attr_u.resize(n);
            label_u.resize(n);
            attr_norm.resize(n);
            label_norm.resize(n);
            attr_ok.assign(n, false);
            label_ok.assign(n, false);
            attr_id.assign(n, -1);
            label_id.assign(n, -1);
            distinct.reserve(2 * n);
        }
        bool texts = true;
        auto add = [&](py::handle cell, std::u32string& u, std::vector<bool>::reference ok) {
            if (is_missing(cell)) return true;
            bool text = PyUnicode_Check(cell.ptr());
            py::str value(cell);
            u = fz::u32_of(value.ptr());
            ok = true;
            return text;
        };
        for (std::size_t i : positions) {
            if (state[i] == 0) {
                bool a = add(attr[i], attr_u[i], attr_ok[i]);
                bool b = add(attr_label[i], label_u[i], label_ok[i]);
                state[i] = (a && b) ? 1 : 2;
                attr_id[i] = attr_ok[i] ? text_id(attr_u[i]) : -1;
                label_id[i] = label_ok[i] ? text_id(label_u[i]) : -1;
            }
            if (state[i] == 2) texts = false;
        }
        return texts;
    }

    // The distinct texts of the made names and labels: a row's name and label are those of attr_id and
    // label_id (-1 for a missing cell), equal ids for equal texts. Scores of a text are made once per id.
    std::vector<int> attr_id, label_id;
    std::vector<const std::u32string*> distinct;  // into attr_u / label_u (never resized once made)
    std::unordered_map<std::u32string_view, int> id_of;
    // Of a whole table: each distinct text lower-cased, and its words for the overlap (offset, length).
    std::vector<std::u32string> distinct_lower;
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> distinct_words;

    int text_id(const std::u32string& text) {
        auto [it, added] = id_of.try_emplace(std::u32string_view(text), int(distinct.size()));
        if (added) distinct.push_back(&text);
        return it->second;
    }

    // Whether every name and label cell is a text or missing (then every form can be made now).
    bool all_texts() const {
        for (std::size_t i = 0; i < n; ++i) {
            for (py::handle cell : {attr[i], attr_label[i]})
                if (!PyUnicode_CheckExact(cell.ptr()) && !is_missing(cell)) return false;
        }
        return true;
    }

    // Every form of every row made now (the table is to be kept and shared).
    void make_all() {
        Rows every(n);
        for (std::size_t i = 0; i < n; ++i) every[i] = i;
        plain(every);
        lower_names();
        for (int side = 0; side < 2; ++side) {
            std::vector<char>& made = side == 0 ? attr_norm_made : label_norm_made;
            std::vector<std::u32string>& norm = side == 0 ? attr_norm : label_norm;
            made.assign(n, 1);
            for (std::size_t i = 0; i < n; ++i)
                if (side == 0 ? attr_ok[i] : label_ok[i]) norm[i] = normalized(side == 0 ? attr_u[i] : label_u[i]);
        }
        // Each distinct text lower-cased and split as the word-overlap percentage splits it.
        distinct_lower.resize(distinct.size());
        distinct_words.resize(distinct.size());
        std::vector<std::u32string_view> words;
        for (std::size_t id = 0; id < distinct.size(); ++id) {
            distinct_lower[id] = fz::py_lower(*distinct[id]);
            split_overlap_words(distinct_lower[id], words);
            for (std::u32string_view w : words)
                distinct_words[id].emplace_back(std::size_t(w.data() - distinct_lower[id].data()), w.size());
        }
        row_labels();
        whole = true;
    }

    // The entity types' names lower-cased and the words of their labels lower-cased (made at first use).
    const py::list& entity_tokens() {
        if (!has_entity_tokens) {
            py::set distinct_names, distinct_labels;
            for (py::handle e : entity)
                if (!is_missing(e)) distinct_names.add(e);
            for (py::handle e : entity_label)
                if (!is_missing(e)) distinct_labels.add(e);
            py::list tokens;
            for (py::handle e : distinct_names) tokens.append(py::str(e).attr(KS("lower"))());
            for (py::handle e : distinct_labels)
                for (py::handle w : py::str(e).attr(KS("split"))()) tokens.append(py::str(w).attr(KS("lower"))());
            // Set in one step (no Python runs between the two assignments).
            entity_tokens_ = tokens;
            has_entity_tokens = true;
        }
        return entity_tokens_;
    }
    py::list entity_tokens_;
    bool has_entity_tokens = false;

    const py::list& row_labels() {
        if (!has_index_labels) {
            index_labels = py::list(table.attr(KS("index")).attr(KS("tolist"))());
            has_index_labels = true;
        }
        return index_labels;
    }

    // Whether the normalised label of a made row's name (side 0) or label (side 1) is `wanted`.
    // Lower-casing never shortens a text, so a text whose stripped form is longer than `wanted`, or
    // an ASCII text of another length, is no match and is not normalised at all.
    bool label_is(std::size_t i, int side, const std::u32string& wanted) {
        if (!(side == 0 ? attr_ok[i] : label_ok[i])) return false;
        const std::u32string& u = side == 0 ? attr_u[i] : label_u[i];
        // The length once "_" is a space and the ends are stripped.
        std::size_t begin = 0, end = u.size();
        while (begin < end && (u[begin] == U'_' || fz::is_space(u[begin]))) ++begin;
        while (end > begin && (u[end - 1] == U'_' || fz::is_space(u[end - 1]))) --end;
        std::size_t length = end - begin;
        if (length > wanted.size()) return false;
        if (length < wanted.size() && std::all_of(u.begin(), u.end(), [](char32_t c) { return c < 128; })) return false;
        std::vector<char>& made = side == 0 ? attr_norm_made : label_norm_made;
        std::vector<std::u32string>& norm = side == 0 ? attr_norm : label_norm;
        if (made.empty()) made.assign(n, 0);
        if (!made[i]) {
            norm[i] = normalized(u);
            made[i] = 1;
        }
        return norm[i] == wanted;
    }

    py::object rows(const Rows& positions) const {
        py::list at;
        for (std::size_t i : positions) at.append(i);
        return table.attr(KS("iloc"))[at];
    }
};

// The search within one scope of candidate rows, with the settings of one resolution call.
class ScopeSearch {
public:
    ScopeSearch(AttributeTable& t, bool exact, py::object locale, py::object threshold, py::object synonyms,
                const Logger& log)
        : t_(t), exact_(exact), locale_(locale), threshold_(threshold), synonyms_(synonyms), log_(log) {}

    std::pair<Rows, py::object> determine(const Rows& candidates, py::object term, const py::object& factor) {
        Rows found;
        py::object probability = py::int_(0);
        if (!candidates.empty()) {
            // Leading-label reduction: the longest leading words that spell a label of the scope.
            py::list words = term.attr(KS("split"))();
            bool whole_name = false;  // the words spell a name or label of the scope as they stand
            if (words.size() >= 2) {
                t_.plain(candidates);
                // Whether a text's normalised label is that of a name or label of the scope.
                auto is_label = [&](const py::object& text) {
                    std::u32string wanted = AttributeTable::normalized(fz::u32_of(py::str(text).ptr()));
                    for (std::size_t i : candidates)
                        if (t_.label_is(i, 0, wanted) || t_.label_is(i, 1, wanted))
                            return true;
                    return false;
                };
                whole_name = is_label(term);
                if (!whole_name) {
                    for (std::size_t count = words.size() - 1; count >= 1; --count) {
                        py::list leading;
                        for (std::size_t k = 0; k < count; ++k) leading.append(words[k]);
                        py::object phrase = py::str(" ").attr(KS("join"))(leading);
                        if (is_label(phrase)) {
                            log_(2, py::str("🔧 ATTR_NAME_REDUCTION reduced attribute_name from <") + py::str(term) +
                                        py::str("> to its leading exact attribute-label match <") + py::str(phrase) +
                                        py::str("> (trailing words are the value, kept as the attribute modifier)."));
                            term = phrase;
                            break;
                        }
                    }
                }
            }
            // Attribute synonyms.
            py::tuple keyword = keywords("attribute", term.attr(KS("lower"))());
            py::object attribute_keyword = keyword[0];
            if (!is_blank(attribute_keyword)) {
                py::object written = term;
                term = attribute_keyword;
                std::tie(found, probability) = find(candidates, term, factor);
                // A synonym of an attribute these entity types do not have ("duration" of another
                // schema's Milliseconds) hides none of their own names: the term is read as written.
                if (found.empty()) term = written;
            }
            // A name written whole ("max load kg" for max_load_kg) is that attribute, whatever
            // aggregate words it holds.
            if (found.empty() && whole_name) std::tie(found, probability) = find(candidates, term, factor);
            // Aggregate keywords.
            if (found.empty()) {
                py::tuple aggregate = keywords("attribute_aggregate_modifier", term.attr(KS("lower"))());
                py::object aggregate_keyword = aggregate[0];
                py::list rest = py::list(aggregate[1]);
                if (!is_blank(aggregate_keyword) && rest.size() > 0) {
                    term = py::str(" ").attr(KS("join"))(rest);
                    std::tie(found, probability) = find(candidates, term, factor);
                } else if (is_blank(aggregate_keyword)) {
                    std::tie(found, probability) = find(candidates, term, factor);
                }
            }
        }
        closing(term, found, probability);
        return {found, probability};
    }

    std::pair<Rows, py::object> find(const Rows& candidates, const py::object& term, const py::object& factor,
                                     std::size_t max_len_for_word_by_word = 200) {
        Rows found;
        py::object probability = py::int_(0);
        if (!(PyUnicode_Check(term.ptr()) && PyUnicode_GET_LENGTH(term.ptr()) == 0)) {
            if (exact_) {
                t_.lower_names();
                py::object wanted = py::str(term).attr(KS("lower"))();
                for (std::size_t i : candidates) {
                    // A missing name or label equals nothing.
                    bool by_name = !t_.attr_lower[i].is_none() && t_.attr_lower[i].equal(wanted);
                    bool by_label = !t_.label_lower[i].is_none() && t_.label_lower[i].equal(wanted);
                    if (by_name || by_label) found.push_back(i);
                }
                if (!found.empty()) probability = py::int_(100);
            } else if (!candidates.empty()) {
                py::object limit = threshold_ / factor;
                bool matched_fuzzy = false;
                if (is_own("best_text_match") && !log_.enabled(3) && PyUnicode_Check(term.ptr()) && t_.plain(candidates)) {
                    // The fuzzy tier in C++: names then labels, the first top score, the threshold.
                    std::u32string query(fz::py_strip(fz::u32_of(term.ptr())));
                    double threshold = py::cast<double>(limit);
                    int best_score = -1;
                    int best_id = -1;  // the distinct text of the first top score
                    {
                        py::gil_scoped_release released;
                        if (!query.empty()) {
                            fz::QueryScorer scorer(query);
                            std::u32string scratch;
                            // Each distinct text is scored once: equal texts score the same.
                            std::vector<int> scores(t_.distinct.size(), -1);
                            for (int side = 0; side < 2; ++side)
                                for (std::size_t i : candidates) {
                                    int id = side == 0 ? t_.attr_id[i] : t_.label_id[i];
                                    if (id < 0) continue;
                                    int& score = scores[std::size_t(id)];
                                    if (score < 0) score = scorer.score(*t_.distinct[std::size_t(id)], scratch);
                                    if (score > best_score) {
                                        best_score = score;
                                        best_id = id;
                                    }
                                }
                        }
                        if (best_id >= 0 && double(best_score) >= threshold) {
                            matched_fuzzy = true;
                            for (std::size_t i : candidates)
                                if (t_.attr_id[i] == best_id || t_.label_id[i] == best_id) found.push_back(i);
                        }
                    }
                    probability = py::int_(matched_fuzzy ? best_score : 0) * factor;
                } else {
                    py::list texts;
                    for (std::size_t i : candidates) texts.append(t_.attr[i]);
                    for (std::size_t i : candidates) texts.append(t_.attr_label[i]);
                    py::tuple r = call_best_text_match(term, texts, limit);
                    probability = py::object(r[2]) * factor;
                    matched_fuzzy = py::cast<bool>(r[0]);
                    if (matched_fuzzy) {
                        py::object best = r[1];
                        for (std::size_t i : candidates)
                            if (cell_equals(t_.attr[i], best) || cell_equals(t_.attr_label[i], best)) found.push_back(i);
                    }
                }
                if (matched_fuzzy) {
                } else if (candidates.size() <= max_len_for_word_by_word) {
                    probability = py::int_(0);
                    py::object matched = py::str(" ");
                    py::object round = builtin("round");
                    const bool native = word_overlap_is_native(log_) && PyUnicode_Check(term.ptr()) && t_.plain(candidates);
                    py::object function = native ? py::object(py::none()) : name("dw_words_within_other_words_percentage");
                    std::u32string query = native ? fz::u32_of(term.ptr()) : std::u32string();
                    const double native_limit = native ? py::cast<double>(limit) : 0.0;
                    WordOverlapQuery overlap(query, native_limit);
                    // The percentages of the candidates' distinct texts, each computed once (without the GIL).
                    std::vector<double> overlap_of;
                    if (native) {
                        std::vector<char> wanted(t_.distinct.size(), 0);
                        for (std::size_t i : candidates) {
                            if (t_.attr_id[i] >= 0) wanted[std::size_t(t_.attr_id[i])] = 1;
                            if (t_.label_id[i] >= 0) wanted[std::size_t(t_.label_id[i])] = 1;
                        }
                        overlap_of.assign(t_.distinct.size(), 0.0);
                        py::gil_scoped_release released;
                        std::vector<std::u32string_view> words;
                        for (std::size_t id = 0; id < wanted.size(); ++id) {
                            if (!wanted[id]) continue;
                            if (t_.whole) {
                                words.clear();
                                for (auto [at, length] : t_.distinct_words[id])
                                    words.emplace_back(t_.distinct_lower[id].data() + at, length);
                                overlap_of[id] = overlap.percentage_of_words(t_.distinct[id]->size(), words);
                            } else {
                                overlap_of[id] = overlap.percentage(*t_.distinct[id]);
                            }
                        }
                    }
                    auto percentage = [&](py::handle text, int id) -> py::object {
                        if (!native) return function(term, text, limit);
                        double p = overlap_of[std::size_t(id)];
                        return p == 0.0 ? py::object(py::int_(0)) : py::object(py::float_(p));
                    };
                    // A kept table (every name and label an exact text or missing) and a plain float factor:
                    // the scores are compared as the numbers they are (a percentage times the factor is a
                    // float, a missing name's score the int 0, a label's rounded score the int round gives),
                    // and equal cells are told by their texts' ids, where each row made and compared Python
                    // numbers and each better score compared every candidate's cell with Python's equality.
                    const double f = PyFloat_CheckExact(factor.ptr()) ? PyFloat_AS_DOUBLE(factor.ptr()) : -1.0;
                    const bool numbers = native && t_.whole && std::isfinite(f) && f >= 0.0;
                    if (numbers) {
                        double best_value = 0.0;    // the probability's value
                        py::object best_rounded;    // the int round gave, when it is the probability
                        bool best_float = false;    // the probability is best_value as a float
                        int matched_side = -1;      // 0: a name, 1: a label
                        std::size_t matched_row = 0;
                        for (std::size_t i : candidates) {
                            double by_name = 0.0;
                            if (t_.attr_ok[i]) by_name = overlap_of[std::size_t(t_.attr_id[i])] * f;
                            if (by_name > best_value) {
                                best_value = by_name;
                                best_float = true;
                                best_rounded = py::object();
                                matched_side = 0;
                                matched_row = i;
                                found.clear();
                                for (std::size_t k : candidates)
                                    if (t_.attr_id[k] >= 0 && t_.attr_id[k] == t_.attr_id[i]) found.push_back(k);
                            }
                            if (!t_.label_ok[i]) continue;  // a missing label is never scored
                            const double by_label = overlap_of[std::size_t(t_.label_id[i])] * f;
                            if (by_label > best_value && by_label > by_name) {
                                best_rounded = round(py::float_(by_label));
                                best_value = py::cast<double>(best_rounded);
                                best_float = false;
                                matched_side = 1;
                                matched_row = i;
                                found.clear();
                                for (std::size_t k : candidates)
                                    if (t_.label_id[k] >= 0 && t_.label_id[k] == t_.label_id[i]) found.push_back(k);
                            }
                        }
                        probability = best_rounded ? best_rounded
                                      : best_float ? py::object(py::float_(best_value))
                                                   : py::object(py::int_(0));
                        if (matched_side == 0) matched = t_.attr[matched_row];
                        if (matched_side == 1) matched = t_.attr_label[matched_row];
                    }
                    const Rows no_rows;
                    for (std::size_t i : numbers ? no_rows : candidates) {
                        py::object by_name = py::int_(0);
                        if (!is_missing(t_.attr[i]))
                            by_name = percentage(t_.attr[i], native ? t_.attr_id[i] : -1) * factor;
                        if (by_name > probability) {
                            probability = by_name;
                            matched = t_.attr[i];
                            found.clear();
                            for (std::size_t k : candidates)
                                if (cell_equals(t_.attr[k], matched)) found.push_back(k);
                        }
                        if (is_missing(t_.attr_label[i])) continue;  // a missing label is never scored
                        py::object by_label = percentage(t_.attr_label[i], native ? t_.label_id[i] : -1) * factor;
                        if (by_label > probability && by_label > by_name) {
                            probability = round(by_label);
                            matched = t_.attr_label[i];
                            found.clear();
                            for (std::size_t k : candidates)
                                if (cell_equals(t_.attr_label[k], matched)) found.push_back(k);
                        }
                    }
                    if (log_.enabled(2)) {
                        log_(2, "");
                        log_(2, "Found word by word similarity best match for:", term, "with:", matched,
                             "with match_probability:", probability);
                        log_(2, t_.rows(found));
                        log_(2, "");
                    }
                }
            }
        }
        if (found.empty()) probability = py::int_(0);
        closing(term, found, probability);
        return {found, probability};
    }

    // identify_keywords for one keyword type; while it is the module's own (a pure function of its
    // arguments within one call), each text is asked once per resolution call.
    py::tuple keywords(const char* type, const py::object& text) {
        const bool own = is_own("identify_keywords") && is_own("define_keywords");
        py::tuple key = py::make_tuple(type, text);
        if (own && memo_.contains(key)) return memo_[key];
        py::tuple r;
        if (own) {
            // The module's own, whose keyword dictionaries and (within a sentence's parse) answers are kept.
            r = py::reinterpret_borrow<py::tuple>(call_identify_keywords(locale_, text, one_type_list(type), synonyms_));
            memo_[key] = r;
        } else {
            r = name("identify_keywords")(locale_, text, py::arg("include_keyword_types") = one_type_list(type),
                                          py::arg("synonyms_df") = synonyms_);
        }
        return r;
    }

private:
    void closing(const py::object& term, const Rows& found, const py::object& probability) {
        if (!log_.enabled(2)) return;
        log_(2, "");
        log_(2, kRule91);
        log_(2, py::str("attribute_names_df determined for <") + py::str(term).attr(KS("lower"))() + py::str("> : "));
        log_(2, t_.rows(found));
        log_(2, "match_probability:", probability);
        log_(2, kRule91);
        log_(2, "");
    }

    AttributeTable& t_;
    bool exact_;
    py::object locale_, threshold_, synonyms_;
    const Logger& log_;
    py::dict memo_;
};

// The attributes table of a call. The schema tables grellin keeps are never changed in place (a new or
// refreshed schema is a new set of tables), so theirs is made whole once and kept in the module's
// `_attribute_table_forms` by the table's identity, the table held so that no other takes its address
// (at most 16 tables; a store set to None keeps nothing). Any other table's is made for the call.
std::shared_ptr<AttributeTable> attribute_table_of(const py::object& table) {
    if (!is_kept_schema_table(table)) return std::make_shared<AttributeTable>(table);
    py::object store = name("_attribute_table_forms");
    if (!PyDict_Check(store.ptr())) return std::make_shared<AttributeTable>(table);
    py::int_ key(reinterpret_cast<std::uintptr_t>(table.ptr()));
    PyObject* hit = PyDict_GetItemWithError(store.ptr(), key.ptr());
    if (!hit && PyErr_Occurred()) throw py::error_already_set();
    if (hit && PyTuple_Check(hit) && PyTuple_GET_SIZE(hit) == 2 && PyTuple_GET_ITEM(hit, 0) == table.ptr() &&
        PyCapsule_IsValid(PyTuple_GET_ITEM(hit, 1), "kestrum.ostrin.AttributeTable"))
        return *static_cast<std::shared_ptr<AttributeTable>*>(
            PyCapsule_GetPointer(PyTuple_GET_ITEM(hit, 1), "kestrum.ostrin.AttributeTable"));
    auto made = std::make_shared<AttributeTable>(table);
    if (!made->all_texts()) return made;
    made->make_all();
    auto* held = new std::shared_ptr<AttributeTable>(made);
    PyObject* capsule = PyCapsule_New(held, "kestrum.ostrin.AttributeTable", [](PyObject* c) {
        delete static_cast<std::shared_ptr<AttributeTable>*>(PyCapsule_GetPointer(c, "kestrum.ostrin.AttributeTable"));
    });
    if (!capsule) {
        delete held;
        throw py::error_already_set();
    }
    py::tuple entry = py::make_tuple(table, py::reinterpret_steal<py::object>(capsule));
    constexpr Py_ssize_t kBound = 16;
    if (PyDict_Size(store.ptr()) >= kBound) PyDict_Clear(store.ptr());
    if (PyDict_SetItem(store.ptr(), key.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    return made;
}

py::tuple determine_attribute_in_schema(py::object subject_name, py::object attribute_name, py::object element_seq,
                                        py::object sub_sentence, py::object attributes_table, py::object subjects_so_far,
                                        py::object objects_so_far, py::object synonyms_df, py::object subject_or_object,
                                        py::object exact, py::object locale, py::object threshold,
                                        py::object attribute_types, py::object max_row, py::object factor,
                                        py::object use_semantic) {
    ColumnScope columns_once;
    Logger log;
    // 1. The term's modifier lists.
    py::list default_lists;
    default_lists.append(py::list());
    py::object modifier_lists = default_lists;
    if (!sub_sentence.is_none() && PyUnicode_Check(subject_or_object.ptr())) {
        const char* field = nullptr;
        if (py::str(subject_or_object).equal(py::str("Subject"))) field = "subject_modifiers";
        if (py::str(subject_or_object).equal(py::str("Object"))) field = "object_modifiers";
        if (field) {
            py::object lists = sub_sentence.attr(field);
            if (py::int_(py::len(lists)) > element_seq) modifier_lists = lists[element_seq];
            // A subject with no words of its own takes the object's at its place: a copular clause
            // ("whose city is Paris") carries the subject's value there.
            bool own_words = false;
            if (std::string(field) == "subject_modifiers" && PyList_Check(modifier_lists.ptr()))
                for (py::handle group : modifier_lists) own_words = own_words || (PyList_Check(group.ptr()) && py::len(group) > 0);
            // The object's lists are copied, each inner list too: the words this attribute adds to its
            // first list below stay the subject's, and the object's own later words stay the object's.
            if (std::string(field) == "subject_modifiers" && !own_words) {
                py::object objects = sub_sentence.attr(KS("object_modifiers"));
                if (py::int_(py::len(objects)) > element_seq) {
                    py::object lent = objects[element_seq];
                    if (PyList_Check(lent.ptr())) {
                        py::list copied;
                        for (py::handle group : lent)
                            copied.append(PyList_Check(group.ptr()) ? py::object(parse::copy_list(group))
                                                                    : py::reinterpret_borrow<py::object>(group));
                        modifier_lists = copied;
                    } else {
                        modifier_lists = lent;
                    }
                } else {
                    modifier_lists = default_lists;
                }
            }
        }
    }
    py::list attributes_found;
    py::object probability = py::int_(0);
    py::object last_attribute_name = py::str(" ");
    if (!attributes_table.is_none() && py::len(attributes_table) > 0) {
        std::shared_ptr<AttributeTable> table_forms = attribute_table_of(attributes_table);
        AttributeTable& t = *table_forms;
        ScopeSearch search(t, py::bool_(exact), locale, threshold, synonyms_df, log);
        // 3. The entity types found so far.
        py::list so_far;
        bool any_so_far = (!subjects_so_far.is_none() && py::len(subjects_so_far) > 0) ||
                          (!objects_so_far.is_none() && py::len(objects_so_far) > 0);
        if (any_so_far) {
            py::list all;
            for (py::object* group : {&subjects_so_far, &objects_so_far}) {
                if (group->is_none()) continue;
                for (py::handle element : *group) all.append(element.attr(KS("schema_entity_type_name")));
            }
            so_far = py::list(unique_list_of(all));
            log(1, "Find attributes for ", attribute_name, " in these schema_entities_so_far_in_sentence", so_far);
        }
        // 4. The type filter.
        py::list types(attribute_types);
        const bool every_type = types.size() == 1 && PyUnicode_Check(py::handle(types[0]).ptr()) &&
                                py::str(types[0]).equal(py::str("*"));
        std::vector<bool> type_ok(t.n, true);
        if (!every_type)
            for (std::size_t i = 0; i < t.n; ++i) type_ok[i] = in_list(types, t.type[i]);
        auto owned_by = [&](const py::list& entity_names) {
            Rows rows;
            const ListMembers owners(entity_names);
            for (std::size_t i = 0; i < t.n; ++i)
                if (type_ok[i] && (owners.has(t.entity[i]) || owners.has(t.entity_label[i])))
                    rows.push_back(i);
            return rows;
        };
        // 5. The candidate tiers.
        Rows adopted;
        py::object best = py::int_(0);
        auto adopt = [&](const std::pair<Rows, py::object>& result) {
            if (result.second > best) {
                best = result.second;
                adopted = result.first;
                return true;
            }
            return false;
        };
        Rows subject_rows;
        if (!is_blank(subject_name)) {
            py::list subject_only;
            subject_only.append(subject_name);
            subject_rows = owned_by(subject_only);
        }
        adopt(search.determine(subject_rows, attribute_name, factor));
        Rows so_far_rows = owned_by(so_far);
        if (adopt(search.determine(so_far_rows, attribute_name, factor))) {
            // Narrowed to the entity type matched last that owns one of the rows.
            for (std::size_t k = so_far.size(); k-- > 0;) {
                Rows prioritized;
                for (std::size_t i : adopted)
                    if (cell_equals(t.entity[i], so_far[k])) prioritized.push_back(i);
                if (!prioritized.empty()) {
                    adopted = prioritized;
                    break;
                }
            }
        }
        // A term that names nothing of the subject or of the entity types found so far is looked for
        // among every attribute before the sub-sentence's subjects stand for it: "which movie sold the
        // most tickets" names a screening's tickets, not the movie's key that the subject "movie" spells.
        Rows every;
        for (std::size_t i = 0; i < t.n; ++i)
            if (type_ok[i]) every.push_back(i);
        bool every_searched = false;
        if (adopted.empty() && !sub_sentence.is_none()) {
            adopt(search.determine(every, attribute_name, py::float_(1.0)));
            every_searched = true;
        }
        if (!sub_sentence.is_none() && adopted.empty()) {
            for (py::handle subject_text : sub_sentence.attr(KS("subjects"))) {
                auto result = search.determine(so_far_rows, py::reinterpret_borrow<py::object>(subject_text), factor);
                adopt(result);
                if (!result.first.empty()) break;
            }
        }
        if (adopted.empty() && !every_searched) adopt(search.determine(every, attribute_name, py::float_(1.0)));
        // 5c. A term whose words are words of the name of one attribute of the subject and the entity
        // types found so far, a word more in the name ("area" of SurfaceArea, "expectancy" of
        // LifeExpectancy), is that attribute before any match by meaning.
        const bool exact_names = py::bool_(exact);
        if (adopted.empty() && !exact_names && PyUnicode_Check(attribute_name.ptr())) {
            std::vector<std::string> words;
            bool plain_words = true;
            for (py::handle w : attribute_name.attr(KS("lower"))().attr(KS("split"))()) {
                std::string word = py::str(w).cast<std::string>();
                plain_words = plain_words && word.size() >= 3 &&
                              std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isalpha(c); });
                words.push_back(word);
            }
            py::list scoped = py::list(so_far);
            if (!is_blank(subject_name)) scoped.append(subject_name);
            if (plain_words && !words.empty() && words.size() <= 2 && scoped.size() > 0) {
                Rows scoped_rows = owned_by(scoped);
                std::vector<std::string> names;
                for (std::size_t i : scoped_rows)
                    if (PyUnicode_Check(t.attr[i].ptr())) names.push_back(py::str(t.attr[i]).cast<std::string>());
                const std::string held = measures::name_holding_words(words, names);
                if (!held.empty()) {
                    for (std::size_t i : scoped_rows)
                        if (PyUnicode_Check(t.attr[i].ptr()) && py::str(t.attr[i]).cast<std::string>() == held)
                            adopted.push_back(i);
                    best = threshold;
                    log(2, "The term is words of one attribute's name:", attribute_name, "of:", py::str(held));
                }
            }
        }
        // 5d. A noun that names nothing after a modifier word that is the whole name of one attribute of
        // the subject and the entity types found so far ("the highest average attendance" over a column
        // Average) is that attribute: the noun only says what it measures, and the word leaves the
        // modifiers (it is no value, nor an aggregate of the attribute).
        py::object element_modifiers = modifier_lists;
        if (adopted.empty() && !exact_names && PyList_Check(modifier_lists.ptr()) &&
            (so_far.size() > 0 || !is_blank(subject_name))) {
            py::list scoped = py::list(so_far);
            if (!is_blank(subject_name)) scoped.append(subject_name);
            Rows scoped_rows = owned_by(scoped);
            std::string held;
            Rows held_rows;
            for (py::handle group : modifier_lists) {
                if (!PyList_Check(group.ptr())) continue;
                // Only beside a superlative that orders by it ("the highest average attendance").
                bool ordering = false;
                for (py::handle w : group)
                    if (PyUnicode_Check(w.ptr()))
                        ordering = ordering || measures::order_direction({py::str(w).attr(KS("lower"))().cast<std::string>()}) != 0;
                if (!ordering) continue;
                for (py::handle w : group) {
                    if (!PyUnicode_Check(w.ptr()) || !held.empty()) continue;
                    if (measures::order_direction({py::str(w).attr(KS("lower"))().cast<std::string>()}) != 0) continue;
                    const std::string written = parse::letters_of(w);
                    if (written.size() < 3) continue;
                    Rows rows;
                    std::set<std::string> distinct;
                    for (std::size_t i : scoped_rows)
                        if (PyUnicode_Check(t.attr[i].ptr()) && parse::letters_of(t.attr[i]) == written) {
                            rows.push_back(i);
                            distinct.insert(py::str(t.attr[i]).cast<std::string>());
                        }
                    if (distinct.size() == 1) {
                        held = py::str(w).cast<std::string>();
                        held_rows = rows;
                    }
                }
            }
            if (!held.empty()) {
                adopted = held_rows;
                best = threshold;
                py::list kept_lists;
                for (py::handle group : modifier_lists) {
                    if (!PyList_Check(group.ptr())) {
                        kept_lists.append(group);
                        continue;
                    }
                    py::list kept;
                    for (py::handle w : group)
                        if (!(PyUnicode_Check(w.ptr()) && py::str(w).cast<std::string>() == held)) kept.append(w);
                    kept_lists.append(kept);
                }
                element_modifiers = kept_lists;
                log(2, "A modifier word is the name of the attribute the term measures:", py::str(held), "for:", attribute_name);
            }
        }
        // 6. By meaning, within the subject and the entity types found so far.
        if (adopted.empty() && py::bool_(use_semantic) && py::cast<bool>(name("semantic_matching_is_enabled")())) {
            py::list scoped = py::list(so_far);
            if (!is_blank(subject_name)) scoped.append(subject_name);
            if (scoped.size() > 0) {
                Rows scoped_rows = owned_by(scoped);
                py::list matches;
                py::list labels;
                if (is_own("find_semantic_attribute_matches")) {
                    // The matcher reads the rows' labels, names and locale names only: those of the table's
                    // rows at these positions, handed over without the table of them.
                    labels = t.row_labels();
                    py::list row_labels, names, locales;
                    for (std::size_t i : scoped_rows) {
                        row_labels.append(labels[i]);
                        names.append(t.attr[i]);
                        locales.append(t.attr_label[i]);
                    }
                    matches = py::list(native::loaded_module(kRostaneModule)
                                           .attr(KS("_find_semantic_attribute_matches_in_columns"))(
                                               attribute_name, row_labels, names, locales, synonyms_df));
                } else {
                    py::object scoped_table = t.rows(scoped_rows);
                    matches = py::list(name("find_semantic_attribute_matches")(attribute_name, scoped_table, synonyms_df));
                }
                if (matches.size() > 0) {
                    py::tuple first = py::tuple(py::object(matches[0]));
                    py::object row_label = first[0];
                    best = first[1];
                    if (labels.empty()) labels = t.row_labels();
                    for (std::size_t i = 0; i < labels.size(); ++i)
                        if (py::object(labels[i]).equal(row_label)) {
                            adopted = {i};
                            break;
                        }
                    if (!adopted.empty())
                        log(2, "Found semantic similarity match for attribute:", attribute_name, "with:",
                            t.attr[adopted[0]], "with match_probability:", best);
                }
            }
        }
        // 7. The elements.
        probability = best;
        py::object element_class = name("schema_attribute_class");
        std::vector<py::object> elements;
        for (std::size_t i : adopted) {
            py::object owner = py::str(t.entity[i]);
            py::object attribute = py::str(t.attr[i]);
            // A missing label is the attribute's name.
            py::object label = is_missing(t.attr_label[i]) ? attribute : py::object(py::str(t.attr_label[i]));
            py::object owner_var = owner.attr(KS("upper"))();
            py::object attribute_var = owner_var + py::str("_") + attribute.attr(KS("upper"))();
            // One vectorcall with the fields' names made once (in the order they were always given), where
            // each element built a keyword dict and named its fields anew.
            static PyObject* const field_names = [] {
                py::tuple names = py::make_tuple(spelled("schema_attribute_name"), spelled("schema_attribute_var_name"),
                                                 spelled("schema_attribute_label"), spelled("schema_attribute_subject_name"),
                                                 spelled("schema_attribute_subject_var_name"),
                                                 spelled("schema_attribute_modifiers"), spelled("match_probability"),
                                                 spelled("svo_name"));
                return names.release().ptr();
            }();
            PyObject* values[] = {attribute.ptr(), attribute_var.ptr(), label.ptr(), owner.ptr(), owner_var.ptr(),
                                  element_modifiers.ptr(), best.ptr(), attribute_name.ptr()};
            PyObject* made = PyObject_Vectorcall(element_class.ptr(), values, 0, field_names);
            if (!made) throw py::error_already_set();
            elements.push_back(py::reinterpret_steal<py::object>(made));
            last_attribute_name = attribute;
        }
        // 8. One element.
        if (!elements.empty()) {
            py::object last = py::int_(elements.size() - 1);
            py::object at = max_row < last ? max_row : last;
            attributes_found.append(elements[py::cast<std::size_t>(at)]);
        }
        // 9. The term's extra words as modifiers.
        if (attributes_found.size() > 0) {
            py::object kept = attributes_found[0];
            py::str kept_name = py::str(kept.attr(KS("schema_attribute_name")));
            py::str kept_label = py::str(kept.attr(KS("schema_attribute_label")));
            py::str kept_owner = py::str(kept.attr(KS("schema_attribute_subject_name")));
            py::list term_words = attribute_name.attr(KS("split"))();
            py::list name_words = kept_name.attr(KS("split"))();
            py::list possible;
            for (py::handle w : term_words)
                if (PySequence_Contains(name_words.ptr(), w.ptr()) != 1) possible.append(w);
            py::list name_parts;
            if (py::len(kept_name) > 0) {
                py::object delimiter = name("detect")(kept_name);
                if (!delimiter.is_none() && py::bool_(delimiter))
                    name_parts = kept_name.attr(KS("split"))(delimiter);
                else
                    name_parts.append(kept_name);
            } else {
                name_parts.append(kept_name);
            }
            py::list keyword_types;
            for (const char* k : {"attribute_aggregate_modifier", "comparison_operand", "conjunction_operand"})
                keyword_types.append(k);
            py::dict non_keywords_of;  // word -> its list of non-keyword words
            const bool own_keywords = is_own("identify_keywords") && is_own("define_keywords");
            auto non_keywords = [&](py::handle word) -> py::list {
                if (!non_keywords_of.contains(word)) {
                    py::tuple r;
                    if (own_keywords) {
                        r = py::reinterpret_borrow<py::tuple>(call_identify_keywords(locale, word, keyword_types, synonyms_df));
                    } else {
                        r = name("identify_keywords")(locale, word, py::arg("include_keyword_types") = keyword_types,
                                                      py::arg("synonyms_df") = synonyms_df);
                    }
                    non_keywords_of[word] = py::list(r[1]);
                }
                return non_keywords_of[word];
            };
            py::list keywords;
            for (py::handle w : possible)
                if (PySequence_Contains(name_parts.ptr(), w.ptr()) != 1 && non_keywords(w).size() == 0) keywords.append(w);
            py::list as_modifiers(keywords.attr(KS("copy"))());
            py::set self_tokens;
            for (py::handle w : name_parts) self_tokens.add(py::str(w).attr(KS("lower"))());
            for (py::handle w : name_words) self_tokens.add(py::str(w).attr(KS("lower"))());
            if (py::len(kept_label) > 0)
                for (py::handle w : kept_label.attr(KS("split"))()) self_tokens.add(py::str(w).attr(KS("lower"))());
            if (py::len(kept_owner) > 0) self_tokens.add(kept_owner.attr(KS("lower"))());
            // The entity types' names and label words join the set when a word is not found without them.
            bool with_entities = false;
            // A word of the name in the plural ("plate numbers" for plate_number) is the name's own word.
            auto plural_of_self = [&](py::handle word) {
                const std::string written = parse::letters_of(word);
                for (py::handle token : self_tokens)
                    if (same_up_to_plural(parse::letters_of(token), written)) return true;
                return false;
            };
            auto is_self_token = [&](py::handle word) {
                py::object lowered = py::str(word).attr(KS("lower"))();
                if (self_tokens.contains(lowered) || plural_of_self(lowered)) return true;
                if (with_entities) return false;
                with_entities = true;
                for (py::handle token : t.entity_tokens()) self_tokens.add(token);
                return bool(self_tokens.contains(lowered));
            };
            bool self_token_present = false;
            for (py::handle w : term_words)
                if (is_self_token(w)) {
                    self_token_present = true;
                    break;
                }
            if (self_token_present) {
                for (py::handle w : possible) {
                    if (is_self_token(w)) continue;
                    py::list rest = non_keywords(w);
                    if (PySequence_Contains(rest.ptr(), w.ptr()) == 1) as_modifiers.append(w);
                }
            }
            py::object element_lists = kept.attr(KS("schema_attribute_modifiers"));
            if (py::len(element_lists) >= 1)
                py::object(element_lists[py::int_(0)]).attr(KS("extend"))(as_modifiers);
            else if (as_modifiers.size() > 0)
                element_lists.attr(KS("append"))(as_modifiers);
        }
    }
    // 10. The closing trace lines.
    if (log.enabled(1)) {
        log(1, "");
        log(1, kRule91);
        log(1, py::str("schema_attribute_name determined for <") + py::str(attribute_name).attr(KS("lower"))() +
                   py::str("> : ") + py::str("<") + py::str(last_attribute_name) +
                   py::str("> for schema_attribute_subject_name:") + py::str("<") + py::str(subject_name) + py::str(">"));
        log(1, py::str("Determined attribute as Subj: <") + py::str(subject_name) + py::str(">"));
        log(1, "schema_attributes:", attributes_found);
        log(1, "SVO_attribute_modifiers_lists:", modifier_lists);
        log(1, "match_probability:", probability);
        log(1, kRule91);
        log(1, "");
    }
    return py::make_tuple(subject_name, attributes_found, modifier_lists, probability);
}

// The default of the attribute types asked for, the one list the binding below gives every call.
PyObject* g_every_attribute_type = nullptr;

}  // namespace

py::object call_attribute_in_schema(py::handle subject_name, py::handle attribute_name, py::handle element_seq,
                                    py::handle sub_sentence, py::handle attributes, const AttributeAsk& ask) {
    auto own = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    if (g_every_attribute_type && is_own("determine_attribute_in_schema")) {
        // The binding's defaults, for the parameters left out.
        static PyObject* const object_side = py::str("Object").release().ptr();
        static PyObject* const english = py::str("en").release().ptr();
        static PyObject* const factor = py::float_(1.5).release().ptr();
        auto given = [&](py::handle h, py::handle fallback) { return own(h ? h : fallback); };
        return as_python_call([&] {
            return py::object(determine_attribute_in_schema(
                own(subject_name), own(attribute_name), own(element_seq), own(sub_sentence), own(attributes),
                own(ask.subjects_so_far), own(ask.objects_so_far), own(ask.synonyms_df),
                given(ask.as_subject_or_object, object_side), given(ask.exact, Py_False), given(ask.locale, english),
                py::int_(85), given(ask.attribute_types, g_every_attribute_type), py::int_(0), own(factor), given(ask.use_semantic, Py_False)));
        });
    }
    py::dict keywords;
    keywords["schema_subjects_so_far_in_sentence"] = ask.subjects_so_far;
    keywords["schema_objects_so_far_in_sentence"] = ask.objects_so_far;
    keywords["synonyms_df"] = ask.synonyms_df;
    if (ask.as_subject_or_object) keywords["identify_attribute_as_subject_or_object"] = ask.as_subject_or_object;
    if (ask.exact) keywords["find_exact_attribute_name"] = ask.exact;
    if (ask.locale) keywords["locale"] = ask.locale;
    if (ask.attribute_types) keywords["attribute_types"] = ask.attribute_types;
    if (ask.use_semantic) keywords["use_semantic_matching"] = ask.use_semantic;
    return name("determine_attribute_in_schema")(subject_name, attribute_name, element_seq, sub_sentence, attributes,
                                                 **keywords);
}

void bind_attributes(py::module_& m) {
    m.attr(KS("_attribute_table_forms")) = py::dict();
    py::list every_type;
    every_type.append("*");
    g_every_attribute_type = py::object(every_type).release().ptr();  // held for the process, as the binding's
    define("determine_attribute_in_schema",
           py::cpp_function(&determine_attribute_in_schema, py::name("determine_attribute_in_schema"), py::scope(m),
                            py::arg("schema_subject_name"), py::arg("attribute_name"), py::arg("object_element_seq"),
                            py::arg("SVO_sub_sentence"), py::arg("schema_entity_attributes"),
                            py::arg("schema_subjects_so_far_in_sentence"), py::arg("schema_objects_so_far_in_sentence"),
                            py::arg("synonyms_df"), py::arg("identify_attribute_as_subject_or_object") = "Object",
                            py::arg("find_exact_attribute_name") = false, py::arg("locale") = "en",
                            py::arg("match_probability_threshold") = 85, py::arg("attribute_types") = every_type,
                            py::arg("schema_attribute_max_row_to_select") = 0,
                            py::arg("attribute_found_in_schema_entities_so_far_probability_factor") = 1.5,
                            py::arg("use_semantic_matching") = false));
}

}  // namespace kestrum::ostrin
