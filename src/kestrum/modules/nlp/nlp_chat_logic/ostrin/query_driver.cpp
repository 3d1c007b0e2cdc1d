// The query parse of one sentence over the candidate databases: the caller's connector first, then the
// registered connectors and the host database by priority, until one database's schemas cover the
// sentence well enough. Each candidate parses its own copies of the sentence's SVO records and start
// schemas; the chosen candidate's term lists are written back into the caller's records.
#include "kestrum/native/py_bridge.hpp"
#include "query_parse.hpp"
#include "query_parser.hpp"

namespace kestrum::ostrin {

// config.<method>(section, option, fallback=fallback), read from a plain ConfigParser's sections while
// `_settings_direct` is on (settings_reads.cpp).
py::object settings_read(const py::object& config, const char* method, const char* section, const char* option,
                         const py::object& fallback);

namespace {

using namespace parse;

// A list holding new lists of the items of `value` (nested lists copied, other items shared).
py::object fresh_lists(py::handle value) {
    // Anything but a list comes back as the same object, tuples and tokens included. For [["by",
    // "price", "descending"], token] the outer and the inner list are new while the token is
    // shared.
    if (!PyList_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    py::list out;
    for (py::handle item : value) out.append(fresh_lists(item));
    return out;
}

// A candidate's own copy of an SVO record: the same tokens and texts, new term and modifier lists.
py::object own_copy(py::handle svo) {
    // The lists are replaced after `my_copy`, whatever it did with them, so that a conversion
    // which consumes or rewrites terms leaves the caller's record and the other candidates' copies
    // as they were.
    py::object copy = svo.attr(KS("my_copy"))();
    for (const char* f : {"subjects", "objects"}) set(copy, f, copy_list(get(svo, f)));
    // Modifiers may hold lists themselves, such as an order group, so copying the outer list alone
    // would leave the groups shared between candidates.
    for (const char* f : {"subject_modifiers", "object_modifiers"}) set(copy, f, fresh_lists(get(svo, f)));
    return copy;
}

// None gives an empty list. The colloquial records rely on this: they default to None and are not
// replaced by a list earlier in the parse.
py::list own_copies(py::handle svos) {
    py::list out;
    if (svos.is_none()) return out;
    for (py::handle s : svos) out.append(own_copy(s));
    return out;
}

// Names a connector for the log: the first of alias and database name that is neither None nor
// empty, otherwise its `eid` as text. Absent attributes are read as None, so naming a half-filled
// connector does not itself fail on them.
py::object connector_alias(py::handle connector) {
    for (const char* f : {"database_alias", "database_name"}) {
        py::object v = py::getattr(connector, f, py::none());
        if (!v.is_none() && truthy(v)) return py::str(v);
    }
    return py::str(py::getattr(connector, KS("eid"), py::none()));
}

// An element with no `match_probability`, or with None there, adds nothing to the score. A value
// that cannot be read as a number raises instead.
double element_probability(py::handle element) {
    py::object p = py::getattr(element, KS("match_probability"), py::int_(0));
    if (p.is_none()) return 0.0;
    return py::cast<double>(p);
}

// A plain sum over the elements, neither averaged nor capped: elements at 90, 80 and None give
// 170. The caller divides by the sentence's weight. Relations are left out, as the weight is
// likewise made of subject and object terms and not of verbs.
double schemas_probability(py::handle schemas) {
    double total = 0.0;
    for (py::handle schema : schemas)
        for (const char* f : {"sentence_schema_subjects", "sentence_schema_objects", "sentence_schema_attributes"})
            for (py::handle inner : get(schema, f))
                for (py::handle element : inner) total += element_probability(element);
    return total;
}

// How many of the sub-sentences' subject and object terms a rule of the conversion read as an element
// of the candidate's schema while consuming them as modifiers (see the conversion's `understood`).
double understood_term_count(py::handle parser, const py::list& svos) {
    // The parse puts a new list in this field for each candidate, so the count speaks of the
    // current schema alone. A term standing in two places counts twice, just as it does in the
    // weight.
    py::object understood = py::getattr(parser, KS("sentence_schema_modifier_understood_svo_terms"), py::none());
    if (understood.is_none() || length(understood) == 0) return 0.0;
    double count = 0.0;
    for (py::handle svo : svos)
        for (const char* f : {"subjects", "objects"})
            for (py::handle term : get(svo, f))
                if (contains(understood, term)) count += 1.0;
    return count;
}

// How many of a sub-sentence's subject and object terms a schema could stand for: a pronoun ("who" of
// "employees who live in Calgary", "which", "they") points at a term elsewhere and is never resolved
// itself, so it weighs on no candidate's score.
std::size_t schema_term_count(py::handle svo) {
    std::size_t count = 0;
    const char* fields[2][2] = {{"subjects", "subject_tokens"}, {"objects", "object_tokens"}};
    for (const auto& f : fields) {
        py::object terms = get(svo, f[0]);
        py::object tokens = py::getattr(svo, f[1], py::none());
        const std::size_t n = length(terms);
        // Tokens pair with terms by position, but there may be fewer of them or no list at all. A
        // term without a token cannot be shown to be a pronoun and is therefore counted.
        const std::size_t known = PyList_Check(tokens.ptr()) ? length(tokens) : 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (i < known) {
                py::object token = tokens[py::int_(i)];
                py::object pos = py::getattr(token, KS("pos_"), py::none());
                py::object text = py::getattr(token, KS("text"), py::none());
                py::object term = terms[py::int_(i)];
                // The term must still be the pronoun's own text, apart from case and outer spaces.
                // "who" beside the pronoun token "Who" is skipped; "employees" beside that same
                // token has taken the pronoun's place, can be matched to the schema, and is
                // counted.
                if (text_is(pos, "PRON") && PyUnicode_Check(text.ptr()) && PyUnicode_Check(term.ptr()) &&
                    py::str(text).attr(KS("casefold"))().equal(py::str(term).attr(KS("strip"))().attr(KS("casefold"))()))
                    continue;
            }
            ++count;
        }
    }
    return count;
}

// The sentence with what delimits it: the chat's delimits in effect, then the colloquial interpretations.
py::list delimit_step(py::object parser, py::object schemas, const py::list& chat_delimits,
                      const py::list& colloquial, py::object action, const Logger& log) {
    // With nothing to delimit by, or no executable command to delimit, the schemas go back as they
    // are, in a new list.
    if ((chat_delimits.size() == 0 && colloquial.size() == 0) || !truthy(name("_any_executable_command")(schemas)))
        return copy_list(schemas);
    // Taken before the first delimiting, which works on the parser's live lists and may change
    // them. The second attempt below needs the elements as the sentence alone left them.
    py::object own_elements = name("_copy_sentence_schema_elements")(
        get(parser, "sentence_schema_subjects"), get(parser, "sentence_schema_objects"),
        get(parser, "sentence_schema_relations"), get(parser, "sentence_schema_attributes"));
    py::list both;
    for (py::handle s : chat_delimits) both.append(s);
    for (py::handle s : colloquial) both.append(s);
    // These are the parser's own lists, not copies. Their order is subjects, objects, relations,
    // attributes, because `delimit_this_sentence_by` takes them apart by position; the start
    // schemas further down use a different order.
    py::list live;
    for (const char* f : {"sentence_schema_subjects", "sentence_schema_objects", "sentence_schema_relations",
                          "sentence_schema_attributes"})
        live.append(get(parser, f));
    py::object delimit = get(parser, "delimit_this_sentence_by");
    py::object delimited;
    bool is_delimit = text_is(action, "delimit");
    try {
        delimited = delimit(both, live);
    } catch (py::error_already_set& e) {
        // Only a sentence whose own action is "delimit" survives an ordinary error here, since it
        // has a fallback without the chat's earlier delimits. For other actions the error goes on
        // to the caller and, as this step runs outside the conversion's try block, ends the whole
        // parse.
        if (!is_delimit || !is_ordinary_error(e)) throw;
        log(1, "The delimits in effect could not be combined with this delimit sentence:", e.value());
        delimited = py::list();
    }
    // A delimit sentence that yields no executable command together with the chat's earlier
    // delimits is kept without them. Their texts are noted as not applied, then the sentence
    // stands as first parsed or, when there are colloquial readings, is delimited by those alone
    // from the elements saved above.
    if (is_delimit && chat_delimits.size() > 0 && !truthy(name("_any_executable_command")(delimited))) {
        name("lurrow").attr(KS("note_unapplied_delimit_texts"))(name("_main_sentence_texts")(chat_delimits));
        if (colloquial.size() == 0)
            delimited = schemas;
        else
            delimited = delimit(colloquial, own_elements);
    }
    return copy_list(delimited);
}

// Tries the candidate databases in order with one parser object, which is reset for each. A
// candidate gets its tables, synonyms and copies of the records, is converted and delimited, and
// is scored by how much of the sentence its schema accounts for. The loop ends at the first score
// that reaches the threshold; if none does, the best one below it is still returned. The result is
// the schemas, the connector and the score; with no score above 0 it is an empty list, None and 0.
py::tuple parse_sentence(py::object self, py::object entity, py::object svos, py::object schema_entity_types,
                         py::object schema_entity_attributes, py::object schema_relations, py::object synonyms_df,
                         py::object locale, py::object sentence_text, py::object command_type,
                         py::object start_schemas, py::object delimit_svos, py::object action,
                         py::object action_specifics, py::object connector, py::object level, py::object enforce,
                         py::object reusing_actions, py::object colloquial_svos, py::object applies) {
    Logger log;
    // The Python signature has None for these, and each call makes its own lists here, so nothing
    // is carried from one call to the next through a default value.
    if (start_schemas.is_none()) start_schemas = py::list();
    if (delimit_svos.is_none()) delimit_svos = py::list();
    if (action_specifics.is_none()) action_specifics = py::list();
    if (reusing_actions.is_none()) reusing_actions = list_of({"chart", "summarize"});

    // 1. The parse state and the chat's scope.
    py::dict fields;
    fields["entity"] = entity;
    fields["SVO_sub_sentences_structures_in_a_sentence"] = svos;
    fields["synonyms_df"] = synonyms_df;
    fields["locale"] = locale;
    fields["sentence_text"] = sentence_text;
    fields["original_sentence_text"] = sentence_text;
    fields["sentence_action_to_execute"] = action;
    fields["sentence_action_specifics"] = action_specifics;
    fields["executable_commands_creation_level"] = level;
    fields["enforce_schema_relations_among_entity_types"] = enforce;
    fields["schema_entity_types"] = schema_entity_types;
    fields["schema_entity_attributes"] = schema_entity_attributes;
    fields["schema_relations"] = schema_relations;
    fields["sentence_executable_command_type"] = command_type;
    fields["DbConnector_entity_element"] = connector;
    // The class is read from the namespace at each parse and may have been replaced, which is why
    // the loop below asks whether this is the module's own parser before it sets the state
    // directly.
    py::object parser = name("QueryParser")(**fields);
    py::object chat_scope = name("resolve_chat_scope")(entity);

    // 2. The candidate databases.
    py::object is_local = name("_is_local_connector");
    bool caller_is_local = truthy(is_local(connector));
    py::list candidates;
    // An action that can reuse an earlier result stays on the connector it was given when that is
    // not the local database. An action that applies options to existing start schemas stays there
    // as well. Anything else considers the connectors listed for the entity.
    if (contains(reusing_actions, action) && !caller_is_local) {
        candidates.append(connector);
    } else if (contains(name("APPLY_OPTION_OF_ACTION"), action) && truthy(start_schemas)) {
        candidates.append(connector);
    } else {
        py::list given;
        given.append(connector);
        py::object listed = name("dw_get_db_connectors_plus_app_own_db")(entity, given);
        py::object scoped_eids = py::getattr(chat_scope, KS("db_connector_eids"), py::none());
        for (py::handle c : listed) {
            // No list of ids in the chat's scope means no restriction, while an empty list shuts
            // out every connector that is not local. The local database passes here in either
            // case; its scope is applied by modules, once its tables are loaded.
            if (!scoped_eids.is_none() && !truthy(is_local(c)) &&
                !contains(scoped_eids, py::getattr(c, KS("eid"), py::none())))
                continue;
            candidates.append(c);
        }
    }
    // 3. The threshold, once.
    py::object threshold =
        settings_read(scoped_config(), "getint", "nlp", "SRO_to_SVO_match_probability_threshold", py::int_(70));
    double threshold_value = py::cast<double>(threshold);
    // 4. The sentence's weight: its subject and object terms, pronouns aside.
    double weight = 0.0;
    // Terms of the delimiting records count too, but not those of the colloquial readings. Two
    // terms in the sentence and one in a delimit give 300, the sum reached when each is matched at
    // 100.
    for (py::handle list : {py::handle(svos), py::handle(delimit_svos)})
        for (py::handle s : list) weight += 100.0 * double(schema_term_count(s));
    // 5./6. The candidates in order.
    py::list best_schemas;
    py::object best_connector = py::none();
    double best = 0.0;
    bool any_best = false;
    py::list best_copies;
    py::object modules = py::getattr(chat_scope, KS("modules"), py::none());
    py::object deepcopy = name("copy").attr(KS("deepcopy"));
    // For these two actions neither the chat's delimits nor the colloquial readings are applied.
    bool skip_delimits = text_is(action, "insert") || text_is(action, "prepare");
    for (py::handle candidate_h : candidates) {
        py::object candidate = py::reinterpret_borrow<py::object>(candidate_h);
        // A candidate of None stands for the local database.
        bool local = candidate.is_none() || truthy(is_local(candidate));
        py::object types = schema_entity_types, attributes = schema_entity_attributes, relations = schema_relations;
        py::object dialect = command_type;
        // The connector the caller passed, when not local, keeps the tables and command type given
        // as arguments. It is recognised by identity, so an equal but separate object would have
        // its tables loaded. Other connectors load theirs here, and the local database does so in
        // the next branch.
        if (!local && (connector.is_none() || candidate.ptr() != connector.ptr())) {
            try {
                // The connector's tables as answers keep them (per connector and locale, refreshed in the
                // background): a candidate is not introspected afresh for every sentence.
                py::tuple tables =
                    unpack(name("grellin_data_model_for_answering")(candidate, py::arg("locale") = locale), 3);
                types = tables[0];
                attributes = tables[1];
                relations = tables[2];
            } catch (py::error_already_set& e) {
                // A connector that cannot be reached or read is logged and passed over, leaving
                // the best result so far untouched. Errors that are not ordinary ones are raised
                // again and end the parse.
                if (!is_ordinary_error(e)) throw;
                log(1, py::str("Skipping DbConnector \"") + py::str(connector_alias(candidate)) +
                           py::str("\" \u2014 connection or introspection failed:"),
                    e.value());
                continue;
            }
            dialect = py::str("SQL");
        } else if (local) {
            py::tuple tables =
                unpack(name("grellin").attr(KS("grellin_data_model_in_memory_db"))(self, entity, py::none()), 3);
            types = tables[0];
            attributes = tables[1];
            relations = tables[2];
            // The host's commands run through the ORM session: the dialect its answering schema gives.
            dialect = py::str("ORM SQL");
        }
        // The chat's modules narrow the local schema only. This comes before the synonyms are
        // extended, so that step sees just the entity types that remain.
        if (local && !modules.is_none()) {
            py::tuple tables = unpack(name("filter_schema_by_modules")(types, attributes, relations, modules), 3);
            types = tables[0];
            attributes = tables[1];
            relations = tables[2];
        }
        // Starts from the caller's synonyms for each candidate, never from the previous
        // candidate's extended table, so value synonyms of one database do not pile up in the
        // next. The attributes table it returns replaces the one in use, so the parser state below
        // must be set after this.
        py::tuple augmented = unpack(name("augment_synonyms_with_attribute_value_synonyms")(
                                         synonyms_df, types, attributes, locale, candidate, py::arg("session") = py::none()),
                                     2);
        py::object candidate_synonyms = augmented[0];
        attributes = augmented[1];
        // The per-candidate state: set directly on the module's own parser, where the reset and each
        // setting went through the Python attributes.
        if (QueryParser* own_parser = plain_query_parser(parser)) {
            own_parser->start_candidate(candidate, types, attributes, relations, dialect, candidate_synonyms);
        } else {
            // A replaced parser class need not have this method. The settings below are made
            // either way, so such a class starts each candidate with the same state even when its
            // own reset is absent or does less.
            if (py::hasattr(parser, KS("reset_for_candidate"))) {
                parser.attr(KS("reset_for_candidate"))(
                    py::arg("DbConnector_entity_element") = candidate, py::arg("schema_entity_types") = types,
                    py::arg("schema_entity_attributes") = attributes, py::arg("schema_relations") = relations,
                    py::arg("sentence_executable_command_type") = dialect,
                    py::arg("candidate_synonyms_df") = candidate_synonyms);
            }
            set(parser, "DbConnector_entity_element", candidate);
            set(parser, "schema_entity_types", types);
            set(parser, "schema_entity_attributes", attributes);
            set(parser, "schema_relations", relations);
            set(parser, "sentence_executable_command_type", dialect);
            set(parser, "candidate_synonyms_df", candidate_synonyms);
            set(parser, "sql_dialect", dialect_for_connector(candidate));
            set(parser, "order_verbs", list_of({"order"}));
            set(parser, "group_verbs", list_of({"group"}));
            set(parser, "schema_entities_determined", py::list());
            // The numbering begins again at 1 for each candidate, so its elements are numbered as
            // if it were the only one tried.
            for (const char* f : {"SO_entity_sequence", "schema_attribute_sequence", "schema_relation_sequence"})
                set(parser, f, py::int_(1));
            for (const char* f : {"sentence_schema_subjects", "sentence_schema_relations", "sentence_schema_objects",
                                  "sentence_schema_attributes", "sentence_schema_orders", "sentence_schema_groups",
                                  "sentence_schema_unmatched_svo_terms", "sentence_schema_modifier_consumed_svo_terms",
                                  "SRO_sentence_schemas_in_one_sentence"})
                set(parser, f, py::list());
        }
        // Set for both kinds of parser, as the score reads this list: entries left by an earlier
        // candidate would count in favour of this one.
        py::setattr(parser, KS("sentence_schema_modifier_understood_svo_terms"), py::list());
        // The candidate's own copies of what the conversion changes.
        py::list own = own_copies(svos);
        py::list chat_delimits = own_copies(delimit_svos);
        py::list colloquial = own_copies(colloquial_svos);
        set(parser, "SVO_sub_sentences_structures_in_a_sentence", own);
        // A deep copy, since the start schemas' elements go into the parser's lists and the
        // conversion may change them there. Without it the second candidate would start from what
        // the first one made of them.
        py::object start = deepcopy(start_schemas);
        py::tuple lists = unpack(name("append_SRO_sentences_schemas_to_sentence_schema_entities")(
                                     get(parser, "sentence_schema_subjects"), get(parser, "sentence_schema_relations"),
                                     get(parser, "sentence_schema_objects"), get(parser, "sentence_schema_attributes"),
                                     get(parser, "sentence_schema_orders"), get(parser, "sentence_schema_groups"), start),
                                 6);
        // The same order as the six arguments above, relations before objects: result i is stored
        // under name i, so the two sequences have to be changed together.
        const char* element_fields[6] = {"sentence_schema_subjects", "sentence_schema_relations",
                                         "sentence_schema_objects",  "sentence_schema_attributes",
                                         "sentence_schema_orders",   "sentence_schema_groups"};
        for (int i = 0; i < 6; ++i) set(parser, element_fields[i], lists[i]);
        // The conversion.
        py::object schemas;
        try {
            schemas = get(parser, "convert_SVO_sub_sentences_structures_in_a_sentence_into_SRO_sentence_schema")(
                own, get(parser, "sentence_schema_subjects"), get(parser, "sentence_schema_objects"),
                get(parser, "sentence_schema_relations"), get(parser, "sentence_schema_attributes"), candidate_synonyms,
                get(parser, "schema_relation_sequence"), locale, sentence_text, dialect, action, action_specifics,
                level, candidate, py::arg("enforce_schema_relations_among_entity_types") = enforce,
                py::arg("main_sub_sentence_applies") = applies);
        } catch (py::error_already_set& e) {
            // An ordinary error in the conversion leaves this candidate without schemas and lets
            // the loop go on to the next one.
            if (!is_ordinary_error(e)) throw;
            log(1, "Skipping DbConnector for this sentence (could not build an executable command in its schema):",
                e.value());
            schemas = py::list();
        }
        // The delimits in effect and the colloquial interpretations.
        if (!skip_delimits) schemas = delimit_step(parser, schemas, chat_delimits, colloquial, action, log);
        set(parser, "SRO_sentence_schemas_in_one_sentence", schemas);
        // The score. A term a rule read as an element of this schema while consuming it as a modifier
        // (the attribute of an order phrase: "ordered by birth date" over a table with a birth date) is
        // understood by it as much as one resolved to an element of its own.
        double understood = schemas_probability(schemas) + 100.0 * understood_term_count(parser, own);
        // With three terms the weight is 300; elements at 90 and 90 plus one understood term give
        // 280, hence a score of about 93.3. Attribute elements add to the sum as well, so the
        // score is not bounded by 100. A sentence without countable terms scores 0, which also
        // avoids dividing by zero.
        double score = weight > 0.0 ? understood / weight * 100.0 : 0.0;
        // Strictly greater: on equal scores the earlier candidate stays, which keeps the order of
        // priority, and a score of 0 is never taken as the best.
        if (score > best) {
            best = score;
            any_best = true;
            best_schemas = copy_list(schemas);
            best_connector = candidate;
            best_copies = own;
        }
        // Checked after the best was updated, so the candidate that ends the loop is the one
        // returned. With a threshold of 70, scores of 55 and then 82 stop at the second, and later
        // connectors are neither loaded nor converted.
        if (score >= threshold_value) break;
    }
    // 7. The chosen candidate's term lists become the caller's.
    if (any_best) {
        // Records and copies are matched by position. The smaller count keeps the loop inside both
        // lists, as the conversion was handed the list of copies and may have altered it.
        std::size_t n = std::min(best_copies.size(), length(svos));
        for (std::size_t i = 0; i < n; ++i) {
            py::object original = svos[py::int_(i)];
            // The contents of the caller's lists are replaced rather than the lists themselves, so
            // other holders of those lists see the chosen terms too. Modifiers are not written
            // back.
            for (const char* f : {"subjects", "objects"}) replace_contents(get(original, f), get(best_copies[i], f));
        }
    }
    // Each returned schema gets the score of the whole sentence, not one of its own. It is a float
    // when a candidate was chosen and the integer 0 otherwise.
    py::object score = any_best ? py::object(py::float_(best)) : py::object(py::int_(0));
    for (py::handle schema : best_schemas) set(schema, "SRO_to_SVO_match_probability", score);
    return py::make_tuple(best_schemas, best_connector, score);
}

// Runs the conversion again over further records, continuing from the element lists it is given.
// Everything else it needs (synonyms, locale, action, connector, dialect) is read from the parser,
// so the current candidate's state must be set before this is called.
py::list delimit_this_sentence_by(py::object self, py::object svos_to_append, py::object elements) {
    // A text is a sequence as well, so "abcd" would pass a check of the length alone and be taken
    // apart into four letters; it is refused by type.
    if (!PySequence_Check(elements.ptr()) || PyUnicode_Check(elements.ptr()) || py::len(elements) != 4)
        throw py::value_error(
            "delimit_this_sentence_by needs four element lists (subjects, objects, relations, attributes)");
    py::object subjects = elements[py::int_(0)], objects = elements[py::int_(1)], relations = elements[py::int_(2)],
               attributes = elements[py::int_(3)];
    py::object synonyms = get(self, "candidate_synonyms_df");
    py::object result = get(self, "convert_SVO_sub_sentences_structures_in_a_sentence_into_SRO_sentence_schema")(
        svos_to_append, subjects, objects, relations, attributes, synonyms, get(self, "schema_relation_sequence"),
        get(self, "locale"), get(self, "sentence_text"), get(self, "sentence_executable_command_type"),
        get(self, "sentence_action_to_execute"), get(self, "sentence_action_specifics"),
        get(self, "executable_commands_creation_level"), get(self, "DbConnector_entity_element"),
        py::arg("enforce_schema_relations_among_entity_types") =
            get(self, "enforce_schema_relations_among_entity_types"));
    return copy_list(result);
}

// The parse of one sentence. The synonyms and schema tables it is given do not change while it runs: each
// column of a table is read once, and the keyword dictionaries of a table and the declared synonym labels
// of the semantic matcher are made once.
py::tuple parse_one_sentence(py::object self, py::object entity, py::object svos, py::object schema_entity_types,
                             py::object schema_entity_attributes, py::object schema_relations, py::object synonyms_df,
                             py::object locale, py::object sentence_text, py::object command_type,
                             py::object start_schemas, py::object delimit_svos, py::object action,
                             py::object action_specifics, py::object connector, py::object level, py::object enforce,
                             py::object reusing_actions, py::object colloquial_svos, py::object applies) {
    // Both scopes close by their destructors, on a return and on an exception alike, so the
    // columns and keyword dictionaries they keep do not outlive the tables of this parse.
    ColumnScope columns_once;
    KeywordScope keywords_once;
    py::object labels = py::module_::import("kestrum.modules.nlp.nlp_chat_logic.rostane").attr(KS("_declared_synonyms_memo"));
    // `set` gives a token and `reset` takes it back to restore the previous value, the way a
    // ContextVar works, so a parse running inside another one gives the outer memo back when it
    // ends.
    py::object token = labels.attr(KS("set"))(py::dict());
    py::tuple result;
    try {
        result = parse_sentence(self, entity, svos, schema_entity_types, schema_entity_attributes, schema_relations,
                                synonyms_df, locale, sentence_text, command_type, start_schemas, delimit_svos, action,
                                action_specifics, connector, level, enforce, reusing_actions, colloquial_svos, applies);
    } catch (...) {
        // The memo is restored on the failing path too, before the error goes on. Otherwise a
        // later parse would meet labels remembered from this one's synonyms table.
        labels.attr(KS("reset"))(token);
        throw;
    }
    labels.attr(KS("reset"))(token);
    return result;
}

// Takes the class as an argument instead of using the module's own, because Python can call it for
// another parse-state class. `as_method` wraps the last step so that the instance is passed as
// `self` when it is called on a parser; the delimiting step above fetches it that way.
void add_query_parse_steps(py::object cls) {
    add_conversion_steps(cls);
    add_resolution_steps(cls);
    add_relating_steps(cls);
    py::setattr(cls, KS("delimit_this_sentence_by"),
                as_method(py::cpp_function(&delimit_this_sentence_by, py::name("delimit_this_sentence_by"),
                                           py::arg("self"), py::arg("SVO_structures_to_append"),
                                           py::arg("sentence_schema_elements"))));
}

}  // namespace

void bind_query_driver(py::module_& m) {
    define("_add_query_parse_steps",
           py::cpp_function(&add_query_parse_steps, py::name("_add_query_parse_steps"), py::scope(m), py::arg("cls"),
                            py::doc("Gives a parse-state class the steps of the query parse that this module "
                                    "owns (conversion, term resolution, relating sub-sentences, delimits).")));
    PyObject* dict = PyModule_GetDict(m.ptr());
    // The dictionary lends its reference, hence the borrow below. When QueryParser is not bound
    // yet nothing is attached and no error is raised, so this binder has to run after the one that
    // creates the class.
    if (PyObject* cls = PyDict_GetItemString(dict, "QueryParser"))
        add_query_parse_steps(py::reinterpret_borrow<py::object>(cls));
    // Off: the resolution reads a file-backed synonyms table's letters row by row at each lookup.
    m.attr(KS("_synonym_letters_kept")) = true;
    // Off: the nearest-owner search spells a kept attributes table's names row by row at each search.
    m.attr(KS("_schema_letters_kept")) = true;
    m.def("_nearest_owner", &parse::nearest_owner_of, py::arg("attribute"), py::arg("attributes_table"),
          py::arg("relations"), py::arg("sub_sentence"), py::arg("term"), py::arg("subjects"), py::arg("objects"),
          py::arg("synonyms_df"),
          "The entity type nearest the sentence's own (along the relations) among those owning the attribute's "
          "name alike, or None when its own owner is as near.");
    m.def("_vocabulary_names_attribute", &parse::attribute_named_by_vocabulary, py::arg("term"), py::arg("attribute"),
          py::arg("synonyms_df"),
          "Whether a row of keyword type attribute of the synonyms names the attribute (its schema_attribute_name) "
          "by the term, case and word breaks aside.");
    m.def("_term_letters", [](py::handle text) { return py::str(parse::letters_of(text)); }, py::arg("text"),
          "The letters and digits of a term, lower-cased: the spelling the resolution compares names by.");
    // Goes through `define`, which remembers the function as the module's own, so `is_own` can
    // later tell whether the name was replaced. The default command type is read once, while
    // binding: replacing `native_data_access_dialect` afterwards does not change it. Parameters
    // that default to None for a list get their real value inside the parse.
    define("parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence",
           py::cpp_function(
               &parse_one_sentence, py::name("parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence"),
               py::scope(m), py::arg("self"), py::arg("entity"), py::arg("SVO_sub_sentences_structures_in_a_sentence"),
               py::arg("schema_entity_types"), py::arg("schema_entity_attributes"), py::arg("schema_relations"),
               py::arg("synonyms_df"), py::arg("locale") = "en", py::arg("sentence_text") = "",
               py::arg("sentence_executable_command_type") = name("native_data_access_dialect"),
               py::arg("SRO_sentence_schema_for_one_sentence_to_start_this_sentence_with") = py::none(),
               py::arg("SVO_sub_sentences_structures_to_append_to_this_sentence") = py::none(),
               py::arg("sentence_action_to_execute") = " ", py::arg("sentence_action_specifics") = py::none(),
               py::arg("DbConnector_entity") = py::none(), py::arg("executable_commands_creation_level") = "by sentence",
               py::arg("enforce_schema_relations_among_entity_types") = true,
               py::arg("actions_to_execute_able_to_reuse_previous_SRO_when_empty") = py::none(),
               py::arg("colloquial_SVO_structures_for_this_sentence") = py::none(),
               py::arg("main_sub_sentence_applies") = py::none()));
}

}  // namespace kestrum::ostrin
