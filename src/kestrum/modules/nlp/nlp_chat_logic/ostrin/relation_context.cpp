// Relations of a composed sentence schema: a sub-sentence's entity types related to another sub-sentence's,
// and one relation kept for each pair of different entity types.
#include <algorithm>
#include <numeric>

#include "ostrin.hpp"

namespace kestrum::ostrin {

namespace {

py::object trimmed_lower(py::handle value) { return py::str(value).attr(KS("strip"))().attr(KS("lower"))(); }

// Groups the relations by their two entity types regardless of direction, orders each group by the
// length of the relation name, and lets relation_candidate_position pick the one that stays. The
// kept relations come back in the order of the input list.
py::list keep_one_relation_per_entity_pair(py::object schema_relations_list) {
    Logger log;
    struct Entry {
        py::object element;
        py::object first, second;  // the pair in ascending order; none when the element has no pair
        bool paired = false;
        long group = -1;
    };
    std::vector<Entry> entries;
    // The group number is also the index into groups and kept_of, so the three have to grow and be
    // read together.
    py::dict group_of;  // (first, second) -> group number
    std::vector<std::vector<std::size_t>> groups;
    for (py::handle element : schema_relations_list) {
        Entry e;
        e.element = py::reinterpret_borrow<py::object>(element);
        py::object s = trimmed_lower(element.attr(KS("schema_relation_subject_name")));
        py::object o = trimmed_lower(element.attr(KS("schema_relation_object_name")));
        // A relation of a type to itself, or one with an empty name after trimming, joins no group
        // and is kept whatever else the list holds.
        if (!s.equal(o) && py::len(s) > 0 && py::len(o) > 0) {
            // Sorting the two names makes both directions share one key: Person to Company and
            // Company to Person both become (company, person).
            bool ordered = PyObject_RichCompareBool(s.ptr(), o.ptr(), Py_LE) == 1;
            e.first = ordered ? s : o;
            e.second = ordered ? o : s;
            e.paired = true;
            py::tuple key = py::make_tuple(e.first, e.second);
            if (!group_of.contains(key)) {
                // The size is read before the new group is added, so it is exactly the index that
                // the group will get.
                group_of[key] = groups.size();
                groups.emplace_back();
            }
            e.group = py::cast<long>(group_of[key]);
            groups[std::size_t(e.group)].push_back(entries.size());
        }
        entries.push_back(std::move(e));
    }
    // These pointers are borrowed. They stay valid because entries owns a reference to each
    // element until the function returns.
    std::vector<PyObject*> kept_of(groups.size(), nullptr);
    // Called once for each group. A group is created together with its first member, so it is
    // never empty and position 0 exists in it.
    py::object position = name("relation_candidate_position");
    for (std::size_t g = 0; g < groups.size(); ++g) {
        std::vector<std::size_t> alternatives = groups[g];
        std::vector<std::size_t> lengths;
        for (std::size_t i : alternatives)
            lengths.push_back(
                std::size_t(py::len(py::str(entries[i].element.attr(KS("schema_relation_name"))))));
        std::vector<std::size_t> order(alternatives.size());
        std::iota(order.begin(), order.end(), std::size_t(0));
        // Shorter names come first and equal lengths keep their list order, which is why the sort
        // must be stable. For "works for", "has" and "owns" the lengths 9, 3 and 4 give the order
        // 1, 2, 0, so position 0 picks "has" and position 1 picks "owns".
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] < lengths[b]; });
        std::size_t at = py::cast<std::size_t>(position(alternatives.size()));
        kept_of[g] = entries[alternatives[order[at]]].element.ptr();
    }
    py::list kept;
    for (const Entry& e : entries) {
        // The comparison is by object identity, not by value: two separate relation objects with
        // the same content still count as alternatives to each other.
        if (!e.paired || e.element.ptr() == kept_of[std::size_t(e.group)]) {
            kept.append(e.element);
            continue;
        }
        log(1, "Skipping alternative relation between the same entity types:", e.element.attr(KS("schema_relation_name")),
            "among", e.first, e.second);
    }
    return kept;
}

// A relation name that counts as none found.
bool none_found(py::handle relation_name) {
    // The placeholder text must match exactly, including its case, while blank values are left to
    // is_blank.
    if (is_blank(relation_name)) return true;
    return PyUnicode_Check(relation_name.ptr()) && py::str(relation_name.ptr()).equal(py::str("Not found yet"));
}

// Asks determine_both_ways_relation_name_in_schema about the entities of this sub-sentence paired
// with the subjects and then the objects of the other one. A relation name that is already found
// on entry, or a missing other sub-sentence, means no question is asked and the names come back as
// given. Hits are appended to the caller's possible_relations, which is changed in place and also
// returned.
py::tuple relation_with_other_sub_sentences(py::object sub_sentence_type, py::object entity_type_name,
                                            py::object verb_name, py::object entity_names, py::object other,
                                            py::object relation_name, py::object possible_relations,
                                            py::object relations, py::object attributes, py::object synonyms,
                                            py::object locale) {
    Logger log;
    log(1, "");
    log(1, py::str("-    determine_both_ways_relation_name_in_schema_with_other_sub_sentences : <") +
               py::str(entity_type_name) + py::str("> <") + py::str(verb_name) + py::str("> ") +
               py::str("schema_entity_names: "),
        entity_names);
    // This blank stays in the result when no pair was asked about.
    py::object other_name = py::str(" ");
    py::object both_ways = name("determine_both_ways_relation_name_in_schema");
    for (py::handle element : entity_names) {
        for (const char* side : {"subjects", "objects"}) {
            // Tested once before each side, not for each entity, so a side that has been started
            // is asked to its end and can add several possible relations.
            if (!none_found(relation_name) || other.is_none()) continue;
            for (py::handle other_entity : other.attr(side)) {
                if (is_blank(other_entity)) continue;
                // Set again for every question, because the previous answer may have put the other
                // entity into entity_type_name.
                entity_type_name = element.attr(KS("schema_entity_type_name"));
                py::object entity_var = element.attr(KS("schema_entity_type_var_name"));
                other_name = py::reinterpret_borrow<py::object>(other_entity);
                // The other entity has no variable name of its own here, so its upper-cased name
                // serves: Company gets COMPANY.
                py::object other_var = py::str(other_name).attr(KS("upper"))();
                py::tuple found = py::tuple(both_ways(entity_type_name, verb_name, other_name, entity_var, other_var,
                                                      relations, attributes, py::arg("synonyms_df") = synonyms,
                                                      py::arg("locale") = locale));
                // The answer can come back swapped. Asked about Person and Company when the
                // relation leaves Company, it holds Company at 1, Person at 2 and the variables
                // swapped to match. Item 3, the direction word, is not needed because the order
                // already tells it.
                relation_name = found[0];
                entity_type_name = found[1];
                other_name = found[2];
                entity_var = found[4];
                other_var = found[5];
                if (!none_found(relation_name))
                    possible_relations.attr(KS("append"))(py::make_tuple(sub_sentence_type, entity_type_name, relation_name,
                                                                     other_name, entity_var, other_var));
            }
        }
    }
    log(1, "");
    log(1, "-    Both way relation with other Sub Sentences DETERMINED determine_both_ways_relation_name_in_schema :");
    log(1, py::str("<") + py::str(entity_type_name) + py::str(">"), py::str("<") + py::str(relation_name) + py::str(">"),
        py::str("other_schema_entity_object_name:  <") + py::str(other_name) + py::str(">"));
    log(1, "");
    return py::make_tuple(relation_name, entity_type_name, other_name, possible_relations);
}

}  // namespace

void bind_relation_context(py::module_& m) {
    define("determine_both_ways_relation_name_in_schema_with_other_sub_sentences",
           py::cpp_function(&relation_with_other_sub_sentences,
                            py::name("determine_both_ways_relation_name_in_schema_with_other_sub_sentences"),
                            py::scope(m), py::arg("SRO_sub_sentence_type"), py::arg("schema_entity_type_name"),
                            py::arg("verb_name"), py::arg("schema_entity_names"),
                            py::arg("other_schema_entities_determined"), py::arg("sub_sentence_relation_name"),
                            py::arg("possible_sub_sentence_relations"), py::arg("schema_relations"),
                            py::arg("schema_entity_attributes"), py::arg("synonyms_df"), py::arg("locale") = "en"));
    define("keep_one_relation_per_entity_pair",
           py::cpp_function(&keep_one_relation_per_entity_pair, py::name("keep_one_relation_per_entity_pair"),
                            py::scope(m), py::arg("schema_relations_list")));
}

}  // namespace kestrum::ostrin
