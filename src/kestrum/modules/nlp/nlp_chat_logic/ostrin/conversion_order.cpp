// The SVO-to-SRO conversion pass's orders: an aggregate read as an attribute, "order by" phrases and
// verbs, the order of a date verb, the most counted records and the bounds on their count, and the
// alphabetical orders.
#include <algorithm>

#include "conversion_pass.hpp"

namespace kestrum::ostrin::parse::conversion {

// The attribute of `entity` whose name or label is `word`, or that a synonyms row gives for it.
std::string Pass::attribute_called(py::handle entity, const std::string& word) {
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
std::string Pass::attribute_in_term(py::handle element, py::handle entity) {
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

py::object Pass::aggregate_to_attribute(py::handle element) {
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
            py::setattr(element, KS("schema_entity_type_modifiers"), kept);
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

bool Pass::has_top_word(py::handle element) {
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
bool Pass::is_order_lemma(py::handle token) {
    if (token.is_none() || !py::hasattr(token, KS("lemma_"))) return false;
    // "count the orders by status": the noun "orders" (lemma "order") is the records, no ordering.
    std::string pos = py::str(get_or(token, "pos_", py::str(""))).cast<std::string>();
    if ((pos == "NOUN" || pos == "PROPN") && !text_is(get_or(token, "dep_", py::none()), "ROOT")) return false;
    std::string lemma = py::str(token.attr(KS("lemma_"))).attr(KS("lower"))().cast<std::string>();
    return lemma == "sort" || lemma == "order" || lemma == "rank" || lemma == "arrange";
}

bool Pass::is_order_verb(py::handle token) {
    if (token.is_none() || !py::hasattr(token, KS("lemma_"))) return false;
    if (is_order_lemma(token)) return true;
    py::tuple kw = keywords(locale, py::str(token.attr(KS("text"))).attr(KS("lower"))(), {"order_type"}, synonyms_df,
                            py::int_(100));
    for (py::handle piece : pieces_of(kw[0]))
        if (verb_match(piece, state("order_verbs"), 80, true) >= 0) return true;
    return false;
}

// The "by" an order verb governs ("sorted by", "order by"), else None.
py::object Pass::order_by_token(py::handle verb) {
    if (verb.is_none() || !py::hasattr(verb, KS("children"))) return py::none();
    for (py::handle child : verb.attr(KS("children")))
        if (py::str(child.attr(KS("text"))).attr(KS("lower"))().cast<std::string>() == "by")
            return py::reinterpret_borrow<py::object>(child);
    return py::none();
}

// The words of the sentence after an order verb's "by", up to a punctuation mark or a coordinator
// that starts another request; leading determiners left out.
std::vector<std::string> Pass::words_after(py::handle by) {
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
bool Pass::order_by_phrase(py::handle element, py::handle by, int given_direction) {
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
void Pass::order_by(py::handle element, py::list kept, const std::string& attribute, bool descending) {
    py::list order;
    order.append(py::str("by"));
    order.append(py::str(attribute));
    order.append(py::str(descending ? "descending" : "ascending"));
    kept.append(order);
    py::setattr(element, KS("schema_entity_type_modifiers"), kept);
    py::object orders = state("sentence_schema_orders");
    if (!contains(orders, element)) orders.attr(KS("append"))(element);
}

// An object the "by" of an order verb governs ("clients sorted by full name", "sort the products by
// price"): when the phrase names an attribute of the entity type ordered (the last object, else the
// last subject), that entity type is ordered by it and the object is no term of its own.
bool Pass::ordered_entity_attribute(py::handle token) {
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
void Pass::verb_date_order(py::handle svo) {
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
bool Pass::most_counted(py::handle element, py::handle token) {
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
    py::setattr(element, KS("schema_entity_type_modifiers"), kept);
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
                py::setattr(e, KS("schema_entity_type_modifiers"), groups_of);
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
bool Pass::count_bounded(py::handle element, py::handle token) {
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
        py::setattr(element, KS("schema_entity_type_modifiers"), kept);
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
bool Pass::counted_values(py::handle attribute, py::handle token, bool most) {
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
std::string Pass::main_attribute_of(py::handle entity) {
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
bool Pass::order_alphabetically(py::handle element, bool reverse) {
    if (element.is_none() || !is_entity_type_element(element)) return false;
    std::string title = main_attribute_of(get(element, "schema_entity_type_name"));
    if (title.empty()) return false;
    py::list kept = copy_list(get(element, "schema_entity_type_modifiers"));
    order_by(element, kept, title, reverse);
    return true;
}

// "list the artists in alphabetical order", "in reverse alphabetical order": the object "order" is
// no entity type but the order of the records before it, by their title.
bool Pass::alphabetical_order(py::handle token) {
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
bool Pass::of_phrase_order(py::handle order, bool descending) {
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
void Pass::in_order_phrase(py::handle element, py::handle token) {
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
void Pass::alphabetical_adverb(py::handle svo) {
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

}  // namespace kestrum::ostrin::parse::conversion
