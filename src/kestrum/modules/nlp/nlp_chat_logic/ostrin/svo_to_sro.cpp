// SVO sub-sentences into SRO sentence schemas for one candidate database: the pass over the
// sub-sentences, step by step, and its binding on the parser class. The steps of the pass are
// conversion_pass.hpp's, defined in the conversion_*.cpp files.
#include "conversion_pass.hpp"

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

// Runs the sub-sentences through one Pass, which gathers subjects, objects, relations and
// attributes, then has self build schemas from its record. Level "by sub sentence" gives up to one
// schema per sub-sentence, "by sentence" at most one in total; with another level the result is
// empty, though the four element lists are still written back.
py::list convert(py::object self, py::object svos, py::object sentence_schema_subjects,
                 py::object sentence_schema_objects, py::object sentence_schema_relations,
                 py::object sentence_schema_attributes, py::object synonyms_df, py::object schema_relation_sequence,
                 py::object locale, py::object sentence_text, py::object command_type, py::object action,
                 py::object action_specifics, py::object level, py::object connector, bool avoid_cartesian_products,
                 py::object enforce, py::object applies, bool consider_not_found) {
    (void)sentence_text;  // each sub-sentence's own text is used
    Logger log;
    conversion::Pass p{self, log};
    p.plain = plain_query_parser(self);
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
    // The action "perform" still gets its schemas, but create_SRO_sentence_schema is told not to
    // create executable commands for them.
    bool create_commands = !text_is(action, "perform");
    bool by_sentence = text_is(level, "by sentence");
    bool by_sub_sentence = text_is(level, "by sub sentence");
    py::list result;

    p.group_scan();
    p.find_bounds();
    // A default py::object is a null handle, not None. It stays null when there are no
    // sub-sentences, which the attribute loop further down tests for.
    py::object last_svo;
    py::object empty = py::str("");
    for (py::handle svo_h : svos) {
        py::object svo = py::reinterpret_borrow<py::object>(svo_h);
        last_svo = svo;
        // Has to be read before last_subject and last_object are reset below: at this point they
        // still hold what the previous sub-sentence left. Its object wins; its subject serves only
        // when the object is None.
        p.antecedent = !p.last_object.is_none() ? p.last_object : p.last_subject;
        p.original_object_count = length(get(svo, "objects"));
        // One space, not an empty string, marks a name not yet found.
        // determine_schema_name_by_synonym looks up a synonym only when the possible name is
        // exactly " " and hands back other text unchanged.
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
        // Only the first verb token counts: lemmas "Show" and "have" give "show". With no verb
        // token, or an empty lemma, the name stays one space.
        if (length(verb_tokens) > 0) {
            py::object lemma = py::str(get(verb_tokens[py::int_(0)], "lemma_")).attr(KS("lower"))();
            if (py::len(lemma) > 0) p.verb_name = lemma;
        }
        // By sentence this is the same Python list as p.objects, not a copy, so in-place additions
        // show through both. Otherwise each sub-sentence starts with a new empty list.
        p.objects_to_start_with = by_sentence ? p.objects : py::object(py::list());
        p.subject_added = py::none();
        // Goal seeking switches this off whatever the configuration says; other actions read the
        // setting, which counts as true when absent.
        if (text_is(action, "goal_seeking"))
            p.determine_attributes = py::bool_(false);
        else
            p.determine_attributes = settings_read(scoped_config(), "getboolean", "nlp",
                                                   "determine_attributes_from_classification", py::bool_(true));
        // Each of the two is cleared right before its own step, so a step that sets nothing leaves
        // None rather than the previous sub-sentence's value.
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
        // Comes after the steps above because it takes the subject, verb and object names as they
        // now stand.
        p.relate(svo, p.subject_name, p.verb_name, p.object_name, p.objects);
        p.foreign_key_groups_to_entities();
        p.foreign_key_attributes_to_entities();
        // The Pass is not renewed between rounds and its element lists are not emptied here, so a
        // schema is made from the lists as they stand after this sub-sentence. The text, by
        // contrast, is the sub-sentence's own.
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
        // Each attribute's subject is related twice through the last sub-sentence: first with no
        // object name against the objects, then with the last subject name against the attributes.
        // Two attributes thus make four calls. The loop walks a copy because the second call is
        // handed p.attributes itself.
        for (py::handle element : copy_list(p.attributes)) {
            // Reached when the caller passes attributes but no sub-sentences; with no attributes
            // either, the loop body never runs and nothing is thrown.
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
            // The test is case-sensitive: "SELECT a FROM t" is kept, while "select a from t", an
            // empty command and None are dropped along with their schemas.
            if (py::len(text) > 0 && contains(text, py::str("FROM"))) kept.append(r);
        }
        result = kept;
    } else if (by_sentence) {
        p.pronoun_groups();
        p.ordered_by_count();
        p.related_values();
        p.deduplicate();
        // Made once, after deduplication, from the whole sentence's text on self. This happens
        // even when there were no sub-sentences; a None answer leaves the result empty.
        py::object made = get(self, "create_SRO_sentence_schema")(
            p.record(get(self, "original_sentence_text")), py::arg("create_executable_commands") = create_commands);
        if (!made.is_none()) result.append(made);
    }
    // The caller reads the sentence's elements in the lists it passed.
    replace_contents(sentence_schema_subjects, p.subjects);
    // The Pass holds references to the caller's lists; if a step put a new list in a field, the
    // caller's own would miss it. Copying the contents back covers that at every level.
    replace_contents(sentence_schema_objects, p.objects);
    replace_contents(sentence_schema_relations, p.relations);
    replace_contents(sentence_schema_attributes, p.attributes);
    return result;
}

}  // namespace

// The names given here are the keywords Python callers use, paired by position with convert's
// parameters, so both orders must change together. executable_commands_creation_level, for one,
// arrives as level. Only the last four arguments may be left out.
void add_conversion_steps(py::object cls) {
    py::setattr(cls, KS("convert_SVO_sub_sentences_structures_in_a_sentence_into_SRO_sentence_schema"),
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
