// The exception-alert run of a Mechanism: every sentence answered with its commands run, one result per
// entity type found, and the records the answers returned linked to those results.
#include "sablin.hpp"

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "kestrum/native/py_bridge.hpp"

namespace kestrum::sablin {

namespace {

constexpr const char* kTargetDataset = "_target_entities";
// Upper end of the slice taken from an answer's view: a view of 7000 items is cut to its first
// 5000, one of 300 comes back whole.
constexpr Py_ssize_t kViewLimit = 5000;

// The datasets of a registry by name, kept alive for the identity test after the next answer.
py::list registry_pairs(const py::object& registry) {
    py::list pairs;
    // None, or an object without items(), gives an empty list, and published_names then counts
    // each later name as new.
    if (registry.is_none() || !py::hasattr(registry, "items")) return pairs;
    // The pairs are copied out, so the list stays as it was even if the answer adds to or replaces
    // entries in the same registry object. Holding references also stops a dropped dataset's
    // address from being reused by a new one, which the identity test would take for the old one.
    for (py::handle pair : registry.attr("items")()) pairs.append(pair);
    return pairs;
}

// The names under which this sentence's answers published: new names, and names whose dataset the
// answers replaced. The target records the pipeline seeds are never one of them.
py::list published_names(const py::list& before, const py::object& registry) {
    py::dict previous;
    for (py::handle pair : before) previous[pair[py::int_(0)]] = pair[py::int_(1)];
    py::list names;
    for (py::handle pair : registry_pairs(registry)) {
        py::object name = pair[py::int_(0)];
        if (py::str(kTargetDataset).equal(name)) continue;
        // A borrowed reference. Null alone means the name was absent; null with a Python error set
        // means the lookup itself failed, and that must not pass for a new name.
        PyObject* had = PyDict_GetItemWithError(previous.ptr(), name.ptr());
        if (had == nullptr && PyErr_Occurred()) throw py::error_already_set();
        py::object dataset = pair[py::int_(1)];
        // Compares identity, not content. With {A: d1, B: d2} before and {A: d1, B: d3, C: d4}
        // after, the result is [B, C]. A dataset changed in place under its old name keeps its
        // identity and is not listed.
        if (had == nullptr || had != dataset.ptr()) names.append(name);
    }
    return names;
}

// Builds text for the log only: two records with eid 3 and 8 and a plain string x give "[3, 8,
// 'x']".
py::object target_entity_keys(const py::object& targets) {
    py::list keys;
    for (py::handle target : targets) {
        if (has_attribute(target, "eid")) {
            keys.append(target.attr("eid"));
        } else {
            keys.append(py::str(target));
        }
    }
    return py::str(keys);
}

// Runs the sentences one after another over one shared registry and returns a list of dicts, where
// "executed" tells success from failure. A missing Mechanism, or one without sentences, returns an
// empty list before anything is written or committed. An ordinary error in one sentence is
// recorded and the loop goes on.
py::list execute_mechanism_for_exception_alert(py::object session, py::object mechanism_id, py::object target_entities) {
    py::list results_info;
    py::object mechanism = session.attr("get")(state("Mechanism"), mechanism_id);
    if (mechanism.is_none()) {
        log_line(3, [&] {
            return "execute_mechanism_for_exception_alert: Mechanism eid=" + text_of(mechanism_id) + " not found.";
        });
        return results_info;
    }
    log_blank();
    log_separator();
    log_line(1, [&] {
        return "Execute Mechanism for Exception Alert \u2014 eid=" + text_of(mechanism_id) + " \u2014 " +
               text_of(mechanism.attr("mechanism_name"));
    });
    // This test only decides whether the targets are logged; the answers receive target_entities
    // unchanged, None or empty included.
    if (!target_entities.is_none() && truthy(target_entities)) {
        py::object keys = target_entity_keys(target_entities);
        log_line(1, [&] { return "Target entities: " + text_of(keys); });
    }
    log_separator();
    py::object linked = mechanism.attr("mechanism_is_defined_using_mechanism_to_nlsentence");
    if (!truthy(linked)) {
        log_text(1, "No NL Sentences linked to this Mechanism.");
        return results_info;
    }
    // The copy fixes which sentences run, so a change to the mapped collection while answers run
    // neither skips nor repeats one.
    py::list sentences(linked);
    log_line(1, [&] { return "Found " + std::to_string(py::len(sentences)) + " NL Sentence(s) to execute."; });
    // One registry serves the whole run: each answer is given the one the answer before it
    // returned, so datasets of earlier sentences are still in it. That is why the records of a
    // sentence have to be looked up by its own published names.
    py::object registry = native::import_name(kJaspel, "NamedDatasetRegistry")();
    for (py::handle item : sentences) {
        py::object sentence = py::reinterpret_borrow<py::object>(item);
        // Read outside the try because both the success and the failure entry need it; an error
        // raised here ends the run.
        py::object label = sentence_label(sentence);
        log_line(1, [&] { return "  Executing NL Sentence: " + text_of(label); });
        try {
            py::object answer = native::import_name(kQuavel, "parse_and_execute_actions_for_all_sentences");
            // Has to be taken before the call, since the answer may write into this very registry
            // object.
            py::list before = registry_pairs(registry);
            py::object answered = answer(py::none(), sentence, py::arg("execute_dw_commands") = true,
                                         py::arg("render_dw_commands_results") = true,
                                         py::arg("LLM_VuvedEdizIrid") = registry,
                                         py::arg("target_entities") = target_entities);
            py::object view = answered[py::int_(0)];
            py::object schemas = answered[py::int_(1)];
            // Reassigned before any result is written, so a failure in the savepoint below still
            // hands this registry to the next sentence. If the answer itself raises, this line is
            // not reached and the former registry object stays in use.
            registry = answered[py::int_(4)];
            py::object command_type = answered[py::int_(5)];
            const bool any_schema = truthy(schemas);
            // A None or empty schemas value counts as 0 without len() being called on it.
            py::object schemas_count = py::int_(any_schema ? py::len(schemas) : 0);
            py::dict done;
            done["nl_sentence"] = label;
            done["executed"] = true;
            done["view_content"] = truthy(view) ? py::object(view[py::slice(0, kViewLimit, 1)]) : py::none();
            done["sentence_executable_command_type"] = command_type;
            done["schemas_count"] = schemas_count;
            results_info.append(done);
            if (any_schema) {
                // Only the datasets this sentence's answers published hold its records.
                py::list own_names = published_names(before, registry);
                // The sentence's results and links are written in a savepoint of their own: a failure
                // undoes only them and leaves the session usable for the next sentences.
                in_savepoint(session, [&] {
                    // Each schema goes from type name to result, to dataset, to records, to links.
                    // The result comes before the dataset search, so a type with no matching
                    // dataset still gets its MechanismResult, just without new links.
                    for (py::handle schema : schemas) {
                        py::object entity_type =
                            extract_entity_type_from_schema(py::reinterpret_borrow<py::object>(schema));
                        if (entity_type.is_none() || !truthy(entity_type)) continue;
                        // The helpers below call lower() on the name and compare it with stored
                        // names, so whatever object the schema gave is turned into a string first.
                        py::str name(entity_type);
                        py::object result = get_or_create_mechanism_result(session, mechanism, name);
                        // If sentence 1 published A and sentence 2 published B, both holding the
                        // same entity type, the search for sentence 2 sees only [B]. Without
                        // own_names it could stop at A and link the records of sentence 1.
                        py::object dataset = find_dataset_for_entity_type(registry, name, own_names);
                        if (dataset.is_none()) continue;
                        py::list instances = dataset_rows_to_entities(session, dataset, name);
                        add_mechanism_result_entity_instances(session, result, instances);
                    }
                });
            }
            log_line(1, [&] {
                return "    Executed successfully. Schemas: " + text_of(schemas_count) +
                       ", Command type: " + text_of(command_type);
            });
        } catch (py::error_already_set& e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception; they leave the loop
            // here and the commit below is not reached.
            if (!is_ordinary(e)) throw;
            std::string error = error_text(e);
            log_line(3, [&] { return "    Error executing NL Sentence: " + error; });
            py::dict failed;
            failed["nl_sentence"] = label;
            failed["executed"] = false;
            failed["error"] = error;
            results_info.append(failed);
        }
    }
    // The single commit of the run. The savepoints above only separate the sentences from each
    // other; their writes become permanent here.
    session.attr("commit")();
    log_blank();
    log_separator();
    log_line(1, [&] {
        return "Execute Mechanism for Exception Alert completed. " + std::to_string(py::len(results_info)) +
               " NL Sentence(s) processed.";
    });
    log_separator();
    log_blank();
    return results_info;
}

// Distinct integer keys in first-seen order; keys beyond 64 bits are compared as Python integers.
class SeenKeys {
public:
    // True when the key was new (and is now remembered).
    bool remember(const py::object& key) {
        // A key that does not fit in 64 bits, such as 9223372036854775808, sets overflow and
        // returns -1 with no Python error. Since -1 is also a valid key, only PyErr_Occurred()
        // tells a real failure apart.
        int overflow = 0;
        long long small = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
        if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow == 0) return small_.insert(static_cast<std::int64_t>(small)).second;
        // Looked up before adding, because the caller must learn whether the key was there
        // already.
        if (big_.contains(key)) return false;
        big_.add(key);
        return true;
    }

private:
    // A key's size alone decides which of the two sets holds it, so no key can be in both and
    // checking one set is enough.
    std::unordered_set<std::int64_t> small_;
    py::set big_;
};

}  // namespace

// Walks the registry in its own order and returns the first match, so with two datasets of the
// same entity type the earlier one wins. A registry of another class, None included, gives None.
py::object find_dataset_for_entity_type(py::object registry, py::object entity_type_name, py::object dataset_names) {
    py::object registry_class = native::import_name(kJaspel, "NamedDatasetRegistry");
    if (!py::isinstance(registry, registry_class)) return py::none();
    py::object wanted = entity_type_name.attr("lower")();
    py::set among;
    const bool restricted = !dataset_names.is_none();
    // None means no restriction, while an empty list allows no dataset at all and the result is
    // None.
    if (restricted) {
        for (py::handle name : dataset_names) among.add(name);
    }
    for (py::handle pair : registry.attr("items")()) {
        if (restricted && !among.contains(pair[py::int_(0)])) continue;
        py::object dataset = pair[py::int_(1)];
        py::object types = attr_or_none(dataset, "entity_type_map");
        if (types.is_none() || !truthy(types)) continue;
        for (py::handle value : types.attr("values")()) {
            // Both sides are lowercased, so "Customer" matches "CUSTOMER". The values of the map
            // must offer lower(), otherwise the call raises.
            if (value.attr("lower")().equal(wanted)) return dataset;
        }
    }
    return py::none();
}

// Finds the column that holds the model's keys, reduces it to distinct integers, then loads each
// record through the session. An unknown model, a dataset without a table or a table without a key
// column gives an empty list.
py::list dataset_rows_to_entities(py::object session, py::object dataset, py::object entity_type_name) {
    py::list entities;
    py::module_ tamberl = native::loaded_module(kEngineTamberl);
    py::object model_by_name = tamberl.attr("dw_obtain_model_by_name");
    py::object model = model_by_name(entity_type_name);
    if (model.is_none()) return entities;
    py::object table = attr_or_none(dataset, "raw_df");
    // df is a fallback for a raw_df that is missing or None. The test is against None because a
    // pandas table raises when asked for its truth value.
    if (table.is_none()) table = attr_or_none(dataset, "df");
    if (table.is_none()) return entities;
    py::object column_type = tamberl.attr("_parse_entity_type_from_column");
    py::list columns(table.attr("columns"));
    Py_ssize_t key_column = -1;
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(columns)); ++i) {
        py::object token = column_type(columns[i]);
        if (token.is_none() || !truthy(token)) continue;
        // The models are compared by identity, not the names, so any token that resolves to the
        // same model matches. The first such column is used and later ones are ignored.
        if (model_by_name(token).is(model)) {
            key_column = i;
            break;
        }
    }
    if (key_column < 0) return entities;
    // Equivalent to iloc[:, key_column]. Selecting by position yields one column even when several
    // share a name, and tolist() turns it into a plain list.
    py::list cells = table.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                       py::int_(key_column))]
                         .attr("tolist")();
    // One key per record: True, 12.7, infinities and texts that are no whole number name no record.
    py::object coerce = tamberl.attr("_coerce_eid_value");
    SeenKeys seen;
    std::vector<py::object> keys;
    for (py::handle cell : cells) {
        py::object key = coerce(cell);
        if (key.is_none() || !PyLong_Check(key.ptr())) continue;
        // Cells that yield 5, 9 and 5 again leave the keys [5, 9]. The move is fine here because
        // key is not used again in this pass.
        if (seen.remember(key)) keys.push_back(std::move(key));
    }
    py::object get = session.attr("get");
    for (const py::object& key : keys) {
        // A key without a stored record returns None and is left out, so the list can be shorter
        // than keys.
        py::object record = get(model, key);
        if (!record.is_none()) entities.append(record);
    }
    return entities;
}

void bind_alert_run(py::module_& m) {
    m.def("execute_mechanism_for_exception_alert", &execute_mechanism_for_exception_alert, py::arg("session"),
          py::arg("mechanism_id"), py::arg("target_entities") = py::none(),
          "Answers every sentence of the Mechanism with its commands run, scoped to the target records, and links "
          "the records the answers returned to the Mechanism's results; commits once.");
}

void bind_dataset_helpers(py::module_& m) {
    // Python callers must pass dataset_names by keyword, while the C++ callers pass it by
    // position.
    m.def("_find_dataset_for_entity_type", &find_dataset_for_entity_type, py::arg("llm_smart_data_lake"),
          py::arg("entity_type_name"), py::kw_only(), py::arg("dataset_names") = py::none(),
          "The first dataset of the registry (among `dataset_names` when given) whose entity-type map names the "
          "entity type (any letter case), or None.");
    m.def("_dataset_rows_to_entities", &dataset_rows_to_entities, py::arg("session"), py::arg("dataset"),
          py::arg("entity_type_name"),
          "The distinct records of the entity type's model whose keys the dataset's key column holds, in order.");
}

}  // namespace kestrum::sablin
