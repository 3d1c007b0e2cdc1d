// The native rung: parse the sub-ask's SVO sub-sentences into SRO sentence schemas with their actions,
// drop duplicate entries, execute the rest by action type, and tell whether the ask was answered.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>
#include <unordered_set>

#include "quavel.hpp"

namespace kestrum::quavel {

namespace {

// Underscore lines that frame the lists written to the log by the delimit and goal_seeking
// branches of execution_phase.
const std::string kRule95(95, '_');
const std::string kRule90(90, '_');

// The de-duplication key as plain text: nested lists, tuples and dicts are frozen (a dict by its
// items in key order), every other value by its type and repr.
void freeze_into(const py::handle& value, std::string& out) {
    // Lists and tuples get the same brackets, so [1, 2] and (1, 2) both give "(int:1,int:2,)". The
    // comma after each item keeps an empty list, "()", apart from a list that holds one empty
    // list, "((),)".
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        out += '(';
        for (py::handle item : value) {
            freeze_into(item, out);
            out += ',';
        }
        out += ')';
    } else if (PyDict_Check(value.ptr())) {
        std::vector<std::pair<std::string, std::string>> items;
        for (auto kv : py::reinterpret_borrow<py::dict>(value)) {
            std::string k, v;
            freeze_into(kv.first, k);
            freeze_into(kv.second, v);
            items.emplace_back(std::move(k), std::move(v));
        }
        // Sorting by the frozen key text makes the insertion order of a dict irrelevant: {"b": 1,
        // "a": 2} and {"a": 2, "b": 1} both give "{str:'a':int:2,str:'b':int:1,}".
        std::sort(items.begin(), items.end());
        out += '{';
        for (const auto& [k, v] : items) out += k + ':' + v + ',';
        out += '}';
    } else if (value.is_none()) {
        out += "None";
    } else {
        // The type name keeps equal-looking values apart: 1, True and 1.0 become "int:1",
        // "bool:True" and "float:1.0", and the string 'None' becomes "str:'None'" where the None
        // value is a bare "None". An object is only as distinct as its repr makes it.
        out += std::string(py::str(py::type::of(value).attr(KS("__name__"))));
        out += ':';
        out += std::string(py::repr(value));
    }
}

// The same freezing as Python values (tuples), for the key that callers see.
py::object freeze_py(const py::handle& value) {
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        py::list items;
        for (py::handle item : value) items.append(freeze_py(item));
        return py::tuple(items);
    }
    if (PyDict_Check(value.ptr())) {
        py::list items;
        for (auto kv : py::reinterpret_borrow<py::dict>(value))
            items.append(py::make_tuple(freeze_py(kv.first), freeze_py(kv.second)));
        // A dict becomes a frozenset of (key, value) tuples, so its order does not count when keys
        // are compared. Building the set hashes the values, so a dict value that is still
        // unhashable after freezing, such as a set, raises TypeError here.
        return loaded_module("builtins").attr(KS("frozenset"))(items);
    }
    // Leaves are returned as they are and compare by Python equality, so 1 and True are equal in
    // this key while freeze_into writes them differently.
    return py::reinterpret_borrow<py::object>(value);
}

// Indexing goes through Python's own item lookup, so an entry may be a tuple or a list, and an
// index past the end raises IndexError. The indexes are 0 schemas, 1 action, 2 specifics, 3 group
// and 4 fallback flag, as append_entry builds them.
py::object entry_field(const py::handle& entry, int i) { return py::reinterpret_borrow<py::object>(entry)[py::int_(i)]; }

// The Python-visible counterpart of dedup_text, built from the same three fields: the commands of
// the schemas, the action and the specifics. The group and the fallback flag do not take part,
// which is why three fields are enough to pass the length check.
py::tuple dedup_key(const py::object& one_tuple) {
    if (py::len(one_tuple) < 3) throw py::index_error("an SRO entry has five fields; fewer than three were given");
    py::list commands;
    for (py::handle schema : entry_field(one_tuple, 0)) commands.append(freeze_py(attr_or_none(schema, "sentence_executable_command")));
    py::object specifics = entry_field(one_tuple, 2);
    // None and an empty value both become an empty tuple, so an entry without specifics has one
    // key however the absence is written.
    py::object frozen_specifics =
        (specifics.is_none() || !truthy(specifics)) ? py::object(py::tuple()) : freeze_py(py::tuple(specifics));
    return py::make_tuple(py::tuple(commands), freeze_py(entry_field(one_tuple, 1)), frozen_specifics);
}

// Two uses depend on this text: deduplicate compares entries by it, and credit_savings matches
// recorded answers to the entry being executed by it. One command "SELECT 1" with the action
// "query" and no specifics gives "(str:'SELECT 1',)|str:'query'|()". A field added here has to be
// known already when record_answers builds its key.
std::string dedup_text(const py::handle& entry) {
    std::string key;
    py::list commands;
    for (py::handle schema : entry_field(entry, 0)) commands.append(attr_or_none(schema, "sentence_executable_command"));
    freeze_into(commands, key);
    key += '|';
    freeze_into(entry_field(entry, 1), key);
    key += '|';
    py::object specifics = entry_field(entry, 2);
    // "()" is exactly what freeze_into writes for an empty tuple, so None and empty specifics
    // share one key.
    if (specifics.is_none() || !truthy(specifics)) key += "()";
    else freeze_into(py::tuple(specifics), key);
    return key;
}

// The comparison is Python's ==, made with a fresh Python string for each name. A None action
// matches no name, so callers can test an action that was given up without a check of their own.
bool is_one_of(const py::object& action, std::initializer_list<const char*> names) {
    if (action.is_none()) return false;
    for (const char* n : names)
        if (py::str(n).equal(action)) return true;
    return false;
}

py::object ostrin(const char* name) { return neighbour(kOstrin, name); }
py::object cassow(const char* name) { return neighbour(kCassow, name); }
py::object sorvik(const char* name) { return neighbour(kSorvik, name); }

// The single test of whether a parse or an earlier sentence gave usable schemas. Parsing drops an
// action on its verdict, and the apply-option steps choose between the previous sentence and the
// fallback with it.
bool populated(const py::object& schemas) {
    return truthy(ostrin("identify_a_populated_SRO_sentence_schema")(schemas));
}

// The state of one call. The fields action, specifics, one and group are shared by both phases:
// parse_phase sets them for each main sentence and copies them into entries, then execution_phase
// loads them back entry by entry and may replace action on the way. The values left at the end are
// the ones run judges and returns, so a step that changes them for its own use also changes the
// result.
struct Native {
    // Arguments.
    py::object self, entity, sentence_text, doc_html, subs, command_type, connector, types, attributes, relations,
        synonyms_df, redis_db, locale, sro_all, one, multiple, existing, parse, execute, render, lake, data_lake,
        sequence, views, in_a_table;
    // Working state.
    py::list entries;
    // Entries do not carry the objects, so the explain and play branches read what the last parsed
    // main sentence left here. It stays an empty list when existing schemas are executed without a
    // parse.
    py::object objects = py::list();
    py::object view_content = py::str("");
    py::object action = py::none();
    py::object specifics = py::list();
    bool answered = false;
    // Replaced by each query_parse. When parse_phase takes the existing schemas instead, it stays
    // 0.0, and that is the value the execution and the trust rule for empty results then receive.
    py::object match_probability = py::float_(0.0);
    // This field and the next three are filled by the insert parse and read by insert_phase. The
    // empty insert_command means that no insert was parsed and makes insert_phase return at once.
    py::object schema_SOs_to_insert = py::list();
    py::object insert_command = py::str("");
    py::object required = py::none();
    py::object required_with_names = py::none();
    py::object group = py::list();
    py::object deterministically_first = py::bool_(false);
    // Totals over all entries, set by note and read at the end of run. They only go from false to
    // true while entries execute, so one entry with rows outweighs the empty ones.
    bool ran_sql = false, returned_rows = false, empty_not_trusted = false;
    // Recorded answers of eligible actions with a confidence above 0, waiting for their entry's commands.
    struct PendingStamp {
        std::string entry_key;
        py::object eid, action;
    };
    std::vector<PendingStamp> pending;
    // The dedup_text of the entry now being executed; credit_savings compares it with the
    // entry_key of the waiting stamps.
    std::string executing_key;

    py::object delimit() { return delimit_list(); }

    void append_entry(const py::object& schemas, const py::object& group_, const py::object& fallback) {
        // The action and the specifics come from the current state, so both must be settled before
        // the call. The order of the tuple is a contract with dedup_key, dedup_text and
        // execution_phase, which read it by index.
        entries.append(py::make_tuple(schemas, action, specifics, group_, fallback));
    }

    // Overwrites one, connector and match_probability with the outcome of the parse; the returned
    // value is the same object as one. A card is parsed a second time with for_card set, which
    // fixes the command type to SQL, enforces the schema relations and leaves out the
    // main_sub_sentence_applies argument altogether.
    py::object query_parse(const py::object& group_, const py::object& start, const py::object& applies,
                           bool for_card) {
        py::dict kw;
        kw["locale"] = attr_or_none(entity, "nl_sentence_language");
        kw["sentence_text"] = sentence_text;
        kw["sentence_executable_command_type"] = for_card ? py::object(py::str("SQL")) : command_type;
        kw["SRO_sentence_schema_for_one_sentence_to_start_this_sentence_with"] = start;
        kw["SVO_sub_sentences_structures_to_append_to_this_sentence"] = delimit();
        kw["colloquial_SVO_structures_for_this_sentence"] = neighbour(kLurrow, "current_colloquial_SVO_structures")();
        kw["sentence_action_to_execute"] = action;
        kw["sentence_action_specifics"] = specifics;
        kw["DbConnector_entity"] = connector;
        kw["enforce_schema_relations_among_entity_types"] = py::bool_(for_card || is_one_of(action, {"perform"}));
        py::list reusable;
        // An empty parse is acceptable for these two actions because parse_phase then turns to
        // reuse_earlier_chart_query. The two lists of names have to stay in step.
        reusable.append("chart");
        reusable.append("summarize");
        kw["actions_to_execute_able_to_reuse_previous_SRO_when_empty"] = reusable;
        if (!for_card) kw["main_sub_sentence_applies"] = applies;
        py::tuple out = ostrin("parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence")(
            self, entity, group_, types, attributes, relations, synonyms_df, **kw);
        one = out[0];
        connector = out[1];
        match_probability = out[2];
        return one;
    }

    void reuse_earlier_chart_query() {
        // The schemas are gathered in a new list before the reversal, so sro_all keeps its order.
        // The search runs from the latest sentence back and, within a sentence, from its first
        // schema on; the first match ends both loops.
        py::object found = py::none();
        py::list earlier;
        for (py::handle item : sro_all) earlier.append(item);
        earlier.attr(KS("reverse"))();
        for (py::handle schemas : earlier) {
            if (schemas.is_none()) continue;
            for (py::handle schema : schemas) {
                py::object command = attr_or_none(schema, "sentence_executable_command");
                // The None test has to come first, since taking the length of None raises. A
                // command with a length of 0 or 1 is passed over and the search goes on.
                if (!command.is_none() && py::len(command) >= 2) {
                    found = py::reinterpret_borrow<py::object>(schema);
                    break;
                }
            }
            if (!found.is_none()) break;
        }
        if (!found.is_none()) {
            // The new text, action and specifics are set on a copy, so the schema of the earlier
            // sentence keeps its own.
            py::object copy = found.attr(KS("copy"))();
            copy.attr(KS("nl_sentence_text")) =
                neighbour(kVinsk, "compose_reused_db_query_text")(sentence_text, attr_or_none(found, "nl_sentence_text"));
            copy.attr(KS("sentence_action_to_execute")) = action;
            copy.attr(KS("sentence_action_specifics")) = specifics;
            py::list only;
            only.append(copy);
            one = only;
            // The reused command is to run where the earlier one did, so the connector is looked
            // up from the first entity id of the found schema. Without ids the current connector
            // stays.
            py::object eids = attr_or_none(found, "sentence_db_connector_entities");
            if (!eids.is_none() && truthy(eids))
                connector = neighbour(kTamberl, "dw_obtain_db_connector_by_eid")(eids[py::int_(0)])[py::int_(0)];
        }
        // Setting answered here, before anything has run, makes run skip its test of the action.
        // The rule for untrusted empty results can still take it back. If nothing usable was
        // found, the action is dropped, and the sentence ends without an entry.
        if (populated(one)) answered = true;
        else action = py::none();
    }

    // Stores an answer for each schema whose action is not excluded, and queues a savings stamp
    // for the eligible ones. It must run with the same action and specifics as the append_entry
    // that follows, because the entry's key is built from them; a change in between would leave
    // the stamps without a matching entry.
    void record_answers(const py::object& schemas) {
        // The key of the entry these schemas are executed as (appended right after).
        const std::string entry_key = dedup_text(py::make_tuple(schemas, action, specifics, py::list(), py::bool_(false)));
        py::object per_entity = sorvik("_extract_per_entity_probabilities")(schemas);
        std::string entity_class = py::str(py::type::of(entity).attr(KS("__name__")));
        for (py::handle schema : schemas) {
            py::object s_action = attr_or_none(schema, "sentence_action_to_execute");
            if (is_one_of(s_action, {"goal_seeking", "include", "prepare", "insert", "card", "dashboard", "perform"}))
                continue;
            if (!s_action.is_none() && truthy(cassow("is_apply_option_action")(s_action))) continue;
            // The test asks whether the class name occurs inside "NLAnswer", so an entity of the
            // class NLAnswer itself gets no further answer recorded for it.
            if (std::string("NLAnswer").find(entity_class) != std::string::npos) continue;
            try {
                py::object calvet = loaded_module(kCalvet);
                py::object confidence = calvet.attr(KS("compute_native_svo_sro_confidence"))(
                    match_probability, py::arg("per_entity_probabilities") = per_entity);
                py::object answer = ostrin("insert_nl_answer_and_associate_connector")(
                    self, entity, py::arg("nl_sentence") = attr_or_none(schema, "nl_sentence_text"),
                    py::arg("locale") = locale,
                    py::arg("db_query_string") = attr_or_none(schema, "sentence_executable_command"),
                    py::arg("db_query_dialect") = attr_or_none(schema, "sentence_executable_command_type"),
                    py::arg("DbConnector_entity") = connector, py::arg("action_to_execute") = s_action,
                    py::arg("action_specifics") = attr_or_none(schema, "sentence_action_specifics"),
                    py::arg("nl_answer_labels") = attr_or_none(schema, "sentence_executable_command_any_clause_labels"),
                    py::arg("nl_answer_content_json") = schema.attr(KS("to_json_str"))(),
                    py::arg("answer_confidence") = confidence,
                    py::arg("answering_method_type") = calvet.attr(KS("METHOD_TYPE_DETERMINISTIC")),
                    py::arg("answering_method") = calvet.attr(KS("METHOD_NATIVE_SVO_SRO")));
                // The savings module is loaded here, not earlier; without it no savings are stamped. An
                // eligible answer is stamped once its commands ran (see credit_savings).
                py::object eligible = optional_neighbour(kVarrick, "SAVINGS_ELIGIBLE_ACTIONS");
                if (!answer.is_none() && !eligible.is_none() && eligible.contains(s_action)) {
                    // The confidence is a Python object, so Python does the comparison. The C API
                    // reports a failed comparison as -1 with the Python error set, and that has to
                    // become a C++ exception, or the pending error would surface in some later,
                    // unrelated call.
                    int positive = PyObject_RichCompareBool(confidence.ptr(), py::int_(0).ptr(), Py_GT);
                    if (positive < 0) throw py::error_already_set();
                    if (positive) pending.push_back({entry_key, attr_or_none(answer, "eid"), s_action});
                }
            } catch (py::error_already_set& e) {
                // Only ordinary exceptions are swallowed; KeyboardInterrupt and SystemExit do not
                // derive from Exception and go on to the caller. The try block encloses a single
                // schema, so a failure to record one answer neither stops the others nor prevents
                // the execution.
                if (!e.matches(PyExc_Exception)) throw;
                py::object err = e.value();
                log(1, "An error occurred while inserting a NLAnswer entity: ");
                log(1, err);
            }
        }
    }

    // Fills entries, either from the first existing schema or by cutting the ask into main
    // sentences and parsing each one. If the ask has no main sentence, the loop does not run, the
    // action stays None and run reports the ask as not answered.
    void parse_phase() {
        // With existing schemas only the first one is taken, together with the action and
        // specifics stored in it. This route returns before any parsing, so the parse flag plays
        // no part and no answer is recorded.
        if (py::len(existing) > 0) {
            py::object first = existing[py::int_(0)];
            action = attr_or_none(first, "sentence_action_to_execute");
            specifics = attr_or_none(first, "sentence_action_specifics");
            py::list only;
            only.append(first);
            append_entry(only, py::list(), py::bool_(false));
            return;
        }
        // Column names a list of attributes writes ("the reference, shipped on and delivered on of each
        // shipment") are read as attributes before the records are cut into asks, whatever their tags.
        subs = ostrin("read_attribute_lists_of_sentence")(subs, attributes, connector, entity);
        std::vector<std::pair<py::ssize_t, py::object>> mains;
        py::ssize_t position = 0;
        py::list all_subs;
        for (py::handle sub : subs) {
            all_subs.append(sub);
            py::object type = attr_or_none(sub, "type");
            // A record is a main sentence when its type contains the text "Sentence". The
            // positions mark where each group starts; records before the first main sentence
            // belong to no group.
            if (!type.is_none() && py::str(type).attr(KS("__contains__"))("Sentence").cast<bool>())
                mains.emplace_back(position, py::reinterpret_borrow<py::object>(sub));
            ++position;
        }
        // Both functions are looked up once, ahead of the loop. Where own_direct allows it, the
        // loop calls the C++ function itself; otherwise it calls the Python object, so a
        // replacement bound under that name is the one that runs.
        py::object determine = own("determine_action_to_execute");
        const bool determine_direct = own_direct(OwnFunction::determine);
        py::object deterministic_first = own("answers_agentic_action_deterministically_first");
        const bool deterministic_first_direct = own_direct(OwnFunction::deterministic_first);
        for (size_t k = 0; k < mains.size(); ++k) {
            // The sequence builds on its own previous value, not on the caller's number each time.
            // A start of 5 with three main sentences gives 500, then 50001, then 5000102. The
            // execution passes on the last of these for all entries.
            sequence = py::int_(sequence.cast<long long>() * 100 + static_cast<long long>(k));
            // A group runs from its main sentence up to the next one. With five records and main
            // sentences at positions 0 and 3, the groups are records 0 to 2 and records 3 to 4.
            py::ssize_t end = k + 1 < mains.size() ? mains[k + 1].first : py::len(all_subs);
            py::list this_group;
            for (py::ssize_t i = mains[k].first; i < end; ++i) this_group.append(all_subs[i]);
            group = this_group;
            const py::object& main = mains[k].second;
            py::object verb = py::str("");
            objects = py::list();
            py::object modifiers = py::list();
            py::object verbs = attr_or_none(main, "verbs");
            // A verbless question has the empty verb and no verb token.
            py::object verb_tokens = attr_or_none(main, "verb_tokens");
            // The verb is the lemma of the first verb token. Both the verbs and the tokens are
            // checked, since either can be empty and indexing an empty token list would raise.
            if (!verbs.is_none() && truthy(verbs) && !verb_tokens.is_none() && py::len(verb_tokens) > 0)
                verb = verb_tokens[py::int_(0)].attr(KS("lemma_"));
            py::object o = attr_or_none(main, "objects");
            if (!o.is_none() && truthy(o)) objects = o;
            py::object om = attr_or_none(main, "object_modifiers");
            if (!om.is_none() && truthy(om)) modifiers = om;
            py::tuple determined =
                determine_direct
                    ? as_python_call([&] { return determine_call(verb, objects, modifiers, locale, synonyms_df); })
                    : py::tuple(determine(verb, objects, modifiers, locale, py::arg("synonyms_df") = synonyms_df));
            action = determined[0];
            specifics = determined[1];
            if (deterministic_first_direct)
                deterministically_first = as_python_call(
                    [&] { return py::bool_(deterministic_first_call(action, verb, locale, synonyms_df)); });
            else
                deterministically_first = deterministic_first(action, verb, locale, synonyms_df);
            // From here on the sentence is treated as a "perform", whatever action was determined.
            // The specifics determined with the original action are kept.
            if (truthy(deterministically_first)) action = py::str("perform");
            py::object start = py::list();
            // An "include" extends the previous sentence, so its parse starts from the schemas of
            // the last sentence in sro_all rather than from an empty list.
            if (is_one_of(action, {"include"}) && py::len(sro_all) > 0) start = sro_all[py::int_(-1)];
            py::object applies = py::none();
            if (!action.is_none() && truthy(cassow("is_apply_option_action")(action))) {
                applies = cassow("APPLY_OPTION_OF_ACTION")[action];
                // When the verb itself asks to apply an option, the words naming the option are
                // taken out of the first sub-sentence before the parse. The group is rebuilt as a
                // new list, and the other sub-sentences are carried over unchanged.
                if (truthy(cassow("is_apply_verb")(verb, locale, synonyms_df)) && py::len(group) > 0) {
                    py::list rebuilt;
                    rebuilt.append(cassow("without_option_objects")(group[py::int_(0)], action, locale, synonyms_df));
                    for (py::ssize_t i = 1; i < py::len(group); ++i) rebuilt.append(group[py::int_(i)]);
                    group = rebuilt;
                }
                py::object previous = py::len(sro_all) > 0 ? py::object(sro_all[py::int_(-1)]) : py::object(py::list());
                if (previous.is_none()) previous = py::list();
                // Without a populated previous sentence there is nothing to apply the option to,
                // so the start stays empty and the sentence is parsed on its own. The action is
                // not changed here; execution_phase replaces it with the fallback action.
                if (!populated(truthy(previous) ? previous : py::object(py::list()))) {
                    log(1, py::str("'") + py::str(action) + py::str("': there is no previous sentence to apply it to; answering it as a '") +
                               py::str(cassow("APPLY_FALLBACK_ACTION")) + py::str("'."));
                } else {
                    // The parse starts from the previous schemas with the option in question
                    // removed, so that the new value takes its place. The connector follows the
                    // previous sentence as well, since its query is the one being altered.
                    start = cassow("previous_SRO_schemas_without_option")(previous, action, locale, synonyms_df);
                    py::object eids = attr_or_none(previous[py::int_(0)], "sentence_db_connector_entities");
                    py::object first_eid = (!eids.is_none() && truthy(eids)) ? py::object(eids[py::int_(0)]) : py::object(py::none());
                    connector = neighbour(kTamberl, "dw_obtain_db_connector_by_eid")(first_eid)[py::int_(0)];
                }
            }
            // With parsing turned off, the loop still settles the action and specifics of each
            // main sentence, but it appends no entry and leaves insert_command empty, so nothing
            // gets executed.
            if (!truthy(parse)) continue;
            if (!action.is_none() && !is_one_of(action, {"agentic_action", "from_prior_conversation_responses_action"}))
                neighbour(kCalvet, "log_answering_method_attempt")(neighbour(kCalvet, "METHOD_NATIVE_SVO_SRO"), sentence_text);
            if (is_one_of(action, {"insert", "prepare"})) {
                // The insert parse does not touch one. Its results wait in the insert fields until
                // insert_phase runs after all entries.
                py::tuple out = ostrin("parse_SVO_structures_into_insert_SRO_sentence_schemas_for_one_sentence")(
                    self, entity, group, types, attributes, relations, synonyms_df, py::arg("sentence_text") = sentence_text,
                    py::arg("sentence_action_to_execute") = action, py::arg("execute_dw_commands") = execute,
                    py::arg("LLM_VuvedEdizIrid") = lake, py::arg("DF_DataLake") = data_lake);
                schema_SOs_to_insert = out[0];
                insert_command = out[1];
                required = out[2];
                required_with_names = out[3];
            } else {
                query_parse(group, start, applies, false);
                // A "perform" may go on without schemas. For "chart" and "summarize" an earlier
                // query is tried, and any other action is given up by setting it to None, which
                // also keeps the card step below from running.
                if (!populated(one) && !is_one_of(action, {"perform"})) {
                    if (is_one_of(action, {"chart", "summarize"})) reuse_earlier_chart_query();
                    else action = py::none();
                }
                if (is_one_of(action, {"card"})) {
                    // The second parse replaces one with the card's own schemas, and their entry
                    // is appended right away. The common append at the end of the loop adds the
                    // same schemas once more; both have the same key, so deduplicate keeps only
                    // this first entry.
                    query_parse(group, start, applies, true);
                    append_entry(one, group, deterministically_first);
                }
            }
            if ((!populated(one) && !is_one_of(action, {"perform"})) || py::len(subs) == 0) continue;
            // Recording comes before the append and uses the same state, so the key stored in the
            // stamps is the key of the entry about to be added.
            record_answers(one);
            append_entry(one, group, py::bool_(false));
        }
    }

    void deduplicate() {
        std::unordered_set<std::string> seen;
        py::list kept;
        for (py::handle entry : entries) {
            // The insert reports true only for a key not seen before, so the first of several
            // equal entries survives and the order is kept. Entries that differ only in their
            // group or fallback flag count as equal. Stamps recorded for a dropped entry share the
            // key of the kept one and are settled with it.
            if (seen.insert(dedup_text(entry)).second) kept.append(entry);
        }
        entries = kept;
    }

    // Takes note of one entry's execution; true when its commands ran and gave an answer: rows, or an
    // empty result the trust rule accepts.
    bool note(const py::object& row_count, const py::object& executed) {
        // No row count means that no command was run, so the entry leaves all three flags as they
        // were.
        if (row_count.is_none()) return false;
        ran_sql = true;
        int positive = PyObject_RichCompareBool(row_count.ptr(), py::int_(0).ptr(), Py_GT);
        if (positive < 0) throw py::error_already_set();
        if (positive) {
            returned_rows = true;
            return true;
        }
        // 0, or a negative count (every command failed): an empty result, trusted only for a query
        // whose emptiness the trust rule accepts; a failure is never a trusted empty result.
        int negative = PyObject_RichCompareBool(row_count.ptr(), py::int_(0).ptr(), Py_LT);
        if (negative < 0) throw py::error_already_set();
        // Take a "query" entry: a count of 3 returned above, a count of 0 is put to the trust
        // rule, and a count of -1 skips the rule and is noted as untrusted. For other actions a
        // count of 0 is untrusted as well.
        if (!negative && is_one_of(action, {"query"}) &&
            truthy(sorvik("native_zero_row_result_is_trustworthy")(executed, match_probability)))
            return true;
        empty_not_trusted = true;
        return false;
    }

    // The savings of the answers recorded for the entry just executed, stamped when it answered; a
    // failed or empty answer is credited with nothing.
    void credit_savings(bool answered_entry) {
        if (pending.empty()) return;
        std::vector<PendingStamp> waiting;
        std::vector<PendingStamp> due;
        // Each stamp moves to exactly one of the two lists. The due ones leave pending even if the
        // entry gave no answer, so a later entry cannot credit them after all.
        for (PendingStamp& p : pending) (p.entry_key == executing_key ? due : waiting).push_back(std::move(p));
        pending = std::move(waiting);
        if (!answered_entry || due.empty()) return;
        // The stamping function is optional: when it is not available, the due stamps are dropped
        // without an error.
        py::object stamp = optional_neighbour(kVarrick, "stamp_native_varrick");
        if (stamp.is_none()) return;
        for (const PendingStamp& p : due) stamp(p.eid, py::arg("action_to_execute") = p.action);
    }

    // Switches the call back to the host application's in-memory model. The entity types,
    // attributes, relations, dialect and connector describe one database and have to change
    // together; a None connector stands for the host's own database here.
    void host_schema_tables() {
        py::tuple three = loaded_module("builtins").attr(KS("tuple"))(
            neighbour(kGrellin, "grellin_data_model_in_memory_db")(self, entity, redis_db));
        types = three[0];
        attributes = three[1];
        relations = three[2];
        command_type = own("native_data_access_dialect");
        connector = py::none();
    }

    // The shared route for all actions that run like a query; the caller has set action and one.
    // One extra keyword argument can be added by name, and a null name adds none. The rows are
    // noted before the savings are credited, because the verdict of note decides whether the
    // stamps are used.
    void query_type(const char* extra_name, const py::object& extra_value) {
        py::dict kw;
        kw["DbConnector_entity"] = connector;
        kw["SRO_to_SVO_match_probability"] = match_probability;
        kw["action_specifics"] = specifics;
        kw["execute_dw_commands"] = execute;
        kw["LLM_VuvedEdizIrid"] = lake;
        kw["DF_DataLake"] = data_lake;
        kw["dw_render_views_content"] = views;
        if (extra_name) kw[extra_name] = extra_value;
        py::tuple out = sorvik("execute_query_type_commands")(self, entity, action, one, sentence_text, doc_html, **kw);
        doc_html = out[0];
        lake = out[1];
        data_lake = out[2];
        views = out[3];
        credit_savings(note(out[4], one));
    }

    // Loads each entry into the shared state and runs the branch for its action. The branches are
    // mostly separate tests rather than one chain, so an action replaced by an earlier step is
    // picked up by the tests after it. Moving a branch can therefore change which commands run.
    void execution_phase() {
        for (py::handle entry : entries) {
            // Taken from the entry, which keeps the action it was parsed with. The key therefore
            // still matches the recorded stamps after the steps below have replaced the current
            // action.
            executing_key = dedup_text(entry);
            one = entry_field(entry, 0);
            action = entry_field(entry, 1);
            specifics = entry_field(entry, 2);
            group = entry_field(entry, 3);
            py::object fallback_flag = entry_field(entry, 4);
            // These actions have no branch in the loop. An "insert" or "prepare" is handled after
            // the loop from the insert fields, and the action has already been loaded at this
            // point, so that later test can see it.
            if (action.is_none() ||
                is_one_of(action, {"insert", "prepare", "agentic_action", "from_prior_conversation_responses_action"}))
                continue;
            if (is_one_of(action, {"connect"})) {
                bool host = false;
                if (!specifics.is_none()) {
                    for (py::handle target : specifics) {
                        // The name is compared in lower case, so "Mossbeck" matches too. One
                        // matching target is enough to choose the host database.
                        if (py::str("mossbeck").equal(py::str(target).attr(KS("lower"))())) {
                            host = true;
                            break;
                        }
                    }
                }
                if (host) {
                    // The host application's own database: connector, tables and dialect switch together.
                    host_schema_tables();
                } else {
                    // The connect is told to execute whatever the call's own execute flag holds.
                    // The connector and tables it gives apply to the entries that follow.
                    py::tuple out = sorvik("execute_connect_to_db_type_commands")(
                        self, entity, action, group, doc_html, sentence_text, locale, py::arg("action_specifics") = specifics,
                        py::arg("execute_dw_commands") = true);
                    doc_html = out[4];
                    if (!out[0].is_none()) {
                        // A connect that gives no connector keeps the connector, the tables and the dialect.
                        connector = out[0];
                        types = out[1];
                        attributes = out[2];
                        relations = out[3];
                        command_type = py::str("SQL");
                    }
                }
            }
            if (is_one_of(action, {"disconnect"})) host_schema_tables();
            // An "include" is run as the sentence it extends: if that one was a "chart", the
            // action becomes "chart" and the chart branch below takes it. With no previous schemas
            // it stays "include" and has a branch of its own.
            if (is_one_of(action, {"include"}) && py::len(sro_all) > 0) {
                py::object previous = sro_all[py::int_(-1)];
                if (!previous.is_none() && py::len(previous) > 0)
                    action = attr_or_none(previous[py::int_(0)], "sentence_action_to_execute");
            }
            // An apply-option action is likewise run as the action of the previous sentence, or as
            // the fallback action if there is none. The resolved action is written into the
            // schemas too, so that the commands and the current state name the same one.
            if (!action.is_none() && truthy(cassow("is_apply_option_action")(action))) {
                py::object previous = py::len(sro_all) > 0 ? py::object(sro_all[py::int_(-1)]) : py::object(py::list());
                if (previous.is_none()) previous = py::list();
                if (populated(previous)) action = attr_or_none(previous[py::int_(0)], "sentence_action_to_execute");
                else action = cassow("APPLY_FALLBACK_ACTION");
                for (py::handle schema : one) schema.attr(KS("sentence_action_to_execute")) = action;
            }
            if (is_one_of(action, {"query"})) query_type("SVO_structure_sequence", sequence);
            else if (is_one_of(action, {"include", "learn"})) query_type(nullptr, py::none());
            else if (is_one_of(action, {"delimit"})) {
                // The query runs first, and only then are the sub-sentences of the whole ask, not
                // just this group, appended to the delimit list, followed by the colloquial ones.
                // The append changes the list object in place.
                query_type(nullptr, py::none());
                py::object current = delimit();
                for (py::handle s : subs) current.attr(KS("append"))(s);
                for (py::handle s : neighbour(kLurrow, "current_colloquial_SVO_structures")()) current.attr(KS("append"))(s);
                log(1, kRule95);
                log(1, "SVO_sub_sentences_structures_to_append_to_sentences:");
                log(1, current);
                log(1, kRule95);
            } else if (is_one_of(action, {"edit"})) query_type("view_type", py::str("editable-table"));
            else if (is_one_of(action, {"import"})) {
                // An import reports no row count here, so it leaves the row flags alone and cannot
                // turn the final answer to false through the empty-result rule. The views are not
                // changed either.
                py::tuple out = sorvik("execute_import_type_commands")(
                    self, entity, action, sentence_text, doc_html, py::arg("action_specifics") = specifics,
                    py::arg("execute_dw_commands") = execute, py::arg("results_row_limit") = attr_or_none(entity, "row_limit"),
                    py::arg("LLM_VuvedEdizIrid") = lake, py::arg("DF_DataLake") = data_lake);
                doc_html = out[0];
                lake = out[1];
                data_lake = out[2];
            } else if (is_one_of(action, {"export"})) query_type("view_type", py::str("csvexport"));
            else if (is_one_of(action, {"chart", "card", "summarize"})) query_type(nullptr, py::none());
            else if (is_one_of(action, {"decompose"})) query_type("schema_relations", relations);
            // The explanation becomes a view only if both executing and rendering are on. If the
            // HTML reformatter is not available, the views stay as they are.
            if (is_one_of(action, {"explain"}) && truthy(execute) && truthy(render)) {
                py::object info = sorvik("execute_info_type_commands")(
                    self, entity, sentence_text, specifics, objects, types, relations, attributes, synonyms_df,
                    py::arg("execute_dw_commands") = execute, py::arg("sentence_executable_command_type") = command_type,
                    py::arg("sentence_text") = sentence_text);
                if (!info.is_none() && truthy(info)) {
                    py::object reformat = optional_neighbour(kSorvik, "dw_reformat_content_as_html");
                    if (!reformat.is_none()) {
                        views = neighbour(kDremont, "dw_append_view_content")(
                            views, py::arg("sentence_ask_text") = card_question_text(entity, sentence_text),
                            py::arg("element_to_render_as_view") = reformat(info),
                            py::arg("maximum_columns_per_row") = attr_or_none(entity, "maximum_chart_columns"));
                    }
                }
            }
            if (is_one_of(action, {"perform"})) {
                py::tuple out = sorvik("execute_perform_type_commands")(
                    self, entity, action, one, sentence_text, doc_html, py::arg("schema_entity_types") = types,
                    py::arg("schema_entity_attributes") = attributes, py::arg("schema_relations") = relations,
                    py::arg("synonyms_df") = synonyms_df, py::arg("sentence_executable_command_type") = command_type,
                    py::arg("locale") = locale, py::arg("action_specifics") = specifics,
                    py::arg("execute_dw_commands") = execute, py::arg("LLM_VuvedEdizIrid") = lake,
                    py::arg("DF_DataLake") = data_lake, py::arg("SVO_structure_sequence") = sequence,
                    py::arg("dw_render_views_content") = views, py::arg("always_fall_back_to_agentic_action") = fallback_flag);
                doc_html = out[3];
                lake = out[4];
                data_lake = out[5];
                views = out[6];
                // The perform step can replace the action, and only then is its own verdict on the
                // answer taken over. Otherwise both keep their values. The new action is seen by
                // the play and goal_seeking tests that follow.
                if (!out[2].is_none()) {
                    action = out[2];
                    answered = truthy(out[1]);
                }
            }
            if (is_one_of(action, {"play"})) {
                py::list texts;
                for (py::handle o : objects) texts.append(py::str(o));
                // The command is rebuilt from the objects: "jazz" and "piano" give "play
                // jazz,piano". It takes the place of the sentence text in the call below, while
                // the header shows the original sentence.
                py::object command = py::str("play ") + py::str(",").attr(KS("join"))(texts);
                py::object info = sorvik("execute_info_type_commands")(
                    self, entity, command, specifics, objects, types, relations, attributes,
                    py::arg("execute_dw_commands") = execute, py::arg("sentence_executable_command_type") = command_type,
                    py::arg("synonyms_df") = synonyms_df);
                if (truthy(execute) && truthy(render) && !truthy(in_a_table)) {
                    sorvik("render_results_header")(self, entity, sentence_text);
                    view_content = view_content + py::str(info);
                    neighbour(kDremont, "render_results_details_footer")(self);
                }
            }
            if (is_one_of(action, {"goal_seeking"})) {
                py::tuple out = sorvik("execute_goal_seeking_type_commands")(
                    self, entity, action, subs, one, sentence_text, doc_html, types, attributes, relations, synonyms_df,
                    py::arg("SVO_sub_sentences_structures_to_append_to_sentences") = delimit(),
                    py::arg("DbConnector_entity") = connector, py::arg("sentence_action_specifics") = specifics,
                    py::arg("execute_dw_commands") = execute, py::arg("LLM_VuvedEdizIrid") = lake,
                    py::arg("DF_DataLake") = data_lake, py::arg("SVO_structure_sequence") = sequence);
                doc_html = out[0];
                lake = out[1];
                data_lake = out[2];
                // The schemas found for the several sentences replace the caller's list and are
                // returned by run as the fourth item.
                multiple = out[3];
                log(1, "");
                log(1, kRule90);
                log(1, "SRO_sentence_schemas_for_multiple_sentences:");
                log(1, multiple);
                log(1, kRule90);
                log(1, "");
            }
        }
        // Tested once after the loop, on the action left by the last entry, or by the parse if
        // there were no entries.
        if (is_one_of(action, {"insert", "prepare"})) insert_phase();
    }

    void insert_phase() {
        // Nothing is done, not even the report, unless executing is on and the insert parse
        // composed a command.
        if (!truthy(execute) || insert_command.is_none() || !truthy(insert_command)) return;
        py::object pretty = neighbour(kDremont, "dw_pretty_df");
        // The insert parse composes one command for all the entities to insert: it runs once.
        bool insert_ran = false;
        py::object insert_result = py::none();
        for (py::handle so : schema_SOs_to_insert) {
            doc_html = doc_html + py::str("<br>") + py::str(insert_command);
            doc_html = doc_html + py::str("<br>") + py::str(pretty(required));
            // The possible relations are sorted into fulfilled, remaining, missing mandatory and
            // missing optional ones. The remaining ones go back into required, so each entity is
            // checked against what the entities before it left over.
            py::tuple sorted = own("obtain_required_possible_relation_for_insert")(required, required_with_names);
            py::object fulfilled = sorted[0];
            required = sorted[1];
            py::object missing_mandatory = sorted[2], missing_optional = sorted[3];
            py::object rset = py::none();
            // The command waits for the first entity with no mandatory relation missing, and later
            // complete entities are shown the same result. An entity that lacks one is still
            // reported, with None as its result.
            if (py::len(missing_mandatory) == 0) {
                if (!insert_ran) {
                    // A "prepare" takes the same route, but execute_insert_command is then false;
                    // only an "insert" passes true.
                    insert_result = sorvik("execute_insert_type_commands")(
                        self, entity, insert_command, sentence_text, doc_html,
                        py::arg("execute_insert_command") = py::bool_(is_one_of(action, {"insert"}) && truthy(execute)),
                        py::arg("dw_render_views_content") = views);
                    insert_ran = true;
                }
                rset = insert_result;
            }
            view_content = view_content + py::str(own("render_required_possible_relations_fulfillment")(
                                              fulfilled, rset, required, so, self, missing_mandatory, missing_optional));
        }
    }

    // The order matters: the parse fills the entries, duplicates are dropped before anything runs
    // so that no command runs twice, and the answer is judged last from the final action and the
    // row flags.
    py::tuple run() {
        parse_phase();
        deduplicate();
        ran_sql = returned_rows = empty_not_trusted = false;
        execution_phase();
        // A given-up action means no answer, even if a reused chart query had already set
        // answered. Otherwise a verdict of true stands, and a false one is decided by the action:
        // a final "query" counts as answered, a final "agentic_action" does not.
        if (action.is_none()) {
            answered = false;
        } else if (!answered) {
            answered = !is_one_of(action, {"agentic_action", "create", "edit"});
        }
        // The answer is withdrawn only if commands ran, none returned rows and at least one empty
        // result was not trusted. Two entries with counts of 0 (trusted) and -1 give false; if
        // another entry returned 5 rows, the answer stands.
        if (answered && ran_sql && !returned_rows && empty_not_trusted) answered = false;
        // This is wider than the test above: it is also true when all empty results were trusted,
        // so a caller can see an answered ask that has no rows. The order of the 13 items returned
        // next is fixed, as callers read them by position.
        bool no_rows = ran_sql && !returned_rows;
        return py::make_tuple(view_content, connector, lake, multiple, one, views, attributes, types, relations, action,
                              py::bool_(answered), command_type, py::bool_(no_rows));
    }
};

py::tuple native(py::object self, py::object entity, py::object sentence_text, py::object doc_html, py::object subs,
                 py::object command_type, py::object connector, py::object types, py::object attributes,
                 py::object relations, py::object synonyms_df, py::object redis_db, py::object locale,
                 py::object sro_all, py::object one, py::object multiple, py::object existing, py::object parse,
                 py::object execute, py::object render, py::object lake, py::object data_lake, py::object sequence,
                 py::object views, py::object in_a_table) {
    DelimitScope delimit_scope;  // called outside an answering call: a delimit list of this call's own
    Native n;
    n.self = self;
    n.entity = entity;
    n.sentence_text = sentence_text;
    n.doc_html = doc_html;
    n.subs = subs;
    n.command_type = command_type;
    n.connector = connector;
    n.types = types;
    n.attributes = attributes;
    n.relations = relations;
    n.synonyms_df = synonyms_df;
    n.redis_db = redis_db;
    n.locale = locale;
    n.sro_all = sro_all;
    // These lists may be the shared default object set in bind_native, so each goes through
    // fresh_list before the call works with it. A new list argument with that default needs the
    // same treatment.
    n.one = fresh_list(one);
    n.multiple = fresh_list(multiple);
    n.existing = fresh_list(existing);
    n.parse = parse;
    n.execute = execute;
    n.render = render;
    n.lake = lake;
    n.data_lake = fresh_list(data_lake);
    n.sequence = sequence;
    n.views = views;
    n.in_a_table = in_a_table;
    return n.run();
}

}  // namespace

// The entry point for other C++ code: native sits in the unnamed namespace and cannot be named
// from outside. It takes all arguments explicitly, since the defaults given in bind_native apply
// to Python callers only.
py::tuple native_call(py::object self, py::object entity, py::object sentence_text, py::object doc_html,
                      py::object subs, py::object command_type, py::object connector, py::object types,
                      py::object attributes, py::object relations, py::object synonyms_df, py::object redis_db,
                      py::object locale, py::object sro_all, py::object one, py::object multiple, py::object existing,
                      py::object parse, py::object execute, py::object render, py::object lake, py::object data_lake,
                      py::object sequence, py::object views, py::object in_a_table) {
    return native(self, entity, sentence_text, doc_html, subs, command_type, connector, types, attributes, relations,
                  synonyms_df, redis_db, locale, sro_all, one, multiple, existing, parse, execute, render, lake,
                  data_lake, sequence, views, in_a_table);
}

void bind_native(py::module_& m) {
    // A default is stored once, when the function is defined, so this one object serves four
    // parameters in all calls that omit them.
    py::object fresh = m.attr(KS("_DEFAULT_LIST"));
    // The names are matched to the parameters of native by position alone. Nearly all parameters
    // have the same type, so swapping two names would compile and silently pass the wrong values.
    m.def("parse_and_execute_actions_for_a_sentence_via_dw", &native, py::arg("self"), py::arg("entity"),
          py::arg("sentence_text"), py::arg("sentence_doc_as_html"), py::arg("SVO_sub_sentences_structures_in_a_sentence"),
          py::arg("sentence_executable_command_type"), py::arg("DbConnector_entity"), py::arg("schema_entity_types"),
          py::arg("schema_entity_attributes"), py::arg("schema_relations"), py::arg("synonyms_df"), py::arg("redis_db"),
          py::arg("locale"), py::arg("SRO_sentence_schemas_in_all_ask_sentences"),
          py::arg("SRO_sentence_schemas_for_one_sentence") = fresh,
          py::arg("SRO_sentence_schemas_for_multiple_sentences") = fresh,
          py::arg("existing_SRO_sentence_schemas_in_one_sentence") = fresh, py::arg("parse_dw_commands") = true,
          py::arg("execute_dw_commands") = true, py::arg("render_dw_commands_results") = true,
          py::arg("LLM_VuvedEdizIrid") = py::tuple(), py::arg("DF_DataLake") = fresh,
          py::arg("SVO_structure_sequence") = 0, py::arg("dw_render_views_content") = py::none(),
          py::arg("show_answer_contents_in_a_table") = true,
          "Answers one sub-ask natively; returns 13 items (view text, connector, lake, schemas, views, attributes, "
          "entity types, relations, action, answered, dialect, all queries returned no rows).");
    keep_bound(m, OwnFunction::native, "parse_and_execute_actions_for_a_sentence_via_dw");
    m.def("_dedup_key_for_SRO_sentence_schemas_tuple", &dedup_key, py::arg("one_tuple"),
          "The de-duplication key of a parsed entry: (commands, action, specifics), nested values frozen.");
}

}  // namespace kestrum::quavel
