// The SVO-to-SRO conversion pass's groups: the calendar periods figures are given for ("per month",
// "monthly"), the groups a distributive word or a pronoun names, the order by a count, and a group or an
// attribute by a foreign key read as the entity type it refers to.
#include <algorithm>

#include "conversion_pass.hpp"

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

}  // namespace kestrum::ostrin::parse

namespace kestrum::ostrin::parse::conversion {

namespace {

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

}  // namespace

// The date attribute of `entity` a verb names ("hired": hire_date, "shipped": shipped_on): by a
// synonyms row, else the first date attribute whose name starts with the verb's lemma.
std::string Pass::date_attribute_of_verb(py::handle entity, py::handle verb) {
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
bool Pass::period_group(py::handle svo, const std::string& period, py::handle word, py::handle verb) {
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
bool Pass::orders_by(py::handle word) {
    if (!PyUnicode_Check(word.ptr()) || py::len(word) == 0) return false;
    py::tuple kw = keywords(locale, word, {"order_type"}, synonyms_df);
    for (py::handle piece : pieces_of(kw[0]))
        if (verb_match(piece, state("order_verbs"), 80, true) >= 0) return true;
    return false;
}

// An object term that is a period noun under a grouping preposition or "each"/"every".
bool Pass::period_term(py::handle svo, std::size_t seq, py::handle token, py::handle term) {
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

void Pass::distributive_groups(py::handle svo) {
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
bool Pass::counted_element(py::handle element) {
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
void Pass::count_word_left_out(py::handle svo, py::handle element, py::handle token) {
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
bool Pass::aggregate_noun(py::handle noun) {
    const std::string w = py::str(noun.attr(KS("lower_"))).cast<std::string>();
    if (is_aggregate_word(py::str(w)) || is_aggregate_word(py::str(w + " of"))) return true;
    for (py::handle left : noun.attr(KS("lefts")))
        if (text_is(get_or(left, "dep_", py::none()), "amod") && is_aggregate_word(left.attr(KS("lower_"))))
            return true;
    return false;
}

// A word that refers an aggregate to each record named before it: "the corresponding number of
// orchestras", "the total sales of their songs" ("their" of the noun an aggregate's "of" governs).
bool Pass::refers_aggregate_back(py::handle word) {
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
void Pass::pronoun_groups() {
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
void Pass::ordered_by_count() {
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

// A group by a foreign key ("per client", read as a shipment's client_id) is a group by the
// entity type it refers to, shown by its own title and joined, not by the key's numbers.
void Pass::foreign_key_groups_to_entities() {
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
bool Pass::only_joining_words(py::handle modifiers) {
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
void Pass::foreign_key_attributes_to_entities() {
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
void Pass::verb_periods(py::handle svo) {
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
void Pass::modifier_periods(py::handle svo) {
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
void Pass::drop_modifier_word(py::handle word) {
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
void Pass::rank_by(py::handle ranked) {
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

}  // namespace kestrum::ostrin::parse::conversion
