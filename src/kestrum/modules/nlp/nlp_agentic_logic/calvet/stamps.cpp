// Confidence columns on NL Answers and NL Sentences, their guard, the combined confidence of the
// deterministic methods, and the two stamps.
#include "calvet.hpp"

#include "kestrum/native/column_guard.hpp"
#include "kestrum/native/own_session.hpp"
#include "kestrum/native/interned_text.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace kestrum::calvet {

namespace {

void ensure_confidence_columns() {
    native::run_column_guard(native::ColumnGuard{
        kModuleName, "_confidence_columns_ensured", "_confidence_columns_retry_at",
        "⚠️ Could not ensure confidence columns: ",
        {{"dw_nlanswer", "_NLANSWER_CONFIDENCE_COLUMNS", "🧱 Added NLAnswer confidence columns: "},
         {"dw_nlsentence", "_NLSENTENCE_CONFIDENCE_COLUMNS", "🧱 Added NLSentence confidence columns: "}}});
}

double compute_combined_confidence(double plan_confidence, double execution_confidence,
                                   double input_parameters_match_score) {
    double combined = (plan_confidence + execution_confidence) / 2.0 * input_parameters_match_score;
    combined = std::min(combined, 1.0);
    return std::max(combined, 0.0);
}

// The confidence stored for a stamp: None stays None (null), and so does NaN; otherwise float()
// limited to 0.0 .. 1.0.
py::object stored_confidence(py::handle confidence) {
    if (confidence.is_none()) return py::none();
    PyObject* f = PyNumber_Float(confidence.ptr());
    if (f == nullptr) throw py::error_already_set();
    double value = PyFloat_AsDouble(f);
    Py_DECREF(f);
    if (std::isnan(value)) return py::none();
    return py::float_(std::max(std::min(value, 1.0), 0.0));
}

}  // namespace

void stamp_nlanswer_confidence(py::object nlanswer_eid, py::object answer_confidence,
                               py::object answering_method_type, py::object answering_method) {
    if (is_empty(nlanswer_eid)) return;
    ensure_confidence_columns();
    std::string eid_text = loose_text(nlanswer_eid);
    try {
        py::object confidence = stored_confidence(answer_confidence);
        py::object model = loaded_module("kestrum.modules.nlp.models").attr(KS("NLAnswer"));
        py::object update = loaded_module("corvane_framework.orm").attr(KS("update"));
        py::dict values;
        values["answer_confidence"] = confidence;
        values["answering_method_type"] = answering_method_type;
        values["answering_method"] = answering_method;
        values["answer_retries"] = current_answer_retries();
        py::object eid = python_int(nlanswer_eid);
        // The kept statement of the model's table with its values bound, on a pooled DBAPI connection where
        // that is all the session of its own would do (the same row, the same columns); else the model's
        // update in a session of its own, which holds no objects to bring up to date.
        std::optional<native::UpdateOutcome> plain =
            native::run_kept_eid_update_plainly(model.attr(KS("__table__")), update, eid, values);
        bool stamped = false;
        if (plain) {
            stamped = plain->success;
        } else {
            py::object statement = update(model)
                                       .attr(KS("where"))(equals(model.attr(KS("eid")), eid))
                                       .attr(KS("values"))(**values)
                                       .attr(KS("execution_options"))(py::arg("synchronize_session") = false);
            stamped = native::run_update_in_own_session(statement);
        }
        if (stamped) {
            log_lazy(1, [answer_confidence, answering_method, eid_text] {
                return "📊 Stamped confidence " + loose_text(answer_confidence) + " (" + loose_text(answering_method) +
                       ") on NLAnswer " + eid_text;
            }, "BLUE");
        } else {
            log_line(1, "⚠️ Could not stamp confidence on NLAnswer " + eid_text + ": the update did not run", "YELLOW");
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_line(1, "⚠️ Could not stamp confidence on NLAnswer " + eid_text + ": " + error_text(e), "YELLOW");
    }
}

namespace {

// The stamp's own function, as the module defined it (a replaced one is called, never merged).
PyObject* g_own_stamp = nullptr;

bool short_text_or_none(py::handle value) {
    if (value.is_none()) return true;
    if (!PyUnicode_CheckExact(value.ptr())) return false;
    // Fits the guard's VARCHAR(255) on every backend.
    return PyUnicode_GET_LENGTH(value.ptr()) <= 255;
}

// The values stamp_nlanswer_confidence would write, for an answer about to be inserted with them
// already set; None when the stamp must run as its own update after the insert: the stamp function
// was replaced, the columns are not known to be present yet (the stamp's guard would run first), or a
// value could make the insert fail where the later update alone would fail (too long a text, an
// integer out of range, a confidence that does not convert).
py::object merged_confidence_values(py::object answer_confidence, py::object answering_method_type,
                                    py::object answering_method) {
    py::module_ m = self_module();
    PyObject* current = PyObject_GetAttrString(m.ptr(), "stamp_nlanswer_confidence");
    if (current == nullptr) {
        PyErr_Clear();
        return py::none();
    }
    Py_DECREF(current);
    if (current != g_own_stamp) return py::none();
    int ensured = PyObject_IsTrue(py::object(m.attr(KS("_confidence_columns_ensured"))).ptr());
    if (ensured != 1) {
        if (ensured < 0) PyErr_Clear();
        return py::none();
    }
    if (!short_text_or_none(answering_method_type) || !short_text_or_none(answering_method)) return py::none();
    py::object retries = current_answer_retries();
    if (!PyLong_CheckExact(retries.ptr())) return py::none();
    int overflow = 0;
    long long count = PyLong_AsLongLongAndOverflow(retries.ptr(), &overflow);
    if (overflow != 0 || count > 2147483647LL || count < -2147483648LL) return py::none();
    py::object confidence;
    try {
        confidence = stored_confidence(answer_confidence);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    py::dict values;
    values["answer_confidence"] = confidence;
    values["answering_method_type"] = answering_method_type;
    values["answering_method"] = answering_method;
    values["answer_retries"] = retries;
    return std::move(values);
}

// The stamp's line for an answer inserted with the values above.
void confidence_stamped(py::object nlanswer_eid, py::object answer_confidence, py::object answering_method) {
    log_lazy(1, [answer_confidence, answering_method, nlanswer_eid] {
        return "📊 Stamped confidence " + loose_text(answer_confidence) + " (" + loose_text(answering_method) +
               ") on NLAnswer " + loose_text(nlanswer_eid);
    }, "BLUE");
}

}  // namespace

void stamp_nlsentence_user(py::object nlsentence_eid, py::object username) {
    if (is_empty(nlsentence_eid) || is_empty(username)) return;
    ensure_confidence_columns();
    std::string eid_text = loose_text(nlsentence_eid);
    try {
        py::object model = loaded_module("kestrum.modules.nlp.models").attr(KS("NLSentence"));
        py::object update = loaded_module("corvane_framework.orm").attr(KS("update"));
        py::object column = model.attr(KS("dw_user_who_asked"));
        py::dict values;
        values["dw_user_who_asked"] = py::str(username);
        py::object statement = update(model)
                                   .attr(KS("where"))(equals(model.attr(KS("eid")), python_int(nlsentence_eid)),
                                                  column.attr(KS("is_"))(py::none()))
                                   .attr(KS("values"))(**values);
        if (native::run_update_in_own_session(statement)) {
            log_lazy(1, [username, eid_text] { return "👤 Stamped user '" + loose_text(username) + "' on NLSentence " + eid_text; },
                     "BLUE");
        } else {
            log_line(1, "⚠️ Could not stamp user on NLSentence " + eid_text + ": the update did not run", "YELLOW");
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_line(1, "⚠️ Could not stamp user on NLSentence " + eid_text + ": " + error_text(e), "YELLOW");
    }
}

void run_confidence_guard() { ensure_confidence_columns(); }

void bind_stamps(py::module_& m) {
    // Column name -> SQL type written by the guard. Lengths and TEXT keep the statements valid on
    // MySQL/MariaDB; DOUBLE PRECISION keeps confidences exact where FLOAT is single precision.
    py::dict answer_columns;
    answer_columns["dw_answer_confidence"] = "DOUBLE PRECISION";
    answer_columns["dw_answering_method_type"] = "VARCHAR(255)";
    answer_columns["dw_answering_method"] = "VARCHAR(255)";
    answer_columns["dw_answer_retries"] = "INTEGER";
    py::dict sentence_columns;
    sentence_columns["dw_user_who_asked"] = "VARCHAR(255)";
    m.attr(KS("_NLANSWER_CONFIDENCE_COLUMNS")) = answer_columns;
    m.attr(KS("_NLSENTENCE_CONFIDENCE_COLUMNS")) = sentence_columns;
    m.attr(KS("_confidence_columns_ensured")) = false;
    m.attr(KS("_confidence_columns_retry_at")) = 0.0;

    m.def("ensure_confidence_columns", &ensure_confidence_columns,
          "Adds the missing confidence columns to dw_nlanswer and dw_nlsentence (done once they are present).");
    m.def("compute_combined_confidence", &compute_combined_confidence, py::arg("plan_confidence"),
          py::arg("execution_confidence"), py::arg("input_parameters_match_score") = 1.0,
          "(plan + execution) / 2 x match score, limited to 0.0 .. 1.0.");
    m.def("stamp_nlanswer_confidence", &stamp_nlanswer_confidence, py::arg("nlanswer_eid"), py::kw_only(),
          py::arg("answer_confidence"), py::arg("answering_method_type"), py::arg("answering_method"),
          "Stamps an NL Answer with its confidence, method type, method and the current answer retries.");
    g_own_stamp = m.attr(KS("stamp_nlanswer_confidence")).ptr();
    Py_INCREF(g_own_stamp);  // kept for the life of the process, as the module is
    m.def("_merged_confidence_values", &merged_confidence_values, py::arg("answer_confidence"),
          py::arg("answering_method_type"), py::arg("answering_method"),
          "The column values of the confidence stamp for an answer inserted with them, or None when the stamp "
          "must run as its own update after the insert.");
    m.def("_confidence_stamped", &confidence_stamped, py::arg("nlanswer_eid"), py::arg("answer_confidence"),
          py::arg("answering_method"), "Logs the stamp of an answer inserted with its confidence values.");
    m.def("stamp_nlsentence_user", &stamp_nlsentence_user, py::arg("nlsentence_eid"), py::kw_only(),
          py::arg("username"), "Stamps the first asker of an NL Sentence (an asker already stored stays).");
}

}  // namespace kestrum::calvet
