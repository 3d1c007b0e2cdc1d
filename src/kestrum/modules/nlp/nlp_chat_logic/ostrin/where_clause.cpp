// The WHERE body of a query command: entity-type restrictions and valid-value conditions, attribute
// bindings and conditions, relation triples and SQL join conditions.
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <optional>

#include "compose_helpers.hpp"
#include "measures.hpp"
#include "comparison_conditions.hpp"
#include "schema_index.hpp"
#include "sentence_predicates.hpp"
#include "kestrum/native/sql_dialects.hpp"
#include "kestrum/native/sql_type_text.hpp"

namespace kestrum::ostrin::steps {

using namespace compose;

}  // namespace kestrum::ostrin::steps

namespace kestrum::ostrin {
// Defined outside this namespace block and declared here so that compose_condition can call it
// directly, without a lookup through Python. The result is read as a pair: the text to add to the
// clause and the new condition count. The text may begin with the character \x02, which
// add_schema_element_to_where_clause treats as a mark for one part of a negated name.
py::tuple compose_where_condition(QueryParser* p, py::object subject_name, py::object subject_var,
                                  py::object attribute_name, py::object attribute_type, py::object modifiers,
                                  py::object count, py::object entity_types, py::object attributes, py::object subjects,
                                  py::object objects, py::object locale, py::object synonyms, py::object type,
                                  py::object dialect);
}  // namespace kestrum::ostrin

namespace kestrum::ostrin::steps {

namespace {

// The attribute's condition, asked of the module's composer (late bound: a replaced composer is
// called through the namespace), for the candidate's dialect.
py::tuple compose_condition(QueryParser& p, py::handle attribute, py::object attribute_type, O attributes,
                            py::object count, py::handle type) {
    // The native composer is called directly while the namespace still holds the module's own
    // function. It takes the parser as an extra first argument and the dialect by position; the
    // remaining arguments must stay in step with the call below, or a replaced composer would see
    // different input.
    if (is_own("compose_where_clause_attribute_expression_condition"))
        return compose_where_condition(&p, attribute.attr(KS("schema_attribute_subject_name")),
                                       attribute.attr(KS("schema_attribute_subject_var_name")),
                                       attribute.attr(KS("schema_attribute_name")), attribute_type,
                                       attribute.attr(KS("schema_attribute_modifiers")), count, p.schema_entity_types,
                                       attributes, p.sentence_schema_subjects, p.sentence_schema_objects, p.locale,
                                       p.step_synonyms(), py::reinterpret_borrow<py::object>(type), p.sql_dialect());
    // A replaced composer receives no parser, so what it may need from it (entity types, subjects,
    // objects, locale, synonyms) is passed piece by piece, and the dialect goes by keyword.
    py::object r = name("compose_where_clause_attribute_expression_condition")(
        attribute.attr(KS("schema_attribute_subject_name")), attribute.attr(KS("schema_attribute_subject_var_name")),
        attribute.attr(KS("schema_attribute_name")), attribute_type, attribute.attr(KS("schema_attribute_modifiers")), count,
        p.schema_entity_types, attributes, p.sentence_schema_subjects, p.sentence_schema_objects, p.locale,
        p.step_synonyms(), type, py::arg("dialect") = p.sql_dialect());
    return py::tuple(r);
}

// The count is the number of the condition about to be written, so callers increment first and ask
// for the separator afterwards. From n = 0 the first condition gets n = 1 and a plain space; the
// next gets n = 2 and " AND " in SQL or " , " in RQL. Asking before the increment would put a
// connective in the wrong place.
std::string where_separator(long count, bool rql) { return count == 1 ? " " : (rql ? " , " : " AND "); }

// A word that negates what follows it, or the prefixes that negate the word they begin ("unpaid",
// "non-active", "inactive").
bool negating_word(const std::string& w) { return w == "not" || w == "no" || w == "non"; }
// Tried in this order, and what is left after the cut must be a whole spelling of a flag.
// "non-active" gives "active" at the first prefix; "invoice" gives "voice" under "in", which
// matches nothing unless a flag is spelled that way.
const std::array<const char*, 5> kNegatingPrefixes = {"non-", "non", "not-", "un", "in"};

// The spellings a flag attribute is named by: its name and label lower-cased, and without a leading
// "is", "has" or "can" ("is_active", "IsActive": "active").
std::vector<std::string> flag_spellings(const std::string& name) {
    std::vector<std::string> out;
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(lower);
    std::vector<std::string> words = measures::name_words(name);
    // A spelling with spaces can match a modifier or predicate that itself holds several words,
    // such as "in stock", because boolean_attributes_named compares whole strings.
    if (words.size() >= 2) {  // "in_stock", "InStock": "in stock"
        std::string spaced;
        for (std::size_t i = 0; i < words.size(); ++i) spaced += (i ? " " : "") + words[i];
        out.push_back(spaced);
    }
    // "has_garden" ends up with three spellings: "has_garden", "has garden" and "garden". At least
    // two words are needed, so a column named just "is" is not reduced to an empty spelling.
    if (words.size() >= 2 && (words[0] == "is" || words[0] == "has" || words[0] == "can")) {
        std::string rest;
        for (std::size_t i = 1; i < words.size(); ++i) rest += (i > 1 ? " " : "") + words[i];
        out.push_back(rest);
    }
    return out;
}

// Whether a whole-number attribute is a flag by its name: "is_active", "HasGarden", or one word of an
// adjective's form ("fragile", "available", "active", "insured", "furnished", "urgent").
bool flag_by_name(const std::string& name) {
    std::vector<std::string> words = measures::name_words(name);
    // The leading word decides on its own here; the form of the words after it is not looked at.
    if (words.size() >= 2 && (words[0] == "is" || words[0] == "has" || words[0] == "can")) return true;
    if (words.size() != 1) return false;
    const std::string& w = words[0];
    // Short single words are refused before the endings are tried, so an integer column "paid"
    // (four letters) is not taken for a flag, while a column of a boolean type never comes through
    // this test.
    if (w == "id" || w.size() < 5) return false;
    if (w.compare(w.size() - 3, 3, "eed") == 0) return false;  // "speed", "seed"
    // At least three letters must stand before the ending. "active" has 6 letters, more than 3 +
    // 2, and passes with "ive"; "table" has 5, not more than 4 + 2, and is refused for "able".
    for (const char* ending : {"ile", "able", "ible", "ive", "ed", "ful", "less", "ous"})
        if (w.size() > std::strlen(ending) + 2 && w.compare(w.size() - std::strlen(ending), std::string::npos, ending) == 0)
            return true;
    return false;
}

// The type's boolean attributes (names and labels lower-cased) that an entity type's modifier words
// name: "paid invoices" holds paid = true, "unpaid invoices" and "not paid invoices" paid = false.
// A whole-number attribute named as a flag counts too ("fragile parcels": fragile = 1).
// Each as (attribute name, value, whether the attribute is stored as a whole number).
std::vector<std::tuple<py::object, bool, bool>> boolean_attributes_named(QueryParser* p, O attributes,
                                                                         py::handle type_name,
                                                                         py::handle modifier_groups) {
    std::vector<std::tuple<py::object, bool, bool>> out;
    // Without the type column a flag cannot be told from other attributes, so the answer is empty
    // rather than a guess from names.
    if (attributes.is_none() || !py::bool_(attributes.attr(KS("columns")).attr(KS("__contains__"))("ATTRIBUTE_TYPE_NAME")))
        return out;
    // These lists are read side by side: index i is the same attribute row in each of them. The
    // labels join them only if the table has a label column, which is why later reads of labels[i]
    // are guarded by labelled.
    py::list entities = column(attributes, "ENTITY_TYPE_NAME");
    py::list names = column(attributes, "ENTITY_ATTR_NAME");
    py::list types = column(attributes, "ATTRIBUTE_TYPE_NAME");
    const bool labelled = py::bool_(attributes.attr(KS("columns")).attr(KS("__contains__"))("ENTITY_ATTR_NAME_LOCALE"));
    py::list labels = labelled ? column(attributes, "ENTITY_ATTR_NAME_LOCALE") : py::list();
    struct Flag {
        py::object name;
        std::vector<std::string> spellings;
        bool whole_number;
    };
    std::vector<Flag> booleans;
    for (std::size_t i = 0; i < entities.size(); ++i) {
        // Rows of other entity types are passed over, and so are rows without a name or a type,
        // since the text conversions below need both.
        if (is_missing(entities[i]) || !py::object(entities[i]).equal(type_name) || is_missing(types[i]) ||
            is_missing(names[i]))
            continue;
        std::string t = text(native::sql_type_text(types[i]).attr(KS("upper"))());
        std::string n = text(names[i]);
        bool whole_number = false;
        // A type containing "BOOL" is accepted whatever the attribute is called. An integer or BIT
        // type must also pass flag_by_name: an INTEGER "fragile" is kept and later compared with 1
        // or 0, an INTEGER "quantity" is dropped.
        if (t.find("BOOL") == std::string::npos) {
            bool integer = t.find("INT") != std::string::npos || t == "BIT" || t.rfind("BIT(", 0) == 0;
            if (!integer || !flag_by_name(n)) continue;
            whole_number = true;
        }
        std::vector<std::string> spellings = flag_spellings(n);
        // The label is added as one lower-cased spelling, whole; unlike the name it is not split
        // or stripped of a leading "is" or "has".
        if (labelled && !is_missing(labels[i]) && PyUnicode_Check(py::handle(labels[i]).ptr()))
            spellings.push_back(text(py::str(labels[i]).attr(KS("lower"))()));
        booleans.push_back({py::reinterpret_borrow<py::object>(names[i]), spellings, whole_number});
    }
    if (booleans.empty()) return out;
    // Set by the lookup below as a side result and read where the match is stored, so it belongs
    // to the latest attribute found. It has no meaning after a lookup that returned None.
    bool whole_number = false;
    auto named = [&](const std::string& word) -> py::object {
        // Flags are searched in the order of the attribute rows and the first spelling that equals
        // the word wins, so two attributes sharing a spelling yield one result, the earlier row's.
        for (const Flag& f : booleans)
            for (const std::string& s : f.spellings)
                if (!s.empty() && s == word) {
                    whole_number = f.whole_number;
                    return f.name;
                }
        return py::none();
    };
    for (py::handle group : modifier_groups) {
        // The negation lives within one group and lasts until the next word that is not itself
        // negating. The group "not", "paid", "active" gives paid = false and active = true, and
        // the next group starts without negation.
        bool negated = false;
        for (py::handle m : group) {
            if (!PyUnicode_Check(m.ptr())) continue;
            std::string w = text(py::str(m).attr(KS("strip"))().attr(KS("lower"))());
            if (negating_word(w)) {
                negated = true;
                continue;
            }
            // The word is looked up whole before any prefix is cut, so a flag really spelled
            // "insured" is found as it stands and not tried as "in" plus "sured".
            py::object attribute = named(w);
            // A negation the parse places over the word ("invoices that are not paid") though no
            // modifier carries it.
            negated = negated || predicates::value_negated(p, m);
            // Without a prefix the value is the opposite of the negation. When a prefix is cut,
            // the prefix is a negation of its own and the two cancel out: "unpaid" gives false,
            // "not unpaid" gives true.
            bool value = !negated;
            for (const char* prefix : kNegatingPrefixes) {
                if (!attribute.is_none()) break;
                std::string pre(prefix);
                if (w.size() > pre.size() && w.compare(0, pre.size(), pre) == 0) {
                    attribute = named(w.substr(pre.size()));
                    value = negated;
                }
            }
            // A word that names no flag adds nothing but still uses up the negation before it. The
            // same attribute may be returned more than once, if several words name it; callers
            // drop the repeats.
            if (!attribute.is_none()) out.emplace_back(attribute, value, whole_number);
            negated = false;
        }
    }
    return out;
}

// Whether the noun a predicate qualifies names the entity type (its name or table, or the last word of
// either, singular or plural), or names none of the sentence's entity types (a synonym: then every type
// is its candidate).
bool noun_fits(QueryParser& p, const std::string& noun, py::handle type_name) {
    // A predicate without a noun is not tied to a type, so it is offered to whichever type is
    // being asked about.
    if (noun.empty()) return true;
    auto names_it = [&](py::handle type) {
        std::vector<std::string> names = {text(type)};
        try {
            names.push_back(entity_table(p, p.schema_entity_types, type));
        } catch (py::error_already_set& e) {
            // A type without a table raises KeyError and is then compared by its name alone; any
            // other Python error goes on to the caller.
            if (!e.matches(PyExc_KeyError)) throw;
        }
        for (const std::string& n : names) {
            std::vector<std::string> words = measures::name_words(n);
            std::string lower;
            for (char c : n) lower += char(std::tolower(static_cast<unsigned char>(c)));
            // Both the whole name and its last word are compared. For a type "MedicalDoctor" the
            // last word "doctor" matches the noun "doctors", since "doctor" + "s" equals it.
            for (const std::string& w : {lower, words.empty() ? lower : words.back()})
                if (w == noun || w == noun + "s" || w + "s" == noun || w == noun + "es") return true;
        }
        return false;
    };
    if (!PyUnicode_Check(type_name.ptr())) return false;
    if (names_it(type_name)) return true;
    // The type itself did not match, so the noun may still belong to another type of the sentence.
    // With "doctors" as the noun and both a doctor and a patient type present, the patient type is
    // refused here, which keeps the doctors' condition off the patients' table.
    for (const py::object& list : {p.sentence_schema_subjects, p.sentence_schema_objects}) {
        if (list.is_none()) continue;
        for (py::handle element : list) {
            py::object other = py::getattr(element, KS("schema_entity_type_name"), py::none());
            if (PyUnicode_Check(other.ptr()) && names_it(other)) return false;
        }
    }
    return true;
}

// The forms a participle's stem takes at the start of an attribute's name: "shipped" names "shipped_on",
// "ship_date"; "cancelled" "cancellation_date"; "delivered" "delivery_date".
bool participle_names(const std::string& participle, const std::string& first_word) {
    // The length limits come before the equality test, so they hold for exact matches too: a
    // four-letter participle never names an attribute by this route.
    if (participle.size() < 5 || first_word.size() < 4) return false;
    if (first_word == participle) return true;
    std::vector<std::string> stems;
    // An ending counts only if at least three letters stand before it, which also guarantees that
    // the stem taken below is not empty when its last letters are read.
    auto ends = [&](const std::string& w, const char* e) {
        std::size_t n = std::strlen(e);
        return w.size() > n + 2 && w.compare(w.size() - n, n, e) == 0;
    };
    // Several candidate stems are kept because the spelling rule of the verb is unknown. "shipped"
    // gives "shipp", "ship" and "shippe"; "applied" gives "appli", "apply" and "applie"; "closed"
    // gives "clos" and "close". Wrong ones do no harm as long as no attribute name begins with
    // them.
    if (ends(participle, "ed")) {
        std::string stem = participle.substr(0, participle.size() - 2);
        stems.push_back(stem);
        if (stem.size() >= 2 && stem.back() == stem[stem.size() - 2]) stems.push_back(stem.substr(0, stem.size() - 1));
        if (stem.back() == 'i') stems.push_back(stem.substr(0, stem.size() - 1) + "y");  // "paid" aside, "applied"
        stems.push_back(participle.substr(0, participle.size() - 1));                   // "closed": "close"
    }
    for (const std::string& stem : stems) {
        // Stems under four letters are too common to trust. A four-letter stem must equal the
        // word, and from five letters on it may also be its beginning: "ship" matches "ship", and
        // "shipp" matches "shipping".
        if (stem.size() < 4) continue;
        if (first_word == stem) return true;
        // A noun of the same stem: "delivery", "cancellation", "shipment".
        if (stem.size() >= 5 && first_word.size() > stem.size() && first_word.compare(0, stem.size(), stem) == 0)
            return true;
    }
    return false;
}

// The conditions the sentence's state predicates of an entity type ask for ("doctors that are retired",
// "which patients are not insured", "medications out of stock", "appointments that were cancelled",
// "orders that are not shipped"): a flag attribute the word names (true, or false when negated); else
// for a participle, a whole stored value of one of the type's text attributes (unless an attribute of the
// sentence already carries it: its own condition reads the negation), else a date or reference
// attribute the participle names, set (IS NOT NULL) or not.
std::vector<std::string> state_conditions(QueryParser& p, O attributes, py::handle type_name, py::handle modifiers) {
    std::vector<std::string> out;
    const auto& found = predicates::state_predicates(&p);
    // With no predicate in the sentence the function ends before any table or flag lookup, which
    // is the path for ordinary sentences.
    if (found.empty() || attributes.is_none() || !PyUnicode_Check(type_name.ptr())) return out;
    // The flags the type's modifiers already set: not set twice.
    std::set<std::string> set_by_modifiers;
    // The caller writes the conditions of these modifiers itself, after the ones returned here, so
    // the flags are collected only to be left out.
    for (auto& [attribute, value, whole] : boolean_attributes_named(&p, attributes, type_name, modifiers))
        set_by_modifiers.insert(text(attribute));
    // The names of attributes already given a flag or null condition. The first predicate to claim
    // an attribute keeps it; a later one on the same attribute is dropped, even if it asks for the
    // opposite.
    std::set<std::string> done;
    // Conditions on stored values are held back per attribute, each with its negation, because how
    // they are joined depends on the whole set. The map sorts by name, so value_order keeps the
    // order in which the sentence brought the attributes up.
    std::map<std::string, std::vector<std::pair<std::string, bool>>> values_of;
    std::vector<std::string> value_order;
    const std::string table = entity_table(p, p.schema_entity_types, type_name);
    auto column_ref = [&](py::handle attribute) {
        return quote(p, table) + "." + quote(p, attribute_column(p, attributes, type_name, attribute));
    };
    for (const predicates::Predicate& pr : found) {
        if (!noun_fits(p, pr.noun, type_name)) continue;
        // The predicate is rewritten as a modifier group, "not" followed by its words, so that
        // flags in predicates and in modifiers go through the same matching and the same rules for
        // negation and prefixes.
        py::list group;
        if (pr.negated) group.append(py::str("not"));
        group.append(py::str(pr.words));
        py::list groups;
        groups.append(group);
        auto flags = boolean_attributes_named(nullptr, attributes, type_name, groups);
        if (!flags.empty()) {
            for (auto& [attribute, value, whole_number] : flags) {
                const std::string a = text(attribute);
                if (set_by_modifiers.count(a) || !done.insert(a).second) continue;
                // A flag stored as a number is compared with 1 or 0 and a real boolean with TRUE
                // or FALSE, because not every SQL dialect lets a number be compared with a
                // boolean.
                const char* written = whole_number ? (value ? "1" : "0") : (value ? "TRUE" : "FALSE");
                out.push_back(column_ref(attribute) + " = " + written);
            }
            // Naming a flag settles the predicate, even when its condition was left out as already
            // set; it is not tried as a stored value or a date as well.
            continue;
        }
        // Several words, as in "out of stock", can name a flag but are not searched as a stored
        // value or a participle.
        if (pr.words.find(' ') != std::string::npos) continue;
        // A whole stored value of a text attribute ("cancelled", "shipped").
        py::object hit = name("_stored_whole_value")(type_name, py::str(pr.words), attributes,
                                                     p.DbConnector_entity_element);
        if (!hit.is_none()) {
            // The hit is a pair of attribute and value. The value is used as found, not as the
            // sentence spelled it, since the condition below compares for equality.
            py::object attribute = hit[py::int_(0)], value = hit[py::int_(1)];
            bool carried = false;
            const std::string folded = text(py::str(value).attr(KS("casefold"))());
            for (py::handle element : p.sentence_schema_attributes) {
                // Only attributes of this entity type can carry the value; the same word on
                // another type's attribute belongs to that type's condition.
                if (!py::object(py::getattr(element, KS("schema_attribute_subject_name"), py::none())).equal(type_name))
                    continue;
                for (py::handle list : py::getattr(element, KS("schema_attribute_modifiers"), py::list()))
                    if (PyList_Check(list.ptr()))
                        for (py::handle m : list)
                            carried = carried || (PyUnicode_Check(m.ptr()) &&
                                                  text(py::str(m).attr(KS("casefold"))()) == folded);
            }
            // Writing it here too would state the condition twice, and could contradict the
            // attribute's own condition if that one reads the negation differently.
            if (carried) continue;
            // Several values of one attribute ("pending or returned") are each asked for; negated ones
            // exclude together.
            const std::string a = text(attribute);
            if (!values_of.count(a)) value_order.push_back(a);
            auto& held = values_of[a];
            // The parentheses let NOT be put in front when the parts are joined, and make the text
            // usable as the key for spotting repeats. A repeated value keeps the negation it was
            // first seen with.
            std::string one = "( " + column_ref(attribute) + " = " + native::quote_sql_string(p.sql_dialect(), text(value)) + " )";
            bool seen = false;
            for (auto& [condition, negated] : held) seen = seen || condition == one;
            if (!seen) held.emplace_back(one, pr.negated);
            continue;
        }
        // A date or reference attribute named after the participle.
        if (!py::bool_(attributes.attr(KS("columns")).attr(KS("__contains__"))("ATTRIBUTE_TYPE_NAME"))) continue;
        py::list entities = column(attributes, "ENTITY_TYPE_NAME");
        py::list names = column(attributes, "ENTITY_ATTR_NAME");
        py::list types = column(attributes, "ATTRIBUTE_TYPE_NAME");
        for (std::size_t i = 0; i < entities.size(); ++i) {
            if (is_missing(entities[i]) || !py::object(entities[i]).equal(type_name) || is_missing(names[i]) ||
                is_missing(types[i]))
                continue;
            const std::string n = text(names[i]);
            std::string t = text(native::sql_type_text(types[i]).attr(KS("upper"))());
            std::vector<std::string> words = measures::name_words(n);
            if (words.size() < 1) continue;
            // A reference is recognised by its name, at least two words ending in "id", such as
            // "approved_by_id"; a date by its type, so DATETIME and TIMESTAMP count as well.
            const bool dated = t.find("DATE") != std::string::npos || t.find("TIME") != std::string::npos;
            const bool reference = words.size() >= 2 && words.back() == "id";
            if (!dated && !reference) continue;
            if (!participle_names(pr.words, words[0])) continue;
            // The first row that fits ends the search, whether or not its condition is new, so one
            // predicate gives at most one null test. For "shipped" on a date column shipped_on
            // that is IS NOT NULL, and for "not shipped" IS NULL.
            if (!done.insert(n).second) break;
            out.push_back(column_ref(names[i]) + (pr.negated ? " IS NULL" : " IS NOT NULL"));
            break;
        }
    }
    for (const std::string& a : value_order) {
        const auto& held = values_of[a];
        // One negated value turns the whole set to AND. "Pending or returned" gives ( ( a ) OR ( b
        // ) ), but "not pending or returned" with both negated must give ( NOT ( a ) AND NOT ( b )
        // ): with OR, a row holding one value would pass by not holding the other.
        bool any_negated = false;
        for (auto& [condition, negated] : held) any_negated = any_negated || negated;
        std::string joined;
        for (auto& [condition, negated] : held)
            joined += (joined.empty() ? "" : any_negated ? " AND " : " OR ") + std::string(negated ? "NOT " : "") + condition;
        // The outer parentheses are needed because the caller adds further conditions with AND,
        // which binds tighter than OR. A single condition needs none.
        out.push_back(held.size() > 1 ? "( " + joined + " )" : joined);
    }
    return out;
}

// A relation-table cell holding column names: a list, or the text of one.
std::vector<std::string> column_list(py::handle cell) {
    std::vector<std::string> out;
    // A missing or blank cell gives an empty list, which the relation step reads as no direct join
    // columns and answers with a join through the relation table.
    if (is_missing(cell)) return out;
    py::object value = py::reinterpret_borrow<py::object>(cell);
    if (PyUnicode_Check(cell.ptr())) {
        std::string t = text(py::str(value).attr(KS("strip"))());
        if (t.empty()) return out;
        // Text opening with a bracket is read as a Python literal: "['a', 'b']" gives two columns.
        // Other text is one column name, so "customer_id" gives a single entry. A malformed
        // literal raises, and the error is not caught here.
        if (t.front() == '[' || t.front() == '(') value = name("ast").attr(KS("literal_eval"))(t);
        else return {t};
    }
    for (py::handle c : value) out.push_back(text(c));
    return out;
}

// Of the rows that join the same two entity types (several foreign keys between them, each a role), the
// one whose foreign-key columns the sentence names by their own words ("per departure airport":
// departure_airport_id rather than arrival_airport_id; "with their sender": sender_id), the words that
// only name the referred type or a key left aside; none when no row's words are in the sentence more
// than another's.
const SchemaIndex::RelationRow* role_row(QueryParser& p, const std::vector<SchemaIndex::RelationRow>& rows,
                                         const std::string& subject, const std::string& object) {
    py::object said = p.original_sentence_text;
    // With fewer than two rows there is no role to choose, and the caller stays with the row it
    // already has.
    if (!PyUnicode_Check(said.ptr()) || rows.size() < 2) return nullptr;
    std::vector<std::string> words = comparisons::name_words(text(said));
    std::vector<std::string> plain;
    // The words of both type names say nothing about the role: in departure_airport_id and
    // arrival_airport_id, "airport" would score for both if the sentence mentions airports.
    for (const std::string& t : {subject, object})
        for (const std::string& w : comparisons::name_words(t)) plain.push_back(w);
    auto plain_word = [&](const std::string& w) {
        if (w == "id" || w == "fk" || w == "key" || w == "ref" || w == "code" || w == "no") return true;
        for (const std::string& t : plain)
            if (t == w || t == w + "s" || t == w + "es" || w == t + "s") return true;
        return false;
    };
    auto said_word = [&](const std::string& w) {
        // Besides the plural, a shared beginning of five letters counts, so the column word
        // "departure" is recognised in "departing".
        for (const std::string& s : words)
            if (s == w || s == w + "s" || (w.size() >= 5 && s.size() >= 5 && (s.rfind(w.substr(0, 5), 0) == 0)))
                return true;
        return false;
    };
    const SchemaIndex::RelationRow* best = nullptr;
    int best_score = 0;
    bool tie = false;
    for (const SchemaIndex::RelationRow& row : rows) {
        // One point for each column word that tells a role and is in the sentence. For "flights
        // per departure airport", departure_airport_id scores 1, since "airport" and "id" are set
        // aside, and arrival_airport_id scores 0, so the first row wins.
        int score = 0;
        for (const py::object& cell : {row.subject_columns, row.object_columns})
            for (const std::string& c : column_list(cell))
                for (const std::string& w : comparisons::name_words(c))
                    if (!plain_word(w) && said_word(w)) ++score;
        // A higher score clears an earlier tie: scores 1, 1, 2 choose the third row, while 2, 2
        // choose none. Rows scoring 0 never become the best, so best stays null when no word
        // helps.
        if (score > best_score) {
            best = &row;
            best_score = score;
            tie = false;
        } else if (score == best_score && score > 0) {
            tie = true;
        }
    }
    // The pointer leads into the caller's vector, so it holds only as long as that vector is
    // neither changed nor destroyed.
    return tie ? nullptr : best;
}

// Writes the value as a double-quoted RQL string, with a backslash before each quote and backslash
// so that neither can end the string early or change the character after it.
std::string rql_string(py::handle value) {
    std::string t = text(value), out = "\"";
    for (char c : t) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// Extends a WHERE body with the conditions of one group of schema elements and returns the new
// body, the new count and the added list. The list is changed in place as well as returned: it
// carries from call to call what has been written. The three sections are tested separately, so an
// element_type containing several names runs through each of them. Query types other than RQL and
// SQL leave the entity section without output.
py::tuple add_schema_element_to_where_clause(QueryParser& p, O type, O body, O entry, O count, O added,
                                             O element_type, O attributes) {
    Logger log;
    std::string clause = text(body);
    long n = py::cast<long>(count);
    const bool rql = is_rql(type), sql = is_sql(type);
    if (contains(element_type, "entity_type")) {
        for (py::handle element : entry) {
            py::object var = element.attr(KS("schema_entity_type_var_name"));
            py::object type_name = element.attr(KS("schema_entity_type_name"));
            // RQL records the variable once its "is" line is written, so a second element with the
            // same variable is skipped whole. SQL does not record it here and relies on the checks
            // further down.
            if (in_list(added, var) || is_blank(type_name) || is_blank(var)) continue;
            if (rql) {
                ++n;
                clause += where_separator(n, true) + text(var) + " is " + text(type_name) + "\n";
                added.attr(KS("append"))(var);
            }
            py::object entity_modifiers = element.attr(KS("schema_entity_type_modifiers"));
            if (sql) {
                // State predicates belong to the type, not to one element, so they are written
                // once per type even when several variables share it. The leading control
                // character keeps this key apart from the other tuples in the list.
                py::tuple written_key = py::make_tuple(py::str("\x01state predicates"), type_name);
                if (!in_list(added, written_key)) {
                    added.attr(KS("append"))(written_key);
                    for (const std::string& condition : state_conditions(p, attributes, type_name, entity_modifiers)) {
                        ++n;
                        clause += where_separator(n, false) + condition + "\n";
                    }
                }
            }
            // This test has to come after the state predicates: "doctors that are retired" may
            // leave the entity without modifiers and still need a condition.
            if (py::len(entity_modifiers) == 0) continue;
            if (sql)
                for (auto& [attribute_name, value, whole_number] :
                     boolean_attributes_named(&p, attributes, type_name, entity_modifiers)) {
                    std::string table = entity_table(p, p.schema_entity_types, type_name);
                    std::string column_name = attribute_column(p, attributes, type_name, attribute_name);
                    const char* written = whole_number ? (value ? "1" : "0") : (value ? "TRUE" : "FALSE");
                    // The search that follows includes the line break, so it finds a whole
                    // condition and not the start of a longer one: "= 1" followed by a break is
                    // not found in "= 10".
                    const std::string condition = quote(p, table) + "." + quote(p, column_name) + " = " + written;
                    // Set already by the sentence's predicate of another element of the type.
                    if (clause.find(condition + "\n") != std::string::npos) continue;
                    ++n;
                    clause += where_separator(n, false) + condition + "\n";
                    log(1.5, "The modifier names the boolean attribute", attribute_name, "of", type_name);
                }
            // The type's attribute rows: from the index when the table is the candidate's, else selected.
            py::list attr_names, constraints;
            SchemaIndex* index = schema_index(p);
            // The index may stand in for the table only if it was built over this very object; an
            // equal copy or a filtered table takes the selection below. A type missing from the
            // index leaves the lists empty and the element is done.
            if (index && attributes.ptr() == index->attributes && index->has_constraints &&
                PyUnicode_Check(type_name.ptr())) {
                auto it = index->constraints.find(text(type_name));
                if (it != index->constraints.end())
                    for (auto& [a, c] : it->second) {
                        attr_names.append(a);
                        constraints.append(c);
                    }
            } else if (!attributes.attr(KS("empty")).cast<bool>()) {
                py::object rows = attributes.attr(KS("loc"))[attributes[py::str("ENTITY_TYPE_NAME")].attr(KS("__eq__"))(type_name)];
                attr_names = rows[py::str("ENTITY_ATTR_NAME")].attr(KS("tolist"))();
                constraints = rows[py::str("CONSTRAINT_VALUE")].attr(KS("tolist"))();
            }
            if (py::len(constraints) == 0) continue;
            for (py::handle group : entity_modifiers) {
                // Repeats within a group are removed first, otherwise each would write the same
                // condition again.
                py::list unique = unique_list_of(group);
                for (py::handle modifier : unique) {
                    // The search goes on after a match, so a modifier that is a valid value of two
                    // attributes gives two conditions, joined by AND.
                    for (std::size_t i = 0; i < py::len(constraints); ++i) {
                        py::object cell = constraints[i];
                        if (is_missing(cell) || !PyUnicode_Check(cell.ptr()) || PyUnicode_GET_LENGTH(cell.ptr()) == 0)
                            continue;
                        // Count and clause are saved before each constraint is tried. If anything
                        // below raises a Python error, such as unreadable JSON, both are put back
                        // together; restoring one alone would leave the separators out of step
                        // with the text.
                        long before = n;
                        std::string before_clause = clause;
                        try {
                            py::object parsed = name("json").attr(KS("loads"))(cell);
                            if (!PyDict_Check(parsed.ptr()) || !parsed.contains("values")) continue;
                            py::object matched;
                            // Each valid value is offered as stored and as returned by the
                            // module's "_" function, so a modifier in the user's language can
                            // match. The first value accepted ends the search, and it is the
                            // stored form that goes into the query.
                            for (py::handle valid : parsed["values"]) {
                                py::str as_text(valid);
                                py::list options;
                                options.append(as_text);
                                options.append(name("_")(as_text));
                                py::tuple r = call_best_text_match(modifier, options, py::int_(95));
                                if (py::bool_(r[0])) {
                                    matched = py::reinterpret_borrow<py::object>(valid);
                                    break;
                                }
                            }
                            if (!matched) continue;
                            py::object attribute_name = attr_names[i];
                            log(1.5, type_name, attr_names, constraints);
                            log(1.5, "Found a value for modifier ", modifier, "for entity type", type_name,
                                "on attribute", attribute_name);
                            // Raised as a C++ exception, which the handler below does not take, so
                            // a matched value that is a number or null ends the call instead of
                            // being skipped.
                            if (!PyUnicode_Check(matched.ptr())) throw py::type_error("valid value is not text");
                            if (rql) {
                                ++n;
                                clause += where_separator(n, true) + text(var) + " " + text(attribute_name) + " " +
                                          rql_string(matched) + "\n";
                            } else if (sql) {
                                std::string table = entity_table(p, p.schema_entity_types, type_name);
                                std::string column = attribute_column(p, attributes, type_name, attribute_name);
                                ++n;
                                clause += where_separator(n, false) + quote(p, table) + "." + quote(p, column) + " = " +
                                          native::quote_sql_string(p.sql_dialect(), text(matched)) + "\n";
                            }
                        } catch (py::error_already_set& e) {
                            if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
                            n = before;
                            clause = before_clause;
                        }
                    }
                }
            }
        }
    }
    if (contains(element_type, "attribute_type")) {
        py::list elements = name("deduplicate_schema_attributes_and_combine_their_modifiers")(entry);
        std::vector<std::string> name_parts;
        log(1.5, "deduplicated attributes:", elements);
        for (py::handle element : elements) {
            log(1.5, element, element.attr(KS("schema_attribute_name")), element.attr(KS("schema_attribute_modifiers")));
            py::object subject = element.attr(KS("schema_attribute_subject_name"));
            py::object attribute_name = element.attr(KS("schema_attribute_name"));
            py::object var = element.attr(KS("schema_attribute_var_name"));
            py::object modifiers = element.attr(KS("schema_attribute_modifiers"));
            // The modifiers are part of the key, so the same attribute with other modifiers counts
            // as a different element and is still written.
            py::tuple key = py::make_tuple(subject, attribute_name, modifiers);
            bool seen = false;
            for (py::handle k : added) seen = seen || py::reinterpret_borrow<py::object>(k).equal(key);
            if (seen || is_blank(attribute_name) || is_blank(var)) continue;
            if (rql) {
                ++n;
                clause += where_separator(n, true) + text(element.attr(KS("schema_attribute_subject_var_name"))) + " " +
                          text(attribute_name) + " " + text(var) + "\n";
                added.attr(KS("append"))(key);
            }
            // A modifier that is a limit operand limits the number of results and does not state a
            // value to compare. The whole attribute is then left without a condition; its RQL
            // triple, written above, stays because other parts of the query may use the variable.
            bool limited = false;
            for (py::handle group : modifiers) {
                for (py::handle modifier : group)
                    if ((limited = p.is_keyword(py::str(modifier).attr(KS("lower"))(), "limit_operand", 100))) break;
                if (limited) break;
            }
            if (limited) continue;
            // A flag's own adjective the parse took for the attribute itself ("premium members" matched
            // to is_premium): the word qualifies the records, it does not ask for the column.
            if (sql && py::len(modifiers) == 0 && PyUnicode_Check(subject.ptr())) {
                // The word the sentence used is compared with the attribute's name. If they are
                // equal, the column itself was named and no condition is added; "premium" for
                // is_premium differs, so it is treated as a modifier group of one word.
                py::object word = py::getattr(element, KS("svo_name"), py::none());
                if (PyUnicode_Check(word.ptr())) {
                    std::string w = text(py::str(word).attr(KS("strip"))().attr(KS("lower"))());
                    std::string own = text(py::str(attribute_name).attr(KS("lower"))());
                    if (!w.empty() && w != own && w.find(' ') == std::string::npos) {
                        py::list group;
                        group.append(word);
                        py::list groups;
                        groups.append(group);
                        for (auto& [flag, value, whole_number] : boolean_attributes_named(&p, attributes, subject, groups)) {
                            // The word is matched against every flag of the subject type, so it
                            // may lead to another attribute than the one the parse chose; that one
                            // is not written here.
                            if (!flag.equal(attribute_name)) continue;
                            std::string table = entity_table(p, p.schema_entity_types, subject);
                            std::string column_name = attribute_column(p, attributes, subject, attribute_name);
                            const char* written = whole_number ? (value ? "1" : "0") : (value ? "TRUE" : "FALSE");
                            const std::string condition = quote(p, table) + "." + quote(p, column_name) + " = " + written;
                            if (clause.find(condition + "\n") != std::string::npos) continue;
                            ++n;
                            clause += where_separator(n, false) + condition + "\n";
                            log(1.5, "The word names the boolean attribute", attribute_name, "of", subject);
                        }
                    }
                }
            }
            // The module's own composer is not asked about an attribute without modifiers. A
            // replaced composer still is, since it may have something to write for it.
            if (py::len(modifiers) == 0 && is_own("compose_where_clause_attribute_expression_condition")) continue;
            py::object attribute_type =
                is_own("get_attribute_info")
                    ? py::object(py::str(attribute_type_of(p, attributes, attribute_name, subject)))
                    : py::object(name("get_attribute_info")(attribute_name, subject, attributes)[py::int_(0)]);
            // The composer numbers its conditions from the count passed in and returns the new
            // total, which is why n is assigned afterwards and not added to.
            py::tuple r = compose_condition(p, element, attribute_type, attributes, py::int_(n), type);
            std::string written = text(r[0]);
            n = py::cast<long>(r[1]);
            if (!written.empty() && written[0] == '\x02') {
                // A negated part of one name: the parts are negated together, where the first stood.
                written.erase(0, 1);
                // The text is split into what leads up to the condition (line breaks, then the
                // separator) and the condition itself. "\n AND a = 1" gives the lead "\n AND " and
                // the body "a = 1"; the lead must stay outside the NOT ( ... ) built later.
                std::size_t at = written.find_first_not_of("\n");
                std::string lead = written.substr(0, at == std::string::npos ? 0 : at);
                std::string body = at == std::string::npos ? "" : written.substr(at);
                if (body.rfind(" AND ", 0) == 0) lead += " AND ", body.erase(0, 5);
                else if (!body.empty() && body[0] == ' ') lead += " ", body.erase(0, 1);
                // The first part leaves its lead and a \x03 placeholder in the clause. Later parts
                // drop their own lead, because inside the parentheses they are joined by a fresh "
                // AND ".
                if (name_parts.empty()) clause += lead + "\x03";
                name_parts.push_back(body);
                continue;
            }
            clause += written;
        }
        // Done after the loop, when the last part is known. Parts "a = 1" and "b = 2" become NOT (
        // a = 1 AND b = 2 ), which excludes the full name but keeps records that share just one
        // part; negating each part alone would drop those too.
        if (!name_parts.empty()) {
            std::string joined;
            for (const std::string& part : name_parts) joined += (joined.empty() ? "" : " AND ") + part;
            std::size_t at = clause.find('\x03');
            if (at != std::string::npos) clause.replace(at, 1, "NOT ( " + joined + " ) ");
        }
    }
    if (contains(element_type, "relation_type")) {
        py::object relations = p.schema_relations;
        for (py::handle element : entry) {
            py::object relation = element.attr(KS("schema_relation_name"));
            py::object subject_var = element.attr(KS("schema_relation_subject_var_name"));
            py::object object_var = element.attr(KS("schema_relation_object_var_name"));
            py::tuple key = py::make_tuple(relation, subject_var, object_var);
            // A relation needs its name and both variables; with any of them blank there is
            // nothing to join, and nothing is recorded.
            if (in_list(added, key) || is_blank(relation) || is_blank(subject_var) || is_blank(object_var)) continue;
            if (rql) {
                ++n;
                clause += where_separator(n, true) + text(subject_var) + " " + text(relation) + " " + text(object_var) + "\n";
                added.attr(KS("append"))(key);
                continue;
            }
            if (!sql) continue;
            py::object subject = element.attr(KS("schema_relation_subject_name"));
            py::object object = element.attr(KS("schema_relation_object_name"));
            bool many = false;
            std::vector<std::string> subject_columns, object_columns;
            const SchemaIndex::RelationRow* role = nullptr;
            SchemaIndex* index = schema_index(p);
            // As with the attributes, the index serves only the very table it was built over. The
            // key is made from texts, so all three names must be strings; otherwise the rows are
            // selected from the table.
            if (index && relations.ptr() == index->relations && PyUnicode_Check(relation.ptr()) &&
                PyUnicode_Check(subject.ptr()) && PyUnicode_Check(object.ptr())) {
                std::string relation_key = SchemaIndex::key(text(relation), text(subject), text(object));
                auto it = index->relation_rows.find(relation_key);
                if (it != index->relation_rows.end()) {
                    auto alternatives = index->relation_alternatives.find(relation_key);
                    if (alternatives != index->relation_alternatives.end())
                        role = role_row(p, alternatives->second, text(subject), text(object));
                    if (index->has_cardinality) {
                        py::object c = it->second.cardinality;
                        std::string ct = PyUnicode_Check(c.ptr()) ? text(c) : "";
                        // Many-to-many relations are held in a table of their own, so the column
                        // lists are not read for them and stay empty, which leads to the join
                        // through that table below.
                        many = ct == "**" || ct == "+*" || ct == "*+";
                    }
                    if (!many && index->has_columns) {
                        // The role chosen by the sentence's words replaces the default row for the
                        // columns only; the cardinality above is still taken from the default row.
                        const SchemaIndex::RelationRow& row = role ? *role : it->second;
                        subject_columns = column_list(row.subject_columns);
                        object_columns = column_list(row.object_columns);
                    }
                }
            } else {
                py::object columns = relations.attr(KS("columns"));
                auto has = [&](const char* c) { return py::bool_(columns.attr(KS("__contains__"))(c)); };
                // Subject, relation and object must all match, as the same relation name can join
                // several pairs of types. When several rows remain, the first one is used.
                py::object mask = relations[py::str("SUBJECT_ENTITY_TYPE_NAME")].attr(KS("__eq__"))(subject).attr(KS("__and__"))(
                    relations[py::str("ENTITY_RELATION_NAME")].attr(KS("__eq__"))(relation)).attr(KS("__and__"))(
                    relations[py::str("OBJECT_ENTITY_TYPE_NAME")].attr(KS("__eq__"))(object));
                py::object rows = relations.attr(KS("loc"))[mask];
                bool has_rows = !py::bool_(rows.attr(KS("empty")));
                if (has("CARDINALITY") && has_rows) {
                    py::object c = rows[py::str("CARDINALITY")].attr(KS("iloc"))[py::int_(0)];
                    std::string ct = PyUnicode_Check(c.ptr()) ? text(c) : "";
                    many = ct == "**" || ct == "+*" || ct == "*+";
                }
                if (!many && has("SUBJECT_ENTITY_TYPE_COLUMNS") && has("OBJECT_ENTITY_TYPE_COLUMNS") && has_rows) {
                    subject_columns = column_list(rows[py::str("SUBJECT_ENTITY_TYPE_COLUMNS")].attr(KS("iloc"))[py::int_(0)]);
                    object_columns = column_list(rows[py::str("OBJECT_ENTITY_TYPE_COLUMNS")].attr(KS("iloc"))[py::int_(0)]);
                }
            }
            // An identity relation joins nothing: it leaves before the count is raised, so it
            // writes no separator, and it is not recorded as added.
            if (PyUnicode_Check(relation.ptr()) && text(relation) == "identity") continue;
            std::string R = relation_table(p, relation, subject, object);
            std::string O_ = entity_table(p, p.schema_entity_types, object);
            std::string S = entity_table(p, p.schema_entity_types, subject);
            std::string qS = quote(p, S), qO = quote(p, O_), qR = quote(p, R);
            std::string pairs;
            for (std::size_t i = 0; i < subject_columns.size(); ++i) {
                // Columns are paired by position, so a composite key gives one equation per pair.
                // A subject column without a partner raises an error instead of giving a join on
                // part of the key; surplus object columns are not used.
                if (i >= object_columns.size())
                    throw py::index_error("relation " + text(relation) + " names fewer object columns than subject columns");
                if (i) pairs += " AND ";
                pairs += qS + "." + quote(p, subject_columns[i]) + " = " + qO + "." + quote(p, object_columns[i]);
            }
            // Raised once for the whole join, however many equations it holds. That is enough
            // because the separator asks only whether this is the first block.
            ++n;
            std::string sep = where_separator(n, false);
            if (!pairs.empty()) {
                clause += sep + pairs + "\n";
            } else {
                // Without direct columns the join needs four names: the two foreign keys in the
                // relation table and the columns they refer to. They are sought in the table's
                // model first, then among the primary keys, and at last taken from fixed defaults.
                std::optional<std::string> subj_fk, subj_ref, obj_fk, obj_ref;
                try {
                    py::object model = name("dw_obtain_model_by_name")(R);
                    if (!model.is_none()) {
                        // Each entry holds the column in the relation table, the table it refers
                        // to and the column it refers to there.
                        std::vector<std::array<std::string, 3>> fks;
                        py::object table = model.attr(KS("__table__"));
                        for (py::handle column : table.attr(KS("columns")))
                            for (py::handle fk : column.attr(KS("foreign_keys")))
                                fks.push_back({text(column.attr(KS("name"))), text(fk.attr(KS("column")).attr(KS("table")).attr(KS("name"))),
                                               text(fk.attr(KS("column")).attr(KS("name")))});
                        for (auto& fk : fks) {
                            // The first key to the subject's table is the subject's, and the next
                            // fitting one the object's. For a relation of a type with itself, S
                            // equals O_: manager_id takes the subject side, and report_id then
                            // falls through to the object side.
                            if (fk[1] == S && !subj_fk) {
                                subj_fk = fk[0], subj_ref = fk[2];
                            } else if (fk[1] == O_ && !obj_fk) {
                                obj_fk = fk[0], obj_ref = fk[2];
                            }
                        }
                        // If one side was not found by table name, both are taken from the first
                        // two keys in column order. The side that was found is overwritten too, so
                        // that one key cannot serve both sides.
                        if ((!subj_fk || !obj_fk) && fks.size() >= 2) {
                            subj_fk = fks[0][0], subj_ref = fks[0][2];
                            obj_fk = fks[1][0], obj_ref = fks[1][2];
                        }
                    }
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
                }
                // Reached with empty values when there is no model, when it has too few foreign
                // keys or when reading it failed, so a join can still be written.
                if (!subj_fk || subj_fk->empty()) subj_fk = "eid_from";
                if (!obj_fk || obj_fk->empty()) obj_fk = "eid_to";
                if (!subj_ref || !obj_ref || subj_ref->empty() || obj_ref->empty()) {
                    try {
                        // Pointers are used so that the loop fills in the variables themselves.
                        // Only the first primary key column is taken, and a side that already has
                        // its column keeps it.
                        for (auto [ref, table] : {std::pair{&subj_ref, &S}, std::pair{&obj_ref, &O_}}) {
                            if (*ref && !(*ref)->empty()) continue;
                            std::vector<std::string> keys = primary_keys(p, *table);
                            *ref = keys.empty() ? std::string("cw_eid") : keys.front();
                        }
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
                    }
                    // Needed again after the loop, because an error while reading the keys leaves
                    // one or both sides unset, and they are dereferenced just below.
                    if (!subj_ref || subj_ref->empty()) subj_ref = "cw_eid";
                    if (!obj_ref || obj_ref->empty()) obj_ref = "cw_eid";
                }
                // With the defaults on both sides, an employee joined to a project through
                // works_on gives employee.cw_eid = works_on.eid_from AND project.cw_eid =
                // works_on.eid_to, each name quoted for the dialect.
                clause += sep + qS + "." + quote(p, *subj_ref) + " = " + qR + "." + quote(p, *subj_fk) + " " + " AND " +
                          qO + "." + quote(p, *obj_ref) + " = " + qR + "." + quote(p, *obj_fk) + " " + "\n";
            }
            // Recorded after the text is in the clause, so a relation that raised on the way is
            // not marked as written.
            added.attr(KS("append"))(key);
        }
    }
    return py::make_tuple(py::str(clause), py::int_(n), added);
}

}  // namespace kestrum::ostrin::steps
