// The SVO-to-SRO conversion pass's subject and object steps: the resolution of each term of a sub-sentence,
// the words that group or aggregate it, and the helpers the pass's steps share.
#include "conversion_pass.hpp"
#include "kestrum/native/sql_type_text.hpp"

namespace kestrum::ostrin::parse::conversion {

// The helpers the steps share (conversion_pass.hpp).

py::tuple keywords(py::handle locale, py::handle text, std::initializer_list<const char*> types,
                   py::handle synonyms_df, py::object threshold) {
    // Callers here read the first part of the pair as the matched keywords, through `nothing` or
    // `pieces_of`, and the second as what the match left over: the chart test in object_step needs
    // it empty.
    return unpack(call_identify_keywords(locale, text, list_of(types), synonyms_df, threshold), 2);
}

// Gives the match score, or -1 when the match flag is false, so callers test for `>= 0` and leave
// the threshold to the matcher. The direct call is used only when the matcher is the module's own
// and the switch is on; otherwise the function bound to the name is called. `keyword_threshold`
// then decides whether the threshold is passed by name or by position, which matters for a
// replacement with another signature.
double verb_match(py::handle piece, py::handle verbs, int threshold, bool keyword_threshold) {
    py::object result = is_own("best_text_match") && switch_on("_direct_verb_matches")
                            ? py::object(call_best_text_match(piece, verbs, py::int_(threshold)))
                        : keyword_threshold
                            ? name("best_text_match")(piece, verbs, py::arg("match_probability_threshold") = threshold)
                            : name("best_text_match")(piece, verbs, threshold);
    py::tuple t = unpack(result, 3);
    return truthy(t[0]) ? py::cast<double>(t[2]) : -1.0;
}

// Splitting on one explicit space keeps empty pieces: two spaces in a row give an empty piece
// between the words, and empty text gives a list of one empty piece, not an empty list.
py::list pieces_of(py::handle keyword_text) { return py::str(keyword_text).attr(KS("split"))(" "); }

// Only left children parsed as determiners count, so "each" in another role does not, nor does
// "all". A None token, or one without `lefts`, is simply not distributive, so callers may pass a
// missing token.
bool has_distributive_determiner(py::handle token) {
    if (token.is_none() || !py::hasattr(token, KS("lefts"))) return false;
    for (py::handle left : token.attr(KS("lefts"))) {
        if (!text_is(get_or(left, "dep_", py::none()), "det")) continue;
        std::string w = py::str(left.attr(KS("text"))).attr(KS("lower"))().cast<std::string>();
        if (w == "each" || w == "every" || w == "cada") return true;
    }
    return false;
}

// Subjects are searched first, so a subject wins over an object of the same entity type. The
// element itself is returned, not a copy: a modifier appended to it shows in the list it came
// from. None means no such element.
py::object entity_element_named(const py::object& subjects, const py::object& objects, const py::object& type_name) {
    for (const py::object& list : {subjects, objects})
        for (py::handle e : list)
            if (is_entity_type_element(e) && equal(get(e, "schema_entity_type_name"), type_name))
                return py::reinterpret_borrow<py::object>(e);
    return py::none();
}

// Builds an element for a type the sentence did not name itself, with its own empty modifier list.
// Probability and `svo_name` come from `source`, or are 100 and empty where it lacks them. Nothing
// is added to the pass's lists here; that is left to the caller.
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

// Gives the schema columns of one entity type, from a map filled on the first call and only looked
// up afterwards. The key must equal the ENTITY_TYPE_NAME text exactly, case included. A name that
// is not a string, or is unknown, gives a shared empty vector, so the returned reference is valid
// in every case and must not be used to tell "unknown" from "no columns".
const std::vector<measures::Column>& Pass::entity_columns(py::handle entity) {
    static const std::vector<measures::Column> none;
    if (!columns_read) {
        // Set before the read, not after it: a missing table, or one without the needed columns,
        // is tried once and then counts as having no columns.
        columns_read = true;
        py::object attributes = state("schema_entity_attributes");
        if (!attributes.is_none() && py::hasattr(attributes, KS("columns"))) {
            py::object names_of = attributes.attr(KS("columns"));
            auto has = [&](const char* c) { return py::bool_(names_of.attr(KS("__contains__"))(c)); };
            // Owner and attribute name are required. Type and label are optional: their lists stay
            // empty when the column is absent, and the size checks in the loop then leave those
            // fields at their defaults.
            if (has("ENTITY_TYPE_NAME") && has("ENTITY_ATTR_NAME")) {
                py::list owners = column(attributes, "ENTITY_TYPE_NAME");
                py::list names = column(attributes, "ENTITY_ATTR_NAME");
                py::list types = has("ATTRIBUTE_TYPE_NAME") ? column(attributes, "ATTRIBUTE_TYPE_NAME") : py::list();
                py::list labels = has("ENTITY_ATTR_NAME_LOCALE") ? column(attributes, "ENTITY_ATTR_NAME_LOCALE")
                                                                 : py::list();
                for (std::size_t i = 0; i < names.size(); ++i) {
                    // A missing owner or name may arrive as None or NaN; converting it to text
                    // would file the column under a made-up name, so the row is skipped.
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
py::object Pass::resolve(py::handle svo, py::handle phrase, const char* kind, std::size_t position,
                         py::object semantic) {
    // The step is fetched from `self` on each call, so an override on the instance or its class is
    // respected. The positional arguments must stay in the order that step expects.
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
    // This tests whether an object was passed at all, not its Python truth: `py::bool_(false)` is
    // still handed on and turns semantic matching off, while an empty `py::object` leaves the
    // keyword out and the step's own default applies.
    if (semantic) kw["use_semantic_matching"] = semantic;
    py::tuple r = unpack(call_determine_and_append(self, step, args, kw), 6);
    // The lists are rebound even when the sixth value, the element, is None. A reference to
    // `subjects`, `objects` or `attributes` taken before the call may therefore point at an
    // outdated list; read the members again after it.
    subjects = r[0];
    objects = r[1];
    relations = r[2];
    attributes = r[3];
    relation_sequence = r[4];
    return r[5];
}

// Appends a word group to the modifiers of the element `last` stands for among `entity_types`
// (the first equal one) or among the attributes (every equal one).
void Pass::attach(py::handle last, py::handle entity_types, py::handle group) {
    // The group is appended as it is, without a copy, so equal attributes share one list and a
    // later change to it would show in each of them. A `last` that is neither kind of element
    // leaves everything unchanged.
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

// Each term is either consumed by an earlier binding, recorded as a modifier, or resolved against
// the schema by its longest leading phrase that matches. What remains is handed to
// `unmatched_unless_structural`. `length(terms)` is read again on each turn, so terms that
// `split_term` adds to the list are visited too.
void Pass::subject_step(py::handle svo) {
    py::object terms = get(svo, "subjects");
    for (std::size_t seq = 0; seq < length(terms); ++seq) {
        // Has to run before `subject_added` is cleared below, while it still holds the result of
        // the previous term.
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
            // A missing token gives an empty word, which matches neither pronoun, so the clause is
            // then read as an ordinary subject.
            py::object token = token_at(svo, "subject_tokens", seq);
            const std::string w = token.is_none() ? "" : py::str(token.attr(KS("lower_"))).cast<std::string>();
            py::list used;
            std::string lemma;
            bool least = false;
            if ((w == "that" || w == "which") && superlative_of(token, used, lemma, least) &&
                (lemma == "common" || lemma == "frequent")) {
                // `previous_token` is the word that named `previous_element`, so it can serve as
                // the antecedent's noun only while the two are the same object. After any other
                // element the pronoun's own token is used.
                py::object noun = previous_element.is(antecedent) ? previous_token : token;
                most_common_value(antecedent, noun, used, least, svo);
            }
        }
        // In the first sub-sentence of a "perform" action the words are not looked up in the
        // schema: they become a modifier of every subject so far. The term counts as resolved even
        // if there are no subjects yet.
        if (text_is(action, "perform") && row == 0) {
            for (py::handle e : subjects) get(e, "schema_entity_type_modifiers").attr(KS("append"))(words);
            resolved = true;
        } else {
            // A term longer than its tried phrases is kept whole where its words are kept unresolved.
            const py::list all_words = words;
            // Phrases are tried from the longest to the shortest by dropping the last word:
            // "customer address" is tried first, then "customer". The longer name thus wins where
            // both exist in the schema.
            words = leading_phrase_words(all_words);
            while (words.size() > 0) {
                py::str phrase = joined(words);
                subject_added = resolve(svo, phrase, "Subject", seq);
                // A plural noun names its schema term in the singular ("which nationalities ...").
                if (subject_added.is_none() && words.size() == 1) {
                    // The token's lemma is used only if the token is the very word being tried.
                    // For a term "sales regions" whose token is "regions", the shortened phrase
                    // "sales" must not be looked up as "region". A lemma equal to the phrase is
                    // skipped, since that lookup has just failed.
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
                    // `named_elements` and the left-out count word are updated before the
                    // superlative is read, and `previous_element` with `previous_token` only after
                    // it, so `superlative_order` runs while those two still describe the element
                    // named before this one.
                    named_elements.append(subject_added);
                    count_word_left_out(svo, subject_added, token_at(svo, "subject_tokens", seq));
                    {
                        py::object tokens = get(svo, "subject_tokens");
                        py::object token = length(tokens) > seq ? py::object(tokens[py::int_(seq)]) : py::object(py::none());
                        if (is_entity_type_element(subject_added)) superlative_order(subject_added, token, svo);
                        previous_element = subject_added;
                        previous_token = token;
                    }
                    // The word count tells `split_term` how much of the term was used, so it must
                    // be read before `words` is emptied. The empty list ends the loop after the
                    // call of `without_last` below.
                    split_term(terms, seq, term, words.size());
                    words = py::list();
                    last_subject = subject_added;
                    resolved = true;
                } else if (consider_not_found && !last_subject.is_none()) {
                    // The loop goes on after this, so every shorter phrase that fails is attached
                    // as well: two words that fail together and apart add the pair and then the
                    // first word. A shorter phrase that resolves later does not take back what was
                    // attached to the earlier subject.
                    consumed(term);
                    attach(last_subject, subjects, words.size() < all_words.size() && words.size() == kMaxTermPhraseWords
                                                       ? all_words : words);
                    resolved = true;
                }
                words = without_last(words);
            }
        }
        if (!resolved) unmatched_unless_structural(term);
    }
}

// A term passes through a chain of special readings, and the first that accepts it ends its turn;
// plain schema resolution comes last. The order therefore decides which reading wins. Aggregate
// words wait in `pending_aggregate` for the next resolved object and are not cleared at the start,
// so words left without an object stay pending after the call.
void Pass::object_step(py::handle svo) {
    added_objects = py::list();
    py::object terms = get(svo, "objects");
    for (std::size_t seq = 0; seq < length(terms); ++seq) {
        subject_name_from_added();
        py::object term = terms[py::int_(seq)];
        py::list words = words_of(term);
        py::object tokens = get(svo, "object_tokens");
        py::object token = length(tokens) > seq ? py::object(tokens[py::int_(seq)]) : py::object(py::none());
        py::object pos = token.is_none() ? py::object(py::str("")) : get(token, "pos_");
        // A pronoun that is also a subject of a relative clause names nothing new, so its
        // modifiers go to the antecedent. The groups are copied so that the element and the
        // sub-sentence do not share lists. An antecedent that is not an attribute is taken to be
        // an entity type.
        if (row > 0 && !antecedent.is_none() && text_is(pos, "PRON") && contains(get(svo, "subjects"), term)) {
            py::object modifiers = get(svo, "object_modifiers");
            py::object groups = length(modifiers) > seq ? py::object(modifiers[py::int_(seq)]) : py::object(py::list());
            py::object target = is_attribute_element(antecedent) ? get(antecedent, "schema_attribute_modifiers")
                                                                 : get(antecedent, "schema_entity_type_modifiers");
            for (py::handle g : groups)
                if (truthy(g)) target.attr(KS("append"))(copy_list(py::reinterpret_borrow<py::object>(g)));
            continue;
        }
        // Cleared only after the pronoun case, so a pronoun leaves the last found object in place
        // for `subject_name_from_added` on the next turn.
        object_added = py::none();
        if (in_total(token)) {
            consumed(term);
            continue;
        }
        // Each of the three readings is asked only if the ones before it declined, so one term is
        // never claimed twice. Keep them in this short-circuit form when adding another.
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
        // `counted_attribute` may use the following term as well. If it succeeds at index 2,
        // `taken_term` becomes 3, and the turn of index 3 ends here instead of resolving the same
        // words again. -1 means that no term is taken.
        if (long(seq) == taken_term) {
            taken_term = -1;
            consumed(term);
            continue;
        }
        py::object aggregate_phrase = aggregates_next_object(svo, seq, term);
        // A phrase that holds a count word may name an attribute together with the next term; only
        // if that fails is it kept as a pending aggregate below.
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
            // Once set, the flag survives further aggregate terms until an object receives the
            // aggregate. It needs an object already added in this sub-sentence, since otherwise
            // there is nothing to rank. `pending_quantity_aggregate`, in contrast, is replaced by
            // each aggregate term.
            pending_rank = pending_rank || (py::len(added_objects) > 0 && grouped_by_preposition(svo, seq));
            pending_quantity_aggregate = quantity_aggregates(svo, seq, aggregate_phrase);
            pending_aggregate.append(aggregate_phrase);
            aggregate_terms.append(term);
            consumed(term);
            continue;
        }
        {
            // A qualified attribute ends the turn here, before the shared steps at the end of the
            // loop. Pending aggregates are therefore not applied to it by this method and wait for
            // a later object.
            py::object qualified = qualified_attribute(svo, seq, token);
            if (!qualified.is_none()) {
                object_added = qualified;
                last_object = qualified;
                consumed(term);
                continue;
            }
        }
        bool resolved = false;
        // Unlike the qualified attribute above, a scoped one goes on to the shared steps: it takes
        // the pending aggregates and is added to `added_objects`.
        py::object scoped = attribute_of_next_entity(svo, seq, term, token);
        if (!scoped.is_none()) {
            object_added = scoped;
            last_object = scoped;
            resolved = true;
        } else if (text_is(action, "perform") && row == 0) {
            for (py::handle e : objects) get(e, "schema_entity_type_modifiers").attr(KS("append"))(words);
            resolved = true;
        } else {
            // A term of several words is first tried in all its lengths without semantic matching,
            // then again with it. A plain match of "customer" alone thus beats a semantic match of
            // "customer address". A single word has no shorter form to protect and goes straight
            // to the semantic pass.
            std::vector<bool> passes = words.size() >= 2 ? std::vector<bool>{false, true} : std::vector<bool>{true};
            // A term longer than its tried phrases is kept whole where its words are kept unresolved.
            const py::list all_words = words_of(term);
            for (bool semantic : passes) {
                words = leading_phrase_words(all_words);
                object_added = py::none();
                py::object recorded = py::none();
                while (words.size() > 0) {
                    py::str phrase = joined(words);
                    if (text_is(action, "chart")) {
                        // A phrase that is wholly a chart type, with nothing left over, says how
                        // to draw and not what to fetch, so it is never looked up in the schema.
                        // Setting `resolved` keeps the term from being reported as unmatched.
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
                        // Has to be read before the split: the present count is the index that the
                        // next term appended to the list will get. The grouping code at the end of
                        // the loop waits for that index.
                        if (words.size() < length(words_of(term))) split_rest = length(terms);
                        split_term(terms, seq, term, words.size());
                        words = py::list();
                        last_object = object_added;
                        resolved = true;
                    } else if (semantic && consider_not_found && !last_object.is_none()) {
                        consumed(term);
                        bool leading_part = false;
                        // After the first failed phrase is recorded, its shorter beginnings fail
                        // too and would repeat it. With "most recent order" recorded, "most
                        // recent" is its leading part and is skipped. Only the semantic pass
                        // records anything, so a failed first pass leaves no modifiers behind.
                        if (!recorded.is_none() && length(recorded) >= words.size()) {
                            py::list lead = slice(py::reinterpret_borrow<py::list>(recorded), 0, words.size());
                            leading_part = equal(words, lead);
                        }
                        if (!leading_part) {
                            const py::list kept = words.size() < all_words.size() && words.size() == kMaxTermPhraseWords
                                                      ? all_words : words;
                            recorded = copy_list(kept);
                            py::object to_record = kept;
                            // Several words without an operator keyword are recorded as one
                            // string, so "New York" becomes a group of one entry and not of two.
                            // If a modifier, comparison, conjunction or order word is found, the
                            // words stay separate entries. A single word needs no such check.
                            if (kept.size() > 1) {
                                py::str modifier_phrase = joined(kept);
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
                // A hit in the first pass makes the semantic pass unnecessary; running it would
                // also clear `object_added`.
                if (!object_added.is_none()) break;
            }
        }
        if (!resolved) unmatched_unless_structural(term);
        // A superlative is read as an ordering only after the count readings decline it, because
        // "most" may ask for a count of related records. The calls stop at the first that accepts,
        // so their order matters.
        if (!object_added.is_none() && is_entity_type_element(object_added) && !most_counted(object_added, token) &&
            !count_bounded(object_added, token))
            superlative_order(object_added, token, svo);
        else if (!object_added.is_none() && is_attribute_element(object_added) &&
                 !counted_values(object_added, token, false) && !counted_values(object_added, token, true))
            superlative_attribute_order(object_added, token, svo);
        bool rank_pending = false;
        // If this term gave no element, both the aggregate and its rank flag stay pending for the
        // next one. They are spent together, so an old rank flag cannot attach itself to a later
        // aggregate.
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
            // The test avoids a second entry when the object already carries the same group, for
            // instance after the same element was named twice. The pending lists are then replaced
            // by new ones.
            if (!contains(target, applied)) target.attr(KS("append"))(copy_list(applied));
            pending_aggregate = py::list();
            pending_quantity_aggregate = py::list();
        }

        // Both values are read before the checks below, so this turn judges the split as it stood
        // when they began; a grouped entity type noted further down counts only from a later turn.
        std::size_t rest = split_rest;
        py::object grouped_before = split_grouped;
        // "the top 5 countries by total sales": a grouping preposition before an aggregated object
        // ranks the objects before it by that aggregate.
        bool ranked_by = !object_added.is_none() && seq < original_object_count &&
                         carries_aggregate_word(object_added) &&
                         (rank_pending || grouped_by_preposition(svo, seq));
        // The ranking question is settled above, right after the aggregate was attached, because
        // the steps from here on may change the object's modifiers. If `aggregate_to_attribute`
        // returns an attribute for an entity type, the ranking uses that attribute.
        object_checks(svo, seq);
        py::object moved = !object_added.is_none() && is_entity_type_element(object_added)
                               ? aggregate_to_attribute(object_added)
                               : py::object(py::none());
        if (ranked_by) rank_by(moved.is_none() ? object_added : moved);
        // "each" or "every" on an object marks it as a possible group, unless it is one already or
        // is listed. The index test leaves out terms beyond the original count, such as the rest
        // of a split term.
        if (!object_added.is_none() && seq < original_object_count && has_distributive_determiner(token) &&
            !contains(state("sentence_schema_groups"), object_added) && !contains(distributive_subjects, object_added))
            distributive_subjects.append(object_added);
        if (!object_added.is_none()) {
            named_elements.append(object_added);
            count_word_left_out(svo, object_added, token);
            // Added only after the checks, so `element_before` called during them returns the
            // element before this one even though this one is not yet in the list.
            added_objects.append(object_added);
            previous_element = object_added;
            previous_token = token;
        }
        // First half of a step over two turns. Take a term "country name" of which only "country"
        // resolves: if that entity type is a group, it is remembered here until the turn of the
        // rest, "name".
        if (rest > seq && !object_added.is_none() && is_entity_type_element(object_added) &&
            contains(state("sentence_schema_groups"), object_added)) {
            split_grouped = object_added;
        } else if (seq == rest && !grouped_before.is_none() && !object_added.is_none() &&
                   is_attribute_element(object_added) &&
                   equal(get(object_added, "schema_attribute_subject_name"),
                         get(grouped_before, "schema_entity_type_name"))) {
            // The rest names an attribute of the grouped entity type: the groups are by that attribute.
            py::object groups = state("sentence_schema_groups");
            // The entity type gives way to its attribute: groups [country] become [country's
            // name]. Other groups keep their order, and an attribute that is already a group is
            // not added twice. Clearing `split_grouped` ends the two-turn step.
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
bool Pass::governed_by_preposition(py::handle svo, std::size_t seq) {
    // Any preposition will do here, grouping or not; `grouped_by_preposition` is the stricter
    // test. A missing token or one without a head gives false.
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
bool Pass::in_total(py::handle token) {
    if (token.is_none() || !py::hasattr(token, KS("head")) || !py::hasattr(token, KS("children"))) return false;
    const std::string w = py::str(get_or(token, "lower_", py::str(""))).cast<std::string>();
    if (w != "total" && w != "all") return false;
    py::object head = token.attr(KS("head"));
    if (!text_is(get_or(token, "dep_", py::none()), "pobj") || py::str(head.attr(KS("lower_"))).cast<std::string>() != "in")
        return false;
    // A word hanging from "total" or "all" makes it a phrase of its own. In "in all of the
    // cities", with "of" parsed as a child of "all", the term is not dropped.
    return length(py::list(token.attr(KS("children")))) == 0;
}

bool Pass::grouped_by_preposition(py::handle svo, std::size_t seq) {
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
    // For "for the region" the phrases "for" and "for the" are tried, since a group keyword may
    // include the determiner.
    std::vector<py::object> phrases{preposition};
    for (py::handle left : token.attr(KS("lefts")))
        if (text_is(get_or(left, "dep_", py::none()), "det"))
            phrases.push_back(preposition + py::str(" ") + py::str(left.attr(KS("text"))).attr(KS("lower"))());
    for (const py::object& phrase : phrases) {
        // Two tests must pass: the phrase has to be a `group_type` keyword at the full threshold
        // of 100, and a piece of that keyword has to match a group verb at 80. `verb_match` gives
        // -1 below its threshold, so any score from 0 up is a match.
        py::tuple kw = keywords(locale, phrase, {"group_type"}, synonyms_df, py::int_(100));
        for (py::handle piece : pieces_of(kw[0]))
            if (verb_match(piece, state("group_verbs"), 80, true) >= 0) return true;
    }
    return false;
}

// Whether the object at `seq` is governed by "per" ("per department"); "by" orders as often as it
// groups, and "each" is as often "all" ("the name of each warehouse"): both are left to the aggregate
// words.
bool Pass::grouped_per(py::handle svo, std::size_t seq) {
    py::object tokens = get(svo, "object_tokens");
    if (tokens.is_none() || seq >= length(tokens)) return false;
    py::object token = tokens[py::int_(seq)];
    if (!py::hasattr(token, KS("head"))) return false;
    py::object head = token.attr(KS("head"));
    return text_is(get_or(token, "dep_", py::none()), "pobj") &&
           py::str(head.attr(KS("lower_"))).cast<std::string>() == "per";
}

// The element named before `element`: the object added before it, else the subject.
py::object Pass::element_before(py::handle element) {
    // Compares by identity, so an equal but separate element does not stop the search. With A, B
    // and C added, B gives A, and A gives the last subject. An element not yet in the list gives
    // C, the latest one. None means that nothing came before.
    py::object before = py::none();
    for (py::handle e : added_objects) {
        if (e.is(element)) break;
        before = py::reinterpret_borrow<py::object>(e);
    }
    if (before.is_none() && !last_subject.is_none() && !last_subject.is(element)) before = last_subject;
    return before;
}

// Whether an attribute element's column holds numbers (not a key, a flag or a date).
bool Pass::numeric_attribute(py::handle element) {
    // The column name must match exactly, and a column that is not found counts as not numeric, so
    // false does not prove that the attribute holds text.
    py::object owner = get(element, "schema_attribute_subject_name");
    std::string attribute = py::str(get(element, "schema_attribute_name")).cast<std::string>();
    for (const comparisons::Column& c : bound_columns(owner))
        if (c.numeric && c.name == attribute) return true;
    return false;
}

}  // namespace kestrum::ostrin::parse::conversion
