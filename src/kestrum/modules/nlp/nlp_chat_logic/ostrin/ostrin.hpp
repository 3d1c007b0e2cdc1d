#pragma once
// The native parser's schema reading: shared helpers of the module's feature files.
#include <pybind11/pybind11.h>

#include "kestrum/native/interned_text.hpp"

#include "kestrum/native/frame_text.hpp"
#include "kestrum/native/fuzzy.hpp"
#include "kestrum/native/host_log.hpp"
#include "kestrum/native/py_bridge.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::ostrin {

namespace py = pybind11;

// The interned text of a spelling in the code (as native::interned gives it), found first by the
// spelling's address in a small table whose entries are checked against the spelling itself, so that
// a name asked again at the same place is not hashed again.
py::handle spelled(const char* spelling);

// The module object (set once at load; the module lives for the process).
py::module_& module();
// A name of the module's namespace, read now (tests and other modules replace names).
py::object name(const char* key);
// True while the module's `key` is still the object the module defined itself.
bool is_own(const char* key);
// The module's dw_unique_list(items): the shared list function itself while that name is the module's own.
py::object unique_list_of(py::handle items);
// Whether the module's switch `key` (a fast path's `_..._direct` attribute) is on: missing counts as on.
bool switch_on(const char* key);
// The semantic matcher's module (rostane), whose table-free entries the own matchers use.
inline constexpr const char* kRostaneModule = "kestrum.modules.nlp.nlp_chat_logic.rostane";
// Remembers `value` as the module's own definition of `key` and binds it.
void define(const char* key, const py::object& value);

// True for a missing cell: None, a float NaN (NumPy floats included) or pandas' NA.
bool is_missing(py::handle value);
// A blank name: " " or the empty text.
bool is_blank(py::handle value);

// An order the parse wrote into an element's modifiers: ("by", an attribute, "descending" or
// "ascending"). Its attribute is ordered by, never an aggregate word ("Total", "count") or a value.
inline bool is_order_group(py::handle group) {
    if (!PyList_Check(group.ptr()) || PyList_GET_SIZE(group.ptr()) != 3) return false;
    PyObject* first = PyList_GET_ITEM(group.ptr(), 0);
    PyObject* last = PyList_GET_ITEM(group.ptr(), 2);
    return PyUnicode_Check(first) && PyUnicode_Check(last) && PyUnicode_CompareWithASCIIString(first, "by") == 0 &&
           (PyUnicode_CompareWithASCIIString(last, "descending") == 0 ||
            PyUnicode_CompareWithASCIIString(last, "ascending") == 0);
}

// The module's dw_log for one call. While it is the host's own function, the configured relevance is
// read once and lines above it are neither built nor sent; a replaced function gets every line.
class Logger {
public:
    Logger();
    // The host's function and its level, or the replacement.
    const py::object& function() const { return log_; }
    bool enabled(double relevance) const { return !host_ || relevance <= level_; }
    // Whether a value may go out as the text the host's function prints for it (see printed_value).
    bool prints_str() const { return host_ && native::host_log_prints_str(log_); }
    template <class... Parts>
    void operator()(double relevance, Parts&&... parts) const {
        if (!enabled(relevance)) return;
        // The host's own function prints a frame as str() gives it: the frames of the usual shapes go out
        // as that text, made here.
        if (prints_str())
            send(relevance, native::printed_value(std::forward<Parts>(parts))...);
        else
            send(relevance, std::forward<Parts>(parts)...);
    }

private:
    template <class... Parts>
    void send(double relevance, Parts&&... parts) const {
        // Whole relevances go out as integers, as the host's callers write them.
        if (relevance == double(long(relevance)))
            log_(long(relevance), std::forward<Parts>(parts)...);
        else
            log_(relevance, std::forward<Parts>(parts)...);
    }

    py::object log_;
    bool host_ = false;
    double level_ = 0.0;
};

// True for one of the schema tables grellin keeps: the host's for the process (its `_schema_cache`) and a
// connector's for answering (its `_answering_schema_cache`). Those are shared by the answers and never
// changed in place; a new or refreshed schema is a new set of tables.
bool is_kept_schema_table(py::handle table);
// A column of a table as a list (a missing column raises KeyError). The columns of a host schema table
// are read once for the process (kept in the module's `_host_schema_columns` by the table's identity).
py::list column(py::handle table, const char* column_name);
// A column of a synonyms table as column() gives it; the columns of grellin's file-backed synonyms tables
// (the values of its `_synonyms_cache`, never changed in place: a changed file gives a new table) are read
// once for the process while grellin keeps the table.
py::list synonyms_column(py::handle table, const char* column_name);
// While one is open on this thread (the outermost of a resolution call), each column of a table is read
// from the table once: the tables a call is given do not change while it runs.
class ColumnScope {
public:
    ColumnScope();
    ~ColumnScope();
    ColumnScope(const ColumnScope&) = delete;
    ColumnScope& operator=(const ColumnScope&) = delete;

private:
    bool owner_ = false;
};

// While one is open on this thread (the outermost of a sentence's query parse), identify_keywords makes
// the keyword dictionary of a synonyms table and keyword types once: the tables a call is given do not
// change while it runs. Only while the module's own define_keywords is in place.
class KeywordScope {
public:
    KeywordScope();
    ~KeywordScope();
    KeywordScope(const KeywordScope&) = delete;
    KeywordScope& operator=(const KeywordScope&) = delete;

private:
    bool owner_ = false;
};

// A text as stored values are compared with the sentence's words: casefolded, with its letters' accents
// and other combining marks left out ("Köhler", "KOHLER" and "kohler" alike; "Bjørn" as "bjorn"). A
// str for a str; anything else is returned as it is.
py::object value_folded(py::handle text);

// dw_obtain_config() through the namespace. While a KeywordScope is open and the name is the module's own,
// the settings object it first gives is kept for the scope (the settings do not change while a parse runs);
// a replaced function is asked at each call.
py::object scoped_config();

// identify_keywords(locale, text, include_keyword_types=types, synonyms_df=table[, match_probability_threshold=
// threshold]) read through the namespace; the module's own is run without the call machinery. A null
// threshold leaves the parameter out.
py::object call_identify_keywords(py::handle locale, py::handle text, py::handle types, py::handle synonyms_df,
                                  py::handle threshold = py::handle());

using native::as_python_call;

// determine_SO_entity_type_and_relation_in_schema(subject_name, term, modifiers, subjects, objects,
// entity_types, relations, synonyms_df, SO_type=, enforce_schema_relations_among_entity_types=,
// match_probability_threshold=[, use_semantic_matching=][, schema_entity_attributes=]) read through the
// namespace; the module's own is run without the call machinery. A null handle leaves its parameter out.
py::object call_entity_type_and_relation(py::handle subject_name, py::handle so_name, py::handle modifiers,
                                         py::handle subjects, py::handle objects, py::handle entity_types,
                                         py::handle relations, py::handle synonyms_df, py::handle so_type,
                                         py::handle enforce, py::handle threshold,
                                         py::handle use_semantic = py::handle(),
                                         py::handle entity_attributes = py::handle());

// determine_schema_name_by_synonym(possible_name, object_name, include_keyword_types=, synonyms_df=) read
// through the namespace; the module's own is run without the call machinery.
py::object call_schema_name_by_synonym(py::handle possible_name, py::handle object_name, py::handle types,
                                       py::handle synonyms_df);

// determine_attribute_in_schema_from_classification_or_attribute_value_search(element_seq, sub_sentence, locale,
// attributes, method, subjects, objects, identify_attribute_as_subject_or_object=,
// match_probability_threshold=, entity=, determine_attributes_from_classification=, synonyms_df=,
// DbConnector_entity=) read through the namespace; the module's own is run without the call machinery.
py::object call_classification_or_value_search(py::handle element_seq, py::handle sub_sentence, py::handle locale,
                                               py::handle attributes, py::handle method, py::handle schema_subjects,
                                               py::handle schema_objects, py::handle subject_or_object,
                                               py::handle threshold, py::handle enabled, py::handle entity,
                                               py::handle synonyms_df, py::handle connector);

// determine_attribute_in_schema(subject_name, attribute_name, element_seq, sub_sentence, attributes, then
// the keywords given) read through the namespace; the module's own is run without the call machinery. A
// null handle leaves its parameter out (its default taken).
struct AttributeAsk {
    py::handle subjects_so_far, objects_so_far, synonyms_df, as_subject_or_object, exact, locale, attribute_types,
        use_semantic;
};
py::object call_attribute_in_schema(py::handle subject_name, py::handle attribute_name, py::handle element_seq,
                                    py::handle sub_sentence, py::handle attributes, const AttributeAsk& ask);

// identify_keywords (threshold 85, no translator) over a keyword dictionary made once: for callers that
// ask many texts within one call while the module's own identify_keywords and define_keywords are in place.
struct PreparedKeywords;
std::shared_ptr<PreparedKeywords> prepare_keywords(const py::object& locale, const py::object& include_keyword_types,
                                                   const py::object& synonyms_df, const py::object& threshold);
py::tuple identify_prepared_keywords(const PreparedKeywords& prepared, const py::object& locale, const py::object& text);

// Fuzzy matching of one text (feature text_match). Candidates already converted to code points;
// missing cells are left out by the caller (`present` false).
struct Candidates {
    std::vector<std::u32string> texts;
    std::vector<bool> present;
    py::list objects;  // the candidates as given
};
Candidates candidates_of(py::handle list);
// best_text_match over prepared candidates, with its two trace lines. Returns the result triple.
py::tuple best_text_match_core(const std::u32string& trimmed, py::handle trimmed_obj, const Candidates& cands,
                               double threshold, const Logger& log);
// The score best_text_match would return (0 below the threshold or when nothing is compared), with
// no trace line: for callers that know the lines are not wanted. Needs no GIL.
int best_score_core(const std::u32string& trimmed, const std::vector<std::u32string>& texts,
                    const std::vector<bool>& present, double threshold);
// The result triple of the module's best_text_match, read through the namespace unless it is ours.
py::tuple call_best_text_match(py::handle text, py::handle candidates, py::handle threshold);

// The word-overlap percentage in plain C++, as dw_words_within_other_words_percentage gives it, for
// callers that have checked word_overlap_is_native (the module's own functions, no trace line wanted).
bool word_overlap_is_native(const Logger& log);
double word_overlap_core(const std::u32string& words_to_find, const std::u32string& in_these_words, double limit);
// The words of a lower-cased text as the percentage splits them (views into `lowered`).
void split_overlap_words(const std::u32string& lowered, std::vector<std::u32string_view>& words);
// The same for one term against many texts: the term's words are prepared once.
class WordOverlapQuery {
public:
    WordOverlapQuery(const std::u32string& words_to_find, double limit);
    double percentage(const std::u32string& in_these_words) const;
    // The same for a text of `text_length` code points whose lower-cased form split_overlap_words split.
    double percentage_of_words(std::size_t text_length, const std::vector<std::u32string_view>& in_list) const;

private:
    double limit_;
    std::vector<kestrum::native::fuzzy::QueryScorer> scorers_;
    std::vector<bool> blank_;
    std::vector<std::u32string> words_;
    // The other text lower-cased and its words (views into it), reused from one text to the next.
    mutable std::u32string lowered_;
    mutable std::vector<std::u32string_view> in_list_;
};

// rank_relation_names_by_text_match over the cells of its two columns (the text already stripped).
py::list rank_relation_names_of(const py::object& trimmed, const py::list& names, const py::list& labels);

void bind_state(py::module_& m);
void bind_constants(py::module_& m);
void bind_attribute_lists(py::module_& m);
void bind_records(py::module_& m);
void bind_synonyms(py::module_& m);
void bind_candidate_scoring(py::module_& m);
void bind_relation_choice(py::module_& m);
void bind_text_match(py::module_& m);
void bind_relation_ranking(py::module_& m);
void bind_keywords(py::module_& m);
void bind_word_overlap(py::module_& m);
void bind_relation_names(py::module_& m);
void bind_relation_graph(py::module_& m);
void bind_relation_context(py::module_& m);
void bind_entity_matching(py::module_& m);
void bind_entity_relation_matching(py::module_& m);
void bind_value_synonyms(py::module_& m);
void bind_attributes(py::module_& m);
void bind_attribute_search(py::module_& m);
void bind_schema_lookups(py::module_& m);
void bind_query_parser(py::module_& m);
void bind_where_conditions(py::module_& m);
void bind_schema_list_utilities(py::module_& m);
void bind_inserts(py::module_& m);
void bind_answer_recording(py::module_& m);

inline bool cell_equals(py::handle cell, const py::object& text) {
    return !is_missing(cell) && py::reinterpret_borrow<py::object>(cell).equal(text);
}

inline bool in_list(const py::list& list, py::handle value) {
    return !is_missing(value) && PySequence_Contains(list.ptr(), value.ptr()) == 1;
}

// Membership in a list as in_list tells it, for many values asked of one list that does not change
// meanwhile: by a set of its items, made once, when every item is an exact text (an exact text is then in
// the list exactly when it is in the set); any other value, or a list holding anything else, as in_list.
class ListMembers {
public:
    explicit ListMembers(const py::list& list) : list_(list) {
        for (py::handle item : list)
            if (!PyUnicode_CheckExact(item.ptr())) return;
        PyObject* set = PySet_New(list.ptr());
        if (!set) throw py::error_already_set();
        set_ = py::reinterpret_steal<py::object>(set);
    }
    bool has(py::handle value) const {
        if (set_ && PyUnicode_CheckExact(value.ptr())) {
            const int r = PySet_Contains(set_.ptr(), value.ptr());
            if (r < 0) throw py::error_already_set();
            return r == 1;
        }
        return in_list(list_, value);
    }

private:
    py::list list_;
    py::object set_;
};

inline py::object rows_at(py::handle table, const std::vector<std::size_t>& positions) {
    py::list at;
    for (std::size_t i : positions) at.append(i);
    return table.attr(KS("iloc"))[at];
}

inline const char* const kRule63 = "_______________________________________________________________";

// The SQL dialect of a connector's database server type.
py::object connector_dialect(const py::object& connector);

}  // namespace kestrum::ostrin
