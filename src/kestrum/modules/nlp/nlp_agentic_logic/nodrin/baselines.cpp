// Agentic baselines: the fully agentic cost F of a plan, estimated from the plans whose F was
// measured (the mean per-step cost) or from the settings, plus the planner's cost when it is known.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "plan_files.hpp"
#include "vocabulary.hpp"

namespace kestrum::nodrin::files {

namespace {

// ---- plain arithmetic

struct Pair {
    // Kept as doubles because means and per-step costs are fractional; rounding waits until a
    // final token count is formed.
    double in = 0.0;
    double out = 0.0;
};

// The mean of each list, summed left to right then divided.
Pair mean_of(const std::vector<Pair>& values) {
    Pair sum;
    for (const Pair& v : values) {
        sum.in += v.in;
        sum.out += v.out;
    }
    // Callers check for an empty list first, since a size of 0 would give 0/0 and a NaN in both
    // fields.
    const double n = double(values.size());
    return {sum.in / n, sum.out / n};
}

// Rounded to the nearest integer, ties to even (Python's round of a float).
double round_even(double x) { return std::nearbyint(x); }

// ---- reading plan records

py::object get(const py::handle& mapping, const char* key) {
    // For a dict, a missing key gives None, and the borrowed reference is turned into an owned one
    // before it is returned. Other mappings answer through their own get method.
    if (PyDict_Check(mapping.ptr())) {
        PyObject* v = PyDict_GetItemString(mapping.ptr(), key);
        return v ? py::reinterpret_borrow<py::object>(v) : py::none();
    }
    return mapping.attr("get")(key);
}

long long count(const py::handle& block, const char* key) {
    py::object n = count_of(get(block, key));
    long long v = PyLong_AsLongLong(n.ptr());
    // -1 is both a possible count and the error marker of the conversion, so only a pending Python
    // error tells the two apart.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Treats None, {}, "" and 0 alike as nothing recorded.
bool empty(const py::handle& value) { return value.is_none() || !truthy(value); }

bool has_tokens(const py::handle& block) {
    if (empty(block)) return false;
    // One positive count is enough. A block holding 0 and 0 is treated as if no tokens had been
    // recorded, so callers go on to their next source.
    return count(block, "input_tokens") > 0 || count(block, "output_tokens") > 0;
}

long long step_count_of(const py::handle& plan) {
    py::object nodes = get(plan, "nodes");
    if (empty(nodes)) return 0;
    return (long long)py::len(nodes);
}

py::object values_of(const py::object& registry) {
    // An empty list lets callers loop without a check of their own when there is no registry.
    if (empty(registry)) return py::list();
    return registry.attr("values")();
}

// Reads two integer settings of section nlp, each falling back to its current value; an error
// leaves the values not yet read at their defaults.
Pair settings_pair(const char* in_key, const char* out_key, long long in_default, long long out_default) {
    py::object in_value = py::int_(in_default), out_value = py::int_(out_default);
    try {
        py::object config = state("dw_obtain_config")();
        in_value = config.attr("getint")(kSettingsSection, in_key, py::arg("fallback") = in_value);
        out_value = config.attr("getint")(kSettingsSection, out_key, py::arg("fallback") = out_value);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    // The integer settings become doubles so that they can stand in for a measured mean.
    return {py::float_(in_value).cast<double>(), py::float_(out_value).cast<double>()};
}

// Averages the per-step cost of the plans, so each plan weighs the same whatever its length. With
// 3000 tokens over 3 steps and 4000 over 2, the result is the mean of 1000 and 2000, which is
// 1500, not 7000/5 = 1400. Without a usable plan the settings decide.
Pair per_step_estimate(const py::object& registry) {
    std::vector<Pair> per_step;
    for (py::handle plan : values_of(registry)) {
        if (!PyDict_Check(plan.ptr()) && !py::hasattr(plan, "get")) continue;
        py::object source = get(plan, kBaselineSourceKey);
        // Only promoted or measured baselines count. Letting estimated ones in would feed earlier
        // estimates back into the mean that produces new ones.
        if (!(source.equal(py::str(kSourcePromoted)) || source.equal(py::str(kSourceMeasured)))) continue;
        // Passes over an object that merely compares equal to the source text without being a
        // string.
        if (!PyUnicode_Check(source.ptr())) continue;
        py::object full = get(plan, kFullAgenticTokensKey);
        if (!PyDict_Check(full.ptr())) continue;
        const long long n = step_count_of(plan);
        // A plan without steps has no per-step cost, and its count would be a zero divisor below.
        if (n <= 0) continue;
        per_step.push_back({double(count(full, "input_tokens")) / double(n), double(count(full, "output_tokens")) / double(n)});
    }
    if (!per_step.empty()) return mean_of(per_step);
    return settings_pair(kSettingInputPerStep, kSettingOutputPerStep, kDefaultInputTokensPerStep, kDefaultOutputTokensPerStep);
}

// Sums whole counts and divides once at the end. Plans without planner tokens are left out of both
// the sum and the divisor, so they do not pull the mean down.
Pair average_planner_tokens(const py::object& plans) {
    std::vector<std::pair<long long, long long>> blocks;
    for (py::handle plan : plans) {
        if (!PyDict_Check(plan.ptr())) continue;
        py::object block = get(plan, kAgenticPlannerTokensKey);
        if (has_tokens(block)) blocks.emplace_back(count(block, "input_tokens"), count(block, "output_tokens"));
    }
    if (!blocks.empty()) {
        long long in = 0, out = 0;
        for (const auto& [i, o] : blocks) {
            in += i;
            out += o;
        }
        return {double(in) / double(blocks.size()), double(out) / double(blocks.size())};
    }
    return settings_pair(kSettingPlannerInput, kSettingPlannerOutput, kDefaultPlannerInputTokens, kDefaultPlannerOutputTokens);
}

// The result is at least 1: None, 0 and negative counts all become one step, so an estimate does
// not vanish for want of a step count.
long long steps_of(const py::object& step_count) {
    if (empty(step_count)) return 1;
    py::object n = count_of(step_count);
    long long v = PyLong_AsLongLong(n.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v < 1 ? 1 : v;
}

std::pair<long long, long long> estimate(const py::object& step_count, const py::object& registry) {
    const long long steps = steps_of(step_count);
    const Pair per_step = per_step_estimate(registry);
    // Multiplies before rounding, so the fraction of a step is not lost. At 1000.5 tokens per
    // step, three steps give 3001.5 and round to 3002, while rounding first would give 3000.
    return {(long long)round_even(per_step.in * double(steps)), (long long)round_even(per_step.out * double(steps))};
}

std::pair<long long, long long> estimate_from_planner(const py::object& plan_dict, const py::object& step_count,
                                                      const py::object& registry) {
    // A plan with no planner block adds 0 here, which leaves the executor estimate alone as the
    // result.
    long long b_in = 0, b_out = 0;
    if (!empty(plan_dict)) {
        py::object block = get(plan_dict, kAgenticPlannerTokensKey);
        if (!empty(block)) {
            b_in = count(block, "input_tokens");
            b_out = count(block, "output_tokens");
        }
    }
    const auto [exec_in, exec_out] = estimate(step_count, registry);
    return {b_in + exec_in, b_out + exec_out};
}

py::object entry_of(const py::object& mapping, const py::object& key) {
    if (empty(mapping)) return py::none();
    py::object v = mapping.attr("get")(key);
    // A missing key and an entry that is not a dict both come back as None, so callers have one
    // case to test.
    return PyDict_Check(v.ptr()) ? v : py::none();
}

// Looks for F in three stages: the registry plan, then the candidate, then a fresh estimate that
// is stored on the candidate. The first stage returns the registry entry itself; the other two
// return a small dict with just F and its source.
py::object baseline_plan_for_tool_chain(const py::object& plan_key) {
    py::object registry = state("load_registry")();
    py::object registry_plan = entry_of(registry, plan_key);
    if (!empty(registry_plan) && has_tokens(get(registry_plan, kFullAgenticTokensKey))) return registry_plan;
    py::object candidates = state("parse_potential_plans")();
    py::object candidate = entry_of(candidates, plan_key);
    if (!empty(candidate)) {
        py::object full = get(candidate, kFullAgenticTokensKey);
        if (has_tokens(full)) {
            py::object source = get(candidate, kBaselineSourceKey);
            py::dict out;
            out[kFullAgenticTokensKey] = full;
            // An F recorded without a source is reported as estimated, so it does not pass for a
            // measured one.
            out[kBaselineSourceKey] = empty(source) ? py::object(py::str(kSourceEstimated)) : source;
            return out;
        }
    }
    // With no record under this key there are no steps to cost, so the function leaves before
    // anything is written.
    if (empty(candidate) && empty(registry_plan)) return py::none();
    // The planner's cost: the chain's own when it recorded one, else the mean over both files.
    double planner_in = 0.0, planner_out = 0.0;
    bool own = false;
    long long own_in = 0, own_out = 0;
    // The candidate is asked first, and the first record with planner tokens wins; the two costs
    // are not added up.
    for (const py::object* plan : {&candidate, &registry_plan}) {
        if (empty(*plan)) continue;
        py::object block = get(*plan, kAgenticPlannerTokensKey);
        if (!has_tokens(block)) continue;
        own = true;
        own_in = count(block, "input_tokens");
        own_out = count(block, "output_tokens");
        break;
    }
    if (!own) {
        py::list all;
        for (py::handle p : values_of(registry)) all.append(p);
        for (py::handle p : values_of(candidates)) all.append(p);
        const Pair average = average_planner_tokens(all);
        planner_in = average.in;
        planner_out = average.out;
    }
    // The steps come from the candidate when there is one. A plan without nodes gives 0, which
    // estimate() raises to 1, while the log text still shows 0.
    const long long step_count = step_count_of(!empty(candidate) ? candidate : registry_plan);
    const auto [executor_in, executor_out] = estimate(py::int_(step_count), registry);
    long long f_in, f_out, shown_in, shown_out;
    if (own) {
        // The chain's own planner counts are whole numbers, so the sums are exact and need no
        // rounding.
        f_in = own_in + executor_in;
        f_out = own_out + executor_out;
        shown_in = own_in;
        shown_out = own_out;
    } else {
        // The mean can be fractional, so it is added first and rounded once. With a planner mean
        // of 813.5 and an executor cost of 3001, F is 3814.5 rounded to 3814, while the planner
        // part is shown as 814; the logged parts can thus differ from the total by one.
        f_in = (long long)round_even(planner_in + double(executor_in));
        f_out = (long long)round_even(planner_out + double(executor_out));
        shown_in = (long long)round_even(planner_in);
        shown_out = (long long)round_even(planner_out);
    }
    py::dict block = tokens_block(py::int_(f_in), py::int_(f_out));
    // Passes an empty plan along with the counts, so only F and its source are handed over for
    // this key. Once stored, a later call can stop at the candidate stage above.
    state("upsert_candidate_plan")(plan_key, py::dict(), py::arg("token_key") = kFullAgenticTokensKey,
                                   py::arg("input_tokens") = f_in, py::arg("output_tokens") = f_out,
                                   py::arg("baseline_source") = kSourceEstimated);
    const std::string key = text_of(plan_key);
    log_lazy([=] {
        return "📊 Estimated fully-agentic baseline for the chain '" + key + "': " + std::to_string(f_in) + " in / " +
               std::to_string(f_out) + " out (planner " + std::to_string(shown_in) + "/" + std::to_string(shown_out) +
               " + " + std::to_string(step_count) + " step(s)).";
    }, "GREEN");
    py::dict out;
    out[kFullAgenticTokensKey] = block;
    out[kBaselineSourceKey] = kSourceEstimated;
    return out;
}

// Works on the registry in memory and writes no file itself. The return value tells the caller
// whether there is anything new to store.
bool backfill_estimated_baselines(const py::object& registry) {
    bool changed = false;
    // Copies the values into a list first, so the loop does not walk a live view of the registry
    // while its plans are being changed.
    for (py::handle value : py::list(values_of(registry))) {
        if (!PyDict_Check(value.ptr())) continue;
        py::dict plan = py::reinterpret_borrow<py::dict>(value);
        // An F that already records tokens is left as it is, which also makes a second run skip
        // the plans filled by the first.
        if (has_tokens(get(plan, kFullAgenticTokensKey))) continue;
        if (!has_tokens(get(plan, kAgenticPlannerTokensKey))) continue;
        const long long steps = step_count_of(plan);
        // The per-step mean is worked out again for each plan. Plans filled earlier in this loop
        // carry the estimated source and stay out of it, so the order of the plans does not affect
        // the results.
        const auto [in, out] = estimate_from_planner(plan, py::int_(steps), registry);
        plan[kFullAgenticTokensKey] = tokens_block(py::int_(in), py::int_(out));
        plan[kBaselineSourceKey] = kSourceEstimated;
        log_lazy([in = in, out = out] {
            return "📊 Estimated fully\u2011agentic baseline from planner cost: " + std::to_string(in) + " in / " +
                   std::to_string(out) + " out.";
        }, "GREEN");
        changed = true;
    }
    return changed;
}

py::tuple as_ints(std::pair<long long, long long> p) { return py::make_tuple(py::int_(p.first), py::int_(p.second)); }

}  // namespace

void bind_baselines(py::module_& m) {
    // Pair is a plain C++ struct, so the lambda unpacks it into a tuple of two Python floats.
    m.def("_per_step_estimate", [](py::object registry) {
        Pair p = per_step_estimate(registry);
        return py::make_tuple(p.in, p.out);
    }, py::arg("registry"), "(input, output) tokens per step of a fully agentic run, two floats.");
    // With the default registry of None there are no plans to average, and the per-step cost comes
    // from the settings.
    m.def("estimate_full_agentic_tokens", [](py::object step_count, py::object registry) {
        return as_ints(estimate(step_count, registry));
    }, py::arg("step_count"), py::arg("registry") = py::none(),
          "(input, output) tokens of a fully agentic run of `step_count` steps (at least 1), rounded half to even.");
    m.def("estimate_full_agentic_tokens_from_planner", [](py::object plan_dict, py::object step_count, py::object registry) {
        return as_ints(estimate_from_planner(plan_dict, step_count, registry));
    }, py::arg("plan_dict"), py::arg("step_count"), py::arg("registry") = py::none(),
          "The plan's planner tokens plus the executor estimate of `step_count` steps.");
    m.def("_has_tokens", [](py::object block) { return has_tokens(block); }, py::arg("token_block"),
          "Whether a token block records tokens (a count above 0).");
    m.def("_average_planner_tokens", [](py::object plans) {
        Pair p = average_planner_tokens(plans);
        return py::make_tuple(p.in, p.out);
    }, py::arg("plans"), "(input, output) tokens of one agentic planning, two floats.");
    m.def("baseline_plan_for_tool_chain", &baseline_plan_for_tool_chain, py::arg("plan_key"),
          "The plan mapping carrying the tool chain's F and baseline source (estimated and stored on its candidate "
          "once), or None when no plan has that name.");
    m.def("backfill_estimated_baselines", &backfill_estimated_baselines, py::arg("registry"),
          "Gives every registry plan with a planner cost and no F an estimated F, in place; True when any changed.");
}

}  // namespace kestrum::nodrin::files
