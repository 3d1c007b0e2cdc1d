// Parameter providers: the tool and output field that best supply a required input the sentence does
// not bind. Only a GET or HEAD route offers fields: a provider runs just to obtain a value, with the
// service token, so a route that changes data is never run for that.
#include <algorithm>
#include <numeric>

#include "merrit.hpp"

namespace kestrum::merrit {

namespace {

// Scores the output fields of a pool's tools against a parameter name and picks one field, or
// none. find_provider gathers the candidates and asks select_best; when that picks nothing,
// break_provider_tie compares how many required inputs the sentence binds for each closely scored
// provider. Candidates and scores run in parallel, so one index serves both. The Python wrappers
// at the end build a Pool, call these functions and turn an empty optional into None.
std::string blanks_for_underscores(std::string text) {
    std::replace(text.begin(), text.end(), '_', ' ');
    return text;
}

bool listed(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Returns an index into candidates, not a tool index. scores[i] must belong to candidates[i], so
// there may not be more scores than candidates.
std::optional<int> break_provider_tie(Pool& pool, const std::vector<FieldCandidate>& candidates,
                                      const std::vector<double>& scores, double min_confidence, double min_margin,
                                      const py::object& attributes_values) {
    if (scores.empty()) return std::nullopt;
    double top = *std::max_element(scores.begin(), scores.end());
    if (top < min_confidence) return std::nullopt;
    std::vector<size_t> tied;
    // The margin is strict. With a margin of 0.05 and a floor of 0.5, scores 0.82, 0.80 and 0.70
    // leave the first two. A margin of 0 leaves none, not even the top score, and the function
    // then returns nothing.
    for (size_t i = 0; i < scores.size(); ++i)
        if (top - scores[i] < min_margin && scores[i] >= min_confidence) tied.push_back(i);
    // The order matters to the next loop, which keeps the first field it meets for a provider.
    // Stability lets the earlier candidate win between equal scores.
    std::stable_sort(tied.begin(), tied.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
    // The best tied field of each provider, best score first.
    std::vector<std::pair<std::string_view, size_t>> best_field;
    for (size_t i : tied) {
        std::string_view name = pool.tools[candidates[i].tool].name;
        // Providers are told apart by name: A 0.82, A 0.81, B 0.80 becomes A 0.82, B 0.80.
        if (std::none_of(best_field.begin(), best_field.end(), [&](const auto& e) { return e.first == name; }))
            best_field.emplace_back(name, i);
    }
    // Several close fields of one provider end here, since its bound inputs are the same for each
    // of them. This also guarantees that ranked[1] exists below.
    if (best_field.size() < 2) return std::nullopt;
    struct Ranked {
        std::string_view name;
        size_t count;
        size_t field;  // candidate index
    };
    std::vector<Ranked> ranked;
    for (const auto& [name, i] : best_field) {
        int tool = candidates[i].tool;
        const std::vector<std::string>& required = pool.required_of(tool);
        py::object bound_values = bind_literals(attributes_values, pool.required_list_of(tool));
        size_t count = 0;
        // Only names among the tool's required inputs count, so a bound optional input gives no
        // advantage. Keys that are not str are skipped before their text is read.
        for (py::handle key : bound_values)
            if (PyUnicode_Check(key.ptr()) && listed(required, text_of(key))) ++count;
        ranked.push_back({name, count, i});
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.count > b.count; });
    // Counts 2, 1, 1 give a winner; 2, 2, 1 give none, and the field scores are not used to
    // separate the leaders.
    if (ranked[0].count == ranked[1].count) return std::nullopt;
    size_t winner = ranked[0].field;
    long long max_listed = py::cast<long long>(
        bound("dw_obtain_config")().attr("getint")("nlp", "merrit_log_max_candidates", py::arg("fallback") = 5));
    size_t providers = best_field.size();
    // The lambda refers to locals of this function, so it may only run before the function
    // returns.
    log_lazy(
        1,
        [&] {
            // ranked[:max_listed], as a slice reads it.
            long long n = static_cast<long long>(ranked.size());
            // With three ranked providers, a limit of 5 lists 3, 2 lists 2 and adds "and 1 more",
            // -1 lists 2, and -5 lists none.
            long long end = max_listed < 0 ? std::max(0LL, n + max_listed) : std::min(n, max_listed);
            std::string list;
            for (long long k = 0; k < end; ++k) {
                const Ranked& r = ranked[k];
                const FieldCandidate& c = candidates[r.field];
                if (k) list += ", ";
                list += std::string(r.name) + ": " + std::to_string(r.count) + " bound, field " +
                        std::string(pool.fields[c.field].text) +
                        " scored " + two_decimals(scores[r.field]);
            }
            if (n > end) list += ", and " + std::to_string(n - end) + " more";
            return "🔗 Deterministic Tool-Chaining: " + std::to_string(providers) +
                   " providers tied on output-field score; '" + std::string(ranked[0].name) +
                   "' wins by binding the most inputs from the sentence (" + list + "; provider confidence floor " +
                   two_decimals(min_confidence) + ", margin floor " + two_decimals(min_margin) + ").";
        },
        "GREEN");
    return static_cast<int>(winner);
}

std::optional<FieldCandidate> find_provider(Pool& pool, const std::string& param, const std::string& consumer,
                                            const std::vector<std::string>& exclude, double min_confidence,
                                            double min_margin, const py::object& attributes_values) {
    std::vector<FieldCandidate> candidates;
    for (size_t t = 0; t < pool.tools.size(); ++t) {
        // The consumer is skipped by name, so a tool is not chosen to supply its own input.
        if (pool.tools[t].name == consumer || listed(exclude, pool.tools[t].name)) continue;
        const ToolRecord& r = pool.details(static_cast<int>(t));
        if (!r.offers_fields) continue;
        for (int f = r.field_begin; f < r.field_end; ++f) candidates.push_back({static_cast<int>(t), f});
    }
    if (candidates.empty()) return std::nullopt;
    // A lone candidate is returned unscored, so neither the confidence nor the margin floor
    // applies to it.
    if (candidates.size() == 1) return candidates[0];
    py::list inputs(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
        PyObject* pair = pool.fields[candidates[i].field].pair.ptr();
        // PyList_SET_ITEM takes over a reference, so one is added first to leave the pool's own
        // intact. The list starts with null slots, and each must be filled before it is used.
        Py_INCREF(pair);
        PyList_SET_ITEM(inputs.ptr(), static_cast<Py_ssize_t>(i), pair);
    }
    // A parameter such as order_id is scored as "order id".
    std::vector<double> scores = combined_scores(text(blanks_for_underscores(param)), inputs);
    std::optional<int> best = select_best(scores, min_confidence, min_margin).first;
    // select_best may have refused for low confidence rather than a tie, which is why the
    // tie-break checks the confidence floor itself.
    if (!best) best = break_provider_tie(pool, candidates, scores, min_confidence, min_margin, attributes_values);
    if (!best) {
        std::vector<std::string> names;
        // Names are built in candidate order so that each lines up with its score in the
        // diagnosis.
        for (const FieldCandidate& c : candidates)
            names.push_back(std::string(pool.tools[c.tool].name) + "." + std::string(pool.fields[c.field].text));
        diagnose_rejection("Deterministic Tool-Chaining: " + std::to_string(candidates.size()) +
                               " candidate output field(s) for '" + consumer + "' parameter '" + param +
                               "' but none cleared the gates",
                           names, scores, min_confidence, min_margin);
        return std::nullopt;
    }
    return candidates[*best];
}

namespace {

std::vector<std::string> names_of(const py::object& values) {
    std::vector<std::string> names;
    for (py::handle v : values) names.push_back(text_of(v));
    return names;
}

py::object find_provider_py(const py::object& param_name, const py::object& consumer_tool, const py::object& pool,
                            const py::object& exclude_names, double min_confidence, double min_margin,
                            const py::object& attributes_values) {
    Pool records = read_pool(pool, false);
    std::string consumer = text_of(required_attr(consumer_tool, "name"));
    auto found = find_provider(records, text_of(param_name), consumer, names_of(exclude_names), min_confidence,
                               min_margin, attributes_values);
    if (!found) return py::none();
    // The indices found are turned back into the Python tool and field objects held by the local
    // pool.
    return py::make_tuple(records.tools[found->tool].tool, records.fields[found->field].obj);
}

py::object provider_tie_py(const py::object& field_candidates, const py::object& combined_scores_list,
                           double min_confidence, double min_margin, const py::object& attributes_values) {
    Pool records;
    std::vector<FieldCandidate> candidates;
    for (py::handle pair : field_candidates) {
        py::object tool = pair[py::int_(0)];
        int index = records.index_of(tool);
        records.with_fields(index);
        py::object field = pair[py::int_(1)];
        // Candidates keep the caller's order, so the index returned at the end is a position in
        // field_candidates.
        candidates.push_back({index, records.add_field(field)});
    }
    std::vector<double> scores;
    // py::float_ converts as Python's float() does, so integer scores are accepted too.
    for (py::handle v : combined_scores_list) scores.push_back(py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(v))));
    auto w = break_provider_tie(records, candidates, scores, min_confidence, min_margin, attributes_values);
    if (!w) return py::none();
    return py::int_(*w);
}

}  // namespace

void bind_providers(py::module_& m) {
    // attributes_values may be left out here but not in the tie-break binding below; None is then
    // what reaches bind_literals if a tie has to be broken.
    m.def("_find_provider_for_param", &find_provider_py, py::arg("param_name"), py::arg("consumer_tool"),
          py::arg("pool"), py::arg("exclude_names"), py::arg("min_confidence"), py::arg("min_margin"),
          py::arg("attributes_values") = py::none(),
          "The (provider tool, output field) that best supplies the parameter, or None.");
    m.def("_break_provider_tie_by_bound_inputs", &provider_tie_py, py::arg("field_candidates"),
          py::arg("combined_scores"), py::arg("min_confidence"), py::arg("min_margin"), py::arg("attributes_values"),
          "Among providers tied on output-field score, the index of the field of the one whose own inputs the "
          "sentence binds most, or None.");
}

}  // namespace kestrum::merrit
