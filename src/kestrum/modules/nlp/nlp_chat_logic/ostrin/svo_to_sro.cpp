// SVO sub-sentences into SRO sentence schemas for one candidate database: the pass over the
// sub-sentences, the subject and object term walks, and the order, group and aggregate checks.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include <pybind11/numpy.h>

#include "comparison_conditions.hpp"
#include "kestrum/native/sql_dialects.hpp"
#include "kestrum/native/sql_type_text.hpp"
#include "measures.hpp"

#include "query_parse.hpp"

namespace kestrum::ostrin {
// config.<method>(section, option, fallback=fallback), read from a plain ConfigParser's sections while
// `_settings_direct` is on (settings_reads.cpp).
py::object settings_read(const py::object& config, const char* method, const char* section, const char* option,
                         const py::object& fallback);
}  // namespace kestrum::ostrin

namespace kestrum::ostrin::parse {

// The entity type a foreign-key attribute of `owner` refers to ("client_id" of a shipment: the
// clients), by the schema's many-to-one relations; None when the attribute is no such key.
py::object foreign_key_target(py::handle table, py::handle owner, py::handle attribute) {
    if (table.is_none() || !py::hasattr(table, KS("columns")) || !PyUnicode_Check(attribute.ptr())) return py::none();
    py::object columns = table.attr(KS("columns"));
    for (const char* c : {"SUBJECT_ENTITY_TYPE_NAME", "OBJECT_ENTITY_TYPE_NAME", "CARDINALITY",
                          "SUBJECT_ENTITY_TYPE_COLUMNS"})
        if (!py::bool_(columns.attr(KS("__contains__"))(c))) return py::none();
    py::list subjects = column(table, "SUBJECT_ENTITY_TYPE_NAME"), objects = column(table, "OBJECT_ENTITY_TYPE_NAME"),
             cardinalities = column(table, "CARDINALITY"), keys = column(table, "SUBJECT_ENTITY_TYPE_COLUMNS");
    std::string wanted = py::str(attribute).cast<std::string>();
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        if (!equal(subjects[i], owner) || !text_is(cardinalities[i], "*1") || equal(objects[i], owner)) continue;
        py::handle cell = keys[i];
        std::vector<std::string> names;
        if (PyList_Check(cell.ptr()) || PyTuple_Check(cell.ptr())) {
            for (py::handle k : cell)
                if (PyUnicode_Check(k.ptr())) names.push_back(py::str(k).cast<std::string>());
        } else if (PyUnicode_Check(cell.ptr())) {
            std::string one;
            for (char ch : py::str(cell).cast<std::string>())
                if (ch != '[' && ch != ']' && ch != '\'' && ch != '"' && ch != ' ') one += ch;
            names.push_back(one);
        }
        // A key of one column: a key of several columns names no single attribute.
        if (names.size() == 1 && names.front() == wanted) return py::reinterpret_borrow<py::object>(objects[i]);
    }
    return py::none();
}

namespace {

const std::string kRule99(99, '_');
const std::string kRule78(78, '_');
const std::string kRule62(62, '_');
const std::string kRule71(71, '_');

py::tuple keywords(py::handle locale, py::handle text, std::initializer_list<const char*> types,
                   py::handle synonyms_df, py::object threshold = py::object()) {
    return unpack(call_identify_keywords(locale, text, list_of(types), synonyms_df, threshold), 2);
}

// best_text_match's probability when a match was found at the threshold, else -1.
// The module's own best_text_match is called directly, where each call went through its Python binding
// (the threshold by keyword); a replaced one is called as before.
double verb_match(py::handle piece, py::handle verbs, int threshold, bool keyword_threshold) {
    py::object result = is_own("best_text_match") && switch_on("_direct_verb_matches")
                            ? py::object(call_best_text_match(piece, verbs, py::int_(threshold)))
                        : keyword_threshold
                            ? name("best_text_match")(piece, verbs, py::arg("match_probability_threshold") = threshold)
                            : name("best_text_match")(piece, verbs, threshold);
    py::tuple t = unpack(result, 3);
    return truthy(t[0]) ? py::cast<double>(t[2]) : -1.0;
}

py::list pieces_of(py::handle keyword_text) { return py::str(keyword_text).attr(KS("split"))(" "); }

// The calendar period a word asks figures to be given for: a period noun under a grouping preposition
// or "each"/"every" ("per year", "by quarter", "each month"), or an adverb of frequency ("monthly").
// Gives "year", "quarter", "month", "week" or "day", else "".
std::string period_of_word(const std::string& word, bool adverb_too) {
    static const std::pair<const char*, const char*> kNouns[] = {
        {"year", "year"}, {"quarter", "quarter"}, {"month", "month"}, {"week", "week"}, {"day", "day"},
        {"año", "year"}, {"trimestre", "quarter"}, {"mes", "month"}, {"semana", "week"}, {"día", "day"}};
    static const std::pair<const char*, const char*> kAdverbs[] = {
        {"yearly", "year"},      {"annually", "year"}, {"quarterly", "quarter"}, {"monthly", "month"},
        {"weekly", "week"},      {"daily", "day"},        {"anualmente", "year"}, {"trimestralmente", "quarter"},
        {"semanalmente", "week"},
        {"mensualmente", "month"}, {"diariamente", "day"}};
    for (const auto& [w, period] : kNouns)
        if (word == w) return period;
    if (adverb_too)
        for (const auto& [w, period] : kAdverbs)
            if (word == w) return period;
    return "";
}

bool has_distributive_determiner(py::handle token) {
    if (token.is_none() || !py::hasattr(token, KS("lefts"))) return false;
    for (py::handle left : token.attr(KS("lefts"))) {
        if (!text_is(get_or(left, "dep_", py::none()), "det")) continue;
        std::string w = py::str(left.attr(KS("text"))).attr(KS("lower"))().cast<std::string>();
        if (w == "each" || w == "every" || w == "cada") return true;
    }
    return false;
}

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
py::object entity_element_named(const py::object& subjects, const py::object& objects, const py::object& type_name) {
    for (const py::object& list : {subjects, objects})
        for (py::handle e : list)
            if (is_entity_type_element(e) && equal(get(e, "schema_entity_type_name"), type_name))
                return py::reinterpret_borrow<py::object>(e);
    return py::none();
}

// A new object element of the entity type `type_name` that a step of the pass adds for `source` (an
// element whose probability and SVO name it takes).
py::object new_entity_element(const py::object& type_name, py::handle source) {
    py::dict f;
    f["schema_entity_type_name"] = type_name;
    f["schema_entity_type_var_name"] = py::str(type_name).attr(KS("upper"))();
    f["schema_entity_type_label"] = type_name;
    f["schema_entity_type_modifiers"] = py::list();
    f["match_probability"] = get_or(source, "match_probability", py::int_(100));
    f["svo_name"] = get_or(source, "svo_name", py::str(""));
    return name("schema_object_entity_type_class")(**f);
}

struct Pass {
    py::object self;  // the parser
    const Logger& log;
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

    py::object state(const char* field) const { return get(self, field); }

    // Plain copies of each entity type's attribute rows (name, label, stored type), read once per pass.
    std::map<std::string, std::vector<measures::Column>> columns_by_entity;
    bool columns_read = false;

    const std::vector<measures::Column>& entity_columns(py::handle entity) {
        static const std::vector<measures::Column> none;
        if (!columns_read) {
            columns_read = true;
            py::object attributes = state("schema_entity_attributes");
            if (!attributes.is_none() && py::hasattr(attributes, KS("columns"))) {
                py::object names_of = attributes.attr(KS("columns"));
                auto has = [&](const char* c) { return py::bool_(names_of.attr(KS("__contains__"))(c)); };
                if (has("ENTITY_TYPE_NAME") && has("ENTITY_ATTR_NAME")) {
                    py::list owners = column(attributes, "ENTITY_TYPE_NAME");
                    py::list names = column(attributes, "ENTITY_ATTR_NAME");
                    py::list types = has("ATTRIBUTE_TYPE_NAME") ? column(attributes, "ATTRIBUTE_TYPE_NAME") : py::list();
                    py::list labels = has("ENTITY_ATTR_NAME_LOCALE") ? column(attributes, "ENTITY_ATTR_NAME_LOCALE")
                                                                     : py::list();
                    for (std::size_t i = 0; i < names.size(); ++i) {
                        if (!PyUnicode_Check(py::handle(owners[i]).ptr()) || !PyUnicode_Check(py::handle(names[i]).ptr()))
                            continue;
                        measures::Column c;
                        c.name = py::str(names[i]).cast<std::string>();
                        if (i < labels.size() && PyUnicode_Check(py::handle(labels[i]).ptr()))
                            c.label = py::str(labels[i]).cast<std::string>();
                        if (i < types.size() && !is_missing(types[i])) c.type = native::sql_type_text(types[i]).cast<std::string>();
                        columns_by_entity[py::str(owners[i]).cast<std::string>()].push_back(std::move(c));
                    }
                }
            }
        }
        if (!PyUnicode_Check(entity.ptr())) return none;
        auto it = columns_by_entity.find(py::str(entity).cast<std::string>());
        return it == columns_by_entity.end() ? none : it->second;
    }

    // The resolution call of one phrase; rebinds the lists and the counter, returns the element found.
    py::object resolve(py::handle svo, py::handle phrase, const char* kind, std::size_t position,
                       py::object semantic = py::object()) {
        py::object step = get(self, "determine_and_append_sentence_SO_as_entity_type_or_attribute_in_schema");
        py::tuple args = py::make_tuple(
            subject_name, verb_name, phrase, kind, svo, state("SO_entity_sequence"), position, relation_sequence,
            state("schema_attribute_sequence"), subjects, objects_to_start_with, relations, attributes,
            state("schema_entity_types"), state("schema_relations"), state("schema_entity_attributes"), synonyms_df);
        py::dict kw;
        kw["locale"] = locale;
        kw["determine_attributes_from_classification"] = determine_attributes;
        kw["enforce_schema_relations_among_entity_types"] = enforce;
        kw["DbConnector_entity"] = connector;
        if (semantic) kw["use_semantic_matching"] = semantic;
        py::tuple r = unpack(call_determine_and_append(self, step, args, kw), 6);
        subjects = r[0];
        objects = r[1];
        relations = r[2];
        attributes = r[3];
        relation_sequence = r[4];
        return r[5];
    }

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

    // Appends a word group to the modifiers of the element `last` stands for among `entity_types`
    // (the first equal one) or among the attributes (every equal one).
    void attach(py::handle last, py::handle entity_types, py::handle group) {
        if (is_entity_type_element(last)) {
            for (py::handle e : entity_types)
                if (equal(e, last)) {
                    get(e, "schema_entity_type_modifiers").attr(KS("append"))(group);
                    break;
                }
        } else if (is_attribute_element(last)) {
            for (py::handle e : attributes)
                if (equal(e, last)) get(e, "schema_attribute_modifiers").attr(KS("append"))(group);
        }
    }

    void subject_step(py::handle svo) {
        py::object terms = get(svo, "subjects");
        for (std::size_t seq = 0; seq < length(terms); ++seq) {
            subject_name_from_added();
            py::object term = terms[py::int_(seq)];
            py::list words = words_of(term);
            subject_added = py::none();
            bool resolved = false;
            if (bound_term(get(svo, "subject_tokens"), seq)) {
                consumed(term);
                continue;
            }
            // "the nationality that is most common": a relative pronoun whose copula has "most common" (or
            // "least common", "most frequent") as its complement asks for the value of the attribute the
            // clause is on that the most of its records hold, one for a singular noun.
            if (row > 0 && !antecedent.is_none() && is_attribute_element(antecedent) && words.size() == 1) {
                py::object token = token_at(svo, "subject_tokens", seq);
                const std::string w = token.is_none() ? "" : py::str(token.attr(KS("lower_"))).cast<std::string>();
                py::list used;
                std::string lemma;
                bool least = false;
                if ((w == "that" || w == "which") && superlative_of(token, used, lemma, least) &&
                    (lemma == "common" || lemma == "frequent")) {
                    py::object noun = previous_element.is(antecedent) ? previous_token : token;
                    most_common_value(antecedent, noun, used, least, svo);
                }
            }
            if (text_is(action, "perform") && row == 0) {
                for (py::handle e : subjects) get(e, "schema_entity_type_modifiers").attr(KS("append"))(words);
                resolved = true;
            } else {
                while (words.size() > 0) {
                    py::str phrase = joined(words);
                    subject_added = resolve(svo, phrase, "Subject", seq);
                    // A plural noun names its schema term in the singular ("which nationalities ...").
                    if (subject_added.is_none() && words.size() == 1) {
                        py::object token = token_at(svo, "subject_tokens", seq);
                        if (!token.is_none() && text_is(get_or(token, "tag_", py::none()), "NNS")) {
                            py::object lemma = py::str(get_or(token, "lemma_", py::str(""))).attr(KS("lower"))();
                            if (py::len(lemma) > 0 && !lemma.equal(phrase.attr(KS("lower"))()) &&
                                py::str(token.attr(KS("text"))).attr(KS("lower"))().equal(phrase.attr(KS("lower"))()))
                                subject_added = resolve(svo, lemma, "Subject", seq);
                        }
                    }
                    if (!subject_added.is_none() && has_distributive_determiner(token_at(svo, "subject_tokens", seq)))
                        distributive_subjects.append(subject_added);
                    if (!subject_added.is_none()) {
                        named_elements.append(subject_added);
                        count_word_left_out(svo, subject_added, token_at(svo, "subject_tokens", seq));
                        {
                            py::object tokens = get(svo, "subject_tokens");
                            py::object token = length(tokens) > seq ? py::object(tokens[py::int_(seq)]) : py::object(py::none());
                            if (is_entity_type_element(subject_added)) superlative_order(subject_added, token, svo);
                            previous_element = subject_added;
                            previous_token = token;
                        }
                        split_term(terms, seq, term, words.size());
                        words = py::list();
                        last_subject = subject_added;
                        resolved = true;
                    } else if (consider_not_found && !last_subject.is_none()) {
                        consumed(term);
                        attach(last_subject, subjects, words);
                        resolved = true;
                    }
                    words = without_last(words);
                }
            }
            if (!resolved) unmatched_unless_structural(term);
        }
    }

    void object_step(py::handle svo) {
        added_objects = py::list();
        py::object terms = get(svo, "objects");
        for (std::size_t seq = 0; seq < length(terms); ++seq) {
            subject_name_from_added();
            py::object term = terms[py::int_(seq)];
            py::list words = words_of(term);
            py::object tokens = get(svo, "object_tokens");
            py::object token = length(tokens) > seq ? py::object(tokens[py::int_(seq)]) : py::object(py::none());
            py::object pos = token.is_none() ? py::object(py::str("")) : get(token, "pos_");
            if (row > 0 && !antecedent.is_none() && text_is(pos, "PRON") && contains(get(svo, "subjects"), term)) {
                py::object modifiers = get(svo, "object_modifiers");
                py::object groups = length(modifiers) > seq ? py::object(modifiers[py::int_(seq)]) : py::object(py::list());
                py::object target = is_attribute_element(antecedent) ? get(antecedent, "schema_attribute_modifiers")
                                                                     : get(antecedent, "schema_entity_type_modifiers");
                for (py::handle g : groups)
                    if (truthy(g)) target.attr(KS("append"))(copy_list(py::reinterpret_borrow<py::object>(g)));
                continue;
            }
            object_added = py::none();
            if (in_total(token)) {
                consumed(term);
                continue;
            }
            const bool bound = bound_term(tokens, seq);
            const bool ordered = !bound && ordered_entity_attribute(token);
            if (bound || ordered || alphabetical_order(token)) {
                consumed(term);
                if (ordered) understood(term);
                continue;
            }
            if (period_term(svo, seq, token, term)) {
                consumed(term);
                continue;
            }
            if (year_condition(token, term)) {
                consumed(term);
                continue;
            }
            if (long(seq) == taken_term) {
                taken_term = -1;
                consumed(term);
                continue;
            }
            py::object aggregate_phrase = aggregates_next_object(svo, seq, term);
            if (!aggregate_phrase.is_none() && py::len(quantity_aggregates(svo, seq, aggregate_phrase)) > 0) {
                py::object counted = counted_attribute(svo, seq, term, token);
                if (!counted.is_none()) {
                    object_added = counted;
                    last_object = counted;
                    taken_term = long(seq) + 1;
                    consumed(term);
                    continue;
                }
            }
            if (!aggregate_phrase.is_none()) {
                pending_rank = pending_rank || (py::len(added_objects) > 0 && grouped_by_preposition(svo, seq));
                pending_quantity_aggregate = quantity_aggregates(svo, seq, aggregate_phrase);
                pending_aggregate.append(aggregate_phrase);
                aggregate_terms.append(term);
                consumed(term);
                continue;
            }
            {
                py::object qualified = qualified_attribute(svo, seq, token);
                if (!qualified.is_none()) {
                    object_added = qualified;
                    last_object = qualified;
                    consumed(term);
                    continue;
                }
            }
            bool resolved = false;
            py::object scoped = attribute_of_next_entity(svo, seq, term, token);
            if (!scoped.is_none()) {
                object_added = scoped;
                last_object = scoped;
                resolved = true;
            } else if (text_is(action, "perform") && row == 0) {
                for (py::handle e : objects) get(e, "schema_entity_type_modifiers").attr(KS("append"))(words);
                resolved = true;
            } else {
                std::vector<bool> passes = words.size() >= 2 ? std::vector<bool>{false, true} : std::vector<bool>{true};
                for (bool semantic : passes) {
                    words = words_of(term);
                    object_added = py::none();
                    py::object recorded = py::none();
                    while (words.size() > 0) {
                        py::str phrase = joined(words);
                        if (text_is(action, "chart")) {
                            py::tuple kw = keywords(locale, phrase, {"chart_type"}, synonyms_df, py::int_(100));
                            if (!nothing(kw[0]) && length(kw[1]) == 0) {
                                words = without_last(words);
                                resolved = true;
                                continue;
                            }
                        }
                        object_added = resolve(svo, phrase, "Object", seq, py::bool_(semantic));
                        // A plural noun names its schema term in the singular ("countries").
                        if (object_added.is_none() && words.size() == 1 && !token.is_none() &&
                            text_is(get_or(token, "tag_", py::none()), "NNS")) {
                            py::object lemma = py::str(get_or(token, "lemma_", py::str(""))).attr(KS("lower"))();
                            if (py::len(lemma) > 0 && !lemma.equal(phrase.attr(KS("lower"))()) &&
                                py::str(token.attr(KS("text"))).attr(KS("lower"))().equal(phrase.attr(KS("lower"))()))
                                object_added = resolve(svo, lemma, "Object", seq, py::bool_(semantic));
                        }
                        if (!object_added.is_none()) {
                            if (words.size() < length(words_of(term))) split_rest = length(terms);
                            split_term(terms, seq, term, words.size());
                            words = py::list();
                            last_object = object_added;
                            resolved = true;
                        } else if (semantic && consider_not_found && !last_object.is_none()) {
                            consumed(term);
                            bool leading_part = false;
                            if (!recorded.is_none() && length(recorded) >= words.size()) {
                                py::list lead = slice(py::reinterpret_borrow<py::list>(recorded), 0, words.size());
                                leading_part = equal(words, lead);
                            }
                            if (!leading_part) {
                                recorded = copy_list(words);
                                py::object to_record = words;
                                if (words.size() > 1) {
                                    py::str modifier_phrase = joined(words);
                                    py::tuple kw = keywords(locale, modifier_phrase,
                                                            {"object_modifier", "comparison_operand",
                                                             "conjunction_operand", "order_type"},
                                                            synonyms_df, py::int_(90));
                                    if (nothing(kw[0])) {
                                        py::list one;
                                        one.append(modifier_phrase);
                                        to_record = one;
                                    }
                                }
                                attach(last_object, objects, to_record);
                            }
                            resolved = true;
                        }
                        words = without_last(words);
                    }
                    if (!object_added.is_none()) break;
                }
            }
            if (!resolved) unmatched_unless_structural(term);
            if (!object_added.is_none() && is_entity_type_element(object_added) && !most_counted(object_added, token) &&
                !count_bounded(object_added, token))
                superlative_order(object_added, token, svo);
            else if (!object_added.is_none() && is_attribute_element(object_added) &&
                     !counted_values(object_added, token, false) && !counted_values(object_added, token, true))
                superlative_attribute_order(object_added, token, svo);
            bool rank_pending = false;
            if (!object_added.is_none() && py::len(pending_aggregate) > 0) {
                rank_pending = pending_rank;
                pending_rank = false;
                py::object target = is_attribute_element(object_added) ? get(object_added, "schema_attribute_modifiers")
                                                                        : get(object_added, "schema_entity_type_modifiers");
                // "the average number of pages": a count word before an attribute names the quantity the
                // attribute holds; the aggregate words before it apply to the attribute itself.
                py::list applied = is_attribute_element(object_added) && py::len(pending_quantity_aggregate) > 0
                                       ? pending_quantity_aggregate
                                       : pending_aggregate;
                if (!contains(target, applied)) target.attr(KS("append"))(copy_list(applied));
                pending_aggregate = py::list();
                pending_quantity_aggregate = py::list();
            }

            std::size_t rest = split_rest;
            py::object grouped_before = split_grouped;
            // "the top 5 countries by total sales": a grouping preposition before an aggregated object
            // ranks the objects before it by that aggregate.
            bool ranked_by = !object_added.is_none() && seq < original_object_count &&
                             carries_aggregate_word(object_added) &&
                             (rank_pending || grouped_by_preposition(svo, seq));
            object_checks(svo, seq);
            py::object moved = !object_added.is_none() && is_entity_type_element(object_added)
                                   ? aggregate_to_attribute(object_added)
                                   : py::object(py::none());
            if (ranked_by) rank_by(moved.is_none() ? object_added : moved);
            if (!object_added.is_none() && seq < original_object_count && has_distributive_determiner(token) &&
                !contains(state("sentence_schema_groups"), object_added) && !contains(distributive_subjects, object_added))
                distributive_subjects.append(object_added);
            if (!object_added.is_none()) {
                named_elements.append(object_added);
                count_word_left_out(svo, object_added, token);
                added_objects.append(object_added);
                previous_element = object_added;
                previous_token = token;
            }
            if (rest > seq && !object_added.is_none() && is_entity_type_element(object_added) &&
                contains(state("sentence_schema_groups"), object_added)) {
                split_grouped = object_added;
            } else if (seq == rest && !grouped_before.is_none() && !object_added.is_none() &&
                       is_attribute_element(object_added) &&
                       equal(get(object_added, "schema_attribute_subject_name"),
                             get(grouped_before, "schema_entity_type_name"))) {
                // The rest names an attribute of the grouped entity type: the groups are by that attribute.
                py::object groups = state("sentence_schema_groups");
                py::list kept;
                for (py::handle g : groups)
                    if (!equal(g, grouped_before)) kept.append(g);
                if (!contains(kept, object_added)) kept.append(object_added);
                replace_contents(groups, kept);
                split_grouped = py::none();
            }
        }
    }

    // Whether the object at `seq` hangs from a preposition (read from its token alone).
    static bool governed_by_preposition(py::handle svo, std::size_t seq) {
        py::object tokens = get(svo, "object_tokens");
        if (tokens.is_none() || seq >= length(tokens)) return false;
        py::object token = tokens[py::int_(seq)];
        if (!py::hasattr(token, KS("head"))) return false;
        py::object head = token.attr(KS("head"));
        return text_is(get_or(token, "dep_", py::none()), "pobj") && text_is(get_or(head, "pos_", py::none()), "ADP");
    }

    // Whether the object at `seq` is governed by a grouping preposition ("per country", "by genre", "for
    // each region"): the preposition, alone or with the object's determiner, is a group keyword. The
    // parser keeps no modifier for such a preposition, so its token is read.
    // "How many paragraphs in total?", "how many tracks are there overall": "in total" (and "in all")
    // only says the whole is asked; it names no aggregate of anything.
    static bool in_total(py::handle token) {
        if (token.is_none() || !py::hasattr(token, KS("head")) || !py::hasattr(token, KS("children"))) return false;
        const std::string w = py::str(get_or(token, "lower_", py::str(""))).cast<std::string>();
        if (w != "total" && w != "all") return false;
        py::object head = token.attr(KS("head"));
        if (!text_is(get_or(token, "dep_", py::none()), "pobj") || py::str(head.attr(KS("lower_"))).cast<std::string>() != "in")
            return false;
        return length(py::list(token.attr(KS("children")))) == 0;
    }

    bool grouped_by_preposition(py::handle svo, std::size_t seq) {
        py::object tokens = get(svo, "object_tokens");
        if (tokens.is_none() || seq >= length(tokens)) return false;
        py::object token = tokens[py::int_(seq)];
        if (!py::hasattr(token, KS("head"))) return false;
        // "in each city", "for every carrier": a distributive determiner asks for a group whatever
        // the preposition.
        if (has_distributive_determiner(token)) return true;
        py::object head = token.attr(KS("head"));
        if (!text_is(get_or(token, "dep_", py::none()), "pobj") || !text_is(get_or(head, "pos_", py::none()), "ADP"))
            return false;
        // "the surface area covered by countries": "by" after a passive participle names who does it,
        // no group.
        if (text_is(get_or(head, "dep_", py::none()), "agent")) return false;
        py::object preposition = py::str(head.attr(KS("text"))).attr(KS("lower"))();
        std::vector<py::object> phrases{preposition};
        for (py::handle left : token.attr(KS("lefts")))
            if (text_is(get_or(left, "dep_", py::none()), "det"))
                phrases.push_back(preposition + py::str(" ") + py::str(left.attr(KS("text"))).attr(KS("lower"))());
        for (const py::object& phrase : phrases) {
            py::tuple kw = keywords(locale, phrase, {"group_type"}, synonyms_df, py::int_(100));
            for (py::handle piece : pieces_of(kw[0]))
                if (verb_match(piece, state("group_verbs"), 80, true) >= 0) return true;
        }
        return false;
    }

    // Whether the object at `seq` is governed by "per" ("per department"); "by" orders as often as it
    // groups, and "each" is as often "all" ("the name of each warehouse"): both are left to the aggregate
    // words.
    bool grouped_per(py::handle svo, std::size_t seq) {
        py::object tokens = get(svo, "object_tokens");
        if (tokens.is_none() || seq >= length(tokens)) return false;
        py::object token = tokens[py::int_(seq)];
        if (!py::hasattr(token, KS("head"))) return false;
        py::object head = token.attr(KS("head"));
        return text_is(get_or(token, "dep_", py::none()), "pobj") &&
               py::str(head.attr(KS("lower_"))).cast<std::string>() == "per";
    }

    // The element named before `element`: the object added before it, else the subject.
    py::object element_before(py::handle element) {
        py::object before = py::none();
        for (py::handle e : added_objects) {
            if (e.is(element)) break;
            before = py::reinterpret_borrow<py::object>(e);
        }
        if (before.is_none() && !last_subject.is_none() && !last_subject.is(element)) before = last_subject;
        return before;
    }

    // Whether an attribute element's column holds numbers (not a key, a flag or a date).
    bool numeric_attribute(py::handle element) {
        py::object owner = get(element, "schema_attribute_subject_name");
        std::string attribute = py::str(get(element, "schema_attribute_name")).cast<std::string>();
        for (const comparisons::Column& c : bound_columns(owner))
            if (c.numeric && c.name == attribute) return true;
        return false;
    }

    // The answers of is_aggregate_word for the pass, by the word's text: the locale and synonyms table
    // are the pass's, and the module's own keyword identification gives one answer to one question
    // within it. Kept for a word that is an exact str while identify_keywords and define_keywords are the
    // module's own, `_pass_aggregate_words` is on and no trace lines of the keyword identification are
    // wanted (each call writes its own); any other word is asked each time.
    std::unordered_map<std::string, bool> aggregate_words;

    bool is_aggregate_word(py::handle word) {
        if (!PyUnicode_Check(word.ptr())) return false;
        std::string key;
        bool kept = false;
        if (PyUnicode_CheckExact(word.ptr()) && !log.enabled(2) && is_own("identify_keywords") &&
            is_own("define_keywords") && switch_on("_pass_aggregate_words")) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(word.ptr(), &size);
            if (utf8 == nullptr) {
                PyErr_Clear();  // a lone surrogate: asked, not kept
            } else {
                key.assign(utf8, std::size_t(size));
                kept = true;
                auto found = aggregate_words.find(key);
                if (found != aggregate_words.end()) return found->second;
            }
        }
        py::tuple kw = keywords(locale, py::str(word).attr(KS("lower"))(), {"attribute_aggregate_modifier"}, synonyms_df,
                                py::int_(100));
        const bool aggregate = !nothing(kw[0]);
        if (kept) aggregate_words.emplace(std::move(key), aggregate);
        return aggregate;
    }

    // The attribute of `entity` that a word names through an attribute row of the synonyms ("expensive"
    // for a price, "long" for a duration), else the empty text.
    std::string attribute_named_by(py::handle entity, const std::string& word) {
        if (synonyms_df.is_none() || !py::hasattr(synonyms_df, KS("columns"))) return "";
        py::list terms = synonyms_column(synonyms_df, "term");
        py::list synonyms = synonyms_column(synonyms_df, "synonym");
        py::list types = synonyms_column(synonyms_df, "keyword_type");
        py::object attributes = state("schema_entity_attributes");
        if (attributes.is_none() || !py::hasattr(attributes, KS("columns"))) return "";
        py::list owners = column(attributes, "ENTITY_TYPE_NAME");
        py::list names = column(attributes, "ENTITY_ATTR_NAME");
        for (std::size_t i = 0; i < terms.size(); ++i) {
            if (!text_is(types[i], "attribute") || !PyUnicode_Check(py::handle(synonyms[i]).ptr()) ||
                py::str(synonyms[i]).attr(KS("lower"))().cast<std::string>() != word)
                continue;
            // The schema's own spelling: a server may fold the names' case.
            std::string term = py::str(terms[i]).attr(KS("lower"))().cast<std::string>();
            for (std::size_t j = 0; j < names.size(); ++j)
                if (equal(owners[j], entity) && PyUnicode_Check(py::handle(names[j]).ptr()) &&
                    py::str(names[j]).attr(KS("lower"))().cast<std::string>() == term)
                    return py::str(names[j]).cast<std::string>();
        }
        return "";
    }

    // The attribute of `entity` a phrase names: by name or label with its word breaks as spaces,
    // underscores or nothing ("unit price": UnitPrice, "total amount": total_amount), or by a synonyms row.
    std::string attribute_of_phrase(py::handle entity, const std::string& phrase) {
        std::string found = attribute_named_by(entity, phrase);
        if (!found.empty()) return found;
        auto squeezed = [](py::handle v) {
            std::string out;
            if (!PyUnicode_Check(v.ptr())) return out;
            for (char c : py::str(v).attr(KS("lower"))().cast<std::string>())
                if (c != ' ' && c != '_') out += c;
            return out;
        };
        std::string wanted = squeezed(py::str(phrase));
        py::object attributes = state("schema_entity_attributes");
        if (wanted.empty() || attributes.is_none() || !py::hasattr(attributes, KS("columns"))) return "";
        py::list owners = column(attributes, "ENTITY_TYPE_NAME");
        py::list names = column(attributes, "ENTITY_ATTR_NAME");
        bool has_labels = py::bool_(attributes.attr(KS("columns")).attr(KS("__contains__"))("ENTITY_ATTR_NAME_LOCALE"));
        py::list labels = has_labels ? column(attributes, "ENTITY_ATTR_NAME_LOCALE")
                                     : py::list();
        for (std::size_t j = 0; j < names.size(); ++j)
            if (equal(owners[j], entity) &&
                (squeezed(names[j]) == wanted || (j < labels.size() && squeezed(labels[j]) == wanted)))
                return py::str(names[j]).cast<std::string>();
        return "";
    }

    // "the average unit price of tracks", "the total amount of orders": a term whose "of" governs the next
    // object, an entity type the synonyms name, is that entity type's attribute when it has one of that
    // name (alone or with the term's modifier words before it), not another entity type's.
    // "the average number of staff" over a column Num_of_Staff: a count word whose "of" governs the next
    // object names, with that object, the one attribute of the schema called so ("number of staff",
    // "num of staff", "staff number"), which the aggregate words before the count word aggregate; no
    // count of records. None when no attribute, or more than one, is so called.
    py::object counted_attribute(py::handle svo, std::size_t seq, py::handle term, py::handle token) {
        py::object tokens = get(svo, "object_tokens");
        py::object terms = get(svo, "objects");
        if (token.is_none() || seq + 1 >= length(tokens) || seq + 1 >= length(terms) || !PyUnicode_Check(term.ptr()))
            return py::none();
        static const std::set<std::string> kCount = {"number", "num", "no", "nr", "count"};
        if (!kCount.count(py::str(term).attr(KS("lower"))().cast<std::string>())) return py::none();
        py::object next = tokens[py::int_(seq + 1)];
        py::object next_term = terms[py::int_(seq + 1)];
        if (!PyUnicode_Check(next_term.ptr())) return py::none();
        std::vector<std::string> named = comparisons::name_words(py::str(next_term).cast<std::string>());
        std::vector<std::string> lemma_named = named;
        if (py::hasattr(next, KS("lemma_")) && !lemma_named.empty())
            lemma_named.back() = py::str(next.attr(KS("lemma_"))).attr(KS("lower"))().cast<std::string>();
        py::object attributes_table = state("schema_entity_attributes");
        if (named.empty() || attributes_table.is_none() || !py::hasattr(attributes_table, KS("columns"))) return py::none();
        py::list owners = column(attributes_table, "ENTITY_TYPE_NAME");
        py::list names = column(attributes_table, "ENTITY_ATTR_NAME");
        py::object entity = py::none(), attribute = py::none();
        for (std::size_t j = 0; j < names.size(); ++j) {
            if (!PyUnicode_Check(py::handle(names[j]).ptr()) || !PyUnicode_Check(py::handle(owners[j]).ptr())) continue;
            std::vector<std::string> words;
            bool counted = false;
            for (const std::string& w : comparisons::name_words(py::str(names[j]).cast<std::string>())) {
                if (w == "of") continue;
                if (kCount.count(w) && !counted) counted = true;
                else words.push_back(w);
            }
            if (!counted || (words != named && words != lemma_named)) continue;
            if (!entity.is_none()) return py::none();  // more than one attribute so called
            entity = py::reinterpret_borrow<py::object>(owners[j]);
            attribute = py::reinterpret_borrow<py::object>(names[j]);
        }
        // "the maximum number of final tables made" over a column Final_Table_Made: the count word before
        // the name of one attribute, a number itself, is that attribute.
        if (attribute.is_none()) {
            auto singular_words = [](std::vector<std::string> ws) {
                for (std::string& w : ws) {
                    if (w.size() > 4 && w.compare(w.size() - 3, 3, "ies") == 0) w = w.substr(0, w.size() - 3) + "y";
                    else if (w.size() > 3 && w.back() == 's' && w[w.size() - 2] != 's') w.pop_back();
                }
                return ws;
            };
            // The noun with the words qualifying it ("final tables made": its adjective and participle).
            std::vector<std::string> phrase;
            if (py::hasattr(next, KS("lefts")) && py::hasattr(next, KS("rights"))) {
                for (py::handle left : next.attr(KS("lefts"))) {
                    const std::string dep = py::str(get_or(left, "dep_", py::str(""))).cast<std::string>();
                    if (dep == "amod" || dep == "compound")
                        phrase.push_back(py::str(left.attr(KS("lower_"))).cast<std::string>());
                }
                phrase.push_back(py::str(next.attr(KS("lower_"))).cast<std::string>());
                for (py::handle right : next.attr(KS("rights")))
                    if (text_is(get_or(right, "dep_", py::none()), "acl") && text_is(get_or(right, "tag_", py::none()), "VBN"))
                        phrase.push_back(py::str(right.attr(KS("lower_"))).cast<std::string>());
            }
            const std::vector<std::string> wanted = singular_words(named), qualified = singular_words(phrase);
            for (std::size_t j = 0; j < names.size(); ++j) {
                if (!PyUnicode_Check(py::handle(names[j]).ptr()) || !PyUnicode_Check(py::handle(owners[j]).ptr())) continue;
                const std::vector<std::string> own = singular_words(comparisons::name_words(py::str(names[j]).cast<std::string>()));
                // A noun alone ("the highest number of pages") is left to the aggregate of the next object.
                if (qualified.size() < 2 || qualified == wanted || own != qualified) continue;
                if (!entity.is_none()) return py::none();
                entity = py::reinterpret_borrow<py::object>(owners[j]);
                attribute = py::reinterpret_borrow<py::object>(names[j]);
            }
            bool numeric = false;
            if (!attribute.is_none())
                for (const comparisons::Column& c : bound_columns(entity))
                    numeric = numeric || (c.numeric && c.name == py::str(attribute).cast<std::string>());
            if (!numeric) return py::none();
        }
        if (attribute.is_none()) return py::none();
        py::object aggregates = quantity_aggregates(svo, seq, py::str(term).attr(KS("lower"))() + py::str(" of"));
        py::list groups;
        groups.append(copy_list(aggregates));
        py::object owner_var = py::str(entity).attr(KS("upper"))();
        py::object made = attribute_element(entity, owner_var, attribute, groups, term);
        if (!contains(attributes, made)) attributes.attr(KS("append"))(made);
        return made;
    }

    // "the final tables made", "the maximum final tables made": a noun whose adjectives before it and
    // participle after it make, with it, the whole name of one attribute of the schema (Final_Table_Made),
    // a plural read as its singular, is that attribute; its other modifier words stay its modifiers (an
    // aggregate among them aggregates it). None for any other noun.
    py::object qualified_attribute(py::handle svo, std::size_t seq, py::handle token) {
        if (token.is_none() || !py::hasattr(token, KS("lefts")) || !py::hasattr(token, KS("rights"))) return py::none();
        std::vector<std::string> phrase;
        std::set<std::string> qualifying;
        for (py::handle left : token.attr(KS("lefts"))) {
            const std::string dep = py::str(get_or(left, "dep_", py::str(""))).cast<std::string>();
            if (dep != "amod" && dep != "compound") continue;
            const std::string lower = py::str(left.attr(KS("lower_"))).cast<std::string>();
            phrase.push_back(lower);
            qualifying.insert(lower);
        }
        phrase.push_back(py::str(token.attr(KS("lower_"))).cast<std::string>());
        bool participle = false;
        for (py::handle right : token.attr(KS("rights")))
            if (!participle && text_is(get_or(right, "dep_", py::none()), "acl") && text_is(get_or(right, "tag_", py::none()), "VBN")) {
                phrase.push_back(py::str(right.attr(KS("lower_"))).cast<std::string>());
                participle = true;
            }
        if (!participle || phrase.size() < 3) return py::none();
        auto singular_words = [](std::vector<std::string> ws) {
            for (std::string& w : ws) {
                if (w.size() > 4 && w.compare(w.size() - 3, 3, "ies") == 0) w = w.substr(0, w.size() - 3) + "y";
                else if (w.size() > 3 && w.back() == 's' && w[w.size() - 2] != 's') w.pop_back();
            }
            return ws;
        };
        const std::vector<std::string> wanted = singular_words(phrase);
        py::object table = state("schema_entity_attributes");
        if (table.is_none() || !py::hasattr(table, KS("columns"))) return py::none();
        py::list owners = column(table, "ENTITY_TYPE_NAME");
        py::list names = column(table, "ENTITY_ATTR_NAME");
        py::object entity = py::none(), attribute = py::none();
        for (std::size_t j = 0; j < names.size() && j < owners.size(); ++j) {
            if (!PyUnicode_Check(py::handle(names[j]).ptr()) || !PyUnicode_Check(py::handle(owners[j]).ptr())) continue;
            if (singular_words(comparisons::name_words(py::str(names[j]).cast<std::string>())) != wanted) continue;
            if (!attribute.is_none() && !(equal(owners[j], entity) && equal(names[j], attribute))) return py::none();
            entity = py::reinterpret_borrow<py::object>(owners[j]);
            attribute = py::reinterpret_borrow<py::object>(names[j]);
        }
        if (attribute.is_none()) return py::none();
        py::list groups;
        py::object modifiers = get(svo, "object_modifiers");
        if (length(modifiers) > seq)
            for (py::handle group : modifiers[py::int_(seq)]) {
                if (!PyList_Check(group.ptr())) continue;
                py::list kept;
                for (py::handle w : group)
                    if (!(PyUnicode_Check(w.ptr()) && qualifying.count(py::str(w).attr(KS("lower"))().cast<std::string>())))
                        kept.append(w);
                groups.append(kept);
            }
        py::object owner_var = py::str(entity).attr(KS("upper"))();
        py::object made = attribute_element(entity, owner_var, attribute, groups, attribute);
        if (!contains(attributes, made)) attributes.attr(KS("append"))(made);
        return made;
    }

    py::object attribute_of_next_entity(py::handle svo, std::size_t seq, py::handle term, py::handle token) {
        py::object tokens = get(svo, "object_tokens");
        py::object terms = get(svo, "objects");
        if (token.is_none() || !py::hasattr(token, KS("children")) || seq + 1 >= length(tokens) ||
            seq + 1 >= length(terms) || !PyUnicode_Check(term.ptr()))
            return py::none();
        py::object next = tokens[py::int_(seq + 1)];
        bool governs_next = false;
        for (py::handle child : token.attr(KS("children"))) {
            if (!text_is(get_or(child, "dep_", py::none()), "prep")) continue;
            for (py::handle grandchild : child.attr(KS("children")))
                governs_next = governs_next || (text_is(get_or(grandchild, "dep_", py::none()), "pobj") &&
                                                py::int_(grandchild.attr(KS("i"))).equal(next.attr(KS("i"))));
        }
        if (!governs_next) return py::none();
        py::list entity_type_only;
        entity_type_only.append("entity_type");
        py::object named = name("determine_schema_name_by_synonym")(" ", terms[py::int_(seq + 1)],
                                                                   py::arg("include_keyword_types") = entity_type_only,
                                                                   py::arg("synonyms_df") = synonyms_df);
        if (nothing(named)) return py::none();
        // The entity type in this schema's spelling.
        py::object types = state("schema_entity_types");
        if (types.is_none() || !py::hasattr(types, KS("columns"))) return py::none();
        py::object entity = py::none(), entity_var = py::none();
        py::list type_names = column(types, "ENTITY_TYPE_NAME");
        std::string wanted = py::str(named).attr(KS("lower"))().cast<std::string>();
        for (py::handle n : type_names)
            if (PyUnicode_Check(n.ptr()) && py::str(n).attr(KS("lower"))().cast<std::string>() == wanted) {
                entity = py::reinterpret_borrow<py::object>(n);
                break;
            }
        if (entity.is_none()) return py::none();
        py::object modifiers = get(svo, "object_modifiers");
        py::list groups = length(modifiers) > seq ? copy_list(modifiers[py::int_(seq)]) : py::list();
        std::string phrase = py::str(term).attr(KS("lower"))().cast<std::string>();
        std::string attribute = attribute_of_phrase(entity, phrase);
        if (attribute.empty())
            for (py::handle group : groups) {
                if (!PyList_Check(group.ptr())) continue;
                std::string joined_words;
                for (py::handle w : group)
                    if (PyUnicode_Check(w.ptr())) joined_words += py::str(w).attr(KS("lower"))().cast<std::string>() + " ";
                attribute = attribute_of_phrase(entity, joined_words + phrase);
                if (!attribute.empty()) break;
            }
        if (attribute.empty()) return py::none();
        py::object owner_var = py::str(entity).attr(KS("upper"))();
        py::str name_(attribute);
        py::object made = attribute_element(entity, owner_var, name_, groups, term);
        if (!contains(attributes, made)) attributes.attr(KS("append"))(made);
        return made;
    }

    // The date attributes of `entity` (a type's name, the host's, or a reflected type, whose text is its SQL
    // name, starting DATE or TIMESTAMP), in schema order.
    std::vector<std::string> date_attributes_of(py::handle entity) {
        std::vector<std::string> out;
        py::object attributes = state("schema_entity_attributes");
        if (attributes.is_none() || !py::hasattr(attributes, KS("columns")) ||
            !py::bool_(attributes.attr(KS("columns")).attr(KS("__contains__"))("ATTRIBUTE_TYPE_NAME")))
            return out;
        py::list owners = column(attributes, "ENTITY_TYPE_NAME");
        py::list names = column(attributes, "ENTITY_ATTR_NAME");
        py::list types = column(attributes, "ATTRIBUTE_TYPE_NAME");
        for (std::size_t j = 0; j < names.size(); ++j) {
            if (!equal(owners[j], entity) || py::handle(types[j]).is_none() || !PyUnicode_Check(py::handle(names[j]).ptr()))
                continue;
            std::string t = native::sql_type_text(types[j]).attr(KS("upper"))().cast<std::string>();
            if (t.rfind("DATE", 0) == 0 || t.rfind("TIMESTAMP", 0) == 0) out.push_back(py::str(names[j]).cast<std::string>());
        }
        return out;
    }

    // The attribute of `entity` that holds a year as a number or text (a word of its name is "year":
    // Year, Open_Year, Year_of_Founded, IndepYear), none when it has no such attribute. Of several, the
    // one that names the governing verb ("founded": Year_of_Founded, "opened": Open_Year), else none.
    std::string year_attribute_of(py::handle entity, py::handle governor) {
        py::object attributes = state("schema_entity_attributes");
        if (attributes.is_none() || !py::hasattr(attributes, KS("columns"))) return "";
        py::list owners = column(attributes, "ENTITY_TYPE_NAME");
        py::list names = column(attributes, "ENTITY_ATTR_NAME");
        auto lowered = [](const std::string& t) {
            std::string out;
            for (char c : t) out += char(std::tolower(static_cast<unsigned char>(c)));
            return out;
        };
        // The words of a name: broken at underscores, spaces and a capital after a small letter.
        auto name_words = [&](const std::string& n) {
            std::vector<std::string> out;
            std::string w;
            for (std::size_t i = 0; i < n.size(); ++i) {
                const char c = n[i];
                const bool brk = c == '_' || c == ' ' || c == '-';
                const bool camel = i > 0 && std::isupper(static_cast<unsigned char>(c)) &&
                                   std::islower(static_cast<unsigned char>(n[i - 1]));
                if ((brk || camel) && !w.empty()) {
                    out.push_back(lowered(w));
                    w.clear();
                }
                if (!brk) w += c;
            }
            if (!w.empty()) out.push_back(lowered(w));
            return out;
        };
        std::vector<std::pair<std::string, std::vector<std::string>>> found;
        for (std::size_t j = 0; j < names.size(); ++j) {
            if (!equal(owners[j], entity) || !PyUnicode_Check(py::handle(names[j]).ptr())) continue;
            std::string n = py::str(names[j]).cast<std::string>();
            std::vector<std::string> words = name_words(n);
            if (std::find(words.begin(), words.end(), "year") != words.end()) found.emplace_back(n, words);
        }
        if (found.size() == 1) return found.front().first;
        if (found.empty() || governor.is_none() || !py::hasattr(governor, KS("lemma_"))) return "";
        const std::string lemma = lowered(py::str(governor.attr(KS("lemma_"))).cast<std::string>());
        if (lemma.size() < 3) return "";
        std::string chosen;
        for (const auto& [n, words] : found)
            for (const auto& w : words)
                if (w != "year" && w.size() >= 3 && (w.rfind(lemma, 0) == 0 || lemma.rfind(w, 0) == 0)) {
                    if (!chosen.empty() && chosen != n) return "";
                    chosen = n;
                }
        return chosen;
    }

    // The first date attribute of `entity`, else the empty text.
    std::string date_attribute_of(py::handle entity) {
        std::vector<std::string> dates = date_attributes_of(entity);
        return dates.empty() ? "" : dates.front();
    }

    // A year a preposition governs ("the orders of 2024", "the employees hired after 2020") restricts the
    // records before it to that year, or to the years after or before it when the preposition is a
    // comparison word. The date compared is the one the governing verb names ("hired": the hire date),
    // else the record's first date. The condition becomes an attribute element of two or one bounds.
    bool year_condition(py::handle token, py::handle term) {
        if (token.is_none() || !py::hasattr(token, KS("head")) || !PyUnicode_Check(term.ptr())) return false;
        std::string word = py::str(term).cast<std::string>();
        if (word.size() != 4 || !py::bool_(py::str(term).attr(KS("isdecimal"))())) return false;
        int year = std::stoi(word);
        if (year < 1000 || year > 2999 || !text_is(get_or(token, "dep_", py::none()), "pobj")) return false;
        py::object preposition = token.attr(KS("head"));
        if (!text_is(get_or(preposition, "pos_", py::none()), "ADP")) return false;
        py::object target = !last_object.is_none() ? last_object : last_subject;
        if (target.is_none() || !is_entity_type_element(target)) return false;
        py::object entity = get(target, "schema_entity_type_name");
        py::object governor = preposition.attr(KS("head"));
        std::string attribute;
        if (text_is(get_or(governor, "pos_", py::none()), "VERB")) {
            attribute = attribute_named_by(entity, py::str(governor.attr(KS("text"))).attr(KS("lower"))().cast<std::string>());
            if (attribute.empty())
                attribute = attribute_named_by(entity, py::str(governor.attr(KS("lemma_"))).attr(KS("lower"))().cast<std::string>());
        }
        if (attribute.empty()) attribute = date_attribute_of(entity);
        // No date: an attribute that holds the year itself ("concerts in 2014": Year, "museums opened after
        // 2010": Open_Year), compared with the year as a number.
        const bool whole_year = attribute.empty();
        if (whole_year) attribute = year_attribute_of(entity, governor);
        if (attribute.empty()) return false;
        py::tuple kw = keywords(locale, py::str(preposition.attr(KS("text"))).attr(KS("lower"))(), {"comparison_operand"},
                                synonyms_df, py::int_(100));
        py::list modifiers;
        if (whole_year) {
            py::list group;
            if (text_is(kw[0], "larger")) group.append(py::str("larger"));
            else if (text_is(kw[0], "smaller")) group.append(py::str("smaller"));
            else group.append(py::str("equal"));
            group.append(py::str(word));
            modifiers.append(group);
        } else {
            auto bound = [](std::initializer_list<const char*> words, int y) {
                py::list group;
                for (const char* w : words) group.append(py::str(w));
                group.append(py::str(std::to_string(y) + "-01-01"));
                return group;
            };
            if (text_is(kw[0], "larger")) {
                modifiers.append(bound({"larger", "equal"}, year + 1));
            } else if (text_is(kw[0], "smaller")) {
                modifiers.append(bound({"smaller"}, year));
            } else {
                modifiers.append(bound({"larger", "equal"}, year));
                modifiers.append(bound({"and", "smaller"}, year + 1));
            }
        }
        py::object made = attribute_element(entity, get(target, "schema_entity_type_var_name"), py::str(attribute),
                                             modifiers, term);
        if (!contains(attributes, made)) attributes.attr(KS("append"))(made);
        return true;
    }

    // Whether the term at `seq` of a token list stands for a number, date or operator word of a bound.
    bool bound_term(py::handle tokens, std::size_t seq) {
        if (bound_tokens.empty() || tokens.is_none() || seq >= length(tokens)) return false;
        py::object token = tokens[py::int_(seq)];
        if (!py::hasattr(token, KS("i")) || !py::hasattr(token, KS("doc"))) return false;
        std::uintptr_t doc = reinterpret_cast<std::uintptr_t>(token.attr(KS("doc")).ptr());
        return bound_tokens.count({doc, py::cast<long>(token.attr(KS("i")))}) > 0;
    }

    // The vocabulary of bounds of a synonyms table, read once while the table lives.
    const comparisons::Vocabulary& bound_vocabulary() {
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
    std::vector<py::object> sentence_docs() {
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
    static bool exported_words(const py::object& doc, std::vector<comparisons::Word>& words) {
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
    static const std::vector<comparisons::Word>& words_of_doc(const py::object& doc) {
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

    void find_bounds() {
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
    std::optional<std::pair<py::object, py::object>> bound_target(const comparisons::Condition& c,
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
    std::vector<comparisons::Column> bound_columns(py::handle entity) {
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
    int bound_column(const comparisons::Condition& c, py::handle entity, const std::vector<comparisons::Column>& cols,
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

    static py::list bound_group(const comparisons::Bound& b, bool joined) {
        py::list group;
        if (joined) group.append(py::str("and"));
        if (b.op[0] == '>') group.append(py::str("larger"));
        if (b.op[0] == '<') group.append(py::str("smaller"));
        if (b.op.back() == '=') group.append(py::str("equal"));
        group.append(py::str(b.value));
        return group;
    }

    bool apply_bound(const comparisons::Condition& c, const std::vector<std::string>& sentence_words, py::handle svo) {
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
    void apply_bounds(py::handle svo) {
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
    bool counts_records(long k, const std::vector<std::string>& sentence_words) {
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

    // The date attribute of `entity` a verb names ("hired": hire_date, "shipped": shipped_on): by a
    // synonyms row, else the first date attribute whose name starts with the verb's lemma.
    std::string date_attribute_of_verb(py::handle entity, py::handle verb) {
        if (verb.is_none()) return "";
        for (const char* field : {"text", "lemma_"}) {
            std::string word = py::str(get_or(verb, field, py::str(""))).attr(KS("lower"))().cast<std::string>();
            std::string found = word.empty() ? "" : attribute_named_by(entity, word);
            if (!found.empty()) return found;
        }
        std::string lemma = py::str(get_or(verb, "lemma_", py::str(""))).attr(KS("lower"))().cast<std::string>();
        if (lemma.size() < 3) return "";
        for (const std::string& n : date_attributes_of(entity))
            if (py::str(n).attr(KS("lower"))().cast<std::string>().rfind(lemma, 0) == 0) return n;
        return "";
    }

    // Groups the records of the element before (or the subject) by a calendar period of their date:
    // the date the verb names, else the record's first date. The group is an attribute element over
    // that date whose variable name carries the period, which the command writers read. A sentence
    // that aggregates nothing counts the records of each period ("shipments per year").
    bool period_group(py::handle svo, const std::string& period, py::handle word, py::handle verb) {
        py::object target = !last_object.is_none() ? last_object : last_subject;
        if (target.is_none()) return false;
        py::object entity, owner_var;
        if (is_entity_type_element(target)) {
            entity = get(target, "schema_entity_type_name");
            owner_var = get(target, "schema_entity_type_var_name");
        } else if (is_attribute_element(target)) {
            entity = get(target, "schema_attribute_subject_name");
            owner_var = get(target, "schema_attribute_subject_var_name");
        } else {
            return false;
        }
        // An entity type with an attribute of that very name ("year") is grouped by it as by any other.
        if (!attribute_called(entity, py::str(word).attr(KS("lower"))().cast<std::string>()).empty()) return false;
        std::string attribute = date_attribute_of_verb(entity, verb);
        if (attribute.empty()) attribute = date_attribute_of(entity);
        if (attribute.empty()) return false;
        py::str name_(attribute);
        std::string suffix = "__PER_" + py::str(period).attr(KS("upper"))().cast<std::string>();
        py::object made = name("schema_attribute_class")(
            py::arg("schema_attribute_name") = name_,
            py::arg("schema_attribute_var_name") = owner_var + py::str("_") + name_.attr(KS("upper"))() + py::str(suffix),
            py::arg("schema_attribute_label") = py::str(period), py::arg("schema_attribute_subject_name") = entity,
            py::arg("schema_attribute_subject_var_name") = owner_var, py::arg("schema_attribute_modifiers") = py::list(),
            py::arg("match_probability") = 100, py::arg("svo_name") = word);
        if (!contains(attributes, made)) attributes.attr(KS("append"))(made);
        py::object groups = state("sentence_schema_groups");
        if (!contains(groups, made)) groups.attr(KS("append"))(made);
        if (is_entity_type_element(target) && !asks_for_aggregate(svo) && !carries_aggregate_word(target)) {
            py::list count;
            count.append(py::str("count"));
            get(target, "schema_entity_type_modifiers").attr(KS("append"))(count);
        }
        return true;
    }

    // Whether a word is an ordering word ("sort", "order").
    bool orders_by(py::handle word) {
        if (!PyUnicode_Check(word.ptr()) || py::len(word) == 0) return false;
        py::tuple kw = keywords(locale, word, {"order_type"}, synonyms_df);
        for (py::handle piece : pieces_of(kw[0]))
            if (verb_match(piece, state("order_verbs"), 80, true) >= 0) return true;
        return false;
    }

    // An object term that is a period noun under a grouping preposition or "each"/"every".
    bool period_term(py::handle svo, std::size_t seq, py::handle token, py::handle term) {
        if (!PyUnicode_Check(term.ptr()) || token.is_none()) return false;
        std::string word = py::str(term).attr(KS("lower"))().cast<std::string>();
        std::string period = period_of_word(word, true);
        if (period.empty()) return false;
        bool noun = !period_of_word(word, false).empty();
        if (noun && !(grouped_by_preposition(svo, seq) || has_distributive_determiner(token))) return false;
        // "sort the orders by year", "invoices ordered by year": an ordering, not figures per year.
        {
            py::object verbs = get(svo, "verb_tokens");
            if (length(verbs) > 0 && is_order_verb(verbs[py::int_(0)])) return false;
            if (orders_by(verb_name)) return false;
            if (py::hasattr(token, KS("head"))) {
                py::object governor = token.attr(KS("head")).attr(KS("head"));
                if (is_order_verb(governor)) return false;
                if (text_is(get_or(governor, "pos_", py::none()), "NOUN") && is_order_verb(governor.attr(KS("head"))))
                    return false;
            }
        }
        py::object verbs = get(svo, "verb_tokens");
        py::object verb = length(verbs) > 0 ? py::object(verbs[py::int_(0)]) : py::object(py::none());
        return period_group(svo, period, term, verb);
    }

    static py::object token_at(py::handle svo, const char* field, std::size_t seq) {
        py::object tokens = get_or(svo, field, py::none());
        if (tokens.is_none() || seq >= length(tokens)) return py::none();
        return tokens[py::int_(seq)];
    }

    void distributive_groups(py::handle svo) {
        if (py::len(distributive_subjects) == 0) return;
        bool aggregates = asks_for_aggregate(svo);
        for (py::handle e : added_objects) aggregates = aggregates || carries_aggregate_word(e) || counted_element(e);
        py::object groups = state("sentence_schema_groups");
        for (py::handle e : distributive_subjects)
            if (aggregates && !carries_aggregate_word(e) && !contains(groups, e)) groups.attr(KS("append"))(e);
        distributive_subjects = py::list();
    }

    // Whether an element is aggregated: an aggregate word among its modifiers, one word or several
    // ("number of", "how many").
    bool counted_element(py::handle element) {
        if (carries_aggregate_word(element)) return true;
        const char* field = is_attribute_element(element) ? "schema_attribute_modifiers" : "schema_entity_type_modifiers";
        py::object groups_of = py::getattr(element, field, py::none());
        if (groups_of.is_none() || !PyList_Check(groups_of.ptr())) return false;
        for (py::handle group : groups_of)
            if (PyList_Check(group.ptr()) && py::len(group) > 1 && !is_order_group(group) &&
                is_aggregate_word(py::str(" ").attr(KS("join"))(group)))
                return true;
        return false;
    }

    // "the document ids along with the number of paragraphs": records whose noun the count word's "of"
    // governs are counted, though the parse kept no term of the count word. Only a count word with no
    // words before it but its determiner (a superlative or another aggregate has rules of its own).
    void count_word_left_out(py::handle svo, py::handle element, py::handle token) {
        if (token.is_none() || !is_entity_type_element(element) || counted_element(element) ||
            !py::hasattr(token, KS("head")) || !text_is(get_or(token, "dep_", py::none()), "pobj"))
            return;
        py::object of = token.attr(KS("head"));
        py::object count = of.attr(KS("head"));
        const std::string noun = py::str(count.attr(KS("lower_"))).cast<std::string>();
        if (py::str(of.attr(KS("lower_"))).cast<std::string>() != "of" || count.is(of) ||
            !(noun == "number" || noun == "count"))
            return;
        for (py::handle left : count.attr(KS("lefts")))
            if (!text_is(get_or(left, "dep_", py::none()), "det")) return;
        for (const char* field : {"subjects", "objects"})
            for (py::handle term : get(svo, field))
                for (py::handle w : words_of(term))
                    if (py::str(w).attr(KS("lower"))().cast<std::string>() == noun) return;
        py::list words;
        words.append(py::str(noun + " of"));
        if (!is_aggregate_word(words[0])) return;
        get(element, "schema_entity_type_modifiers").attr(KS("append"))(words);
        log(1, "records counted by a count word the parse left out:", element);
    }

    // Whether a noun is an aggregate's: an aggregate word itself ("number", "total") or qualified by one
    // ("the total sales").
    bool aggregate_noun(py::handle noun) {
        const std::string w = py::str(noun.attr(KS("lower_"))).cast<std::string>();
        if (is_aggregate_word(py::str(w)) || is_aggregate_word(py::str(w + " of"))) return true;
        for (py::handle left : noun.attr(KS("lefts")))
            if (text_is(get_or(left, "dep_", py::none()), "amod") && is_aggregate_word(left.attr(KS("lower_"))))
                return true;
        return false;
    }

    // A word that refers an aggregate to each record named before it: "the corresponding number of
    // orchestras", "the total sales of their songs" ("their" of the noun an aggregate's "of" governs).
    bool refers_aggregate_back(py::handle word) {
        const std::string w = py::str(word.attr(KS("lower_"))).cast<std::string>();
        const std::string dep = py::str(get_or(word, "dep_", py::str(""))).cast<std::string>();
        py::object head = word.attr(KS("head"));
        if ((w == "corresponding" || w == "respective") && dep == "amod") return aggregate_noun(head);
        if ((w == "their" || w == "its") && dep == "poss") {
            py::object of = head.attr(KS("head"));
            if (text_is(get_or(head, "dep_", py::none()), "pobj") && py::str(of.attr(KS("lower_"))).cast<std::string>() == "of" &&
                !py::object(of.attr(KS("head"))).is(of))
                return aggregate_noun(of.attr(KS("head")));
        }
        return false;
    }

    // "the template type codes and the number of templates for each", "how many documents correspond to
    // each", "the number of paragraphs in each": "each" standing alone as a noun is each of the records or
    // values the sentence named first, which are grouped when the sentence aggregates and names no group;
    // as are the records an aggregate refers back to ("the corresponding number of", "of their songs").
    void pronoun_groups() {
        py::object groups = state("sentence_schema_groups");
        if (groups.is_none() || py::len(groups) > 0) return;
        bool pronoun = false;
        std::set<std::uintptr_t> seen;
        for (py::handle svo : svos)
            for (const char* field : {"subject_tokens", "object_tokens", "verb_tokens"}) {
                py::object tokens = get_or(svo, field, py::none());
                if (tokens.is_none()) continue;
                for (py::handle t : tokens) {
                    if (pronoun || !py::hasattr(t, KS("doc"))) continue;
                    py::object doc = t.attr(KS("doc"));
                    if (!seen.insert(reinterpret_cast<std::uintptr_t>(doc.ptr())).second) continue;
                    for (py::handle word : doc) {
                        const std::string w = py::str(word.attr(KS("lower_"))).cast<std::string>();
                        if ((w == "each" || w == "every") && !text_is(get_or(word, "dep_", py::none()), "det") &&
                            text_is(get_or(word, "pos_", py::none()), "PRON"))
                            pronoun = true;
                        else if (refers_aggregate_back(word))
                            pronoun = true;
                    }
                }
            }
        if (!pronoun) return;
        bool aggregates = false;
        py::object first = py::none();
        for (py::handle e : named_elements) {
            if (!(is_attribute_element(e) || is_entity_type_element(e))) continue;
            if (counted_element(e)) aggregates = true;
            else if (first.is_none()) first = py::reinterpret_borrow<py::object>(e);
        }
        if (!aggregates || first.is_none()) return;
        log(1, "records named first grouped for a pronoun \"each\":", first);
        groups.attr(KS("append"))(first);
        foreign_key_groups_to_entities();
    }

    // "the record formats of orchestras in ascending order of count", "the formats sorted by their
    // frequency": an order by the count or frequency of nothing named counts the records of the attribute
    // the sentence named first per its values, which are grouped and ordered by that count (ascending
    // unless the sentence says descending).
    void ordered_by_count() {
        py::object groups = state("sentence_schema_groups");
        if (groups.is_none() || py::len(groups) > 0) return;
        bool asked = false, descending = false;
        std::set<std::uintptr_t> seen;
        for (py::handle svo : svos)
            for (const char* field : {"subject_tokens", "object_tokens", "verb_tokens"}) {
                py::object tokens = get_or(svo, field, py::none());
                if (tokens.is_none()) continue;
                for (py::handle t : tokens) {
                    if (!py::hasattr(t, KS("doc"))) continue;
                    py::object doc = t.attr(KS("doc"));
                    if (!seen.insert(reinterpret_cast<std::uintptr_t>(doc.ptr())).second) continue;
                    for (py::handle word : doc) {
                        const std::string w = py::str(word.attr(KS("lower_"))).cast<std::string>();
                        if (w == "descending" || w == "decreasing") descending = true;
                        if ((w != "count" && w != "frequency") || !text_is(get_or(word, "dep_", py::none()), "pobj"))
                            continue;
                        bool of_something = false;
                        for (py::handle child : word.attr(KS("children")))
                            of_something = of_something || text_is(get_or(child, "dep_", py::none()), "prep");
                        if (of_something) continue;
                        py::object preposition = word.attr(KS("head"));
                        py::object head = preposition.attr(KS("head"));
                        const std::string p = py::str(preposition.attr(KS("lower_"))).cast<std::string>();
                        const std::string h = py::str(head.attr(KS("lemma_"))).attr(KS("lower"))().cast<std::string>();
                        if ((p == "of" && h == "order") || (p == "by" && (h == "sort" || h == "order" || h == "rank")))
                            asked = true;
                    }
                }
            }
        if (!asked) return;
        py::object grouped = py::none();
        for (py::handle e : named_elements)
            if (grouped.is_none() && is_attribute_element(e) && !counted_element(e))
                grouped = py::reinterpret_borrow<py::object>(e);
        if (grouped.is_none()) return;
        py::object owner = get(grouped, "schema_attribute_subject_name");
        py::object counted = py::none();
        for (const py::object& list : {subjects, objects})
            for (py::handle e : list)
                if (counted.is_none() && is_entity_type_element(e) && equal(get(e, "schema_entity_type_name"), owner))
                    counted = py::reinterpret_borrow<py::object>(e);
        if (counted.is_none()) return;
        log(1, "records counted per value for an order by their count:", grouped);
        count_per_group(counted, grouped, py::none(), !descending);
    }

    py::object referenced_entity(py::handle owner, py::handle attribute) {
        return foreign_key_target(state("schema_relations"), owner, attribute);
    }

    // A group by a foreign key ("per client", read as a shipment's client_id) is a group by the
    // entity type it refers to, shown by its own title and joined, not by the key's numbers.
    void foreign_key_groups_to_entities() {
        py::object groups = state("sentence_schema_groups");
        if (groups.is_none() || py::len(groups) == 0) return;
        py::list kept;
        bool changed = false;
        for (py::handle g : groups) {
            py::object referenced = is_attribute_element(g) ? referenced_entity(get(g, "schema_attribute_subject_name"),
                                                                                get(g, "schema_attribute_name"))
                                                            : py::object(py::none());
            if (referenced.is_none()) {
                kept.append(g);
                continue;
            }
            changed = true;
            py::object entity = entity_element_named(subjects, objects, referenced);
            if (entity.is_none()) {
                entity = new_entity_element(referenced, g);
                objects.attr(KS("append"))(entity);
            }
            if (!contains(kept, entity)) kept.append(entity);
            // The key itself is no longer asked for unless the sentence filters by it.
            if (py::len(get(g, "schema_attribute_modifiers")) == 0) {
                py::list others;
                for (py::handle a : attributes)
                    if (!(is_attribute_element(a) && equal(a, g))) others.append(a);
                replace_contents(attributes, others);
            }
        }
        if (changed) replace_contents(groups, kept);
    }

    // Modifier groups that hold nothing but the words joining a noun to the sentence ("with their").
    static bool only_joining_words(py::handle modifiers) {
        static const std::set<std::string> joining = {"with", "of", "their", "its", "his", "her", "the", "a",
                                                      "an", "and", "from", "to", "including", "together"};
        for (py::handle group : modifiers) {
            if (!PyList_Check(group.ptr())) return false;
            for (py::handle word : group) {
                if (!PyUnicode_Check(word.ptr())) return false;
                std::string w = py::str(word).attr(KS("lower"))().cast<std::string>();
                if (!joining.count(w)) return false;
            }
        }
        return true;
    }

    // A foreign key asked for by the role it names ("the messages with their sender": sender_id) is the
    // record it refers to, shown by its own title and joined through that key (the join takes the key
    // whose words the sentence says), not the key's numbers. A key the sentence filters by, aggregates,
    // or names as a key ("the sender id") stays.
    void foreign_key_attributes_to_entities() {
        if (attributes.is_none() || py::len(attributes) == 0) return;
        py::object groups = state("sentence_schema_groups");
        py::list others;
        bool changed = false;
        for (py::handle a : attributes) {
            py::object referenced = py::none();
            if (is_attribute_element(a) && only_joining_words(get(a, "schema_attribute_modifiers")) &&
                !(groups && !groups.is_none() && contains(groups, a))) {
                bool said_as_key = false;
                py::object said = get_or(a, "svo_name", py::str(""));
                if (PyUnicode_Check(said.ptr()))
                    for (const std::string& w : comparisons::name_words(py::cast<std::string>(said)))
                        said_as_key = said_as_key || w == "id" || w == "ids" || w == "key" || w == "keys";
                if (!said_as_key)
                    referenced = referenced_entity(get(a, "schema_attribute_subject_name"), get(a, "schema_attribute_name"));
            }
            if (referenced.is_none()) {
                others.append(a);
                continue;
            }
            changed = true;
            if (!entity_element_named(subjects, objects, referenced).is_none()) continue;
            objects.attr(KS("append"))(new_entity_element(referenced, a));
        }
        if (changed) replace_contents(attributes, others);
    }

    // "hired each year", "shipped monthly": a period the verb's own modifiers name.
    void verb_periods(py::handle svo) {
        py::object verbs = get(svo, "verb_tokens");
        if (length(verbs) == 0) return;
        py::object verb = verbs[py::int_(0)];
        if (verb.is_none() || !py::hasattr(verb, KS("children"))) return;
        for (py::handle child : verb.attr(KS("children"))) {
            std::string dep = py::str(get_or(child, "dep_", py::str(""))).cast<std::string>();
            if (dep != "npadvmod" && dep != "advmod" && dep != "obl" && dep != "nmod") continue;
            py::object word = py::str(child.attr(KS("text")));
            std::string lowered = word.attr(KS("lower"))().cast<std::string>();
            std::string period = period_of_word(lowered, dep == "advmod");
            if (period.empty() || (dep != "advmod" && !has_distributive_determiner(child))) continue;
            if (contains(state("sentence_schema_modifier_consumed_svo_terms"), word)) continue;
            if (period_group(svo, period, word, verb)) consumed(word);
        }
    }

    // "the monthly total of invoices", "yearly sales": an adverb or adjective of frequency among the
    // terms' modifiers asks for the period; it leaves the modifiers (it is no value to filter by).
    void modifier_periods(py::handle svo) {
        std::vector<std::string> done;
        for (const char* field : {"object_modifiers", "subject_modifiers"}) {
            py::object per_term = get_or(svo, field, py::none());
            if (per_term.is_none()) continue;
            py::object terms = get_or(svo, std::string(field) == "object_modifiers" ? "objects" : "subjects", py::none());
            std::size_t seq = 0;
            for (py::handle groups : per_term) {
                py::object term = !terms.is_none() && seq < length(terms) ? py::object(terms[py::int_(seq)]) : py::object(py::none());
                ++seq;
                if (!PyList_Check(groups.ptr())) continue;
                for (py::handle group : groups) {
                    if (!PyList_Check(group.ptr())) continue;
                    for (py::handle word : group) {
                        if (!PyUnicode_Check(word.ptr())) continue;
                        std::string lowered = py::str(word).attr(KS("lower"))().cast<std::string>();
                        if (!period_of_word(lowered, false).empty()) continue;  // a noun: not alone
                        // "the total monthly salary": the word is part of an attribute's name
                        // (monthly_salary), no period.
                        if (!term.is_none() && PyUnicode_Check(term.ptr()) &&
                            writes_whole_attribute_name(py::str(word) + py::str(" ") + py::str(term)))
                            continue;
                        std::string period = period_of_word(lowered, true);
                        if (period.empty() || std::find(done.begin(), done.end(), period) != done.end()) continue;
                        py::object verbs = get(svo, "verb_tokens");
                        py::object verb = length(verbs) > 0 ? py::object(verbs[py::int_(0)]) : py::object(py::none());
                        if (!period_group(svo, period, word, verb)) continue;
                        done.push_back(period);
                        drop_modifier_word(word);
                    }
                }
            }
        }
    }

    // Takes a word out of the modifier groups of every element of the sentence so far.
    void drop_modifier_word(py::handle word) {
        for (const py::object& list : {subjects, objects, attributes})
            for (py::handle e : list) {
                const char* field = is_attribute_element(e)     ? "schema_attribute_modifiers"
                                    : is_entity_type_element(e) ? "schema_entity_type_modifiers"
                                                                : nullptr;
                if (!field) continue;
                py::object groups = py::getattr(e, field, py::none());
                if (groups.is_none() || !PyList_Check(groups.ptr())) continue;
                py::list kept;
                bool changed = false;
                for (py::handle g : groups) {
                    if (!PyList_Check(g.ptr())) {
                        kept.append(g);
                        continue;
                    }
                    py::list words;
                    for (py::handle w : g)
                        if (w.equal(word)) changed = true;
                        else words.append(w);
                    if (py::len(words) > 0) kept.append(words);
                }
                if (changed) py::setattr(e, field, kept);
            }
    }

    // The objects before `ranked` are its groups, ordered by it (highest first under "top").
    void rank_by(py::handle ranked) {
        py::object groups = state("sentence_schema_groups");
        py::object orders = state("sentence_schema_orders");
        bool top = false;
        for (py::handle e : added_objects) {
            if (carries_aggregate_word(e)) continue;
            top = top || has_top_word(e);
            if (!contains(groups, e)) groups.attr(KS("append"))(e);
        }
        if (contains(orders, ranked)) return;
        if (top) {
            py::list descending;
            descending.append(py::str("descending"));
            get(ranked, is_attribute_element(ranked) ? "schema_attribute_modifiers" : "schema_entity_type_modifiers")
                .attr(KS("append"))(descending);
        }
        orders.attr(KS("append"))(ranked);
    }

    // The attribute of `entity` whose name or label is `word`, or that a synonyms row gives for it.
    std::string attribute_called(py::handle entity, const std::string& word) {
        std::string found = attribute_named_by(entity, word);
        if (!found.empty()) return found;
        py::object attributes = state("schema_entity_attributes");
        if (attributes.is_none() || !py::hasattr(attributes, KS("columns"))) return "";
        py::list owners = column(attributes, "ENTITY_TYPE_NAME");
        py::list names = column(attributes, "ENTITY_ATTR_NAME");
        bool has_labels = py::bool_(attributes.attr(KS("columns")).attr(KS("__contains__"))("ENTITY_ATTR_NAME_LOCALE"));
        py::list labels = has_labels ? column(attributes, "ENTITY_ATTR_NAME_LOCALE")
                                     : py::list();
        auto lowered = [](py::handle v) {
            return PyUnicode_Check(v.ptr()) ? py::str(v).attr(KS("lower"))().cast<std::string>() : std::string();
        };
        for (std::size_t j = 0; j < names.size(); ++j)
            if (equal(owners[j], entity) &&
                (lowered(names[j]) == word || (j < labels.size() && lowered(labels[j]) == word)))
                return py::str(names[j]).cast<std::string>();
        return "";
    }

    // "the total sales", "the total of invoices": an entity type under an aggregate other than a count
    // stands for its attribute that the aggregate word names (an order's total amount, an invoice's
    // total); the aggregate moves to that attribute, and the entity type stays for its joins.
    // The attribute of `entity` that the last words of the element's own term name, when the term
    // has more words than one ("shipment cost": cost), else "".
    std::string attribute_in_term(py::handle element, py::handle entity) {
        py::object term = get_or(element, "svo_name", py::none());
        if (!PyUnicode_Check(term.ptr())) return "";
        py::list words = words_of(term);
        for (std::size_t from = 1; from < words.size(); ++from) {
            std::string phrase = joined(slice(words, from, words.size())).attr(KS("lower"))().cast<std::string>();
            std::string found = attribute_of_phrase(entity, phrase);
            if (found.empty()) found = attribute_called(entity, phrase);
            if (!found.empty()) return found;
        }
        return "";
    }

    py::object aggregate_to_attribute(py::handle element) {
        py::object modifiers = get(element, "schema_entity_type_modifiers");
        py::object entity = get(element, "schema_entity_type_name");
        for (py::handle group : modifiers) {
            if (!PyList_Check(group.ptr()) || is_order_group(group)) continue;
            for (py::handle word : group) {
                if (!PyUnicode_Check(word.ptr())) continue;
                py::object lowered = py::str(word).attr(KS("lower"))();
                py::tuple kw = keywords(locale, lowered, {"attribute_aggregate_modifier"}, synonyms_df, py::int_(100));
                if (nothing(kw[0])) continue;
                if (text_is(kw[0], "count")) return py::none();
                std::string attribute = attribute_called(entity, lowered.cast<std::string>());
                // "the average shipment cost": the noun's own words after the entity type's name
                // the attribute ("cost" of a shipment).
                if (attribute.empty()) attribute = attribute_in_term(element, entity);
                if (attribute.empty()) continue;
                py::list kept;
                for (py::handle g : modifiers) {
                    if (!PyList_Check(g.ptr())) {
                        kept.append(g);
                        continue;
                    }
                    py::list words;
                    for (py::handle w : g)
                        if (!w.equal(word)) words.append(w);
                    if (py::len(words) > 0) kept.append(words);
                }
                py::setattr(element, "schema_entity_type_modifiers", kept);
                py::list aggregate;
                aggregate.append(lowered);
                py::list attribute_modifiers;
                attribute_modifiers.append(aggregate);
                py::object owner_var = get(element, "schema_entity_type_var_name");
                py::str name_(attribute);
                py::object made = attribute_element(entity, owner_var, name_, attribute_modifiers, lowered);
                attributes.attr(KS("append"))(made);
                return made;
            }
        }
        return py::none();
    }

    bool has_top_word(py::handle element) {
        const char* field = is_attribute_element(element) ? "schema_attribute_modifiers" : "schema_entity_type_modifiers";
        py::object groups_of = py::getattr(element, field, py::none());
        if (groups_of.is_none()) return false;
        for (py::handle group : groups_of)
            if (PyList_Check(group.ptr()))
                for (py::handle word : group) {
                    if (!PyUnicode_Check(word.ptr())) continue;
                    py::tuple kw = keywords(locale, py::str(word).attr(KS("lower"))(), {"limit_operand"}, synonyms_df,
                                            py::int_(100));
                    if (text_is(kw[0], "top")) return true;
                }
        return false;
    }

    // Whether a token is a verb of ordering ("sorted", "ordered", "rank"): by its lemma, or an order
    // keyword of the synonyms.
    static bool is_order_lemma(py::handle token) {
        if (token.is_none() || !py::hasattr(token, KS("lemma_"))) return false;
        // "count the orders by status": the noun "orders" (lemma "order") is the records, no ordering.
        std::string pos = py::str(get_or(token, "pos_", py::str(""))).cast<std::string>();
        if ((pos == "NOUN" || pos == "PROPN") && !text_is(get_or(token, "dep_", py::none()), "ROOT")) return false;
        std::string lemma = py::str(token.attr(KS("lemma_"))).attr(KS("lower"))().cast<std::string>();
        return lemma == "sort" || lemma == "order" || lemma == "rank" || lemma == "arrange";
    }

    bool is_order_verb(py::handle token) {
        if (token.is_none() || !py::hasattr(token, KS("lemma_"))) return false;
        if (is_order_lemma(token)) return true;
        py::tuple kw = keywords(locale, py::str(token.attr(KS("text"))).attr(KS("lower"))(), {"order_type"}, synonyms_df,
                                py::int_(100));
        for (py::handle piece : pieces_of(kw[0]))
            if (verb_match(piece, state("order_verbs"), 80, true) >= 0) return true;
        return false;
    }

    // The "by" an order verb governs ("sorted by", "order by"), else None.
    static py::object order_by_token(py::handle verb) {
        if (verb.is_none() || !py::hasattr(verb, KS("children"))) return py::none();
        for (py::handle child : verb.attr(KS("children")))
            if (py::str(child.attr(KS("text"))).attr(KS("lower"))().cast<std::string>() == "by")
                return py::reinterpret_borrow<py::object>(child);
        return py::none();
    }

    // The words of the sentence after an order verb's "by", up to a punctuation mark or a coordinator
    // that starts another request; leading determiners left out.
    static std::vector<std::string> words_after(py::handle by) {
        std::vector<std::string> words;
        py::object doc = by.attr(KS("doc"));
        std::size_t start = py::cast<std::size_t>(by.attr(KS("i"))) + 1, end = py::len(doc);
        for (std::size_t i = start; i < end; ++i) {
            py::object t = doc[py::int_(i)];
            if (truthy(t.attr(KS("is_punct")))) break;
            std::string w = py::str(t.attr(KS("text"))).attr(KS("lower"))().cast<std::string>();
            if (w == "then" || w == "and" || w == "but") break;
            if (words.empty() && text_is(get_or(t, "pos_", py::none()), "DET")) continue;
            words.push_back(w);
        }
        return words;
    }

    // "clients sorted by full name", "the carriers ordered by founded year", "shipments sorted by cost
    // descending", "sort the products by price from highest to lowest": the words after the order verb's
    // "by", taken as a whole, name an attribute of the ordered entity type; the words after it give the
    // direction. The entity type's modifiers then hold the order ("by", the attribute, the direction) in
    // place of the words the parser kept of the phrase. False when the words name none of its attributes.
    bool order_by_phrase(py::handle element, py::handle by, int given_direction = 0) {
        if (by.is_none() || !is_entity_type_element(element)) return false;
        std::vector<std::string> words = words_after(by);
        if (words.empty()) return false;
        std::size_t used = 0;
        py::object entity = get(element, "schema_entity_type_name");
        // A synonyms row for the words ("price": unit_price), else the attribute they name as a whole.
        std::string attribute;
        for (std::size_t n = std::min<std::size_t>(words.size(), 4); n >= 1 && attribute.empty(); --n) {
            std::string span;
            for (std::size_t i = 0; i < n; ++i) span += (i ? " " : "") + words[i];
            attribute = attribute_named_by(entity, span);
            if (!attribute.empty()) used = n;
        }
        if (attribute.empty()) attribute = measures::attribute_of_words(words, entity_columns(entity), used);
        if (attribute.empty()) return false;
        int direction = measures::order_direction(std::vector<std::string>(words.begin() + used, words.end()));
        if (direction == 0) direction = given_direction;
        std::set<std::string> phrase(words.begin(), words.end());
        phrase.insert("by");
        py::list kept;
        for (py::handle group : get(element, "schema_entity_type_modifiers")) {
            bool of_phrase = PyList_Check(group.ptr()) && py::len(group) > 0;
            if (of_phrase)
                for (py::handle piece : group) {
                    of_phrase = of_phrase && PyUnicode_Check(piece.ptr());
                    if (!of_phrase) break;
                    for (py::handle w : py::str(piece).attr(KS("lower"))().attr(KS("split"))())
                        of_phrase = of_phrase && phrase.count(py::str(w).cast<std::string>()) > 0;
                }
            if (!of_phrase) kept.append(group);
        }
        order_by(element, kept, attribute, direction > 0);
        return true;
    }

    // Orders an entity type element by `attribute`: ["by", attribute, direction] appended to `kept` (the
    // element's new modifier list), which becomes its modifiers, and the element among the orders once.
    void order_by(py::handle element, py::list kept, const std::string& attribute, bool descending) {
        py::list order;
        order.append(py::str("by"));
        order.append(py::str(attribute));
        order.append(py::str(descending ? "descending" : "ascending"));
        kept.append(order);
        py::setattr(element, "schema_entity_type_modifiers", kept);
        py::object orders = state("sentence_schema_orders");
        if (!contains(orders, element)) orders.attr(KS("append"))(element);
    }

    // An object the "by" of an order verb governs ("clients sorted by full name", "sort the products by
    // price"): when the phrase names an attribute of the entity type ordered (the last object, else the
    // last subject), that entity type is ordered by it and the object is no term of its own.
    bool ordered_entity_attribute(py::handle token) {
        if (token.is_none() || !py::hasattr(token, KS("head"))) return false;
        py::object by = token.attr(KS("head"));
        std::string preposition = py::str(by.attr(KS("lower_"))).cast<std::string>();
        // The words after "in (descending) order of" were read with the noun "order".
        if (preposition == "of" && py::str(by.attr(KS("head")).attr(KS("lower_"))).cast<std::string>() == "order") {
            py::object order = by.attr(KS("head"));
            bool descending = false;
            for (py::handle child : order.attr(KS("children"))) {
                std::string w = py::str(child.attr(KS("lower_"))).cast<std::string>();
                descending = descending || w == "descending" || w == "decreasing" || w == "reverse";
            }
            for (const py::object& target : {last_object, last_subject})
                if (!target.is_none() && is_entity_type_element(target) &&
                    order_by_phrase(target, by, descending ? 1 : -1))
                    return true;
            return false;
        }
        if (preposition != "by") return false;
        // The "by" hangs from the order verb, or from the verb's object ("sort the products by price").
        py::object governor = by.attr(KS("head"));
        if (!is_order_verb(governor) &&
            !(text_is(get_or(governor, "pos_", py::none()), "NOUN") && is_order_verb(governor.attr(KS("head")))))
            return false;
        for (const py::object& target : {last_object, last_subject})
            if (!target.is_none() && is_entity_type_element(target) && order_by_phrase(target, by)) return true;
        return false;
    }

    // "which driver was hired first", "the customer who signed up last", "which order was shipped most
    // recently": a verb that names a date of its subject's entity type ("hired": the hire date), with an
    // adverb of time order, orders the records by that date (first: earliest first), one record for a
    // singular subject.
    void verb_date_order(py::handle svo) {
        py::object verb_tokens = get(svo, "verb_tokens");
        if (length(verb_tokens) == 0) return;
        py::object verb = verb_tokens[py::int_(0)];
        if (!py::hasattr(verb, KS("children"))) return;
        int direction = 0;
        for (py::handle child : verb.attr(KS("children"))) {
            if (!text_is(get_or(child, "dep_", py::none()), "advmod")) continue;
            std::string w = py::str(child.attr(KS("lower_"))).cast<std::string>();
            if (w == "first" || w == "earliest") direction = -1;
            else if (w == "last" || w == "latest") direction = 1;
            else if (w == "recently")
                for (py::handle adverb : child.attr(KS("children")))
                    if (py::str(adverb.attr(KS("lower_"))).cast<std::string>() == "most") direction = 1;
        }
        if (direction == 0) return;
        py::object element = py::none(), token = py::none();
        py::object terms_tokens = get(svo, "subject_tokens");
        for (const py::object& list : {subjects, objects})
            for (py::handle e : list)
                if (element.is_none() && is_entity_type_element(e)) element = py::reinterpret_borrow<py::object>(e);
        if (element.is_none()) return;
        py::object entity = get(element, "schema_entity_type_name");
        std::string lemma = py::str(verb.attr(KS("lemma_"))).attr(KS("lower"))().cast<std::string>();
        std::string word = py::str(verb.attr(KS("lower_"))).cast<std::string>();
        std::string attribute = attribute_named_by(entity, word);
        if (attribute.empty()) attribute = measures::date_named_by_verb(lemma, word, entity_columns(entity));
        if (attribute.empty()) return;
        py::list kept = copy_list(get(element, "schema_entity_type_modifiers"));
        for (py::handle t : terms_tokens)
            if (token.is_none() && text_is(get_or(t, "pos_", py::none()), "NOUN")) token = py::reinterpret_borrow<py::object>(t);
        limit_singular(token, kept);
        order_by(element, kept, attribute, direction > 0);
    }

    // "the driver with the most shipments", "which destination city has the most shipments", "the
    // customer who placed the fewest orders": "most" (or "fewest", "least") alone before an entity type's
    // noun counts its records per the term before it, which is grouped; the groups are ordered by the
    // count (most: highest first), one group for a singular term. False when the noun has no such word.
    bool most_counted(py::handle element, py::handle token) {
        if (token.is_none() || !py::hasattr(token, KS("lefts")) || previous_element.is_none() ||
            equal(previous_element, element) ||
            !(is_entity_type_element(previous_element) || is_attribute_element(previous_element)))
            return false;
        py::object word = py::none();
        bool descending = true;
        for (py::handle left : token.attr(KS("lefts"))) {
            std::string w = py::str(left.attr(KS("lower_"))).cast<std::string>();
            // "at most 3 orders", "at least 2 albums": a bound on the count, no superlative.
            const long i = py::cast<long>(left.attr(KS("i")));
            if ((w == "most" || w == "least") && i > 0 &&
                py::str(py::object(left.attr(KS("doc"))[py::int_(i - 1)]).attr(KS("lower_"))).cast<std::string>() == "at")
                continue;
            if (w == "most" || w == "fewest" || w == "least") {
                word = left.attr(KS("text"));
                descending = w == "most";
            } else if (!word.is_none() && text_is(get_or(left, "pos_", py::none()), "ADJ")) {
                return false;  // "the most expensive products": a superlative of the adjective
            }
        }
        // "which year has the most number of concerts", "the language spoken by the largest number of
        // countries": a superlative of the count word whose "of" governs the noun is the noun's own.
        py::list used;
        if (word.is_none()) {
            py::object of = token.attr(KS("head"));
            py::object count = of.attr(KS("head"));
            const std::string noun = py::str(count.attr(KS("lower_"))).cast<std::string>();
            if (py::str(of.attr(KS("lower_"))).cast<std::string>() != "of" || of.is(token) || count.is(of) ||
                !(noun == "number" || noun == "count"))
                return false;
            for (py::handle left : count.attr(KS("lefts"))) {
                const std::string w = py::str(left.attr(KS("lower_"))).cast<std::string>();
                static const std::set<std::string> high = {"most", "largest", "greatest", "highest", "biggest"},
                                                    low = {"fewest", "least", "smallest", "lowest"};
                if (high.count(w) || low.count(w)) {
                    word = left.attr(KS("text"));
                    descending = high.count(w) > 0;
                }
            }
            if (word.is_none()) return false;
            used.append(count.attr(KS("text")));
            used.append(of.attr(KS("text")));
            // The count word's own aggregate is the count this rule writes.
            pending_aggregate = py::list();
            pending_quantity_aggregate = py::list();
        }
        for (py::handle child : token.attr(KS("lefts")))
            if (text_is(get_or(child, "pos_", py::none()), "ADJ") && !py::str(child.attr(KS("text"))).equal(word))
                for (py::handle grandchild : child.attr(KS("children")))
                    if (py::str(grandchild.attr(KS("text"))).equal(word)) return false;
        used.append(word);
        py::list kept = without_words(get(element, "schema_entity_type_modifiers"), used);
        py::list counted;
        counted.append(py::str("count"));
        kept.append(counted);
        py::list direction;
        direction.append(py::str(descending ? "descending" : "ascending"));
        kept.append(direction);
        limit_singular(previous_token, kept);
        py::setattr(element, "schema_entity_type_modifiers", kept);
        // The same entity type elsewhere in the sentence (as the owner of the grouped attribute) is the
        // one counted.
        for (const py::object& list : {subjects, objects})
            for (py::handle e : list)
                if (is_entity_type_element(e) && !equal(e, element) &&
                    equal(get(e, "schema_entity_type_name"), get(element, "schema_entity_type_name"))) {
                    py::list groups_of = copy_list(get(e, "schema_entity_type_modifiers"));
                    if (!contains(groups_of, counted)) groups_of.append(counted);
                    // And limited alike ("which genre has the most books": one genre).
                    if (!has_number(groups_of))
                        for (py::handle g : kept)
                            if (PyList_Check(g.ptr()) && py::len(g) == 1 && has_number(py::make_tuple(g)))
                                groups_of.append(g);
                    py::setattr(e, "schema_entity_type_modifiers", groups_of);
                }
        // The word is no value of the grouped term either ("which country has the most customers").
        const char* field = is_attribute_element(previous_element) ? "schema_attribute_modifiers"
                                                                   : "schema_entity_type_modifiers";
        py::setattr(previous_element, field, without_words(get(previous_element, field), used));
        py::object groups = state("sentence_schema_groups");
        if (!contains(groups, previous_element)) groups.attr(KS("append"))(previous_element);
        py::object orders = state("sentence_schema_orders");
        if (!contains(orders, element)) orders.attr(KS("append"))(element);
        return true;
    }

    // "customers with more than 5 orders", "artists with at least 3 albums", "which clients placed fewer
    // than 2 shipments": a bound on a bare number right before an entity type's noun counts its records
    // per the term before it, which is grouped; the count is bounded by HAVING (a modifier group
    // "@having<op><number>" of the counted element, read by the composition). False when no such bound
    // stands before the noun.
    bool count_bounded(py::handle element, py::handle token) {
        if (count_bounds.empty() || token.is_none() || !py::hasattr(token, KS("i")) || !py::hasattr(token, KS("doc")) ||
            previous_element.is_none() || equal(previous_element, element) ||
            !(is_entity_type_element(previous_element) || is_attribute_element(previous_element)))
            return false;
        if (is_entity_type_element(previous_element) &&
            equal(get(previous_element, "schema_entity_type_name"), get(element, "schema_entity_type_name")))
            return false;
        py::object doc = token.attr(KS("doc"));
        const std::uintptr_t id = reinterpret_cast<std::uintptr_t>(doc.ptr());
        const std::size_t at = py::cast<std::size_t>(token.attr(KS("i")));
        for (CountBound& b : count_bounds) {
            if (b.applied || b.doc != id || at < b.end || at > b.end + 3) continue;
            // Only the noun's own words between the number and the noun ("more than 3 purchase orders").
            bool compound = true;
            for (std::size_t k = b.end; k < at && compound; ++k) {
                py::object between = doc[py::int_(k)];
                std::string pos = py::str(get_or(between, "pos_", py::str(""))).cast<std::string>();
                compound = pos == "NOUN" || pos == "PROPN" || pos == "ADJ";
            }
            if (!compound) continue;
            py::list used;
            for (std::size_t k = b.begin; k < b.end; ++k) {
                py::object word = doc[py::int_(k)];
                used.append(py::str(word.attr(KS("text"))));
            }
            py::list kept = without_words(get(element, "schema_entity_type_modifiers"), used);
            py::list counted;
            counted.append(py::str("count"));
            if (!contains(kept, counted)) kept.append(counted);
            for (const comparisons::Bound& bound : b.bounds) {
                py::list having;
                having.append(py::str("@having" + bound.op + bound.value));
                kept.append(having);
            }
            py::setattr(element, "schema_entity_type_modifiers", kept);
            const char* field = is_attribute_element(previous_element) ? "schema_attribute_modifiers"
                                                                       : "schema_entity_type_modifiers";
            py::setattr(previous_element, field, without_words(get(previous_element, field), used));
            py::object groups = state("sentence_schema_groups");
            if (!contains(groups, previous_element)) groups.attr(KS("append"))(previous_element);
            b.applied = true;
            if (b.bound >= 0 && std::size_t(b.bound) < bound_applied.size()) bound_applied[std::size_t(b.bound)] = true;
            return true;
        }
        return false;
    }

    // "countries that speak more than 2 languages", "the country that speaks the largest number of
    // languages": a bound on a number (`most`: a superlative of the count) before the noun of a text
    // attribute of other records bounds (orders by) the count of those records (the attribute's owner), as
    // for the noun of an entity type; the attribute is no column asked for.
    bool counted_values(py::handle attribute, py::handle token, bool most) {
        if ((!most && count_bounds.empty()) || numeric_attribute(attribute) || previous_element.is_none()) return false;
        py::object owner = get(attribute, "schema_attribute_subject_name");
        if (!PyUnicode_Check(owner.ptr())) return false;
        const py::object before = is_entity_type_element(previous_element)
                                      ? get(previous_element, "schema_entity_type_name")
                                      : get(previous_element, "schema_attribute_subject_name");
        if (equal(before, owner)) return false;
        py::object entity = entity_element_named(subjects, objects, owner);
        const bool made = entity.is_none();
        if (made) entity = new_entity_element(owner, attribute);
        if (!(most ? most_counted(entity, token) : count_bounded(entity, token))) return false;
        if (made) objects.attr(KS("append"))(entity);
        py::list others;
        for (py::handle a : attributes)
            if (!a.is(attribute)) others.append(a);
        replace_contents(attributes, others);
        object_added = entity;
        log(1, "the records of a bounded count of text values:", entity);
        return true;
    }

    // The first main attribute of an entity type (its title: a name, a reference), else the empty text.
    std::string main_attribute_of(py::handle entity) {
        py::object types = state("schema_entity_types");
        if (types.is_none() || !py::hasattr(types, KS("columns")) ||
            !py::bool_(types.attr(KS("columns")).attr(KS("__contains__"))("ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES")))
            return "";
        py::object mask = types[py::str("ENTITY_TYPE_NAME")].attr(KS("__eq__"))(entity);
        py::object cells = types.attr(KS("loc"))[py::make_tuple(mask, "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES")];
        for (py::handle n : name("_normalize_attribute_name_list")(cells))
            if (PyUnicode_Check(n.ptr())) return py::str(n).cast<std::string>();
        return "";
    }

    // Orders an entity type's records by their title, A to Z or (reverse) Z to A.
    bool order_alphabetically(py::handle element, bool reverse) {
        if (element.is_none() || !is_entity_type_element(element)) return false;
        std::string title = main_attribute_of(get(element, "schema_entity_type_name"));
        if (title.empty()) return false;
        py::list kept = copy_list(get(element, "schema_entity_type_modifiers"));
        order_by(element, kept, title, reverse);
        return true;
    }

    // "list the artists in alphabetical order", "in reverse alphabetical order": the object "order" is
    // no entity type but the order of the records before it, by their title.
    bool alphabetical_order(py::handle token) {
        if (token.is_none() || !py::hasattr(token, KS("children")) ||
            py::str(token.attr(KS("lower_"))).cast<std::string>() != "order")
            return false;
        bool alphabetical = false, reverse = false;
        for (py::handle child : token.attr(KS("children"))) {
            std::string w = py::str(child.attr(KS("lower_"))).cast<std::string>();
            alphabetical = alphabetical || w == "alphabetical" || w == "alphabetic";
            reverse = reverse || w == "reverse" || w == "reversed" || w == "descending" || w == "decreasing";
        }
        if (!alphabetical) return of_phrase_order(token, reverse);
        for (const py::object& target : {last_object, last_subject})
            if (order_alphabetically(target, reverse)) return true;
        return false;
    }

    // "in descending order of price", "in order of hire date": the words after the "of" of the noun
    // "order" name the attribute ordered by, as after an order verb's "by".
    bool of_phrase_order(py::handle order, bool descending) {
        py::object of = py::none();
        for (py::handle child : order.attr(KS("children")))
            if (py::str(child.attr(KS("lower_"))).cast<std::string>() == "of") of = py::reinterpret_borrow<py::object>(child);
        if (of.is_none()) return false;
        for (const py::object& target : {last_object, last_subject})
            if (!target.is_none() && is_entity_type_element(target) &&
                order_by_phrase(target, of, descending ? 1 : -1))
                return true;
        return false;
    }

    // "list the products in descending order of price", "the artists in alphabetical order", parsed with
    // the noun "order" outside the clause's objects: the phrase after the records' noun orders them.
    void in_order_phrase(py::handle element, py::handle token) {
        if (token.is_none() || !py::hasattr(token, KS("doc"))) return;
        py::object doc = token.attr(KS("doc"));
        std::size_t n = py::len(doc), at = py::cast<std::size_t>(token.attr(KS("i")));
        for (std::size_t i = at + 2; i < n; ++i) {
            py::object t = doc[py::int_(i)];
            if (py::str(t.attr(KS("lower_"))).cast<std::string>() != "order") continue;
            bool in = false, descending = false, alphabetical = false;
            for (std::size_t j = (i >= 4 ? i - 4 : 0); j < i; ++j) {
                std::string w = py::str(py::object(doc[py::int_(j)]).attr(KS("lower_"))).cast<std::string>();
                in = in || w == "in";
                descending = descending || w == "descending" || w == "decreasing" || w == "reverse" || w == "reversed";
                alphabetical = alphabetical || w == "alphabetical" || w == "alphabetic";
            }
            if (!in) continue;
            if (alphabetical) {
                order_alphabetically(element, descending);
                return;
            }
            if (i + 1 < n && py::str(py::object(doc[py::int_(i + 1)]).attr(KS("lower_"))).cast<std::string>() == "of" &&
                order_by_phrase(element, doc[py::int_(i + 1)], descending ? 1 : -1))
                return;
        }
    }

    // "show the customers sorted alphabetically": the verb's adverb orders its first entity type by title.
    void alphabetical_adverb(py::handle svo) {
        py::object verb_tokens = get(svo, "verb_tokens");
        if (length(verb_tokens) == 0) return;
        py::object verb = verb_tokens[py::int_(0)];
        if (!py::hasattr(verb, KS("children"))) return;
        bool alphabetical = false;
        for (py::handle child : verb.attr(KS("children")))
            alphabetical = alphabetical || py::str(child.attr(KS("lower_"))).cast<std::string>() == "alphabetically";
        if (!alphabetical) return;
        for (const py::object& list : {subjects, objects})
            for (py::handle e : list)
                if (is_entity_type_element(e) && order_alphabetically(e, false)) return;
    }

    // The superlative before a noun: the words it takes (the adjective, with "most" or "least" before it),
    // its lemma, and whether "least" turns it round. False when the noun has none.
    // With `adverb_lemma`, a participle under a superlative adverb counts too ("the best paid"): the
    // adverb as written goes there and `lemma` is the participle as written.
    static bool superlative_of(py::handle token, py::list& used, std::string& lemma, bool& least,
                               std::string* adverb_lemma = nullptr) {
        if (token.is_none() || !py::hasattr(token, KS("lefts"))) return false;
        for (py::handle left : token.attr(KS("lefts"))) {
            std::string tag = py::str(get_or(left, "tag_", py::str(""))).cast<std::string>();
            used = py::list();
            least = false;
            if (adverb_lemma) adverb_lemma->clear();
            if (tag == "JJS") {
                used.append(left.attr(KS("text")));
            } else if (tag == "JJ" || ((tag == "VBN" || tag == "VBG") && adverb_lemma)) {
                // "the most expensive", and a participle under a superlative adverb: "the best paid",
                // "the highest-paid", "the longest-serving", "the top-rated".
                for (py::handle adverb : left.attr(KS("children"))) {
                    std::string adverb_tag = py::str(get_or(adverb, "tag_", py::str(""))).cast<std::string>();
                    std::string lower = py::str(adverb.attr(KS("lower_"))).cast<std::string>();
                    bool participle = tag != "JJ";
                    if (adverb_tag != "RBS" && !(participle && (adverb_tag == "JJS" || lower == "top"))) continue;
                    used.append(adverb.attr(KS("text")));
                    std::string adverb_of = py::str(adverb.attr(KS("lemma_"))).attr(KS("lower"))().cast<std::string>();
                    least = adverb_of == "least";
                    if (adverb_lemma && participle) *adverb_lemma = lower;
                }
                if (py::len(used) == 0) continue;
                used.append(left.attr(KS("text")));
                if (tag != "JJ" && adverb_lemma) {
                    // The participle as written: its lemma may be wrong ("rated": "rat").
                    lemma = py::str(left.attr(KS("lower_"))).cast<std::string>();
                    return true;
                }
            } else {
                continue;
            }
            lemma = py::str(left.attr(KS("lemma_"))).attr(KS("lower"))().cast<std::string>();
            return true;
        }
        // "which product is the cheapest", "which warehouse is the largest": the subject's copula has the
        // superlative as its complement.
        if (!text_is(get_or(token, "dep_", py::none()), "nsubj")) return false;
        py::object copula = token.attr(KS("head"));
        py::object complements = copula.attr(KS("children"));
        for (py::handle complement : complements) {
            std::string dep = py::str(get_or(complement, "dep_", py::str(""))).cast<std::string>();
            if (dep != "attr" && dep != "acomp") continue;
            std::string tag = py::str(get_or(complement, "tag_", py::str(""))).cast<std::string>();
            used = py::list();
            least = false;
            if (tag == "JJS") {
                used.append(complement.attr(KS("text")));
            } else if (tag == "JJ" || (tag == "VBN" && adverb_lemma)) {
                for (py::handle adverb : complement.attr(KS("children")))
                    if (text_is(get_or(adverb, "tag_", py::none()), "RBS")) {
                        used.append(adverb.attr(KS("text")));
                        least = py::str(adverb.attr(KS("lemma_"))).attr(KS("lower"))().cast<std::string>() == "least";
                        if (tag == "VBN") *adverb_lemma = py::str(adverb.attr(KS("lower_"))).cast<std::string>();
                    }
                if (py::len(used) == 0) continue;
                used.append(complement.attr(KS("text")));
                // "which museum is the most visited": the participle as written.
                if (tag == "VBN") {
                    lemma = py::str(complement.attr(KS("lower_"))).cast<std::string>();
                    return true;
                }
            } else {
                continue;
            }
            lemma = py::str(complement.attr(KS("lemma_"))).attr(KS("lower"))().cast<std::string>();
            return true;
        }
        return false;
    }

    // The modifier groups of `groups` without the words of `used` (an emptied group is dropped).
    static py::list without_words(py::handle groups, py::handle used) {
        py::list kept;
        for (py::handle group : groups) {
            if (!PyList_Check(group.ptr())) {
                kept.append(group);
                continue;
            }
            py::list words;
            for (py::handle word : group)
                if (!contains(used, word)) words.append(word);
            if (py::len(words) > 0) kept.append(words);
        }
        return kept;
    }

    // Whether a modifier group holds a number (a row count the sentence gives: "the 3 cheapest").
    static bool has_number(py::handle groups) {
        for (py::handle group : groups)
            if (PyList_Check(group.ptr()))
                for (py::handle word : group)
                    if (PyUnicode_Check(word.ptr()) && py::bool_(word.attr(KS("isdecimal"))())) return true;
        return false;
    }

    // A noun in the singular: tagged so, or a word after "which"/"what" that the tagger took for a verb in
    // its base form ("which genre has the most books").
    static bool singular_noun(py::handle token) {
        py::object tag = get_or(token, "tag_", py::none());
        if (text_is(tag, "NN")) return true;
        if (!text_is(tag, "VB") && !text_is(tag, "VBP")) return false;
        if (!py::hasattr(token, KS("i")) || !py::hasattr(token, KS("doc"))) return false;
        const long at = py::cast<long>(token.attr(KS("i")));
        if (at == 0) return false;
        py::object before = token.attr(KS("doc"))[py::int_(at - 1)];
        return text_is(get_or(before, "tag_", py::none()), "WDT");
    }

    // A singular noun under a superlative asks for one record ("the oldest driver", "the warehouse with the
    // largest capacity"): the row limit 1, unless the sentence gives a count.
    static void limit_singular(py::handle token, py::list& groups) {
        if (token.is_none() || has_number(groups)) return;
        if (!singular_noun(token)) {
            // A singular noun the tagger read as a verb ("which genre has the most books": genre/VBP):
            // its own lemma, no plural ending, a term of the sentence.
            std::string tag = py::str(get_or(token, "tag_", py::str(""))).cast<std::string>();
            std::string lower = py::str(get_or(token, "lower_", py::str(""))).cast<std::string>();
            std::string lemma = py::str(get_or(token, "lemma_", py::str(""))).attr(KS("lower"))().cast<std::string>();
            if (tag.rfind("VB", 0) != 0 || lower.empty() || lower != lemma || lower.back() == 's') return;
        }
        py::list one;
        one.append(py::str("1"));
        groups.append(one);
    }

    // The records of `counted` are counted per group of `grouped` and the groups ordered by that count,
    // highest first ("least": lowest), one group for a singular noun.
    void count_per_group(py::handle counted, py::handle grouped, py::handle token, bool least) {
        py::list groups_of = copy_list(get(counted, "schema_entity_type_modifiers"));
        py::list count;
        count.append(py::str("count"));
        if (!contains(groups_of, count)) groups_of.append(count);
        py::list direction;
        direction.append(py::str(least ? "ascending" : "descending"));
        groups_of.append(direction);
        limit_singular(token, groups_of);
        py::setattr(counted, "schema_entity_type_modifiers", groups_of);
        py::object groups = state("sentence_schema_groups");
        if (!contains(groups, grouped)) groups.attr(KS("append"))(grouped);
        py::object orders = state("sentence_schema_orders");
        if (!contains(orders, counted)) orders.attr(KS("append"))(counted);
    }

    // A superlative before an entity type's noun ("the 3 most expensive products", "the 10 longest
    // tracks", "the oldest driver", "the most recent shipment") orders its records by the attribute the
    // adjective names or implies: a synonyms row for the word, else the measure it is of among the entity
    // type's numbers and dates ("heavy": a weight, "cheap": a price or cost, lowest first, "recent": the
    // main date, "old": a birth date). "least" turns the order round. The adjective leaves the modifiers
    // (it is no value to filter by); a number beside it stays there as the row limit, and a singular
    // noun is limited to one record.
    void superlative_order(py::handle element, py::handle token, py::handle svo = py::handle()) {
        py::list used;
        std::string lemma;
        bool least = false;
        std::string adverb;
        if (!superlative_of(token, used, lemma, least, &adverb)) return;
        py::object entity = get(element, "schema_entity_type_name");
        bool descending = true;
        if (!adverb.empty()) {
            // A participle's measure: "the best paid" (a salary), "the longest-serving" (the earliest start).
            auto measured = measures::participle_measured_by(adverb, lemma, entity_columns(entity));
            if (!measured) {
                if (adverb == "most" || adverb == "least") participle_counted(element, token, used, lemma, least, svo);
                return;
            }
            py::list kept = without_words(get(element, "schema_entity_type_modifiers"), used);
            limit_singular(token, kept);
            order_by(element, kept, measured->attribute, measured->descending);
            return;
        }
        std::string attribute = attribute_named_by(entity, lemma);
        if (attribute.empty())
            attribute = attribute_named_by(entity, py::str(used[py::int_(py::len(used) - 1)]).attr(KS("lower"))().cast<std::string>());
        if (attribute.empty()) {
            auto measured = measures::measured_by(lemma, entity_columns(entity));
            if (!measured) {
                // "the most visited museum" with the participle read as an adjective.
                if (py::len(used) == 2) {
                    std::string adverb_word = py::str(used[py::int_(0)]).attr(KS("lower"))().cast<std::string>();
                    std::string written = py::str(used[py::int_(1)]).attr(KS("lower"))().cast<std::string>();
                    if (adverb_word == "most" || adverb_word == "least")
                        participle_counted(element, token, used, written, least, svo);
                }
                return;
            }
            attribute = measured->attribute;
            descending = measured->descending;
        }
        if (least) descending = !descending;
        py::list kept = without_words(get(element, "schema_entity_type_modifiers"), used);
        limit_singular(token, kept);
        order_by(element, kept, attribute, descending);
    }

    // "the most visited museum", "the least ordered product", "which museum is the most visited": a
    // participle under "most" or "least" that measures nothing of the entity type counts the records of
    // a related type its verb names (the visits of a museum, the order items of a product: records that
    // each refer to one of it, their type's name holding the verb's stem), per record, highest count
    // first ("least": lowest), one record for a singular noun.
    bool participle_counted(py::handle element, py::handle token, const py::list& used, const std::string& participle,
                            bool least, py::handle svo) {
        if (!svo || svo.is_none() || participle.size() < 4) return false;
        py::object relations_table = state("schema_relations");
        if (relations_table.is_none() || !py::hasattr(relations_table, KS("columns")) ||
            !py::bool_(relations_table.attr(KS("columns")).attr(KS("__contains__"))("CARDINALITY")))
            return false;
        // The verb's stems: "visited" visit, "shipped" ship, "studied" study, "rated" rate.
        std::vector<std::string> stems{participle};
        auto cut = [&](std::size_t n, const std::string& add) {
            if (participle.size() > n + 2) stems.push_back(participle.substr(0, participle.size() - n) + add);
        };
        if (participle.size() > 3 && participle.compare(participle.size() - 3, 3, "ied") == 0) cut(3, "y");
        if (participle.size() > 2 && participle.compare(participle.size() - 2, 2, "ed") == 0) {
            cut(2, "");
            cut(1, "");
            const std::string base = participle.substr(0, participle.size() - 2);
            if (base.size() > 2 && base[base.size() - 1] == base[base.size() - 2]) stems.push_back(base.substr(0, base.size() - 1));
        }
        const std::string head = py::str(get(element, "schema_entity_type_name")).cast<std::string>();
        py::list subjects_of = column(relations_table, "SUBJECT_ENTITY_TYPE_NAME"),
                 objects_of = column(relations_table, "OBJECT_ENTITY_TYPE_NAME"),
                 cardinalities = column(relations_table, "CARDINALITY");
        std::string found;
        int best = 0;
        for (std::size_t i = 0; i < subjects_of.size() && i < objects_of.size() && i < cardinalities.size(); ++i) {
            py::handle many = subjects_of[i], one = objects_of[i], c = cardinalities[i];
            if (!PyUnicode_Check(many.ptr()) || !PyUnicode_Check(one.ptr()) || !PyUnicode_Check(c.ptr())) continue;
            if (py::str(one).cast<std::string>() != head || py::str(c).cast<std::string>() != "*1") continue;
            const std::string candidate = py::str(many).cast<std::string>();
            if (candidate == head) continue;
            int score = 0;
            for (const std::string& w : measures::name_words(candidate))
                for (const std::string& stem : stems) {
                    if (w == stem || w == stem + "s") score = std::max(score, 2);
                    else if (stem.size() >= 4 && w.size() > stem.size() && w.compare(0, stem.size(), stem) == 0)
                        score = std::max(score, 1);
                }
            if (score > best) best = score, found = candidate;
        }
        if (found.empty()) return false;
        py::object made = resolve(svo, py::str(found), "Object", length(get(svo, "objects")));
        if (made.is_none() || !is_entity_type_element(made) ||
            py::str(get(made, "schema_entity_type_name")).cast<std::string>() != found)
            return false;
        py::setattr(element, "schema_entity_type_modifiers", without_words(get(element, "schema_entity_type_modifiers"), used));
        count_per_group(made, element, token, least);
        Logger log;
        log(1, "records counted for a participle's superlative:", py::str(participle), made);
        return true;
    }

    // A superlative before an attribute's noun ("which warehouse has the largest capacity", "the
    // customer with the highest credit limit") orders by that attribute, highest or lowest first as the
    // adjective says, one record for a singular noun.
    void superlative_attribute_order(py::handle element, py::handle token_of, py::handle svo) {
        py::list used;
        std::string lemma;
        bool least = false;
        py::object token = py::reinterpret_borrow<py::object>(token_of);
        if (!superlative_of(token, used, lemma, least)) {
            // "the shop that sells the largest number of products" over a column Number_products: the
            // superlative of the count word whose "of" governs the attribute's noun, when the attribute's
            // name holds that count word (the attribute is the number), orders by the attribute.
            if (token.is_none() || !py::hasattr(token, KS("head"))) return;
            py::object of = token.attr(KS("head"));
            py::object count = of.attr(KS("head"));
            static const std::set<std::string> kCount = {"number", "num", "count"};
            if (of.is(token) || count.is(of) || py::str(of.attr(KS("lower_"))).cast<std::string>() != "of" ||
                !kCount.count(py::str(count.attr(KS("lower_"))).cast<std::string>()))
                return;
            bool counted_name = false;
            for (const std::string& w : measures::name_words(py::str(get(element, "schema_attribute_name")).cast<std::string>()))
                counted_name = counted_name || kCount.count(w) > 0 || w == "no" || w == "nr";
            if (!counted_name || !superlative_of(count, used, lemma, least)) return;
            token = count;
        }
        if ((lemma == "common" || lemma == "frequent") && most_common_value(element, token, used, least, svo)) return;
        int direction = measures::superlative_direction(lemma);
        if (direction == 0) return;
        // Only beside a record it picks: "what is the highest capacity" asks for the aggregate.
        py::object owner = get(element, "schema_attribute_subject_name");
        py::object owner_element = py::none();
        for (const py::object& list : {subjects, objects})
            for (py::handle e : list)
                if (owner_element.is_none() && is_entity_type_element(e) &&
                    equal(get(e, "schema_entity_type_name"), owner))
                    owner_element = py::reinterpret_borrow<py::object>(e);
        if (owner_element.is_none()) return;
        // "the earliest and latest hire date": superlatives coordinated with another aggregate ask for
        // each aggregate, not for the record with the first.
        {
            std::set<std::string> functions;
            for (py::handle group : get(element, "schema_attribute_modifiers")) {
                if (!PyList_Check(group.ptr())) continue;
                for (py::handle word : group) {
                    if (!PyUnicode_Check(word.ptr())) continue;
                    py::tuple kw = keywords(locale, py::str(word).attr(KS("lower"))(), {"attribute_aggregate_modifier"},
                                            synonyms_df, py::int_(100));
                    if (!nothing(kw[0]) && PyUnicode_Check(py::handle(kw[0]).ptr()))
                        functions.insert(py::str(kw[0]).cast<std::string>());
                }
            }
            if (functions.size() >= 2) return;
        }
        if (least) direction = -direction;
        // "which movie sold the most tickets", "the city with the fewest seats booked": "most" or "fewest"
        // over a number of related records (a screening's tickets sold) totals it per record or group
        // asked for before it (the movie), highest total first, one for a singular noun.
        const std::string quantity = py::str(used[py::int_(0)]).attr(KS("lower"))().cast<std::string>();
        if ((quantity == "most" || quantity == "fewest" || quantity == "least") && !previous_element.is_none() &&
            !equal(previous_element, element) &&
            ((is_entity_type_element(previous_element) && !equal(get(previous_element, "schema_entity_type_name"), owner)) ||
             (is_attribute_element(previous_element) &&
              !equal(get(previous_element, "schema_attribute_name"), get(element, "schema_attribute_name"))))) {
            // The word is no value of the grouped term either ("which city sold the most tickets").
            const char* field = is_attribute_element(previous_element) ? "schema_attribute_modifiers"
                                                                       : "schema_entity_type_modifiers";
            py::setattr(previous_element, field, without_words(get(previous_element, field), used));
            py::list totals = without_words(get(element, "schema_attribute_modifiers"), used);
            py::list total;
            // Values that are no numbers ("which continent speaks the most languages") are counted.
            total.append(py::str(numeric_attribute(element) ? "total" : "count"));
            totals.append(total);
            py::list order;
            order.append(py::str(quantity == "most" ? "descending" : "ascending"));
            totals.append(order);
            py::setattr(element, "schema_attribute_modifiers", totals);
            py::list owner_groups = copy_list(get(owner_element, "schema_entity_type_modifiers"));
            limit_singular(previous_token, owner_groups);
            py::setattr(owner_element, "schema_entity_type_modifiers", owner_groups);
            py::object groups = state("sentence_schema_groups");
            if (!contains(groups, previous_element)) groups.attr(KS("append"))(previous_element);
            py::object orders = state("sentence_schema_orders");
            if (!contains(orders, element)) orders.attr(KS("append"))(element);
            return;
        }
        py::list kept = without_words(get(element, "schema_attribute_modifiers"), used);
        // The row limit goes with the record, not the attribute (whose numbers are values).
        py::list owner_groups = copy_list(get(owner_element, "schema_entity_type_modifiers"));
        // "the countries with the top 5 largest area": the count written beside the superlative is the
        // row limit of the records it picks, no value of the attribute.
        if (!has_number(owner_groups)) {
            py::list counted;
            py::object limit = py::none();
            for (py::handle group : kept) {
                if (!PyList_Check(group.ptr()) || !limit.is_none()) {
                    counted.append(group);
                    continue;
                }
                for (py::handle word : group)
                    if (limit.is_none() && PyUnicode_Check(word.ptr()) && py::bool_(word.attr(KS("isdecimal"))()))
                        limit = py::reinterpret_borrow<py::object>(word);
                if (limit.is_none()) {
                    counted.append(group);
                    continue;
                }
                py::list words;
                for (py::handle word : group)
                    if (!word.is(limit) && !(PyUnicode_Check(word.ptr()) && py::str(word).attr(KS("lower"))().equal(py::str("top"))))
                        words.append(word);
                if (py::len(words) > 0) counted.append(words);
            }
            if (!limit.is_none()) {
                kept = counted;
                py::list row_limit;
                row_limit.append(limit);
                owner_groups.append(row_limit);
            }
        }
        limit_singular(token, owner_groups);
        // "the poker player with the highest earnings", "the conductor with the most years of work": a
        // plural attribute noun after the record's own singular noun picks one record too.
        if (!has_number(owner_groups) && !previous_token.is_none() && !previous_element.is_none() &&
            is_entity_type_element(previous_element) && equal(get(previous_element, "schema_entity_type_name"), owner) &&
            py::hasattr(previous_token, KS("i")) && py::hasattr(token, KS("i")) &&
            py::cast<long>(previous_token.attr(KS("i"))) < py::cast<long>(token.attr(KS("i"))))
            limit_singular(previous_token, owner_groups);
        py::setattr(owner_element, "schema_entity_type_modifiers", owner_groups);
        py::list order;
        order.append(py::str(direction > 0 ? "descending" : "ascending"));
        kept.append(order);
        py::setattr(element, "schema_attribute_modifiers", kept);
        py::object orders = state("sentence_schema_orders");
        if (!contains(orders, element)) orders.attr(KS("append"))(element);
    }

    // "the most common nationality of the people", "the least common status": the value of an attribute
    // that the most (or fewest) of its owner's records hold. The owner's records are counted per value of
    // the attribute, which is grouped, highest count first ("least": lowest), one value for a singular noun.
    bool most_common_value(py::handle element, py::handle token, const py::list& used, bool least, py::handle svo) {
        py::object owner = get(element, "schema_attribute_subject_name");
        if (!PyUnicode_Check(owner.ptr())) return false;
        py::object counted = py::none();
        for (const py::object& list : {subjects, objects})
            for (py::handle e : list)
                if (counted.is_none() && is_entity_type_element(e) && equal(get(e, "schema_entity_type_name"), owner))
                    counted = py::reinterpret_borrow<py::object>(e);
        if (counted.is_none()) {
            counted = resolve(svo, owner, "Object", length(get(svo, "objects")));
            if (counted.is_none() || !is_entity_type_element(counted) ||
                !equal(get(counted, "schema_entity_type_name"), owner))
                return false;
        }
        py::setattr(element, "schema_attribute_modifiers", without_words(get(element, "schema_attribute_modifiers"), used));
        count_per_group(counted, element, token, least);
        return true;
    }

    // Whether the object term at `seq` is a lone aggregate word whose "of" governs the next object
    // ("the number of customers", "the total of invoices"): the word then aggregates that object and
    // names nothing of the schema itself ("number" is also an invoice's attribute).
    // Gives that aggregate word (with its preposition when only both are one), else None.
    py::object aggregates_next_object(py::handle svo, std::size_t seq, py::handle term) {
        if (length(words_of(term)) != 1) return py::none();
        py::object tokens = get(svo, "object_tokens");
        if (tokens.is_none() || seq + 1 >= length(tokens) || seq + 1 >= length(get(svo, "objects"))) return py::none();
        py::object token = tokens[py::int_(seq)];
        py::object next = tokens[py::int_(seq + 1)];
        if (!py::hasattr(token, KS("children")) || !py::hasattr(next, KS("i"))) return py::none();
        for (py::handle child : token.attr(KS("children"))) {
            if (!text_is(get_or(child, "dep_", py::none()), "prep")) continue;
            bool governs_next = false;
            for (py::handle grandchild : child.attr(KS("children")))
                governs_next = governs_next || (text_is(get_or(grandchild, "dep_", py::none()), "pobj") &&
                                                py::int_(grandchild.attr(KS("i"))).equal(next.attr(KS("i"))));
            if (!governs_next) continue;
            // The word alone ("total") or with its preposition ("number of") is an aggregate word.
            py::object word = py::str(term).attr(KS("lower"))();
            if (is_aggregate_word(word)) return word;
            py::object phrase = word + py::str(" ") + py::str(child.attr(KS("text"))).attr(KS("lower"))();
            if (is_aggregate_word(phrase)) return phrase;
            // "the total amount of bonus", "the average value of the price": an aggregate word before a
            // noun of quantity whose "of" governs an attribute's name aggregates that attribute.
            static const std::set<std::string> kQuantityNouns = {"amount", "value", "quantity"};
            if (kQuantityNouns.count(py::str(word).cast<std::string>()) &&
                names_an_attribute(py::object(get(svo, "objects"))[py::int_(seq + 1)])) {
                py::object modifiers = get(svo, "object_modifiers");
                if (length(modifiers) > seq)
                    for (py::handle group : modifiers[py::int_(seq)]) {
                        if (!PyList_Check(group.ptr())) continue;
                        for (py::handle w : group) {
                            if (!is_aggregate_word(w)) continue;
                            py::tuple own = keywords(locale, py::str(w).attr(KS("lower"))(), {"attribute_aggregate_modifier"},
                                                     synonyms_df, py::int_(100));
                            if (!text_is(own[0], "count")) return py::str(w).attr(KS("lower"))();
                        }
                    }
            }
        }
        return py::none();
    }

    // Whether a term writes the name of an attribute of the schema, case, word breaks and a plural
    // ending aside ("bonus" for Bonus, "final tables made" for Final_Table_Made).
    bool names_an_attribute(py::handle term) {
        if (!PyUnicode_Check(term.ptr())) return false;
        const std::string written = letters_of(term);
        if (written.empty()) return false;
        py::object attributes = state("schema_entity_attributes");
        if (attributes.is_none() || !py::hasattr(attributes, KS("columns"))) return false;
        for (py::handle n : column(attributes, "ENTITY_ATTR_NAME")) {
            if (!PyUnicode_Check(n.ptr())) continue;
            const std::string own = letters_of(n);
            if (own == written || own + "s" == written || own + "es" == written) return true;
        }
        return false;
    }

    // The aggregate words other than a count among the modifiers of the object term at `seq`, when that
    // term is a count word governing the next object ("the average and maximum number of pages").
    py::list quantity_aggregates(py::handle svo, std::size_t seq, py::handle phrase) {
        py::list found;
        py::tuple kw = keywords(locale, py::str(phrase).attr(KS("lower"))(), {"attribute_aggregate_modifier"}, synonyms_df,
                                py::int_(100));
        if (!text_is(kw[0], "count")) return found;
        py::object modifiers = get(svo, "object_modifiers");
        if (length(modifiers) <= seq) return found;
        for (py::handle group : modifiers[py::int_(seq)]) {
            if (!PyList_Check(group.ptr())) continue;
            for (py::handle word : group) {
                if (!is_aggregate_word(word)) continue;
                py::tuple own = keywords(locale, py::str(word).attr(KS("lower"))(), {"attribute_aggregate_modifier"},
                                         synonyms_df, py::int_(100));
                if (!text_is(own[0], "count")) found.append(word);
            }
        }
        return found;
    }

    // Whether the sub-sentence's verb is itself an aggregate word ("count the orders per status").
    bool verb_aggregates() { return is_aggregate_word(verb_name); }

    // Whether a term of several words writes the whole name of an attribute of the schema ("max load kg"
    // for max_load_kg, "total cost" for total_cost): its words name the attribute, none of them is an
    // aggregate or any other keyword of the sentence.
    std::map<std::string, bool> whole_attribute_names;
    bool writes_whole_attribute_name(py::handle term) {
        if (!PyUnicode_Check(term.ptr()) || length(words_of(term)) < 2) return false;
        const std::string written = letters_of(term);
        auto kept = whole_attribute_names.find(written);
        if (kept != whole_attribute_names.end()) return kept->second;
        bool found = false;
        py::object attributes = state("schema_entity_attributes");
        if (!written.empty() && !attributes.is_none() && py::hasattr(attributes, KS("columns")))
            for (py::handle n : column(attributes, "ENTITY_ATTR_NAME"))
                if (PyUnicode_Check(n.ptr()) && letters_of(n) == written) {
                    found = true;
                    break;
                }
        whole_attribute_names.emplace(written, found);
        return found;
    }

    // A grouping preposition asks for groups only in a sentence that aggregates something ("how many
    // customers per country", "total sales by region"); elsewhere "by" orders or filters ("sort the
    // products by price"). The sub-sentence aggregates when an object or a modifier word is an
    // aggregate keyword.
    bool asks_for_aggregate(py::handle svo) {
        if (verb_aggregates() || py::len(aggregate_terms) > 0) return true;
        {
            py::object tokens = get(svo, "object_tokens");
            std::size_t at = 0;
            for (py::handle object : get(svo, "objects")) {
                py::object token = !tokens.is_none() && at < length(tokens) ? py::object(tokens[py::int_(at)]) : py::object(py::none());
                ++at;
                if (in_total(token)) continue;
                if (!writes_whole_attribute_name(object) && is_aggregate_word(object)) return true;
            }
        }
        for (const char* field : {"object_modifiers", "subject_modifiers"})
            for (py::handle per_term : get(svo, field))
                for (py::handle group : per_term)
                    if (PyList_Check(group.ptr()))
                        for (py::handle word : group)
                            // The words of a bound ("above the average age") aggregate nothing shown.
                            if (is_aggregate_word(word) &&
                                !(PyUnicode_Check(word.ptr()) &&
                                  bound_words.count(py::str(word).attr(KS("lower"))().cast<std::string>())))
                                return true;
        return false;
    }

    // An element that carries an aggregate word is what is aggregated, never a group ("top 5 countries
    // by total sales").
    bool carries_aggregate_word(py::handle element) {
        const char* field = is_attribute_element(element) ? "schema_attribute_modifiers" : "schema_entity_type_modifiers";
        py::object groups_of = py::getattr(element, field, py::none());
        if (groups_of.is_none()) return false;
        for (py::handle group : groups_of)
            if (PyList_Check(group.ptr()) && !is_order_group(group))
                for (py::handle word : group)
                    if (is_aggregate_word(word)) return true;
        return false;
    }

    // Whether a modifier word of the element is a grouping preposition ("list customers by country",
    // where the verb's "by" reaches the object's modifiers). The word asks for the grouping and is no
    // value to filter by: it leaves the modifier group (an emptied group is dropped).
    bool is_group_word(py::handle word) {
        if (!PyUnicode_Check(word.ptr())) return false;
        py::tuple kw = keywords(locale, py::str(word).attr(KS("lower"))(), {"group_type"}, synonyms_df, py::int_(100));
        for (py::handle piece : pieces_of(kw[0]))
            if (verb_match(piece, state("group_verbs"), 80, true) >= 0) return true;
        return false;
    }

    bool grouped_by_modifier(py::handle element) {
        const char* field = is_attribute_element(element) ? "schema_attribute_modifiers" : "schema_entity_type_modifiers";
        py::object groups_of = py::getattr(element, field, py::none());
        if (groups_of.is_none() || !PyList_Check(groups_of.ptr())) return false;
        bool found = false;
        py::list kept;
        for (py::handle group : groups_of) {
            if (!PyList_Check(group.ptr())) {
                kept.append(group);
                continue;
            }
            py::list words;
            bool dropped = false;
            for (py::handle word : group) {
                if (is_group_word(word)) dropped = true;
                else words.append(word);
            }
            found = found || dropped;
            if (!dropped) kept.append(group);
            else if (py::len(words) > 0) kept.append(words);
        }
        if (found) py::setattr(element, field, kept);
        return found;
    }

    // The order, group and aggregate checks after one object term.
    void object_checks(py::handle svo, std::size_t seq) {
        py::object orders = state("sentence_schema_orders");
        py::object groups = state("sentence_schema_groups");
        py::tuple verb_kw = keywords(locale, verb_name, {"order_type", "group_type"}, synonyms_df);
        bool ordered_by_verb = false;
        for (py::handle piece : pieces_of(verb_kw[0]))
            if (verb_match(piece, state("order_verbs"), 80, true) >= 0) {
                ordered_by_verb = true;
                if (!object_added.is_none()) orders.attr(KS("append"))(object_added);
            }
        // "the carriers ordered by founded year": the phrase after the verb's "by", read from the sentence
        // as a whole, names the attribute ordered by.
        py::object verb_tokens = get(svo, "verb_tokens");
        if (!object_added.is_none() && is_entity_type_element(object_added) && length(verb_tokens) > 0 &&
            (ordered_by_verb || is_order_lemma(verb_tokens[py::int_(0)])))
            order_by_phrase(object_added, order_by_token(verb_tokens[py::int_(0)]));
        if (!object_added.is_none() && is_entity_type_element(object_added) && !contains(orders, object_added)) {
            py::object tokens = get(svo, "object_tokens");
            if (length(tokens) > seq) in_order_phrase(object_added, tokens[py::int_(seq)]);
        }
        bool first = row == 0;
        if (text_is(applies, "order") && first && !object_added.is_none() && !contains(orders, object_added))
            orders.attr(KS("append"))(object_added);
        for (py::handle piece : pieces_of(verb_kw[0]))
            if (verb_match(piece, state("group_verbs"), 80, true) >= 0 && !object_added.is_none() &&
                seq < original_object_count)
                groups.attr(KS("append"))(object_added);
        if (text_is(applies, "group") && first && !object_added.is_none() && seq < original_object_count &&
            !contains(groups, object_added))
            groups.attr(KS("append"))(object_added);
        if (!object_added.is_none() && seq < original_object_count && !contains(groups, object_added) &&
            !ordered_by_verb && asks_for_aggregate(svo) && !carries_aggregate_word(object_added) &&
            (grouped_by_modifier(object_added) || grouped_by_preposition(svo, seq)))
            groups.attr(KS("append"))(object_added);
        // "budget per status", "hours per project": a number "per" a group with no aggregate word anywhere
        // is that number's total for each group (the select list sums a grouped number). Records per a
        // group are listed with it, as without "per" ("plays per playwright").
        if (!object_added.is_none() && seq < original_object_count && !contains(groups, object_added) &&
            !ordered_by_verb && !asks_for_aggregate(svo) && !carries_aggregate_word(object_added) &&
            grouped_per(svo, seq)) {
            py::object target = element_before(object_added);
            bool any_aggregate = false;
            for (py::handle e : added_objects) any_aggregate = any_aggregate || carries_aggregate_word(e);
            if (!last_subject.is_none()) any_aggregate = any_aggregate || carries_aggregate_word(last_subject);
            if (!target.is_none() && !any_aggregate) {
                if (is_attribute_element(target) && numeric_attribute(target)) groups.attr(KS("append"))(object_added);
            }
        }
        // An aggregating verb ("count the orders per status") aggregates its first object, unless that
        // object is a group: the object receives the verb as an aggregate modifier group, once.
        if (!object_added.is_none() && seq == 0 && !contains(groups, object_added) && verb_aggregates()) {
            py::list words;
            words.append(verb_name.attr(KS("lower"))());
            py::object target = is_attribute_element(object_added) ? get(object_added, "schema_attribute_modifiers")
                                                                    : get(object_added, "schema_entity_type_modifiers");
            if (!contains(target, words)) target.attr(KS("append"))(words);
        }
        // "top 10 tracks by length", "the top 5 shipments by cost": without an aggregate, an attribute a
        // grouping preposition governs ranks the records of an earlier object with a limit word, highest
        // first.
        if (!object_added.is_none() && is_attribute_element(object_added) && !contains(orders, object_added) &&
            !contains(groups, object_added) && !ordered_by_verb && seq < original_object_count &&
            governed_by_preposition(svo, seq)) {
            bool top = false;
            for (py::handle e : added_objects)
                top = top || (is_entity_type_element(e) &&
                              equal(get(e, "schema_entity_type_name"), get(object_added, "schema_attribute_subject_name")) &&
                              has_top_word(e));
            if (top && grouped_by_preposition(svo, seq) && !asks_for_aggregate(svo)) {
                py::list descending;
                descending.append(py::str("descending"));
                get(object_added, "schema_attribute_modifiers").attr(KS("append"))(descending);
                orders.attr(KS("append"))(object_added);
            }
        }
        // Without an aggregate, "list customers by country" orders by the attribute: its grouping
        // preposition leaves the modifiers (it is no value to filter by) and the attribute is ordered by.
        if (!object_added.is_none() && is_attribute_element(object_added) && !contains(groups, object_added) &&
            !ordered_by_verb && !asks_for_aggregate(svo) && grouped_by_modifier(object_added) &&
            !contains(orders, object_added))
            orders.attr(KS("append"))(object_added);
        for (py::handle element : copy_list(attributes)) {
            if (contains(orders, element)) continue;
            bool has_order_word = false;
            for (py::handle group : get(element, "schema_attribute_modifiers")) {
                for (py::handle word : group) {
                    py::tuple kw = keywords(locale, py::str(word).attr(KS("lower"))(), {"order_type"}, synonyms_df,
                                            py::int_(100));
                    if (!nothing(kw[0])) {
                        has_order_word = true;
                        break;
                    }
                }
                if (has_order_word) break;
            }
            if (has_order_word) orders.attr(KS("append"))(element);
        }
        if (last_object.is_none() || !(is_attribute_element(last_object) || is_entity_type_element(last_object)))
            return;
        if (!(is_attribute_element(last_object) || instance_of(last_object, "schema_subject_entity_type_class") ||
              instance_of(last_object, "schema_object_entity_type_class")))
            return;
        py::object aggregate_word;
        for (py::handle word : get(svo, "objects")) {
            if (contains(aggregate_terms, word) || writes_whole_attribute_name(word)) continue;
            py::tuple kw = keywords(locale, py::str(word).attr(KS("lower"))(), {"attribute_aggregate_modifier"},
                                    synonyms_df, py::int_(100));
            if (!nothing(kw[0])) {
                aggregate_word = py::reinterpret_borrow<py::object>(word);
                break;
            }
        }
        if (!aggregate_word) return;
        py::object svo_name = get_or(last_object, "svo_name", py::none());
        bool same = equal(aggregate_word, svo_name);
        if (!explicit_group && !same && !contains(groups, last_object)) {
            groups.attr(KS("append"))(last_object);
        } else if (same) {
            py::list words = words_of(aggregate_word);
            py::object target = is_attribute_element(last_object) ? get(last_object, "schema_attribute_modifiers")
                                                                  : get(last_object, "schema_entity_type_modifiers");
            if (!contains(target, words)) target.attr(KS("append"))(words);
        }
    }

    void group_scan() {
        explicit_group = text_is(applies, "group");
        for (py::handle svo : svos) {
            for (py::handle verb : get(svo, "verbs")) {
                py::tuple kw = keywords(locale, verb, {"group_type"}, synonyms_df);
                for (py::handle piece : pieces_of(kw[0]))
                    if (verb_match(piece, state("group_verbs"), 80, false) >= 80) explicit_group = true;
            }
            if (explicit_group) break;
        }
    }

    py::object relate(py::handle svo, py::handle subject, py::handle verb, py::handle object, py::handle objects_list) {
        py::object step = get(self, "complete_sub_sentence_and_relate_it_to_other_sub_sentences");
        py::tuple r = unpack(step(py::arg("SVO_sub_sentence") = svo, py::arg("SRO_schema_sub_sentence_type") = get(svo, "type"),
                                  py::arg("schema_subject_name") = subject, py::arg("schema_object_name") = object,
                                  py::arg("verb_name") = verb, py::arg("schema_subjects") = subjects,
                                  py::arg("schema_objects") = objects_list,
                                  py::arg("schema_relation_elements") = relations,
                                  py::arg("all_sentence_SRO_schema_sub_sentences") = svos,
                                  py::arg("schema_relations") = state("schema_relations")),
                             5);
        subject_name = r[1];
        object_name = r[2];
        relations = r[3];
        return r[0];
    }

    // The attribute elements without repeats (an attribute of one entity type is one element), a
    // repeat's value conditions (["equal", value]) added to the element kept: "customers from Paris or
    // Lyon" asks for both cities.
    static py::list merged_values(const py::object& elements) {
        py::list out;
        for (py::handle element : elements) {
            int found = PySequence_Contains(out.ptr(), element.ptr());
            if (found < 0) throw py::error_already_set();
            if (found == 0) {
                out.append(element);
                continue;
            }
            py::object kept;
            for (py::handle k : out)
                if (py::reinterpret_borrow<py::object>(k).equal(element)) {
                    kept = py::reinterpret_borrow<py::object>(k);
                    break;
                }
            if (!kept || kept.ptr() == element.ptr()) continue;
            py::object mine = py::getattr(kept, KS("schema_attribute_modifiers"), py::none());
            py::object theirs = py::getattr(element, KS("schema_attribute_modifiers"), py::none());
            if (!PyList_Check(mine.ptr()) || !PyList_Check(theirs.ptr())) continue;
            py::list combined(mine);
            bool grew = false;
            for (py::handle group : theirs) {
                if (!PyList_Check(group.ptr()) || py::len(group) < 2) continue;
                py::object first = py::reinterpret_borrow<py::list>(group)[0];
                if (!PyUnicode_Check(first.ptr()) || !py::str(first).equal(py::str("equal"))) continue;
                int present = PySequence_Contains(combined.ptr(), group.ptr());
                if (present < 0) throw py::error_already_set();
                if (present) continue;
                combined.append(group);
                grew = true;
            }
            if (grew) kept.attr(KS("schema_attribute_modifiers")) = combined;
        }
        return out;
    }

    // A word an entity type of the sentence was left qualified by ("the tracks that are rock": the
    // relative clause's word on its antecedent) that no attribute of the sentence asks for and that is a
    // whole stored value of the type's own text attributes ("products that are not beverages"), else of
    // an entity type one relation away (a genre's name): a condition on that type, which the sentence
    // then names and joins.
    void related_values() {
        if (!determine_attributes || !truthy(determine_attributes)) return;
        py::object relations_table = state("schema_relations"), attribute_rows = state("schema_entity_attributes");
        py::list elements = copy_list(objects);
        for (py::handle e : subjects) elements.append(e);
        for (py::handle element : elements) {
            if (!is_entity_type_element(element)) continue;
            py::object type_name = get(element, "schema_entity_type_name");
            if (!PyUnicode_Check(type_name.ptr()) || nothing(type_name)) continue;
            for (py::handle group : copy_list(get(element, "schema_entity_type_modifiers"))) {
                if (!PyList_Check(group.ptr())) continue;
                for (py::handle word : group) {
                    if (!PyUnicode_Check(word.ptr())) continue;
                    const std::string lowered = py::str(word).attr(KS("strip"))().attr(KS("casefold"))().cast<std::string>();
                    if (lowered.size() < 3 || truthy(name("is_structural_keyword_term")(locale, word, synonyms_df)))
                        continue;
                    // A word some attribute of the sentence already asks for.
                    bool asked = false;
                    for (py::handle a : attributes)
                        for (py::handle g : get(a, "schema_attribute_modifiers"))
                            if (PyList_Check(g.ptr()))
                                for (py::handle m : g)
                                    asked = asked || (PyUnicode_Check(m.ptr()) &&
                                                      py::str(m).attr(KS("casefold"))().cast<std::string>() == lowered);
                    if (asked) continue;
                    auto up = [](py::handle t) { return py::str(t).attr(KS("upper"))(); };
                    auto condition_on = [&](py::handle owner, py::handle attribute, py::handle value) {
                        py::list condition, modifiers;
                        condition.append(py::str("equal"));
                        condition.append(value);
                        modifiers.append(condition);
                        log(1, "A stored value qualifying", type_name, ":", owner, attribute, value);
                        attributes.attr(KS("append"))(name("schema_attribute_class")(
                            py::arg("schema_attribute_name") = attribute,
                            py::arg("schema_attribute_var_name") = up(owner) + py::str("_") + up(attribute),
                            py::arg("schema_attribute_label") = attribute, py::arg("schema_attribute_subject_name") = owner,
                            py::arg("schema_attribute_subject_var_name") = up(owner),
                            py::arg("schema_attribute_modifiers") = modifiers, py::arg("match_probability") = 100,
                            py::arg("svo_name") = attribute));
                    };
                    // The type's own stored value ("products that are not beverages": a category).
                    py::object own = name("_stored_whole_value")(type_name, word, attribute_rows, connector);
                    if (!own.is_none()) {
                        condition_on(type_name, own[py::int_(0)], own[py::int_(1)]);
                        continue;
                    }
                    py::object related = related_stored_value(type_name, py::reinterpret_borrow<py::object>(word),
                                                              relations_table, attribute_rows, connector);
                    if (related.is_none()) continue;
                    py::tuple m = py::tuple(call_entity_type_and_relation(py::str(" "), py::object(related[py::int_(0)]), py::list(), subjects, objects, py::object(state("schema_entity_types")), relations_table, synonyms_df, py::str("Object"), py::bool_(true), py::int_(100)));
                    if (py::len(m) < 8 || nothing(get(m[0], "schema_entity_type_name")) || nothing(m[3])) continue;
                    py::object related_type = m[0];
                    if (py::hasattr(related_type, KS("match_probability")))
                        py::setattr(related_type, "match_probability", py::int_(0));
                    objects.attr(KS("append"))(related_type);
                    py::dict r;
                    r["schema_relation_subject_name"] = m[1];
                    r["schema_relation_subject_var_name"] = up(m[1]);
                    r["schema_relation_subject_label"] = m[2];
                    r["schema_relation_name"] = m[3];
                    r["schema_relation_label"] = m[4];
                    r["schema_relation_object_name"] = m[5];
                    r["schema_relation_object_var_name"] = up(m[5]);
                    r["schema_relation_object_label"] = m[6];
                    relations.attr(KS("append"))(name("schema_relation_class")(**r));
                    condition_on(related[py::int_(0)], related[py::int_(1)], related[py::int_(2)]);
                }
            }
        }
    }

    void deduplicate() {
        py::object unique = name("dw_unique_list");
        subjects = unique(subjects);
        objects = unique(objects);
        attributes = merged_values(attributes);
        relations = name("keep_one_relation_per_entity_pair")(unique(relations));
    }

    py::object record(py::handle text) {
        auto one = [](py::handle value) {
            py::list l;
            l.append(value);
            return l;
        };
        py::dict f;
        f["nl_sentence_text"] = text;
        f["sentence_action_to_execute"] = action;
        f["sentence_action_specifics"] = action_specifics;
        f["sentence_executable_command_type"] = command_type;
        f["sentence_schema_subjects"] = one(subjects);
        f["sentence_schema_relations"] = one(relations);
        f["sentence_schema_objects"] = one(objects);
        f["sentence_schema_attributes"] = one(attributes);
        f["sentence_schema_unmatched_svo_terms"] = one(state("sentence_schema_unmatched_svo_terms"));
        f["sentence_schema_modifier_consumed_svo_terms"] = one(state("sentence_schema_modifier_consumed_svo_terms"));
        f["sentence_schema_orders"] = one(state("sentence_schema_orders"));
        f["sentence_schema_groups"] = one(state("sentence_schema_groups"));
        f["sentence_executable_command"] = " ";
        f["sentence_executable_command_any_clause_labels"] = py::list();
        f["sentence_db_connector_entities"] = one(connector.is_none() ? py::object(py::none()) : get(connector, "eid"));
        return name("SRO_sentence_schema_class")(**f);
    }
};

py::list convert(py::object self, py::object svos, py::object sentence_schema_subjects,
                 py::object sentence_schema_objects, py::object sentence_schema_relations,
                 py::object sentence_schema_attributes, py::object synonyms_df, py::object schema_relation_sequence,
                 py::object locale, py::object sentence_text, py::object command_type, py::object action,
                 py::object action_specifics, py::object level, py::object connector, bool avoid_cartesian_products,
                 py::object enforce, py::object applies, bool consider_not_found) {
    (void)sentence_text;  // each sub-sentence's own text is used
    Logger log;
    Pass p{self, log};
    p.svos = svos;
    p.synonyms_df = synonyms_df;
    p.locale = locale;
    p.command_type = command_type;
    p.action = action;
    p.action_specifics = action_specifics;
    p.level = level;
    p.connector = connector;
    p.enforce = enforce;
    p.applies = applies;
    p.consider_not_found = consider_not_found;
    p.subjects = sentence_schema_subjects;
    p.objects = sentence_schema_objects;
    p.relations = sentence_schema_relations;
    p.attributes = sentence_schema_attributes;
    p.relation_sequence = schema_relation_sequence;
    bool create_commands = !text_is(action, "perform");
    bool by_sentence = text_is(level, "by sentence");
    bool by_sub_sentence = text_is(level, "by sub sentence");
    py::list result;

    p.group_scan();
    p.find_bounds();
    py::object last_svo;
    py::object empty = py::str("");
    for (py::handle svo_h : svos) {
        py::object svo = py::reinterpret_borrow<py::object>(svo_h);
        last_svo = svo;
        p.antecedent = !p.last_object.is_none() ? p.last_object : p.last_subject;
        p.original_object_count = length(get(svo, "objects"));
        p.subject_name = py::str(" ");
        p.object_name = py::str(" ");
        py::list attribute_action_specifics;
        if (log.enabled(1)) {
            log(1, empty);
            log(1, kRule99);
            log(1, "SVO_sub_sentence " + kRule78);
            log(1, svo);
            log(1, kRule99);
            log(1, kRule99);
            log(1, empty);
        }
        py::object verb_tokens = get(svo, "verb_tokens");
        p.verb_name = py::str(" ");
        if (length(verb_tokens) > 0) {
            py::object lemma = py::str(get(verb_tokens[py::int_(0)], "lemma_")).attr(KS("lower"))();
            if (py::len(lemma) > 0) p.verb_name = lemma;
        }
        p.objects_to_start_with = by_sentence ? p.objects : py::object(py::list());
        p.subject_added = py::none();
        if (text_is(action, "goal_seeking"))
            p.determine_attributes = py::bool_(false);
        else
            p.determine_attributes = settings_read(scoped_config(), "getboolean", "nlp",
                                                   "determine_attributes_from_classification", py::bool_(true));
        p.last_subject = py::none();
        p.subject_step(svo);
        p.last_object = py::none();
        p.object_step(svo);
        p.apply_bounds(svo);
        p.verb_date_order(svo);
        p.alphabetical_adverb(svo);
        p.verb_periods(svo);
        p.modifier_periods(svo);
        p.distributive_groups(svo);
        if (log.enabled(1)) {
            log(1, kRule62);
            log(1,
                py::str("schema_subject_name: |") + py::str(p.subject_name) + py::str("|") +
                    py::str(" schema_object_name: |") + py::str(p.object_name) + py::str("|") +
                    py::str(" attribute_action_specifics: |"),
                attribute_action_specifics, "|");
            log(1, "sentence_schema_orders:", p.state("sentence_schema_orders"));
            log(1, "sentence_schema_groups:", p.state("sentence_schema_groups"));
            log(1, kRule62);
            log(1, empty);
        }
        p.relate(svo, p.subject_name, p.verb_name, p.object_name, p.objects);
        p.foreign_key_groups_to_entities();
        p.foreign_key_attributes_to_entities();
        if (by_sub_sentence) {
            p.deduplicate();
            py::object made = get(self, "create_SRO_sentence_schema")(
                p.record(get(svo, "nl_sentence_text")), py::arg("create_executable_commands") = create_commands);
            if (!made.is_none()) result.append(made);
            if (log.enabled(1)) {
                log(1, empty);
                log(1, kRule62);
                log(1, "schema_sub_sentence_row:", p.row);
                log(1, "SVO_sub_sentence:", svo);
                log(1, "SRO_sentence_schema:", made);
                log(1, kRule62);
                log(1, empty);
            }
        }
        ++p.row;
    }
    if (log.enabled(3)) {
        log(3, empty);
        log(3, "schema_relation_elements after complete for Subjects and Objects: ", p.relations);
        log(3, empty);
    }
    if (avoid_cartesian_products) {
        for (py::handle element : copy_list(p.attributes)) {
            if (!last_svo)
                throw py::value_error("no sub-sentence to relate the attribute " + std::string(py::str(element)) +
                                      " through");
            py::object attribute_subject = get(element, "schema_attribute_subject_name");
            p.relate(last_svo, attribute_subject, empty, empty, p.objects);
            if (log.enabled(1)) {
                log(1, empty);
                log(1, "schema_relation_elements after complete for Attribute Subject: ", p.relations);
                log(1, empty);
                log(1, empty);
                log(1, kRule71);
                log(1, "Completing schema_attribute_element", element);
                log(1, empty);
            }
            p.relate(last_svo, attribute_subject, empty, p.subject_name, p.attributes);
            if (log.enabled(1)) {
                log(1, kRule71);
                log(1, empty);
                log(1, empty);
                log(1, "schema_relation_elements after complete for Attribute: ", p.relations);
                log(1, empty);
            }
        }
    }
    if (by_sub_sentence) {
        py::list kept;
        for (py::handle r : result) {
            py::object command = get_or(r, "sentence_executable_command", py::str(""));
            if (command.is_none()) command = py::str("");
            py::str text = py::str(command).attr(KS("strip"))();
            if (py::len(text) > 0 && contains(text, py::str("FROM"))) kept.append(r);
        }
        result = kept;
    } else if (by_sentence) {
        p.pronoun_groups();
        p.ordered_by_count();
        p.related_values();
        p.deduplicate();
        py::object made = get(self, "create_SRO_sentence_schema")(
            p.record(get(self, "original_sentence_text")), py::arg("create_executable_commands") = create_commands);
        if (!made.is_none()) result.append(made);
    }
    // The caller reads the sentence's elements in the lists it passed.
    replace_contents(sentence_schema_subjects, p.subjects);
    replace_contents(sentence_schema_objects, p.objects);
    replace_contents(sentence_schema_relations, p.relations);
    replace_contents(sentence_schema_attributes, p.attributes);
    return result;
}

}  // namespace

void add_conversion_steps(py::object cls) {
    py::setattr(cls, "convert_SVO_sub_sentences_structures_in_a_sentence_into_SRO_sentence_schema",
                as_method(py::cpp_function(
                    &convert, py::name("convert_SVO_sub_sentences_structures_in_a_sentence_into_SRO_sentence_schema"),
                    py::arg("self"), py::arg("SVO_sub_sentences_structures_in_a_sentence"),
                    py::arg("sentence_schema_subjects"), py::arg("sentence_schema_objects"),
                    py::arg("sentence_schema_relations"), py::arg("sentence_schema_attributes"),
                    py::arg("synonyms_df"), py::arg("schema_relation_sequence"), py::arg("locale"),
                    py::arg("sentence_text"), py::arg("sentence_executable_command_type"),
                    py::arg("sentence_action_to_execute"), py::arg("sentence_action_specifics"),
                    py::arg("executable_commands_creation_level"), py::arg("DbConnector_entity"),
                    py::arg("avoid_cartesian_products") = false,
                    py::arg("enforce_schema_relations_among_entity_types") = true,
                    py::arg("main_sub_sentence_applies") = py::none(),
                    py::arg("consider_SO_not_found_as_modifiers") = true)));
}

}  // namespace kestrum::ostrin::parse
