// The SVO-to-SRO conversion pass's aggregate and object checks: an aggregate word that aggregates the
// next object, the checks after each object is resolved, the relation of a sub-sentence's elements, the
// values the related elements take together and the record the pass makes of a sentence schema.
#include "conversion_pass.hpp"

namespace kestrum::ostrin::parse::conversion {

// Whether the object term at `seq` is a lone aggregate word whose "of" governs the next object
// ("the number of customers", "the total of invoices"): the word then aggregates that object and
// names nothing of the schema itself ("number" is also an invoice's attribute).
// Gives that aggregate word (with its preposition when only both are one), else None.
py::object Pass::aggregates_next_object(py::handle svo, std::size_t seq, py::handle term) {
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
bool Pass::names_an_attribute(py::handle term) {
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
py::list Pass::quantity_aggregates(py::handle svo, std::size_t seq, py::handle phrase) {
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

bool Pass::writes_whole_attribute_name(py::handle term) {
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
bool Pass::asks_for_aggregate(py::handle svo) {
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
bool Pass::carries_aggregate_word(py::handle element) {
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
bool Pass::is_group_word(py::handle word) {
    if (!PyUnicode_Check(word.ptr())) return false;
    py::tuple kw = keywords(locale, py::str(word).attr(KS("lower"))(), {"group_type"}, synonyms_df, py::int_(100));
    for (py::handle piece : pieces_of(kw[0]))
        if (verb_match(piece, state("group_verbs"), 80, true) >= 0) return true;
    return false;
}

bool Pass::grouped_by_modifier(py::handle element) {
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
void Pass::object_checks(py::handle svo, std::size_t seq) {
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

void Pass::group_scan() {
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

py::object Pass::relate(py::handle svo, py::handle subject, py::handle verb, py::handle object,
                        py::handle objects_list) {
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
py::list Pass::merged_values(const py::object& elements) {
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
void Pass::related_values() {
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
                    py::setattr(related_type, KS("match_probability"), py::int_(0));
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

void Pass::deduplicate() {
    subjects = unique_list_of(subjects);
    objects = unique_list_of(objects);
    attributes = merged_values(attributes);
    relations = name("keep_one_relation_per_entity_pair")(unique_list_of(relations));
}

py::object Pass::record(py::handle text) {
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

}  // namespace kestrum::ostrin::parse::conversion
