// The action sentences already defined for open exception alerts (alert, definition, actions,
// mechanisms, NL Sentences), for a whole model or for one object.
#include "kelvane.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::kelvane {

namespace {

// A missing attribute and one that holds None come out alike, so callers test once for None.
py::object optional_attr(const py::handle& owner, const char* name) { return py::getattr(owner, name, py::none()); }

// A relationship list: empty for None or an empty value (the attribute itself must exist).
py::object walk(const py::handle& owner, const char* name) {
    py::object value = owner.attr(name);
    // The empty list lets the nested range-for loops of the caller run zero times instead of
    // failing on None.
    if (value.is_none() || !truthy(value)) return py::list();
    return value;
}

// Walks each alert down to its sentences depth first and keeps the first occurrence of each text.
// Two alerts that share a definition therefore yield its sentences once, at the place of the first
// alert.
py::list exception_alert_candidate_sentences(const py::object& alerts) {
    py::list sentences;
    // The set answers whether a text was taken already; the list beside it keeps the order, which
    // a set would lose.
    py::set seen;
    for (py::handle alert : alerts) {
        py::object definition = optional_attr(alert, "exception_def");
        if (definition.is_none() || !truthy(definition)) continue;
        for (py::handle action : walk(definition, "applicable_actions")) {
            for (py::handle mechanism : walk(action, "action_implements_mechanism")) {
                for (py::handle sentence : walk(mechanism, "mechanism_is_defined_using_mechanism_to_nlsentence")) {
                    py::object text = optional_attr(sentence, "nl_sentence");
                    if (text.is_none() || !truthy(text) || seen.contains(text)) continue;
                    seen.add(text);
                    sentences.append(text);
                }
            }
        }
    }
    return sentences;
}

// Calls the Python operator by name and hands back whatever it returns. For mapped columns that is
// a SQL expression for join or where, not a bool to test.
py::object eq(const py::object& a, const py::object& b) { return a.attr("__eq__")(b); }

// Shared last step of both queries. An ordinary failure of the query is logged and becomes an
// empty list; the subject is a callback because only that path needs it.
py::list run_alert_query(const py::object& session, const py::object& stmt, const std::function<std::string()>& what) {
    py::object alerts;
    try {
        // The join gives an alert one row for each linked object that matches, so unique() must
        // come before all() to get each alert once.
        alerts = session.attr("exec")(stmt).attr("unique")().attr("all")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string message = error_text(e);
        std::string subject = what();
        // The strings are captured by value because the log text may be rendered after this block
        // has ended.
        log1([subject, message] { return "kelvane: could not query alerts for " + subject + ": " + message; });
        return py::list();
    }
    // Looked up in the module's namespace, so a replacement stored there is used. It runs outside
    // the try block, so errors from the walk reach the caller.
    return own("_exception_alert_candidate_sentences")(alerts);
}

py::list exception_alert_candidates_for_model(const py::object& model_cls, const py::object& session) {
    py::object entities = host_entity_registry("_exception_alert_candidates_for_model");
    // None means the registry is absent or failed to import; without it no object type can be
    // matched, so no query is run.
    if (entities.is_none()) return py::list();
    py::object alert = native::import_name(kAlertModels, "Exceptionalert");
    py::object link = native::import_name(kAlertModels, "alert_applies_to_object");
    native::import_name(kAlertModels, "ensure_exception_alert_columns")();
    // Goes from alert to link to entity and keeps entities whose type equals the class name. A
    // NULL status is left out along with "Solved", since SQL's inequality is not true for NULL.
    py::object stmt = own("select")(alert)
                          .attr("join")(link, eq(alert.attr("eid"), link.attr("eid_from")))
                          .attr("join")(entities, eq(entities.attr("eid"), link.attr("eid_to")))
                          .attr("where")(eq(entities.attr("type"), model_cls.attr("__name__")))
                          .attr("where")(alert.attr("status").attr("__ne__")("Solved"));
    std::string name = text_of(model_cls.attr("__name__"));
    return run_alert_query(session, stmt, [name] { return "model " + name; });
}

// Needs no entity registry: the key is compared directly with the link's target id, and the class
// only supplies the name for the log text.
py::list exception_alert_candidates_for_object(const py::object& model_cls, const py::object& pk_value,
                                               const py::object& session) {
    py::object alert = native::import_name(kAlertModels, "Exceptionalert");
    py::object link = native::import_name(kAlertModels, "alert_applies_to_object");
    native::import_name(kAlertModels, "ensure_exception_alert_columns")();
    py::object stmt = own("select")(alert)
                          .attr("join")(link, eq(alert.attr("eid"), link.attr("eid_from")))
                          .attr("where")(eq(link.attr("eid_to"), pk_value))
                          .attr("where")(alert.attr("status").attr("__ne__")("Solved"));
    // For a class named Order and key 42 the log subject reads "Order#42".
    std::string subject = text_of(model_cls.attr("__name__")) + "#" + text_of(pk_value);
    return run_alert_query(session, stmt, [subject] { return subject; });
}

}  // namespace

void bind_alerts(py::module_& m) {
    m.def("_exception_alert_candidate_sentences", &exception_alert_candidate_sentences, py::arg("alerts"));
    m.def("_exception_alert_candidates_for_model", &exception_alert_candidates_for_model, py::arg("model_cls"),
          py::arg("session"));
    m.def("_exception_alert_candidates_for_object", &exception_alert_candidates_for_object, py::arg("model_cls"),
          py::arg("pk_value"), py::arg("session"));
}

}  // namespace kestrum::kelvane
