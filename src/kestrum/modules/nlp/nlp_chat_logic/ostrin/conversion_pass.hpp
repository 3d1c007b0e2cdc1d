#pragma once
// The pass that converts the SVO sub-sentences of a sentence into SRO sentence schemas for one candidate
// database: its arguments and state over the sub-sentences, and the helpers its steps share. svo_to_sro.cpp
// drives a pass and binds it on the parser; its steps are defined by topic in the conversion_*.cpp files.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "comparison_conditions.hpp"
#include "measures.hpp"

#include "query_parse.hpp"
#include "query_parser.hpp"

namespace kestrum::ostrin::parse::conversion {

py::tuple keywords(py::handle locale, py::handle text, std::initializer_list<const char*> types,
                   py::handle synonyms_df, py::object threshold = py::object());

// best_text_match's probability when a match was found at the threshold, else -1.
// The module's own best_text_match is called directly, where each call went through its Python binding
// (the threshold by keyword); a replaced one is called as before.
double verb_match(py::handle piece, py::handle verbs, int threshold, bool keyword_threshold);

py::list pieces_of(py::handle keyword_text);

bool has_distributive_determiner(py::handle token);

// An attribute element a step of the pass makes, matched whole: the attribute of `entity` with its
// modifiers, its var name the owner's var name and the attribute's in capitals.
template <class Entity, class Said>
py::object attribute_element(const Entity& entity, const py::object& owner_var, const py::str& attribute,
                             const py::object& modifiers, const Said& svo_name) {
    return name("schema_attribute_class")(
        py::arg("schema_attribute_name") = attribute,
        py::arg("schema_attribute_var_name") = owner_var + py::str("_") + attribute.attr(KS("upper"))(),
        py::arg("schema_attribute_label") = attribute, py::arg("schema_attribute_subject_name") = entity,
        py::arg("schema_attribute_subject_var_name") = owner_var, py::arg("schema_attribute_modifiers") = modifiers,
        py::arg("match_probability") = 100, py::arg("svo_name") = svo_name);
}

// The entity type element of `type_name` among `subjects` and `objects` (the first one), or None.
py::object entity_element_named(const py::object& subjects, const py::object& objects, const py::object& type_name);

// A new object element of the entity type `type_name` that a step of the pass adds for `source` (an
// element whose probability and SVO name it takes).
py::object new_entity_element(const py::object& type_name, py::handle source);

struct Pass {
    py::object self;  // the parser
    const Logger& log;
    // The parser as the module's own (see plain_query_parser), its fields read directly; null: read
    // through its attributes.
    QueryParser* plain = nullptr;
    // Arguments.
    py::object svos, synonyms_df, locale, command_type, action, action_specifics, level, connector, enforce,
        applies;
    bool consider_not_found = true;
    // Element lists and counter, rebound by every resolution.
    py::object subjects, objects, relations, attributes, relation_sequence;
    // Pass state.
    py::object last_subject = py::none(), last_object = py::none(), antecedent = py::none();
    py::object subject_name, object_name, verb_name, objects_to_start_with, subject_added = py::none();
    py::object object_added = py::none();
    py::object determine_attributes;
    bool explicit_group = false;
    // An aggregate word that stood as its own object before "of" ("the number of customers", "the
    // total of invoices"): it waits for the next object, which it aggregates.
    py::list pending_aggregate = py::list();
    // The aggregate words qualifying a count word ("average" in "the average number of pages"), which
    // replace the count when the word after it is an attribute.
    py::list pending_quantity_aggregate = py::list();
    // The pending aggregate word was governed by a grouping preposition ("top 3 genres by number of
    // tracks"): the object it aggregates ranks the objects before it.
    bool pending_rank = false;
    py::list aggregate_terms = py::list();
    // A grouped object whose words split into an entity type and a rest ("per customer country"): the
    // position of the rest and the entity type grouped for now.
    std::size_t split_rest = 0;
    // The object term a count word's attribute took along ("staff" of "the average number of staff").
    long taken_term = -1;
    py::object split_grouped = py::none();
    py::list added_objects = py::list();  // the elements of the sub-sentence's objects so far
    // Bounds the sentence puts on a number or a date ("heavier than 900 kg", "shipped in March 2024"),
    // found over its words before its terms are resolved: the terms of their numbers and dates are
    // left out of the resolution, and each becomes an attribute element once its entity type is known.
    // A sub-sentence can have a document of its own ("that cost more than 800"): positions are per
    // document.
    std::vector<comparisons::Condition> bounds;
    std::vector<std::size_t> bound_docs;   // the document of each bound
    std::vector<bool> bound_applied;
    std::set<std::pair<std::uintptr_t, long>> bound_tokens;  // (document, position) of their numbers, operator and date words
    std::set<std::string> bound_words;     // the same words, lower-cased, never values of other elements
    std::vector<std::vector<std::string>> doc_words;  // each document's words, lower-cased
    // Bounds on a bare number before a noun ("more than 5 orders", "at least 3 albums"): the count of
    // the noun's records per the term before it, asked with HAVING once the noun is resolved.
    struct CountBound {
        std::uintptr_t doc = 0;
        std::size_t begin = 0, end = 0;
        std::vector<comparisons::Bound> bounds;
        bool applied = false;
        long bound = -1;  // the bound of a column it may be instead (words before it named one), else -1
    };
    std::vector<CountBound> count_bounds;
    std::string today;
    py::list bound_elements = py::list();
    // The term resolved last before the current object (a subject or an earlier object), and its token.
    py::object previous_element = py::none(), previous_token = py::none();
    // Subjects and objects under "each"/"every" ("how many orders does each customer have", "for each
    // shop, the number of employees"): groups when the sub-sentence aggregates, though its aggregate
    // word comes after them.
    py::list distributive_subjects = py::list();
    // The elements the sentence names, in its order, for a group it names by a pronoun ("for each").
    py::list named_elements = py::list();
    std::size_t row = 0;
    std::size_t original_object_count = 0;

    py::object state(const char* field) const {
        if (plain != nullptr)
            if (const py::object* value = parser_field(*plain, field)) return *value;
        return get(self, field);
    }

    // Plain copies of each entity type's attribute rows (name, label, stored type), read once per pass.
    std::map<std::string, std::vector<measures::Column>> columns_by_entity;
    bool columns_read = false;

    // The subject and object steps over a sub-sentence's terms (conversion_terms.cpp).
    const std::vector<measures::Column>& entity_columns(py::handle entity);
    py::object resolve(py::handle svo, py::handle phrase, const char* kind, std::size_t position,
                       py::object semantic = py::object());

    void subject_name_from_added() {
        if (!subject_added.is_none() && instance_of(subject_added, "schema_subject_entity_type_class"))
            subject_name = get(subject_added, "schema_entity_type_name");
    }

    // Splits the term at `position` after `n` of its words matched.
    static void split_term(py::handle terms, std::size_t position, py::handle term, std::size_t n) {
        py::list all = words_of(term);
        terms[py::int_(position)] = joined(slice(all, 0, n));
        if (all.size() > n) terms.attr(KS("append"))(joined(slice(all, n, all.size())));
    }

    void unmatched_unless_structural(py::handle term) {
        if (!truthy(name("is_structural_keyword_term")(locale, term, synonyms_df)))
            state("sentence_schema_unmatched_svo_terms").attr(KS("append"))(term);
    }

    void consumed(py::handle term) {
        py::object list = state("sentence_schema_modifier_consumed_svo_terms");
        if (!contains(list, term)) list.attr(KS("append"))(term);
    }

    // A consumed term that a rule read as an element of this schema ("birth date" in "ordered by birth
    // date" over a table with a birth date): the driver scores it as understood by the candidate.
    void understood(py::handle term) {
        py::object list = get_or(self, "sentence_schema_modifier_understood_svo_terms", py::none());
        if (list.is_none() || !PyList_Check(list.ptr())) return;
        if (!contains(list, term)) list.attr(KS("append"))(term);
    }

    void attach(py::handle last, py::handle entity_types, py::handle group);
    void subject_step(py::handle svo);
    void object_step(py::handle svo);
    static bool governed_by_preposition(py::handle svo, std::size_t seq);
    static bool in_total(py::handle token);
    bool grouped_by_preposition(py::handle svo, std::size_t seq);
    bool grouped_per(py::handle svo, std::size_t seq);
    py::object element_before(py::handle element);
    bool numeric_attribute(py::handle element);

    // The answers of is_aggregate_word for the pass, by the word's text: the locale and synonyms table
    // are the pass's, and the module's own keyword identification gives one answer to one question
    // within it. Kept for a word that is an exact str while identify_keywords and define_keywords are the
    // module's own, `_pass_aggregate_words` is on and no trace lines of the keyword identification are
    // wanted (each call writes its own); any other word is asked each time.
    std::unordered_map<std::string, bool> aggregate_words;

    // The attributes a term names: counted, qualified, of the next entity type, years and dates
    // (conversion_attributes.cpp).
    bool is_aggregate_word(py::handle word);
    std::string attribute_named_by(py::handle entity, const std::string& word);
    std::string attribute_of_phrase(py::handle entity, const std::string& phrase);
    py::object counted_attribute(py::handle svo, std::size_t seq, py::handle term, py::handle token);
    py::object qualified_attribute(py::handle svo, std::size_t seq, py::handle token);
    py::object attribute_of_next_entity(py::handle svo, std::size_t seq, py::handle term, py::handle token);
    std::vector<std::string> date_attributes_of(py::handle entity);
    std::string year_attribute_of(py::handle entity, py::handle governor);

    // The first date attribute of `entity`, else the empty text.
    std::string date_attribute_of(py::handle entity) {
        std::vector<std::string> dates = date_attributes_of(entity);
        return dates.empty() ? "" : dates.front();
    }

    bool year_condition(py::handle token, py::handle term);

    // The bounds the sentence puts on a number or a date (conversion_bounds.cpp).
    bool bound_term(py::handle tokens, std::size_t seq);
    const comparisons::Vocabulary& bound_vocabulary();
    std::vector<py::object> sentence_docs();
    static bool exported_words(const py::object& doc, std::vector<comparisons::Word>& words);
    static const std::vector<comparisons::Word>& words_of_doc(const py::object& doc);
    void find_bounds();
    std::optional<std::pair<py::object, py::object>> bound_target(const comparisons::Condition& c,
                                                                  const std::vector<std::string>& sentence_words,
                                                                  py::handle svo);
    std::vector<comparisons::Column> bound_columns(py::handle entity);
    int bound_column(const comparisons::Condition& c, py::handle entity, const std::vector<comparisons::Column>& cols,
                     bool date);
    static py::list bound_group(const comparisons::Bound& b, bool joined);
    bool apply_bound(const comparisons::Condition& c, const std::vector<std::string>& sentence_words, py::handle svo);
    void apply_bounds(py::handle svo);
    bool counts_records(long k, const std::vector<std::string>& sentence_words);

    // Periods, groups and foreign keys (conversion_groups.cpp).
    std::string date_attribute_of_verb(py::handle entity, py::handle verb);
    bool period_group(py::handle svo, const std::string& period, py::handle word, py::handle verb);
    bool orders_by(py::handle word);
    bool period_term(py::handle svo, std::size_t seq, py::handle token, py::handle term);

    static py::object token_at(py::handle svo, const char* field, std::size_t seq) {
        py::object tokens = get_or(svo, field, py::none());
        if (tokens.is_none() || seq >= length(tokens)) return py::none();
        return tokens[py::int_(seq)];
    }

    void distributive_groups(py::handle svo);
    bool counted_element(py::handle element);
    void count_word_left_out(py::handle svo, py::handle element, py::handle token);
    bool aggregate_noun(py::handle noun);
    bool refers_aggregate_back(py::handle word);
    void pronoun_groups();
    void ordered_by_count();

    py::object referenced_entity(py::handle owner, py::handle attribute) {
        return foreign_key_target(state("schema_relations"), owner, attribute);
    }

    void foreign_key_groups_to_entities();
    static bool only_joining_words(py::handle modifiers);
    void foreign_key_attributes_to_entities();
    void verb_periods(py::handle svo);
    void modifier_periods(py::handle svo);
    void drop_modifier_word(py::handle word);
    void rank_by(py::handle ranked);

    // The orders: by a phrase, a verb, a count or the alphabet (conversion_order.cpp).
    std::string attribute_called(py::handle entity, const std::string& word);
    std::string attribute_in_term(py::handle element, py::handle entity);
    py::object aggregate_to_attribute(py::handle element);
    bool has_top_word(py::handle element);
    static bool is_order_lemma(py::handle token);
    bool is_order_verb(py::handle token);
    static py::object order_by_token(py::handle verb);
    static std::vector<std::string> words_after(py::handle by);
    bool order_by_phrase(py::handle element, py::handle by, int given_direction = 0);
    void order_by(py::handle element, py::list kept, const std::string& attribute, bool descending);
    bool ordered_entity_attribute(py::handle token);
    void verb_date_order(py::handle svo);
    bool most_counted(py::handle element, py::handle token);
    bool count_bounded(py::handle element, py::handle token);
    bool counted_values(py::handle attribute, py::handle token, bool most);
    std::string main_attribute_of(py::handle entity);
    bool order_alphabetically(py::handle element, bool reverse);
    bool alphabetical_order(py::handle token);
    bool of_phrase_order(py::handle order, bool descending);
    void in_order_phrase(py::handle element, py::handle token);
    void alphabetical_adverb(py::handle svo);

    // Superlatives (conversion_superlatives.cpp).
    static bool superlative_of(py::handle token, py::list& used, std::string& lemma, bool& least,
                               std::string* adverb_lemma = nullptr);
    static py::list without_words(py::handle groups, py::handle used);
    static bool has_number(py::handle groups);
    static bool singular_noun(py::handle token);
    static void limit_singular(py::handle token, py::list& groups);
    void count_per_group(py::handle counted, py::handle grouped, py::handle token, bool least);
    void superlative_order(py::handle element, py::handle token, py::handle svo = py::handle());
    bool participle_counted(py::handle element, py::handle token, const py::list& used, const std::string& participle,
                            bool least, py::handle svo);
    void superlative_attribute_order(py::handle element, py::handle token_of, py::handle svo);
    bool most_common_value(py::handle element, py::handle token, const py::list& used, bool least, py::handle svo);

    // Aggregates, the object checks, relating and the related values (conversion_checks.cpp).
    py::object aggregates_next_object(py::handle svo, std::size_t seq, py::handle term);
    bool names_an_attribute(py::handle term);
    py::list quantity_aggregates(py::handle svo, std::size_t seq, py::handle phrase);

    // Whether the sub-sentence's verb is itself an aggregate word ("count the orders per status").
    bool verb_aggregates() { return is_aggregate_word(verb_name); }

    // Whether a term of several words writes the whole name of an attribute of the schema ("max load kg"
    // for max_load_kg, "total cost" for total_cost): its words name the attribute, none of them is an
    // aggregate or any other keyword of the sentence.
    std::map<std::string, bool> whole_attribute_names;
    bool writes_whole_attribute_name(py::handle term);
    bool asks_for_aggregate(py::handle svo);
    bool carries_aggregate_word(py::handle element);
    bool is_group_word(py::handle word);
    bool grouped_by_modifier(py::handle element);
    void object_checks(py::handle svo, std::size_t seq);
    void group_scan();
    py::object relate(py::handle svo, py::handle subject, py::handle verb, py::handle object, py::handle objects_list);
    static py::list merged_values(const py::object& elements);
    void related_values();
    void deduplicate();
    py::object record(py::handle text);
};

}  // namespace kestrum::ostrin::parse::conversion
