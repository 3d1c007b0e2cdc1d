// The token estimate of a native answer (what an LLM text-to-query task would have spent on it) and
// its stamp on the NL Answer: the nine savings columns, in a session of the stamp's own.
#include "varrick.hpp"

#include "kestrum/native/config_reads.hpp"
#include "kestrum/native/interned_text.hpp"
#include "kestrum/native/own_session.hpp"
#include "kestrum/native/py_bridge.hpp"

#include <optional>

namespace kestrum::varrick {

namespace {

constexpr const char* kInputKey = "text_to_query_estimated_input_tokens";
constexpr const char* kOutputKey = "text_to_query_estimated_output_tokens";

// config.getint("nlp", key, fallback=fallback), read from the parser's own dicts where it is a plain one.
py::object read_int(const py::object& config, const native::PlainConfig& plain, const py::str& key,
                    const py::object& fallback) {
    static const py::str section("nlp");
    if (plain.plain()) {
        std::optional<py::object> value = plain.typed(native::PlainConfig::Kind::whole, section, key, fallback);
        if (value) return *value;
    }
    return config.attr(KS("getint"))(section, key, py::arg("fallback") = fallback);
}

// int(value), or 0 for a falsy value.
py::object whole_or_zero(const py::object& value) {
    if (!truthy(value)) return py::int_(0);
    PyObject* n = PyNumber_Long(value.ptr());
    if (n == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(n);
}

void log_quietly(const std::string& text) {
    try {
        log_line(1, text, "YELLOW");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

}  // namespace

namespace {

// The key of an action's estimate in the current answer's memo (native::answer_file_memo), or None where
// it is not kept: outside an answer, for an action that is not exactly a text or None, or while
// `_estimates_per_answer` is off.
py::object estimate_memo_key(const py::object& memo, const py::object& action_to_execute) {
    if (!PyDict_Check(memo.ptr()) || (!action_to_execute.is_none() && !PyUnicode_CheckExact(action_to_execute.ptr())))
        return py::none();
    if (!native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_estimates_per_answer").ptr(), true))
        return py::none();
    return py::make_tuple("varrick text-to-query estimate", action_to_execute);
}

}  // namespace

// Within an answer, an action's estimate is read once for the settings object that gave it (kept in the
// answer's memo with that object): a later call of the answer that obtains the same settings object
// gives the same pair without reading the options again. A read that logged a failure is not kept.
py::tuple get_estimate_for_action(py::object action_to_execute) {
    py::object input = state("_DEFAULT_INPUT_TOKENS_PER_ANSWER");
    py::object output = state("_DEFAULT_OUTPUT_TOKENS_PER_ANSWER");
    py::object memo = native::answer_file_memo();
    py::object key = memo.is_none() ? py::object(py::none()) : estimate_memo_key(memo, action_to_execute);
    py::object config = py::none();
    bool failed = false;
    try {
        config = state("dw_obtain_config")();
        if (!key.is_none()) {
            PyObject* kept = PyDict_GetItemWithError(memo.ptr(), key.ptr());
            if (kept == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (kept != nullptr && PyTuple_CheckExact(kept) && PyTuple_GET_SIZE(kept) == 2 &&
                PyTuple_GET_ITEM(kept, 0) == config.ptr())
                return py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(kept, 1));
        }
        native::PlainConfig plain(config);
        // The per-action override wins over the general key, which wins over the default; a read that
        // fails keeps what the reads before it gave.
        input = read_int(config, plain, py::str(kInputKey), input);
        output = read_int(config, plain, py::str(kOutputKey), output);
        if (truthy(action_to_execute)) {
            py::object act = py::str(action_to_execute).attr(KS("strip"))().attr(KS("lower"))();
            input = read_int(config, plain, py::str(kInputKey) + py::str("_") + act, input);
            output = read_int(config, plain, py::str(kOutputKey) + py::str("_") + act, output);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failed = true;
        log_quietly("⚠️ Could not read NL query savings estimate from config: " + error_text(e));
    }
    try {
        py::tuple estimate = py::make_tuple(whole_or_zero(input), whole_or_zero(output));
        if (!failed && !key.is_none() && PyDict_SetItem(memo.ptr(), key.ptr(), py::make_tuple(config, estimate).ptr()) < 0)
            throw py::error_already_set();
        return estimate;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_quietly("⚠️ Could not read NL query savings estimate from config: " + error_text(e));
        return py::make_tuple(py::int_(15000), py::int_(700));
    }
}

namespace {

bool is_empty(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) {
        PyErr_Clear();
        return false;
    }
    return r == 0;
}

py::object python_int(py::handle value) {
    PyObject* r = PyNumber_Long(value.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object equals(py::handle left, py::handle right) {
    PyObject* r = PyObject_RichCompare(left.ptr(), right.ptr(), Py_EQ);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

void stamp_native_varrick(py::object nlanswer_eid, py::object action_to_execute) {
    if (is_empty(nlanswer_eid)) return;
    try {
        // The guard reports its own failures; the update below then reports what it cannot write.
        nodrin().attr(KS("ensure_savings_columns"))();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    std::string eid_text = loose_text(nlanswer_eid);
    try {
        // The update of NLAnswer's table: the same statement as the model's ORM update, without the ORM
        // steps a session-less bulk update does not need (a third of the stamp's cost).
        py::object table = loaded_module("kestrum.modules.nlp.models").attr(KS("NLAnswer")).attr(KS("__table__"));
        py::object update = loaded_module("corvane_framework.orm").attr(KS("update"));
        py::tuple estimate = state("get_estimate_for_action")(action_to_execute);
        py::object input = estimate[0], output = estimate[1];
        py::dict values;
        values["executed_plan_name"] = py::none();
        values["execution_mode"] = state("EXECUTION_MODE_NATIVE_NL_QUERY");
        values["agentic_baseline_input_tokens"] = input;
        values["agentic_baseline_output_tokens"] = output;
        values["saved_input_tokens"] = input;
        values["saved_output_tokens"] = output;
        values["baseline_source"] = state("BASELINE_SOURCE_TEXT_TO_QUERY_ESTIMATE");
        values["consumed_input_tokens"] = 0;
        values["consumed_output_tokens"] = 0;
        py::object eid = python_int(nlanswer_eid);
        // The kept statement with its values bound, on a pooled DBAPI connection where that is all the
        // session of its own would do; else the same values in a statement of their own, as always.
        std::optional<native::UpdateOutcome> plain = native::run_kept_eid_update_plainly(table, update, eid, values);
        native::UpdateOutcome outcome;
        if (plain) {
            outcome = *plain;
        } else {
            py::object statement =
                update(table).attr(KS("where"))(equals(table.attr(KS("c")).attr(KS("eid")), eid)).attr(KS("values"))(**values);
            outcome = native::run_counted_update_in_own_session(statement);
        }
        if (!outcome.success) {
            log_line(1, "⚠️ Could not stamp NL query savings on NLAnswer " + eid_text + ": the update did not run",
                     "YELLOW");
        } else if (outcome.rows == 0) {
            log_line(1, "⚠️ Could not stamp NL query savings on NLAnswer " + eid_text + ": no NL Answer has this eid",
                     "YELLOW");
        } else {
            log_lazy(1, [eid_text, action_to_execute, input, output] {
                return "📊 Stamped NL query savings on NLAnswer " + eid_text + " (action '" + loose_text(action_to_execute) +
                       "', est " + loose_text(input) + "/" + loose_text(output) + ").";
            }, "BLUE");
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_line(1, "⚠️ Could not stamp NL query savings on NLAnswer " + eid_text + ": " + error_text(e), "YELLOW");
    }
}

void bind_estimate(py::module_& m) {
    m.attr(KS("EXECUTION_MODE_NATIVE_NL_QUERY")) = "native_nl_query";
    m.attr(KS("BASELINE_SOURCE_TEXT_TO_QUERY_ESTIMATE")) = "text_to_query_estimate";
    py::set eligible;
    for (const char* action : {"query", "chart", "card", "summarize", "decompose"}) eligible.add(action);
    m.attr(KS("SAVINGS_ELIGIBLE_ACTIONS")) = eligible;
    m.attr(KS("_DEFAULT_INPUT_TOKENS_PER_ANSWER")) = 15000;
    m.attr(KS("_DEFAULT_OUTPUT_TOKENS_PER_ANSWER")) = 700;
    // False reads an action's estimate from the settings at every call (an answer's kept estimate is
    // checked against it).
    m.attr(KS("_estimates_per_answer")) = true;
    m.def("get_estimate_for_action", &get_estimate_for_action, py::arg("action_to_execute"),
          "The (input, output) tokens an LLM text-to-query task is estimated to spend on an answer of this "
          "action: the per-action setting, else the general one, else 15000/700. Never raises.");
    m.def("stamp_native_varrick", &stamp_native_varrick, py::arg("nlanswer_eid"), py::kw_only(),
          py::arg("action_to_execute"),
          "Stamps the NL Answer with the savings of a native answer (the estimate saved, nothing consumed), "
          "in a session of its own. Never raises; a falsy eid does nothing.");
}

}  // namespace kestrum::varrick
