// The links from a MechanismResult to the concrete records it contains, and the records behind them.
#include "sablin.hpp"

#include "kestrum/native/py_bridge.hpp"

namespace kestrum::sablin {

namespace {

// (rows, ok) of the stored link rows of one result, through the host's ORM runner on the caller's session.
std::pair<py::object, bool> stored_links(const py::object& session, const py::object& result_eid) {
    // Reads on the caller's session with commit_session false, so the lookup does not end the
    // transaction or savepoint the caller has open.
    py::object link = state("mechanism_result_contains_entity");
    // __eq__ is called by name to get the column's SQL criterion; a C++ comparison of the two
    // objects would give a bool instead.
    py::object statement = state("select")(link).attr("where")(link.attr("eid_from").attr("__eq__")(result_eid));
    py::object ran = state("dw_execute_orm")(py::none(), py::none(), statement,
                                             py::arg("orm_command_parameters") = py::dict(),
                                             py::arg("session") = session, py::arg("commit_session") = false,
                                             py::arg("log_level") = 1);
    // Item 4 of the runner's answer is its success flag. It is returned beside the rows so that
    // callers can tell a failed read from a result without links.
    return {ran[py::int_(0)], truthy(ran[py::int_(4)])};
}

// Goes from the result to the model it names, then from each link's eid_to to a record of that
// model. An unknown result or model is logged and gives an empty list, not an error.
py::list get_mechanism_result_entity_instances(py::object session, py::object mechanism_result_id) {
    py::list records;
    py::object result = session.attr("get")(state("MechanismResult"), mechanism_result_id);
    if (result.is_none()) {
        log_line(3, [&] {
            return "get_mechanism_result_entity_instances: MechanismResult eid=" + text_of(mechanism_result_id) +
                   " not found.";
        });
        return records;
    }
    py::object entity_name = result.attr("result_entity_name");
    // A link stores a bare key, and 12 may exist in several tables; only result_entity_name tells
    // which model it belongs to.
    py::object model = native::loaded_module(kEngineTamberl).attr("dw_obtain_model_by_name")(entity_name);
    if (model.is_none()) {
        log_line(3, [&] {
            return "get_mechanism_result_entity_instances: could not resolve model for entity type '" +
                   text_of(entity_name) + "'.";
        });
        return records;
    }
    auto [rows, ok] = stored_links(session, mechanism_result_id);
    // For reading, a failed query and a result without links look the same to the caller: an empty
    // list.
    if (!ok || !truthy(rows)) return records;
    py::object get = session.attr("get");
    for (py::handle row : rows) {
        py::object record = get(model, row.attr("eid_to"));
        if (!record.is_none()) records.append(record);  // a deleted record's link is skipped
    }
    return records;
}

}  // namespace

// Adds the missing links to the session and neither flushes nor commits; the alert run calls it
// inside its savepoint. With stored links to 4 and 7 and records with keys 7, 9 and 9, one link is
// added, for 9.
void add_mechanism_result_entity_instances(py::object session, py::object mechanism_result, py::object entities) {
    if (entities.is_none() || !truthy(entities)) return;
    // The result needs its eid by now, because the link rows copy it.
    // get_or_create_mechanism_result flushes a new result for that reason.
    py::object result_eid = mechanism_result.attr("eid");
    auto [rows, ok] = stored_links(session, result_eid);
    if (!ok) {
        // Without the stored links every record would look new and be linked twice.
        log_line(3, [&] {
            return "    Could not read the stored links of MechanismResult " + text_of(result_eid) + " ('" +
                   text_of(mechanism_result.attr("result_entity_name")) + "'): nothing linked.";
        });
        return;
    }
    py::set already_linked;
    if (truthy(rows)) {
        for (py::handle row : rows) already_linked.add(row.attr("eid_to"));
    }
    py::object entity_pk = native::import_name(kJaspel, "get_entity_pk");
    py::object link = state("mechanism_result_contains_entity");
    for (py::handle entity : entities) {
        py::object key = entity_pk(entity);
        // A record for which no key is found cannot be linked and is skipped.
        if (key.is_none() || already_linked.contains(key)) continue;
        session.attr("add")(link(py::arg("eid_from") = result_eid, py::arg("eid_to") = key));
        // Remembers the key at once, so a second record with the same key in this list adds no
        // second row.
        already_linked.add(key);
    }
    // The number covers links stored earlier as well as new ones: in the case of 4, 7 and a new 9
    // it says 3.
    log_line(1, [&] {
        return "    Linked " + std::to_string(py::len(already_linked)) + " entity instance(s) to MechanismResult " +
               text_of(result_eid) + " ('" + text_of(mechanism_result.attr("result_entity_name")) + "').";
    });
}

void bind_entity_instances(py::module_& m) {
    m.def("add_mechanism_result_entity_instances", &add_mechanism_result_entity_instances, py::arg("session"),
          py::arg("mechanism_result"), py::arg("entities"),
          "Links the records to the result, each once (records linked before are kept and not linked again).");
    m.def("get_mechanism_result_entity_instances", &get_mechanism_result_entity_instances, py::arg("session"),
          py::arg("mechanism_result_id"), "The records linked to the result, through the model it names.");
}

}  // namespace kestrum::sablin
