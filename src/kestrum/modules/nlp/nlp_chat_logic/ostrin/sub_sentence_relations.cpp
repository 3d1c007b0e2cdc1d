// Relating a sub-sentence's schema subject or object to the schema entities other sub-sentences of
// the sentence determined, so that the command joins them.
#include "query_parse.hpp"

namespace kestrum::ostrin::parse {

namespace {

// Tries to relate one sub-sentence's names to each entity determined under another type: the
// subject name goes first, the object name only when that yields no relation name. Joins are
// appended in place to the caller's schema_relation_elements, which also comes back in the
// returned tuple. all_sub_sentences feeds the log alone; the entities to join are read from self's
// schema_entities_determined.
py::tuple complete_sub_sentence(py::object self, py::object svo, py::object sub_sentence_type,
                                py::object schema_subject_name, py::object schema_object_name, py::object verb_name,
                                py::object schema_subjects, py::object schema_objects,
                                py::object schema_relation_elements, py::object all_sub_sentences,
                                py::object schema_relations) {
    Logger log;
    if (schema_relations.is_none()) schema_relations = get(self, "schema_relations");
    py::object relation_name = py::str("Not found yet");
    py::object possible = py::list();
    // A type whose text contains "Sentence" skips the search: both names come back as given, with
    // an empty relation name and no candidates.
    if (!contains(py::str(sub_sentence_type), py::str("Sentence"))) {
        if (log.enabled(1)) {
            log(1, kRule);
            log(1, "SRO_schema_sub_sentence_type:", sub_sentence_type, "SVO_sub_sentence:", svo);
            log(1, "");
            for (py::handle other : all_sub_sentences)
                if (!equal(get(other, "type"), sub_sentence_type)) log(1, "other sub sentence:", other);
        }
        py::object synonyms_df = get(self, "candidate_synonyms_df");
        if (synonyms_df.is_none()) synonyms_df = get(self, "synonyms_df");
        py::object locale = get(self, "locale");
        py::object attributes = get(self, "schema_entity_attributes");
        // relation_name and possible carry over from entry to entry, so each relate call is handed
        // what the one before it returned. The loop walks a copy, so a change to the list on self
        // during a call cannot disturb it.
        for (py::handle entry : copy_list(get(self, "schema_entities_determined"))) {
            if (equal(get(entry, "type"), sub_sentence_type)) continue;
            log(1, "schema_subject_name:", schema_subject_name, "schema_entity_determined:", entry);
            py::object kept_object_name = schema_object_name;
            py::object relate = name("determine_both_ways_relation_name_in_schema_with_other_sub_sentences");
            py::tuple r = unpack(relate(sub_sentence_type, schema_subject_name, verb_name, schema_subjects, entry,
                                        relation_name, possible, schema_relations, attributes,
                                        py::arg("synonyms_df") = synonyms_df, py::arg("locale") = locale),
                                 4);
            relation_name = r[0];
            schema_subject_name = r[1];
            // r[2], the name on the other side of the relation, is not taken over: after the
            // subject's call the object name stays as it was.
            schema_object_name = kept_object_name;
            possible = r[3];
            log(1, "schema_object_name:", schema_object_name, "schema_entity_determined:", entry);
            // Three texts count as no relation: the empty string, one space and the starting mark.
            // Had the subject's call returned "has", the object would not be tried for this entry.
            if (text_is(relation_name, "") || text_is(relation_name, " ") || text_is(relation_name, "Not found yet")) {
                py::tuple o = unpack(relate(sub_sentence_type, schema_object_name, verb_name, schema_objects, entry,
                                            relation_name, possible, schema_relations, attributes,
                                            py::arg("synonyms_df") = synonyms_df, py::arg("locale") = locale),
                                     4);
                // This call had the object in the subject's place, so its answer reads the other
                // way round: o[1] is the object name and o[2] the subject name.
                relation_name = o[0];
                schema_object_name = o[1];
                schema_subject_name = o[2];
                possible = o[3];
            }
        }
        if (log.enabled(1)) {
            log(1, "schema_subject_name:", schema_subject_name, "sub_sentence_relation_name:", relation_name,
                "schema_object_name:", schema_object_name, "possible_sub_sentence_relations:", possible);
            log(1, kRule);
            log(1, "");
        }
        // A candidate holds the subject at [1], relation at [2], object at [3] and the two
        // variable names at [4] and [5]. relation_name doubles as the loop's variable, so when
        // there are candidates the method returns the last one's relation: with A then B, it
        // returns B.
        for (py::handle candidate : copy_list(possible)) {
            relation_name = candidate[py::int_(2)];
            if (nothing(relation_name)) continue;
            py::dict f;
            f["schema_relation_subject_name"] = candidate[py::int_(1)];
            f["schema_relation_subject_var_name"] = candidate[py::int_(4)];
            f["schema_relation_subject_label"] = candidate[py::int_(1)];
            f["schema_relation_name"] = relation_name;
            f["schema_relation_label"] = relation_name;
            f["schema_relation_object_name"] = candidate[py::int_(3)];
            f["schema_relation_object_var_name"] = candidate[py::int_(5)];
            f["schema_relation_object_label"] = candidate[py::int_(3)];
            schema_relation_elements.attr(KS("append"))(name("schema_relation_class")(**f));
        }
    }
    // The starting mark survives when no entry of another type was there to try; it must not leave
    // the method as if it were a relation's name.
    if (text_is(relation_name, "Not found yet")) relation_name = py::str("");
    return py::make_tuple(relation_name, schema_subject_name, schema_object_name, schema_relation_elements, possible);
}

}  // namespace

// The py::arg names pair with complete_sub_sentence's parameters by position, and those are all
// py::object: two names swapped would still build, but exchange the values. Omitting
// schema_relations passes None, which makes the method read self's own.
void add_relating_steps(py::object cls) {
    py::setattr(cls, KS("complete_sub_sentence_and_relate_it_to_other_sub_sentences"),
                as_method(py::cpp_function(
                    &complete_sub_sentence, py::name("complete_sub_sentence_and_relate_it_to_other_sub_sentences"),
                    py::arg("self"), py::arg("SVO_sub_sentence"), py::arg("SRO_schema_sub_sentence_type"),
                    py::arg("schema_subject_name"), py::arg("schema_object_name"), py::arg("verb_name"),
                    py::arg("schema_subjects"), py::arg("schema_objects"), py::arg("schema_relation_elements"),
                    py::arg("all_sentence_SRO_schema_sub_sentences"), py::arg("schema_relations") = py::none())));
}

}  // namespace kestrum::ostrin::parse
