// The per-request answering context (asking user, answer retries, remembered sentence
// parameters, the NL Sentence being answered) and the banner every answering method writes when it is
// tried on a sentence.
#include "calvet.hpp"
#include "kestrum/native/interned_text.hpp"
#include "kestrum/native/plain_read.hpp"

#include <optional>

namespace kestrum::calvet {

namespace {

const std::string kRule(84, '_');

bool is_mapping(py::handle value) {
    if (PyDict_Check(value.ptr())) return true;
    static py::handle mapping_abc = py::object(loaded_module("collections.abc").attr(KS("Mapping"))).release();
    int r = PyObject_IsInstance(value.ptr(), mapping_abc.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The text form of a present, non-empty name part, or the empty text.
std::string name_part(py::handle value) {
    if (value.is_none()) return "";
    return text_of(value);
}

py::object get_current_answer_retries() {
    try {
        py::object value = state("_current_answer_retries").attr(KS("get"))();
        py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Long(value.ptr()));
        if (!as_int) throw py::error_already_set();
        return as_int;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::int_(0);
    }
}

void set_current_answer_retries(py::object retries) {
    try {
        py::object as_int = loaded_module("builtins").attr(KS("int"))(retries);
        state("_current_answer_retries").attr(KS("set"))(as_int);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

py::dict summarize_sentence_parameters(py::object attributes_values) {
    py::dict summary;
    if (!truthy(attributes_values)) return summary;
    for (py::handle item : py::iter(attributes_values)) {
        if (!is_mapping(item)) continue;
        std::string subject = name_part(item.attr(KS("get"))("schema_attribute_subject_name"));
        std::string attribute = name_part(item.attr(KS("get"))("schema_attribute_name"));
        std::string name = subject;
        if (!attribute.empty()) name = name.empty() ? attribute : name + " " + attribute;
        py::object value = item.attr(KS("get"))("schema_attribute_value");
        if (PyList_Check(value.ptr())) {
            py::list texts;
            for (py::handle v : value) texts.append(py::str(v));
            value = py::str(" ").attr(KS("join"))(texts);
        }
        if (name.empty()) continue;
        py::str key(name);
        if (summary.contains(key)) {
            py::object stored = summary[key];
            int differs = PyObject_RichCompareBool(stored.ptr(), value.ptr(), Py_NE);
            if (differs < 0) throw py::error_already_set();
            if (differs == 1) {
                py::list values;
                if (PyList_Check(stored.ptr())) {
                    values = py::reinterpret_borrow<py::list>(stored);
                } else {
                    values.append(stored);
                }
                values.append(value);
                summary[key] = values;
            }
        } else {
            summary[key] = value;
        }
    }
    return summary;
}

void remember_sentence_parameters(py::object sentence_text, py::object attributes_values) {
    py::dict record;
    bool present = truthy(sentence_text);
    record["sentence_text"] = present ? py::str(sentence_text).attr(KS("lower"))() : py::str("");
    record["parameters"] = summarize_sentence_parameters(attributes_values);
    state("_sentence_parameters").attr(KS("set"))(record);
}

void log_answering_method_attempt(py::object method, py::object sentence_text, py::object parameters) {
    py::object labels = state("_METHOD_ATTEMPT_LABELS");
    py::object label = labels.attr(KS("get"))(method);
    if (label.is_none()) label = method;
    if (parameters.is_none()) {
        py::object record = state("_sentence_parameters").attr(KS("get"))();
        py::str probe = sentence_text.is_none() ? py::str("") : py::str(py::str(sentence_text).attr(KS("lower"))().attr(KS("strip"))());
        if (!record.is_none() && py::len(probe) > 0) {
            py::object remembered = record.attr(KS("get"))("sentence_text", "");
            py::str remembered_text = remembered.is_none() ? py::str("") : py::str(remembered);
            bool inside = PySequence_Contains(remembered_text.ptr(), probe.ptr()) == 1 ||
                          PySequence_Contains(probe.ptr(), remembered_text.ptr()) == 1;
            if (inside) parameters = record.attr(KS("get"))("parameters");
        }
    }
    log_line(1, kRule);
    log_lazy(1, [label, sentence_text] { return "🔍 " + text_of(label) + " Input: '" + text_of(sentence_text) + "'"; },
             "BLUE");
    if (!parameters.is_none())
        log_lazy(1, [parameters] { return "   Parameters: " + text_of(parameters); }, "BLUE");
    log_line(1, kRule);
}

// ---- the NL Sentence being answered
//
// An answer started for a stored NL Sentence watches it: at each of its steps (an attempt, each ask,
// each answer recorded) it looks whether the sentence is still there, and once it is gone (deleted by
// another request, in this process or another) it stops with NLSentenceDeleted. That error derives from
// BaseException, as KeyboardInterrupt does: the answering methods' fallbacks, which catch Exception,
// let it through to the request, which then replies at once and writes nothing more for the sentence.

// Whether the host database holds the sentence; nothing when that cannot be told.
std::optional<bool> nlsentence_row_exists(const py::object& eid) {
    try {
        py::object sentence = loaded_module("kestrum.modules.nlp.models").attr(KS("NLSentence"));
        py::object statement = loaded_module("sqlalchemy").attr(KS("select"))(sentence.attr(KS("eid")))
                                   .attr(KS("where"))(equals(sentence.attr(KS("eid")), python_int(eid)));
        py::object engine = loaded_module("corvane_framework.db").attr(KS("get_engine"))();
        return !native::first_row_on_own_connection(engine, statement).is_none();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

bool is_stored_nlsentence(const py::object& entity) {
    if (entity.is_none()) return false;
    py::object sentence = loaded_module("kestrum.modules.nlp.models").attr(KS("NLSentence"));
    int r = PyObject_IsInstance(entity.ptr(), sentence.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1 && !py::getattr(entity, KS("eid"), py::none()).is_none();
}

// Starts watching `entity` for the answer beginning in this context when it is an NL Sentence that the
// database holds now (a sentence never stored is not watched); the token to give back, or None.
py::object watch_answered_nlsentence(py::object entity) {
    if (!is_stored_nlsentence(entity)) return py::none();
    py::object eid = entity.attr(KS("eid"));
    if (!nlsentence_row_exists(eid).value_or(false)) return py::none();
    // (the sentence's eid, the eids of the answers recorded for it since)
    return state("_answered_nlsentence").attr(KS("set"))(py::make_tuple(eid, py::list()));
}

void unwatch_answered_nlsentence(py::object token) {
    if (!token.is_none()) state("_answered_nlsentence").attr(KS("reset"))(token);
}

// Deletes what the answer recorded for a sentence deleted meanwhile, in one transaction: the answers
// still linked to the sentence and those it recorded (`recorded`: a deletion that read the sentence's
// answers before they were stored unlinks them without deleting them), each with its links.
void discard_answers(const py::object& nlsentence_eid, const py::list& recorded) {
    try {
        py::object m = loaded_module("kestrum.modules.nlp.models");
        py::object sa = loaded_module("sqlalchemy");
        py::object interpreted = m.attr(KS("is_interpreted_as")), connects = m.attr(KS("connects_via_db_connection"));
        py::object answer = m.attr(KS("NLAnswer"));
        py::object engine = loaded_module("corvane_framework.db").attr(KS("get_engine"))();
        py::object transaction = engine.attr(KS("begin"))();
        py::object connection = transaction.attr(KS("__enter__"))();
        try {
            py::list doomed;
            py::object linked = sa.attr(KS("select"))(interpreted.attr(KS("eid_to")))
                                    .attr(KS("where"))(equals(interpreted.attr(KS("eid_from")), python_int(nlsentence_eid)));
            for (py::handle row : connection.attr(KS("execute"))(linked).attr(KS("scalars"))().attr(KS("all"))())
                doomed.append(row);
            for (py::handle answer_eid : recorded) doomed.append(answer_eid);
            if (py::len(doomed) != 0) {
                connection.attr(KS("execute"))(sa.attr(KS("delete"))(interpreted).attr(KS("where"))(
                    interpreted.attr(KS("eid_to")).attr(KS("in_"))(doomed)));
                connection.attr(KS("execute"))(sa.attr(KS("delete"))(connects).attr(KS("where"))(
                    connects.attr(KS("eid_from")).attr(KS("in_"))(doomed)));
                connection.attr(KS("execute"))(sa.attr(KS("delete"))(answer).attr(KS("where"))(
                    answer.attr(KS("eid")).attr(KS("in_"))(doomed)));
            }
            connection.attr(KS("execute"))(sa.attr(KS("delete"))(interpreted).attr(KS("where"))(
                equals(interpreted.attr(KS("eid_from")), python_int(nlsentence_eid))));
        } catch (py::error_already_set& e) {
            transaction.attr(KS("__exit__"))(e.type(), e.value(), e.trace());
            throw;
        }
        transaction.attr(KS("__exit__"))(py::none(), py::none(), py::none());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_line(1, "Could not remove the NLAnswers of deleted NLSentence " + loose_text(nlsentence_eid) + ": " +
                        error_text(e));
    }
}

// Stops the answer in progress (NLSentenceDeleted) when the sentence it watches is gone, after removing
// what it recorded for it (`nlanswer_eid`: an answer just recorded, or None; kept with the others).
void stop_if_answered_nlsentence_deleted(py::object nlanswer_eid) {
    py::object watched = state("_answered_nlsentence").attr(KS("get"))();
    if (watched.is_none()) return;
    py::object eid = py::reinterpret_borrow<py::tuple>(watched)[0];
    py::list recorded = py::reinterpret_borrow<py::tuple>(watched)[1];
    if (!nlanswer_eid.is_none()) recorded.append(python_int(nlanswer_eid));
    // A read that fails never stops an answer.
    if (nlsentence_row_exists(eid).value_or(true)) return;
    discard_answers(eid, recorded);
    log_line(1, "NLSentence " + loose_text(eid) + " was deleted while it was being answered: the answer stops.");
    py::object error = state("NLSentenceDeleted");
    PyErr_SetObject(error.ptr(), py::str("NLSentence " + loose_text(eid) + " was deleted while it was being answered").ptr());
    throw py::error_already_set();
}

}  // namespace

py::object current_answer_retries() { return get_current_answer_retries(); }

void bind_context(py::module_& m) {
    py::object context_var = loaded_module("contextvars").attr(KS("ContextVar"));
    m.attr(KS("_current_request_user")) = context_var("nlp_request_user", py::arg("default") = py::none());
    m.attr(KS("_current_answer_retries")) = context_var("nlp_answer_retries", py::arg("default") = 0);
    m.attr(KS("_sentence_parameters")) = context_var("kestrum_sentence_parameters", py::arg("default") = py::none());
    m.attr(KS("_answered_nlsentence")) = context_var("kestrum_answered_nlsentence", py::arg("default") = py::none());
    PyObject* deleted = PyErr_NewExceptionWithDoc(
        "kestrum.modules.nlp.nlp_agentic_logic.calvet.NLSentenceDeleted",
        "The NL Sentence being answered was deleted: the answer stopped and wrote nothing more for it.",
        PyExc_BaseException, nullptr);
    if (deleted == nullptr) throw py::error_already_set();
    m.attr(KS("NLSentenceDeleted")) = py::reinterpret_steal<py::object>(deleted);
    m.def("watch_answered_nlsentence", &watch_answered_nlsentence, py::arg("entity"),
          "Watches a stored NL Sentence for the answer beginning in this context; the token for "
          "unwatch_answered_nlsentence, or None when nothing is watched.");
    m.def("unwatch_answered_nlsentence", &unwatch_answered_nlsentence, py::arg("token"),
          "Ends the watch that watch_answered_nlsentence began (None: nothing to end).");
    m.def("stop_if_answered_nlsentence_deleted", &stop_if_answered_nlsentence_deleted,
          py::arg("nlanswer_eid") = py::none(),
          "Raises NLSentenceDeleted when the NL Sentence this answer watches is gone, after removing the "
          "answers still linked to it and the answer just recorded (nlanswer_eid), if any.");

    m.def("get_current_answer_retries", &get_current_answer_retries,
          "The too-low-confidence retries before the answer being built, in this context (0 when unset).");
    m.def("set_current_answer_retries", &set_current_answer_retries, py::arg("retries"),
          "Sets the answer retries of this context to int(retries); a value without an integer form is ignored.");
    m.def("summarize_sentence_parameters", &summarize_sentence_parameters, py::arg("attributes_values"),
          "The parameter summary of attribute-value records: '<Subject> <attribute>' -> value.");
    m.def("remember_sentence_parameters", &remember_sentence_parameters, py::arg("sentence_text"),
          py::arg("attributes_values"), "Remembers a sentence's parameter summary in this context, for the banner.");
    m.def("log_answering_method_attempt", &log_answering_method_attempt, py::arg("method"), py::arg("sentence_text"),
          py::arg("parameters") = py::none(), "Writes the attempt banner of an answering method tried on a sentence.");
}

}  // namespace kestrum::calvet
