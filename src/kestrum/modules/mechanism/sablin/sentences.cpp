// A Mechanism's results and sentences, the discovery run over its sentences, and the get-or-create of
// the Mechanism's result for one entity type.
#include "sablin.hpp"

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::sablin {

namespace {

// Gives the column's SQL criterion for use in where, join and any, not a truth value. For
// comparing plain Python values there is same_text.
py::object equal_to(const py::object& column, const py::object& value) { return column.attr(KS("__eq__"))(value); }

// Python equality for any two objects, also used for eids. It is exact, so letter case counts, and
// an error raised by the comparison is passed on instead of reading as unequal.
bool same_text(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Lists the results linked to the Mechanism as dicts ready for display. A failed query and a
// Mechanism without results both give an empty list.
py::list get_entities_in_results_list(py::object session, py::object mechanism_id) {
    log_line(1, [&] { return "Get entities in results list for Mechanism " + text_of(mechanism_id) + ":"; });
    py::list entities;
    py::object result_model = state("MechanismResult");
    py::object mechanism_model = state("Mechanism");
    // any() on the relationship becomes an EXISTS test, so a result comes back once even if more
    // than one link row joins it to the Mechanism.
    py::object criterion =
        result_model.attr(KS("results_in_reverse")).attr(KS("any"))(equal_to(mechanism_model.attr(KS("eid")), mechanism_id));
    py::object statement = state("select")(result_model).attr(KS("where"))(criterion);
    py::object ran = state("dw_execute_orm")(py::none(), py::none(), statement,
                                             py::arg("orm_command_parameters") = py::dict(),
                                             py::arg("session") = session, py::arg("commit_session") = false,
                                             py::arg("log_level") = 1);
    py::object rset = ran[py::int_(0)];
    py::object ok = ran[py::int_(4)];
    if (!truthy(ok) || !truthy(rset)) return entities;
    for (py::handle record : rset) {
        py::object eid = record.attr(KS("eid"));
        py::dict info;
        info["eid"] = eid;
        info["result_entity_name"] = record.attr(KS("result_entity_name"));
        info["result_entity_name_picker"] = record.attr(KS("result_entity_name_picker"));
        // A result with eid 12 gets "/mechanism/mechanismresult/12/show".
        info["url"] = py::str("/mechanism/mechanismresult/" + text_of(eid) + "/show");
        entities.append(info);
    }
    return entities;
}

py::list get_mechanism_nl_sentences(py::object session, py::object mechanism_id) {
    log_line(1, [&] { return "Get NL Sentences for Mechanism " + text_of(mechanism_id) + ":"; });
    py::object mechanism = session.attr(KS("get"))(state("Mechanism"), mechanism_id);
    if (mechanism.is_none()) {
        log_line(3, [&] { return "Mechanism with eid=" + text_of(mechanism_id) + " not found."; });
        return py::list();
    }
    py::object sentences = mechanism.attr(KS("mechanism_is_defined_using_mechanism_to_nlsentence"));
    if (!truthy(sentences)) return py::list();
    // A new list, so callers can reorder or trim it without changing the ORM relationship.
    return py::list(sentences);
}

// The discovery run: sentences are parsed with execute_dw_commands off, and the entity types found
// become MechanismResults. It links no records, which is the alert run's part. An unknown
// Mechanism or one without sentences returns an empty list with no commit.
py::list execute_mechanism_nl_sentences(py::object session, py::object mechanism_id) {
    log_line(1, [&] { return "Execute Mechanism NL Sentences for Mechanism " + text_of(mechanism_id) + ":"; });
    py::object mechanism = session.attr(KS("get"))(state("Mechanism"), mechanism_id);
    if (mechanism.is_none()) {
        log_line(3, [&] { return "Mechanism with eid=" + text_of(mechanism_id) + " not found."; });
        return py::list();
    }
    py::list results_info;
    log_blank();
    log_separator();
    log_line(1, [&] {
        return "Execute Mechanism \u2014 eid=" + text_of(mechanism_id) + " \u2014 " +
               text_of(mechanism.attr(KS("mechanism_name")));
    });
    log_separator();
    py::object linked = mechanism.attr(KS("mechanism_is_defined_using_mechanism_to_nlsentence"));
    if (!truthy(linked)) {
        log_text(1, "No NL Sentences linked to this Mechanism.");
        return results_info;
    }
    py::list sentences(linked);
    log_line(1, [&] { return "Found " + std::to_string(py::len(sentences)) + " NL Sentence(s) to execute."; });
    for (py::handle item : sentences) {
        py::object sentence = py::reinterpret_borrow<py::object>(item);
        py::object label = sentence_label(sentence);
        log_line(1, [&] { return "  Executing NL Sentence: " + text_of(label); });
        try {
            // Imported inside the try, so a failing import is recorded as this sentence's error
            // instead of ending the run.
            py::object answer = native::import_name(kQuavel, "parse_and_execute_actions_for_all_sentences");
            py::object answered = answer(py::none(), sentence, py::arg("execute_dw_commands") = false,
                                         py::arg("render_dw_commands_results") = true);
            // Only two items of the answer matter here: the schemas at 1 and the command type at
            // 5.
            py::object schemas = answered[py::int_(1)];
            py::object command_type = answered[py::int_(5)];
            const bool any_schema = truthy(schemas);
            // The sentence's results are written in a savepoint of their own: a failure (a failed flush
            // among them) undoes only this sentence's writes and leaves the session usable for the rest.
            in_savepoint(session, [&] {
                if (!any_schema) return;
                for (py::handle schema : schemas) {
                    py::object entity_type = extract_entity_type_from_schema(py::reinterpret_borrow<py::object>(schema));
                    if (entity_type.is_none() || !truthy(entity_type)) continue;
                    // The returned result is not needed; the call is made so that one exists for
                    // the type. Two schemas with the same type in one sentence lead to one result,
                    // as the second call finds the first one's.
                    get_or_create_mechanism_result(session, mechanism, py::str(entity_type));
                }
            });
            // Built only after the savepoint has closed, so a sentence whose writes were rolled
            // back gets a failure entry and no success entry.
            py::dict done;
            done["nl_sentence"] = label;
            done["executed"] = true;
            // The number of schemas in the answer, including those that named no entity type, so
            // it can be higher than the number of results.
            done["schemas_count"] = any_schema ? py::len(schemas) : 0;
            results_info.append(done);
            log_line(1, [&] { return "    Executed successfully. Command type: " + text_of(command_type); });
        } catch (py::error_already_set& e) {
            // A sentence deleted while it was being answered counts as one that failed; the rest run.
            if (!is_ordinary(e) && !e.matches(native::import_name(kCalvet, "NLSentenceDeleted"))) throw;
            std::string error = error_text(e);
            log_line(3, [&] { return "    Error executing NL Sentence: " + error; });
            py::dict failed;
            failed["nl_sentence"] = label;
            failed["executed"] = false;
            failed["error"] = error;
            results_info.append(failed);
        }
    }
    // Makes the writes of the successful sentences permanent together. An error rethrown from the
    // loop bypasses this and leaves the open transaction to the caller.
    session.attr(KS("commit"))();
    log_blank();
    log_separator();
    log_line(1, [&] {
        return "Execute Mechanism completed. " + std::to_string(py::len(results_info)) + " NL Sentence(s) processed.";
    });
    log_separator();
    log_blank();
    return results_info;
}

// The Mechanism's results in the order they were linked: those the database holds (pending links are
// flushed first by the session's autoflush) and then those linked in this session but not yet flushed.
py::list mechanism_results_of_session(const py::object& session, const py::object& mechanism) {
    py::object result_model = state("MechanismResult");
    py::object link = state("results_in");
    py::object mechanism_eid = mechanism.attr(KS("eid"));
    py::list found;
    // A Mechanism that has no eid yet cannot be the source of a link, so there is nothing to
    // search for.
    if (mechanism_eid.is_none()) return found;
    // Joins each result to its link row through eid_to, filters on the Mechanism's eid in
    // eid_from, and sorts by the link's own eid, not the result's.
    py::object statement = state("select")(result_model)
                               .attr(KS("join"))(link, equal_to(link.attr(KS("eid_to")), result_model.attr(KS("eid"))))
                               .attr(KS("where"))(equal_to(link.attr(KS("eid_from")), mechanism_eid))
                               .attr(KS("order_by"))(link.attr(KS("eid")));
    for (py::handle record : session.attr(KS("execute"))(statement).attr(KS("scalars"))()) found.append(record);
    // Covers a session that does not autoflush: a link added a moment ago is then missing from the
    // query above but is still among the session's new objects.
    for (py::handle pending : session.attr(KS("new"))) {
        // The type test must come first, since other pending objects need not have eid_from.
        if (!py::isinstance(pending, link) || !same_text(pending.attr(KS("eid_from")), mechanism_eid)) continue;
        py::object eid_to = pending.attr(KS("eid_to"));
        // A link whose target has no eid yet cannot be resolved to a record.
        if (eid_to.is_none()) continue;
        py::object record = session.attr(KS("get"))(result_model, eid_to);
        if (!record.is_none()) found.append(record);
    }
    return found;
}

}  // namespace

// Searches in two steps before creating: the relationship as loaded on the Mechanism, then the
// database and the session's pending links. The name must match exactly, so "Customer" and
// "customer" are two results here, although the dataset search ignores case. Nothing is committed;
// the new rows belong to the caller's transaction or savepoint.
py::object get_or_create_mechanism_result(py::object session, py::object mechanism, py::object entity_type_name) {
    auto reuse = [&](const py::object& existing) {
        log_line(3, [&] {
            return "    MechanismResult already exists for '" + text_of(entity_type_name) + "' \u2014 reusing.";
        });
        return existing;
    };
    // The cheap check first: if the relationship already holds a match, the query further down is
    // spared.
    py::object loaded = mechanism.attr(KS("results_in"));
    if (truthy(loaded)) {
        for (py::handle result : loaded) {
            if (same_text(result.attr(KS("result_entity_name")), entity_type_name))
                return reuse(py::reinterpret_borrow<py::object>(result));
        }
    }
    // A result made earlier in this run is not in the loaded relationship: the session knows it.
    for (py::handle result : mechanism_results_of_session(session, mechanism)) {
        if (same_text(result.attr(KS("result_entity_name")), entity_type_name))
            return reuse(py::reinterpret_borrow<py::object>(result));
    }
    py::object created = state("MechanismResult")(py::arg("result_entity_name") = entity_type_name,
                                                  py::arg("result_entity_name_picker") = entity_type_name);
    session.attr(KS("add"))(created);
    // The flush makes the database assign the eid of the new result, which the link row below
    // copies. Built before it, the link would have no target.
    session.attr(KS("flush"))();
    py::object link = state("results_in")(py::arg("eid_from") = mechanism.attr(KS("eid")),
                                          py::arg("eid_to") = created.attr(KS("eid")));
    // Only added, not flushed. The next call for the same type still finds it, by autoflush before
    // the query or among the session's new objects.
    session.attr(KS("add"))(link);
    log_line(1, [&] {
        return "    Created new MechanismResult for '" + text_of(entity_type_name) + "' (eid=" +
               text_of(created.attr(KS("eid"))) + ").";
    });
    return created;
}

namespace {

// The entity type an SRO sentence schema record speaks about: its first subject's entity type name, or,
// for a record without one (a command such as "list the customers": its entity type is the verb's
// object), its first object's. Names made of white space only (an undetermined type) do not count.
// The terms come one list per SVO part (lists of lists), or as one flat list.
py::object first_named_type(const py::object& terms) {
    // Returns the first usable name in a depth-first walk, or None. For [[a], [b]] where a is
    // named " " and b "Customer", the inner call on [a] gives None, the walk goes on, and [b]
    // gives "Customer".
    if (terms.is_none() || !truthy(terms)) return py::none();
    for (py::handle term : terms) {
        // Only lists and tuples are descended into; any other element is taken as a term and asked
        // for its name.
        if (PyList_Check(term.ptr()) || PyTuple_Check(term.ptr())) {
            py::object found = first_named_type(py::reinterpret_borrow<py::object>(term));
            if (!found.is_none()) return found;
            continue;
        }
        py::object name = attr_or_none(term, "schema_entity_type_name");
        if (name.is_none() || !truthy(name)) continue;
        // strip() serves the test alone: the name is returned as stored, outer spaces included. A
        // name that is not a string skips this test and counts if it is truthy.
        if (PyUnicode_Check(name.ptr()) && !truthy(name.attr(KS("strip"))())) continue;
        return name;
    }
    return py::none();
}

py::object record_entity_type(const py::object& record) {
    py::object found = first_named_type(attr_or_none(record, "sentence_schema_subjects"));
    // The objects are consulted only when no subject has a usable name, so a named subject wins
    // over a named object.
    if (found.is_none()) found = first_named_type(attr_or_none(record, "sentence_schema_objects"));
    return found;
}

// Decides by the presence of the attribute, not its value: a record whose subjects are None is
// still a record, and its objects may name the type.
bool is_schema_record(const py::object& value) { return has_attribute(value, "sentence_schema_subjects"); }

}  // namespace

// Accepts several shapes and tries them in a fixed order: an object with entity_type, a single
// record, a dict, then anything that can be iterated. The value may be None or empty and need not
// be a string; both runs skip the first two cases and convert the rest with str().
py::object extract_entity_type_from_schema(py::object schema) {
    // Presence decides here as well: an entity_type that is None is returned as None and no other
    // shape is tried.
    if (has_attribute(schema, "entity_type")) return schema.attr(KS("entity_type"));
    if (is_schema_record(schema)) return record_entity_type(schema);
    // Must stand before the iterable case, because iterating a dict gives its keys:
    // {"entity_type": "Customer"} would yield "entity_type" instead of "Customer".
    if (PyDict_Check(schema.ptr())) {
        PyObject* value = PyDict_GetItemWithError(schema.ptr(), KS("entity_type").ptr());
        if (value == nullptr) {
            // Null without an error means the key is absent; null with one means the lookup
            // failed, and that error is passed on.
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::none();
        }
        // The dict keeps its own reference and the lookup only lends it, so one is added for the
        // returned object.
        return py::reinterpret_borrow<py::object>(value);
    }
    if (!py::isinstance<py::iterable>(schema)) return py::none();
    py::list elements;
    try {
        // An object can count as iterable and still raise while it is read. An ordinary error then
        // means no entity type, while an interruption is thrown on.
        elements = py::list(schema);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return py::none();
    }
    if (py::len(elements) == 0) return py::none();
    py::object first = elements[0];
    // The pipeline's shape, one list of SRO records per ask: the records name their subjects' entity
    // types (the first record that names one speaks for the ask).
    if (is_schema_record(first)) {
        // With records r1 and r2, where r1 names nothing and r2 has the subject type "Order", the
        // answer is "Order". Elements of another kind in between are passed over.
        for (py::handle element : elements) {
            py::object record = py::reinterpret_borrow<py::object>(element);
            if (!is_schema_record(record)) continue;
            py::object found = record_entity_type(record);
            if (!found.is_none()) return found;
        }
        // Falling through would return the first record itself, and the runs would use its text
        // form as an entity type name.
        return py::none();
    }
    // A list of anything else is taken to begin with the entity type: ["Customer", "Order"] gives
    // "Customer".
    return first;
}

void bind_sentences(py::module_& m) {
    m.def("get_entities_in_results_list", &get_entities_in_results_list, py::arg("session"), py::arg("mechanism_id"),
          "The Mechanism's results, each as a mapping with the address of its show page.");
    m.def("get_mechanism_nl_sentences", &get_mechanism_nl_sentences, py::arg("session"), py::arg("mechanism_id"),
          "The NL Sentences that define the Mechanism.");
    m.def("execute_mechanism_nl_sentences", &execute_mechanism_nl_sentences, py::arg("session"),
          py::arg("mechanism_id"),
          "Parses every sentence of the Mechanism and records one result per entity type found; commits once.");
}

void bind_schema_helpers(py::module_& m) {
    m.def("_extract_entity_type_from_schema", &extract_entity_type_from_schema, py::arg("schema"),
          "The entity type one entry of an answer's SRO sentence schemas speaks about, or None.");
}

// The runs call the C++ function directly, so replacing this attribute from Python does not change
// them, unlike the names read through state().
void bind_result_helpers(py::module_& m) {
    m.def("_get_or_create_mechanism_result", &get_or_create_mechanism_result, py::arg("session"),
          py::arg("mechanism"), py::arg("entity_type_name"),
          "The Mechanism's result for the entity type name: the existing one, or a new one (flushed, linked).");
}

}  // namespace kestrum::sablin
