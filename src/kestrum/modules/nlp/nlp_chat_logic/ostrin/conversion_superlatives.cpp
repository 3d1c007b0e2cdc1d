// The SVO-to-SRO conversion pass's superlatives ("the cheapest product", "the best paid employee",
// "the most common genre"): the order and limit each asks, by an attribute or by a count per group.
#include <algorithm>

#include "conversion_pass.hpp"

namespace kestrum::ostrin::parse::conversion {

// The superlative before a noun: the words it takes (the adjective, with "most" or "least" before it),
// its lemma, and whether "least" turns it round. False when the noun has none.
// With `adverb_lemma`, a participle under a superlative adverb counts too ("the best paid"): the
// adverb as written goes there and `lemma` is the participle as written.
bool Pass::superlative_of(py::handle token, py::list& used, std::string& lemma, bool& least,
                          std::string* adverb_lemma) {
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
py::list Pass::without_words(py::handle groups, py::handle used) {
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
bool Pass::has_number(py::handle groups) {
    for (py::handle group : groups)
        if (PyList_Check(group.ptr()))
            for (py::handle word : group)
                if (PyUnicode_Check(word.ptr()) && py::bool_(word.attr(KS("isdecimal"))())) return true;
    return false;
}

// A noun in the singular: tagged so, or a word after "which"/"what" that the tagger took for a verb in
// its base form ("which genre has the most books").
bool Pass::singular_noun(py::handle token) {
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
void Pass::limit_singular(py::handle token, py::list& groups) {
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
void Pass::count_per_group(py::handle counted, py::handle grouped, py::handle token, bool least) {
    py::list groups_of = copy_list(get(counted, "schema_entity_type_modifiers"));
    py::list count;
    count.append(py::str("count"));
    if (!contains(groups_of, count)) groups_of.append(count);
    py::list direction;
    direction.append(py::str(least ? "ascending" : "descending"));
    groups_of.append(direction);
    limit_singular(token, groups_of);
    py::setattr(counted, KS("schema_entity_type_modifiers"), groups_of);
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
void Pass::superlative_order(py::handle element, py::handle token, py::handle svo) {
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
bool Pass::participle_counted(py::handle element, py::handle token, const py::list& used, const std::string& participle,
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
    py::setattr(element, KS("schema_entity_type_modifiers"), without_words(get(element, "schema_entity_type_modifiers"), used));
    count_per_group(made, element, token, least);
    Logger log;
    log(1, "records counted for a participle's superlative:", py::str(participle), made);
    return true;
}

// A superlative before an attribute's noun ("which warehouse has the largest capacity", "the
// customer with the highest credit limit") orders by that attribute, highest or lowest first as the
// adjective says, one record for a singular noun.
void Pass::superlative_attribute_order(py::handle element, py::handle token_of, py::handle svo) {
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
        py::setattr(element, KS("schema_attribute_modifiers"), totals);
        py::list owner_groups = copy_list(get(owner_element, "schema_entity_type_modifiers"));
        limit_singular(previous_token, owner_groups);
        py::setattr(owner_element, KS("schema_entity_type_modifiers"), owner_groups);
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
    py::setattr(owner_element, KS("schema_entity_type_modifiers"), owner_groups);
    py::list order;
    order.append(py::str(direction > 0 ? "descending" : "ascending"));
    kept.append(order);
    py::setattr(element, KS("schema_attribute_modifiers"), kept);
    py::object orders = state("sentence_schema_orders");
    if (!contains(orders, element)) orders.attr(KS("append"))(element);
}

// "the most common nationality of the people", "the least common status": the value of an attribute
// that the most (or fewest) of its owner's records hold. The owner's records are counted per value of
// the attribute, which is grouped, highest count first ("least": lowest), one value for a singular noun.
bool Pass::most_common_value(py::handle element, py::handle token, const py::list& used, bool least, py::handle svo) {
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
    py::setattr(element, KS("schema_attribute_modifiers"), without_words(get(element, "schema_attribute_modifiers"), used));
    count_per_group(counted, element, token, least);
    return true;
}

}  // namespace kestrum::ostrin::parse::conversion
