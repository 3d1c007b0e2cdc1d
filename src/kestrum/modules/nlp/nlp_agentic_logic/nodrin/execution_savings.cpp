// What one deterministic execution saved against answering fully agentically, its stamp on the NL
// Answer, and the guard of the nine savings columns.
#include "savings.hpp"

#include "kestrum/native/column_guard.hpp"
#include "kestrum/native/own_session.hpp"

#include <array>
#include <utility>

namespace kestrum::nodrin::savings {

namespace {

// ---- The savings of one execution, over plain counts ----

enum class Mode { AgenticPlanner, FullDeterministic, Other };

// Tells where the baseline came from: Given keeps the source stored on the plan, Promoted stands
// in when F has none, Planner means the planner's cost was used, and None means there was no
// baseline.
enum class Source { Given, Promoted, Planner, None };

// The defaults are a complete answer in themselves: zero baseline, zero savings and no source.
struct Savings {
    __int128 baseline_in = 0, baseline_out = 0, saved_in = 0, saved_out = 0;
    Source source = Source::None;
};

// F = (f_in, f_out) the fully agentic block, B = (b_in, b_out) the planner's; `source_none` when the
// plan records no source (or "none").
Savings execution_savings(__int128 f_in, __int128 f_out, __int128 b_in, __int128 b_out, Mode mode,
                          bool source_none) {
    Savings s;
    // F takes precedence over the planner's cost as soon as either of its counts is above 0.
    if (f_in > 0 || f_out > 0) {
        s.baseline_in = f_in;
        s.baseline_out = f_out;
        if (mode == Mode::AgenticPlanner) {
            // In this mode the planner's tokens are taken off the saving, input and output apart,
            // and neither side goes below 0. An F of 5000 with a planner cost of 1200 saves 3800;
            // a planner cost of 6000 saves 0.
            s.saved_in = f_in - b_in > 0 ? f_in - b_in : 0;
            s.saved_out = f_out - b_out > 0 ? f_out - b_out : 0;
        } else {
            s.saved_in = f_in;
            s.saved_out = f_out;
        }
        s.source = source_none ? Source::Promoted : Source::Given;
        return s;
    }
    // Without F, only a fully deterministic run may use the planner's cost, which then counts as
    // both baseline and saving. The other modes fall through to zeros.
    if (mode == Mode::FullDeterministic && (b_in > 0 || b_out > 0)) {
        s.baseline_in = s.saved_in = b_in;
        s.baseline_out = s.saved_out = b_out;
        s.source = Source::Planner;
        return s;
    }
    return s;
}

// A lenient count as a wide integer (exact; past 128 bits OverflowError).
__int128 wide_count(py::handle value) { return number_of(lenient_count(value)).whole; }

// A block: the value when it is present and not empty, else None (an empty block).
py::object block_of(py::handle plan, const char* key) {
    py::object block = get_or_none(plan, key);
    return truthy(block) ? block : py::none();
}

std::pair<__int128, __int128> block_counts(const py::object& block) {
    // A missing block counts as 0 and 0, so the arithmetic needs no case for it.
    if (block.is_none()) return {0, 0};
    return {wide_count(get_or_none(block, "input_tokens")), wide_count(get_or_none(block, "output_tokens"))};
}

py::dict compute_execution_savings(py::object plan_dict, py::object execution_mode) {
    // A plan of None or {} becomes an empty dict, which ends in zero savings with the source none.
    py::object plan = truthy(plan_dict) ? plan_dict : py::object(py::dict());
    py::object full = block_of(plan, kFullAgenticTokensKey);
    py::object planner = block_of(plan, kAgenticPlannerTokensKey);
    py::object stored_source = get_or_none(plan, kBaselineSourceKey);
    py::object source = truthy(stored_source) ? stored_source : py::object(py::str(kSourceNone));
    auto [f_in, f_out] = block_counts(full);
    auto [b_in, b_out] = block_counts(planner);
    // A mode that matches neither text becomes Other. It is credited with the whole of F when
    // there is one, but gets nothing from the planner's cost.
    Mode mode = equals_text(execution_mode, kModeAgenticPlannerDeterministic)     ? Mode::AgenticPlanner
                : equals_text(execution_mode, kModeFullDeterministic) ? Mode::FullDeterministic
                                                                      : Mode::Other;
    Savings s = execution_savings(f_in, f_out, b_in, b_out, mode, equals_text(source, kSourceNone));
    py::dict result;
    result["baseline_input_tokens"] = python_int_of(s.baseline_in);
    result["baseline_output_tokens"] = python_int_of(s.baseline_out);
    result["saved_input_tokens"] = python_int_of(s.saved_in);
    result["saved_output_tokens"] = python_int_of(s.saved_out);
    switch (s.source) {
        // Hands back the stored source object itself, so a source text unknown to this code is
        // kept.
        case Source::Given: result["baseline_source"] = source; break;
        case Source::Promoted: result["baseline_source"] = kSourcePromoted; break;
        case Source::Planner: result["baseline_source"] = kSourcePlanner; break;
        case Source::None: result["baseline_source"] = kSourceNone; break;
    }
    return result;
}

// ---- The column guard ----

void ensure_savings_columns() {
    // The guard is given the names of module attributes, not their values: the two flags and the
    // column table are set up in bind_execution_savings and must keep these names.
    native::run_column_guard(native::ColumnGuard{
        kModuleName, "_savings_columns_ensured", "_savings_columns_retry_at",
        "⚠️ Could not ensure NLAnswer savings columns: ",
        {{"dw_nlanswer", "_NLANSWER_SAVINGS_COLUMNS", "🧱 Added NLAnswer savings columns: "}}});
}

// ---- The stamp ----

constexpr std::array<std::pair<const char*, const char*>, 4> kCountValues{{
    {"agentic_baseline_input_tokens", "baseline_input_tokens"},
    {"agentic_baseline_output_tokens", "baseline_output_tokens"},
    {"saved_input_tokens", "saved_input_tokens"},
    {"saved_output_tokens", "saved_output_tokens"},
}};

// Runs in a fixed order: make sure the columns exist, collect the values, build one UPDATE for the
// given eid, then run it and log the outcome. Errors derived from Exception are logged or dropped,
// so a failed stamp does not disturb the caller.
void stamp_nlanswer_savings(py::object nlanswer_eid, py::object plan_name, py::object execution_mode,
                            py::object savings_map, py::object consumed_input_tokens,
                            py::object consumed_output_tokens) {
    {
        // Only an eid that is plainly false, such as None or 0, ends the call here. If the truth
        // test itself raises, the error is cleared and the work goes on.
        int r = PyObject_IsTrue(nlanswer_eid.ptr());
        if (r < 0) {
            PyErr_Clear();
        } else if (r == 0) {
            return;
        }
    }
    try {
        // An error here does not stop the stamp; if the columns are really absent, the update
        // below is where that shows.
        state("ensure_savings_columns")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    // Made ahead of the main try block because the warning in its handler needs the text too.
    std::string eid_text = loose_text(nlanswer_eid);
    try {
        py::dict values;
        values["executed_plan_name"] = plan_name;
        values["execution_mode"] = execution_mode;
        for (const auto& [attribute, key] : kCountValues) {
            // Translates the keys of the savings mapping into the model's attribute names, for
            // example "baseline_input_tokens" into "agentic_baseline_input_tokens".
            values[attribute] = lenient_count(get_or_none(savings_map, key));
        }
        py::str source_key("baseline_source");
        // Tests for the key instead of its value, so a source that is present but None is written
        // as None, and only an absent key becomes the source none. A result of -1 means the test
        // raised.
        int has_source = PySequence_Contains(savings_map.ptr(), source_key.ptr());
        if (has_source < 0) throw py::error_already_set();
        values["baseline_source"] = has_source == 1 ? py::object(savings_map[source_key]) : py::object(py::str(kSourceNone));
        values["consumed_input_tokens"] = lenient_count(consumed_input_tokens);
        values["consumed_output_tokens"] = lenient_count(consumed_output_tokens);

        py::object model = loaded_module("kestrum.modules.nlp.models").attr("NLAnswer");
        py::object update = loaded_module("corvane_framework.orm").attr("update");
        // The comparison result has to stay an object, since it becomes the condition of the
        // update; pybind11's equal() would reduce it to a bool. The call returns a new reference,
        // which reinterpret_steal takes over below.
        PyObject* condition = PyObject_RichCompare(model.attr("eid").ptr(), python_int(nlanswer_eid).ptr(), Py_EQ);
        if (condition == nullptr) throw py::error_already_set();
        // The update runs in a session of its own, which holds no objects to bring up to date.
        py::object statement = update(model)
                                   .attr("where")(py::reinterpret_steal<py::object>(condition))
                                   .attr("values")(**values)
                                   .attr("execution_options")(py::arg("synchronize_session") = false);
        native::UpdateOutcome outcome = native::run_counted_update_in_own_session(statement);
        if (!outcome.success) return;  // the executor has logged the failure
        // The statement ran but matched no row, which is reported apart from a failed update.
        if (outcome.rows == 0) {
            log_line("⚠️ Could not stamp savings on NLAnswer " + eid_text + ": no NL Answer has this eid", "YELLOW");
            return;
        }
        log_lazy([eid_text, plan_name, execution_mode] {
            return "📊 Stamped savings on NLAnswer " + eid_text + " (plan '" + loose_text(plan_name) + "', mode '" +
                   loose_text(execution_mode) + "').";
        }, "BLUE");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // Building or writing the warning can raise as well, so it has its own handler that drops
        // such an error.
        try {
            log_line("⚠️ Could not stamp savings on NLAnswer " + eid_text + ": " + error_text(e), "YELLOW");
        } catch (py::error_already_set& e2) {
            if (!e2.matches(PyExc_Exception)) throw;
        }
    }
}

}  // namespace

void bind_execution_savings(py::module_& m) {
    // Column name -> SQL type written by the guard. The length keeps VARCHAR valid on MySQL/MariaDB.
    py::dict columns;
    // Each of the nine names is an attribute written by stamp_nlanswer_savings with "dw_" in
    // front, so a new column needs an entry in both places.
    columns["dw_executed_plan_name"] = "VARCHAR(255)";
    columns["dw_execution_mode"] = "VARCHAR(255)";
    columns["dw_agentic_baseline_input_tokens"] = "INTEGER";
    columns["dw_agentic_baseline_output_tokens"] = "INTEGER";
    columns["dw_saved_input_tokens"] = "INTEGER";
    columns["dw_saved_output_tokens"] = "INTEGER";
    columns["dw_baseline_source"] = "VARCHAR(255)";
    columns["dw_consumed_input_tokens"] = "INTEGER";
    columns["dw_consumed_output_tokens"] = "INTEGER";
    m.attr("_NLANSWER_SAVINGS_COLUMNS") = columns;
    // Starting state of the column guard: nothing ensured yet and a retry time of zero.
    m.attr("_savings_columns_ensured") = false;
    m.attr("_savings_columns_retry_at") = 0.0;

    m.def("compute_execution_savings", &compute_execution_savings, py::arg("plan_dict"), py::arg("execution_mode"),
          "The savings of one execution of a plan record in an execution mode: baseline, saved tokens and the "
          "baseline source (the best available baseline wins).");
    m.def("ensure_savings_columns", &ensure_savings_columns,
          "Adds the missing savings columns to dw_nlanswer (done once all are present; a failed run is tried "
          "again at most once a minute). Never raises.");
    // Everything after the eid must be passed by name. The savings argument is the mapping that
    // compute_execution_savings returns, and its keys must match those in kCountValues.
    m.def("stamp_nlanswer_savings", &stamp_nlanswer_savings, py::arg("nlanswer_eid"), py::kw_only(),
          py::arg("plan_name"), py::arg("execution_mode"), py::arg("savings"),
          py::arg("consumed_input_tokens") = py::none(), py::arg("consumed_output_tokens") = py::none(),
          "Writes a savings mapping, the execution mode, the plan name and the consumed tokens onto one NL "
          "Answer, in a session of its own. Never raises.");
}

}  // namespace kestrum::nodrin::savings
