// SVO sub-sentences into SRO sentence schemas for one candidate database: the pass over the
// sub-sentences, the subject and object term walks, and the order, group and aggregate checks.
#include "query_parse.hpp"

namespace kestrum::ostrin {
// config.<method>(section, option, fallback=fallback), read from a plain ConfigParser's sections while
// `_settings_direct` is on (settings_reads.cpp).
py::object settings_read(const py::object& config, const char* method, const char* section, const char* option,
                         const py::object& fallback);
}  // namespace kestrum::ostrin

namespace kestrum::ostrin::parse {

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
double verb_match(py::handle piece, py::handle verbs, int threshold, bool keyword_threshold) {
    py::object result = keyword_threshold
                            ? name("best_text_match")(piece, verbs, py::arg("match_probability_threshold") = threshold)
                            : name("best_text_match")(piece, verbs, threshold);
    py::tuple t = unpack(result, 3);
    return truthy(t[0]) ? py::cast<double>(t[2]) : -1.0;
}

py::list pieces_of(py::handle keyword_text) { return py::str(keyword_text).attr(KS("split"))(" "); }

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
    py::list aggregate_terms = py::list();
    // A grouped object whose words split into an entity type and a rest ("per customer country"): the
    // position of the rest and the entity type grouped for now.
    std::size_t split_rest = 0;
    py::object split_grouped = py::none();
    py::list added_objects = py::list();  // the elements of the sub-sentence's objects so far
    std::size_t row = 0;
    std::size_t original_object_count = 0;

    py::object state(const char* field) const { return get(self, field); }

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
        py::tuple r = unpack(step(*args, **kw), 6);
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
            if (text_is(action, "perform") && row == 0) {
                for (py::handle e : subjects) get(e, "schema_entity_type_modifiers").attr(KS("append"))(words);
                resolved = true;
            } else {
                while (words.size() > 0) {
                    py::str phrase = joined(words);
                    subject_added = resolve(svo, phrase, "Subject", seq);
                    if (!subject_added.is_none()) {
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
            if (year_condition(token, term)) {
                consumed(term);
                continue;
            }
            py::object aggregate_phrase = aggregates_next_object(svo, seq, term);
            if (!aggregate_phrase.is_none()) {
                pending_aggregate.append(aggregate_phrase);
                aggregate_terms.append(term);
                consumed(term);
                continue;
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
            if (!object_added.is_none() && is_entity_type_element(object_added)) superlative_order(token);
            if (!object_added.is_none() && py::len(pending_aggregate) > 0) {
                py::object target = is_attribute_element(object_added) ? get(object_added, "schema_attribute_modifiers")
                                                                        : get(object_added, "schema_entity_type_modifiers");
                if (!contains(target, pending_aggregate)) target.attr(KS("append"))(copy_list(pending_aggregate));
                pending_aggregate = py::list();
            }

            std::size_t rest = split_rest;
            py::object grouped_before = split_grouped;
            // "the top 5 countries by total sales": a grouping preposition before an aggregated object
            // ranks the objects before it by that aggregate.
            bool ranked_by = !object_added.is_none() && seq < original_object_count &&
                             carries_aggregate_word(object_added) && grouped_by_preposition(svo, seq);
            object_checks(svo, seq);
            py::object moved = !object_added.is_none() && is_entity_type_element(object_added)
                                   ? aggregate_to_attribute(object_added)
                                   : py::object(py::none());
            if (ranked_by) rank_by(moved.is_none() ? object_added : moved);
            if (!object_added.is_none()) added_objects.append(object_added);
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

    // Whether the object at `seq` is governed by a grouping preposition ("per country", "by genre", "for
    // each region"): the preposition, alone or with the object's determiner, is a group keyword. The
    // parser keeps no modifier for such a preposition, so its token is read.
    bool grouped_by_preposition(py::handle svo, std::size_t seq) {
        py::object tokens = get(svo, "object_tokens");
        if (tokens.is_none() || seq >= length(tokens)) return false;
        py::object token = tokens[py::int_(seq)];
        if (!py::hasattr(token, KS("head"))) return false;
        py::object head = token.attr(KS("head"));
        if (!text_is(get_or(token, "dep_", py::none()), "pobj") || !text_is(get_or(head, "pos_", py::none()), "ADP"))
            return false;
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

    bool is_aggregate_word(py::handle word) {
        if (!PyUnicode_Check(word.ptr())) return false;
        py::tuple kw = keywords(locale, py::str(word).attr(KS("lower"))(), {"attribute_aggregate_modifier"}, synonyms_df,
                                py::int_(100));
        return !nothing(kw[0]);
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
        py::object made = name("schema_attribute_class")(
            py::arg("schema_attribute_name") = name_,
            py::arg("schema_attribute_var_name") = owner_var + py::str("_") + name_.attr(KS("upper"))(),
            py::arg("schema_attribute_label") = name_, py::arg("schema_attribute_subject_name") = entity,
            py::arg("schema_attribute_subject_var_name") = owner_var, py::arg("schema_attribute_modifiers") = groups,
            py::arg("match_probability") = 100, py::arg("svo_name") = term);
        if (!contains(attributes, made)) attributes.attr(KS("append"))(made);
        return made;
    }

    // The first date attribute of `entity`, else the empty text.
    std::string date_attribute_of(py::handle entity) {
        py::object attributes = state("schema_entity_attributes");
        if (attributes.is_none() || !py::hasattr(attributes, KS("columns")) ||
            !py::bool_(attributes.attr(KS("columns")).attr(KS("__contains__"))("ATTRIBUTE_TYPE_NAME")))
            return "";
        py::list owners = column(attributes, "ENTITY_TYPE_NAME");
        py::list names = column(attributes, "ENTITY_ATTR_NAME");
        py::list types = column(attributes, "ATTRIBUTE_TYPE_NAME");
        for (std::size_t j = 0; j < names.size(); ++j) {
            if (!equal(owners[j], entity) || py::handle(types[j]).is_none()) continue;
            // A type's name (the host's) or a reflected type, whose text is its SQL name.
            std::string t = py::str(types[j]).attr(KS("upper"))().cast<std::string>();
            if (t.rfind("DATE", 0) == 0 || t.rfind("TIMESTAMP", 0) == 0) return py::str(names[j]).cast<std::string>();
        }
        return "";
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
        if (attribute.empty()) return false;
        py::tuple kw = keywords(locale, py::str(preposition.attr(KS("text"))).attr(KS("lower"))(), {"comparison_operand"},
                                synonyms_df, py::int_(100));
        auto bound = [](std::initializer_list<const char*> words, int y) {
            py::list group;
            for (const char* w : words) group.append(py::str(w));
            group.append(py::str(std::to_string(y) + "-01-01"));
            return group;
        };
        py::list modifiers;
        if (text_is(kw[0], "larger")) {
            modifiers.append(bound({"larger", "equal"}, year + 1));
        } else if (text_is(kw[0], "smaller")) {
            modifiers.append(bound({"smaller"}, year));
        } else {
            modifiers.append(bound({"larger", "equal"}, year));
            modifiers.append(bound({"and", "smaller"}, year + 1));
        }
        py::object owner_var = get(target, "schema_entity_type_var_name");
        py::str name_(attribute);
        py::object made = name("schema_attribute_class")(
            py::arg("schema_attribute_name") = name_,
            py::arg("schema_attribute_var_name") = owner_var + py::str("_") + name_.attr(KS("upper"))(),
            py::arg("schema_attribute_label") = name_, py::arg("schema_attribute_subject_name") = entity,
            py::arg("schema_attribute_subject_var_name") = owner_var, py::arg("schema_attribute_modifiers") = modifiers,
            py::arg("match_probability") = 100, py::arg("svo_name") = term);
        if (!contains(attributes, made)) attributes.attr(KS("append"))(made);
        return true;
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
    py::object aggregate_to_attribute(py::handle element) {
        py::object modifiers = get(element, "schema_entity_type_modifiers");
        py::object entity = get(element, "schema_entity_type_name");
        for (py::handle group : modifiers) {
            if (!PyList_Check(group.ptr())) continue;
            for (py::handle word : group) {
                if (!PyUnicode_Check(word.ptr())) continue;
                py::object lowered = py::str(word).attr(KS("lower"))();
                py::tuple kw = keywords(locale, lowered, {"attribute_aggregate_modifier"}, synonyms_df, py::int_(100));
                if (nothing(kw[0])) continue;
                if (text_is(kw[0], "count")) return py::none();
                std::string attribute = attribute_called(entity, lowered.cast<std::string>());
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
                py::object made = name("schema_attribute_class")(
                    py::arg("schema_attribute_name") = name_,
                    py::arg("schema_attribute_var_name") = owner_var + py::str("_") + name_.attr(KS("upper"))(),
                    py::arg("schema_attribute_label") = name_, py::arg("schema_attribute_subject_name") = entity,
                    py::arg("schema_attribute_subject_var_name") = owner_var,
                    py::arg("schema_attribute_modifiers") = attribute_modifiers, py::arg("match_probability") = 100,
                    py::arg("svo_name") = lowered);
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

    // A superlative before an entity type's noun ("the 3 most expensive products", "the 10 longest
    // tracks") orders its records by the attribute the adjective names, highest first ("least"
    // lowest first). The adjective leaves the modifiers (it is no value to filter by); a number
    // beside it stays there as the row limit.
    void superlative_order(py::handle token) {
        if (token.is_none() || !py::hasattr(token, KS("lefts"))) return;
        for (py::handle left : token.attr(KS("lefts"))) {
            std::string tag = py::str(get_or(left, "tag_", py::str(""))).cast<std::string>();
            py::list used;
            bool descending = true;
            if (tag == "JJS") {
                used.append(left.attr(KS("text")));
            } else if (tag == "JJ") {
                for (py::handle adverb : left.attr(KS("children")))
                    if (text_is(get_or(adverb, "tag_", py::none()), "RBS")) {
                        used.append(adverb.attr(KS("text")));
                        descending = py::str(adverb.attr(KS("lemma_"))).attr(KS("lower"))().cast<std::string>() != "least";
                    }
                if (py::len(used) == 0) continue;
                used.append(left.attr(KS("text")));
            } else {
                continue;
            }
            std::string lemma = py::str(left.attr(KS("lemma_"))).attr(KS("lower"))().cast<std::string>();
            py::object entity = get(object_added, "schema_entity_type_name");
            std::string attribute = attribute_named_by(entity, lemma);
            if (attribute.empty()) attribute = attribute_named_by(entity, py::str(left.attr(KS("text"))).attr(KS("lower"))().cast<std::string>());
            if (attribute.empty()) continue;
            py::object modifiers = get(object_added, "schema_entity_type_modifiers");
            py::list kept;
            for (py::handle group : modifiers) {
                if (!PyList_Check(group.ptr())) {
                    kept.append(group);
                    continue;
                }
                py::list words;
                for (py::handle word : group)
                    if (!contains(used, word)) words.append(word);
                if (py::len(words) > 0) kept.append(words);
            }
            py::list order;
            order.append(py::str("by"));
            order.append(py::str(attribute));
            order.append(py::str(descending ? "descending" : "ascending"));
            kept.append(order);
            py::setattr(object_added, "schema_entity_type_modifiers", kept);
            py::object orders = state("sentence_schema_orders");
            if (!contains(orders, object_added)) orders.attr(KS("append"))(object_added);
            return;
        }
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
        }
        return py::none();
    }

    // Whether the sub-sentence's verb is itself an aggregate word ("count the orders per status").
    bool verb_aggregates() { return is_aggregate_word(verb_name); }

    // A grouping preposition asks for groups only in a sentence that aggregates something ("how many
    // customers per country", "total sales by region"); elsewhere "by" orders or filters ("sort the
    // products by price"). The sub-sentence aggregates when an object or a modifier word is an
    // aggregate keyword.
    bool asks_for_aggregate(py::handle svo) {
        if (verb_aggregates() || py::len(aggregate_terms) > 0) return true;
        for (py::handle object : get(svo, "objects"))
            if (is_aggregate_word(object)) return true;
        for (const char* field : {"object_modifiers", "subject_modifiers"})
            for (py::handle per_term : get(svo, field))
                for (py::handle group : per_term)
                    if (PyList_Check(group.ptr()))
                        for (py::handle word : group)
                            if (is_aggregate_word(word)) return true;
        return false;
    }

    // An element that carries an aggregate word is what is aggregated, never a group ("top 5 countries
    // by total sales").
    bool carries_aggregate_word(py::handle element) {
        const char* field = is_attribute_element(element) ? "schema_attribute_modifiers" : "schema_entity_type_modifiers";
        py::object groups_of = py::getattr(element, field, py::none());
        if (groups_of.is_none()) return false;
        for (py::handle group : groups_of)
            if (PyList_Check(group.ptr()))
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
        // An aggregating verb ("count the orders per status") aggregates its first object, unless that
        // object is a group: the object receives the verb as an aggregate modifier group, once.
        if (!object_added.is_none() && seq == 0 && !contains(groups, object_added) && verb_aggregates()) {
            py::list words;
            words.append(verb_name.attr(KS("lower"))());
            py::object target = is_attribute_element(object_added) ? get(object_added, "schema_attribute_modifiers")
                                                                    : get(object_added, "schema_entity_type_modifiers");
            if (!contains(target, words)) target.attr(KS("append"))(words);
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
            if (contains(aggregate_terms, word)) continue;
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

    void deduplicate() {
        py::object unique = name("dw_unique_list");
        subjects = unique(subjects);
        objects = unique(objects);
        attributes = unique(attributes);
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
