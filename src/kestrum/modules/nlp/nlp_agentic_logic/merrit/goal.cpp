// Goal-tool selection: the API tool whose name and description best match the ask, with its route
// siblings left out of the comparison and a purpose-built tool preferred over the generic CRUD tools
// that scored close to it.
#include <algorithm>
#include <numeric>

#include "merrit.hpp"

namespace kestrum::merrit {

namespace {

// Strict > keeps the earliest of equal scores: {0.4, 0.7, 0.7} gives 1. An empty list gives 0,
// which indexes nothing, so a caller checks for emptiness first.
size_t first_max(const std::vector<double>& scores) {
    size_t best = 0;
    for (size_t i = 1; i < scores.size(); ++i)
        if (scores[i] > scores[best]) best = i;
    return best;
}

std::vector<double> doubles(const py::handle& values) {
    std::vector<double> out;
    for (py::handle v : values) {
        double d = PyFloat_AsDouble(v.ptr());
        // PyFloat_AsDouble returns -1.0 both for a real -1.0 and for a failure; only the pending
        // Python error tells them apart.
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        out.push_back(d);
    }
    return out;
}

// Borrowed views, one per tool in pool order: they stay valid only as long as the pool's records
// keep the group texts alive.
std::vector<std::string_view> groups_of(const Pool& pool) {
    std::vector<std::string_view> g;
    g.reserve(pool.tools.size());
    for (const ToolRecord& t : pool.tools) g.push_back(t.route_group);
    return g;
}

}  // namespace

// Returns pool indices in ascending order. Groups and scores run in parallel, one entry per tool.
// With groups {"a", "a", "", "b"} and scores {0.9, 0.8, 0.7, 0.1}, tool 0 wins, its sibling 1 is
// dropped and {0, 2, 3} remains. Without this, a sibling scoring close to the winner could fail
// the margin gate for both.
std::vector<int> indices_without_route_siblings(const std::vector<std::string_view>& groups,
                                                const std::vector<double>& scores) {
    std::vector<int> kept;
    if (scores.empty()) return kept;
    size_t winner = first_max(scores);
    std::string_view group = groups[winner];
    // An empty group means the winner has no siblings, so nothing is dropped; otherwise all
    // ungrouped tools would count as siblings of each other.
    for (size_t i = 0; i < groups.size(); ++i)
        if (group.empty() || i == winner || groups[i] != group) kept.push_back(static_cast<int>(i));
    return kept;
}

// Runs after the ordinary gate has refused. The vectors other than `kept` are indexed by pool
// index, and so is the result: it is not a position in `kept`. With a margin of 0.05, a generic
// tool at 0.80 and a purpose-built one at 0.78 are tied, and the second is returned. None leaves
// the refusal standing.
std::optional<int> break_goal_tie(const std::vector<std::string_view>& groups, const std::vector<bool>& generic,
                                  const std::vector<std::string_view>& names, const std::vector<int>& kept,
                                  const std::vector<double>& scores, double min_confidence, double min_margin) {
    if (kept.empty()) return std::nullopt;
    double top = scores[kept[0]];
    for (int i : kept) top = std::max(top, scores[i]);
    // Only the top score is held to the floor. With a floor of 0.70 and a margin of 0.05, a
    // generic 0.71 lets a purpose-built 0.69 win.
    if (top < min_confidence) return std::nullopt;
    std::vector<int> tied, purpose;
    // The comparison is strict, so a tool exactly one margin below the top is not tied. With a
    // margin of 0 not even the top tool is, and the function returns none.
    for (int i : kept)
        if (top - scores[i] < min_margin) tied.push_back(i);
    for (int i : tied)
        if (!generic[i]) purpose.push_back(i);
    // The preference needs both kinds among the tied tools: with no purpose-built tool there is
    // nothing to prefer, and with no generic one there is nothing to prefer it over.
    if (purpose.empty() || purpose.size() == tied.size()) return std::nullopt;
    int winner = purpose[0];
    for (int i : purpose)
        if (scores[i] > scores[winner]) winner = i;
    // Several purpose-built tools may be tied only when they all share the winner's non-empty
    // route group. Two from different groups, or two without a group, remain ambiguous and give
    // none.
    std::string_view group = groups[winner];
    for (int i : purpose)
        if (i != winner && (group.empty() || groups[i] != group)) return std::nullopt;
    size_t crud = tied.size() - purpose.size();
    log_lazy(
        1,
        [&] {
            return "🎯 Deterministic Tool-Chaining: '" + std::string(names[winner]) + "' (" + two_decimals(scores[winner]) +
                   ") tied with " + std::to_string(crud) + " generic CRUD tool(s) within the " +
                   two_decimals(min_margin) + " margin floor; the purpose-built tool wins.";
        },
        "GREEN");
    return winner;
}

// Explains a refusal already made and decides nothing itself. Names and scores must be parallel.
// The confidence floor is tested before the margin, so a best score that misses both is reported
// as too low.
void diagnose_rejection(const std::string& prefix, const std::vector<std::string>& names,
                        const std::vector<double>& scores, double min_confidence, double min_margin) {
    if (scores.empty()) return;
    log_lazy(
        1,
        [&] {
            std::vector<size_t> order(scores.size());
            std::iota(order.begin(), order.end(), 0);
            // Indices are sorted rather than scores, which keeps names and scores aligned.
            // Stability leaves equal scores in their given order: {0.5, 0.8, 0.8} gives 1, 2, 0,
            // so the best is the same one first_max would pick.
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
            size_t best = order[0];
            std::string reason;
            if (scores[best] < min_confidence) {
                reason = "confidence " + two_decimals(scores[best]) + " < floor " + two_decimals(min_confidence);
            } else if (order.size() == 1) {
                // A single candidate above the floor has no runner-up, hence no margin to quote.
                reason = "rejected";
            } else {
                size_t runner = order[1];
                reason = "margin " + two_decimals(scores[best] - scores[runner]) + " < floor " +
                         two_decimals(min_margin) + " against runner-up '" + names[runner] + "' (" +
                         two_decimals(scores[runner]) + ")";
            }
            return "⚠️ " + prefix + ". Best: '" + names[best] + "' (" + two_decimals(scores[best]) + ") -- " +
                   reason + ".";
        },
        "YELLOW");
}

// Two index spaces meet here: `scores`, `groups`, `generic` and `names` go by pool index, while
// `kept_scores` and the gate's position go by place in `kept`. The index returned is a pool index,
// and the best score comes back even when no tool is chosen.
std::pair<std::optional<int>, double> select_goal(const py::object& query, Pool& pool, double min_confidence,
                                                  double min_margin) {
    if (pool.tools.empty()) return {std::nullopt, 0.0};
    py::list pairs(pool.tools.size());
    for (size_t i = 0; i < pool.tools.size(); ++i) {
        const ToolRecord& t = pool.tools[i];
        PyObject* pair = PyTuple_New(2);
        if (!pair) throw py::error_already_set();
        // PyTuple_SET_ITEM takes over a reference, so each slot gets a released copy and the
        // record keeps its own.
        PyTuple_SET_ITEM(pair, 0, py::object(t.name_text).release().ptr());
        PyTuple_SET_ITEM(pair, 1, py::object(t.description).release().ptr());
        // Only exact str qualifies: an instance of a subclass can hold references of its own and
        // so be part of a cycle.
        if (PyUnicode_CheckExact(t.name_text.ptr()) && PyUnicode_CheckExact(t.description.ptr()))
            PyObject_GC_UnTrack(pair);  // two texts: never part of a cycle
        // The list starts with null slots and this call takes over `pair`; every slot must be
        // filled before Python code sees the list.
        PyList_SET_ITEM(pairs.ptr(), static_cast<Py_ssize_t>(i), pair);
    }
    std::vector<double> scores = combined_scores(query, pairs);
    std::vector<std::string_view> groups = groups_of(pool);
    std::vector<int> kept = indices_without_route_siblings(groups, scores);
    std::vector<double> kept_scores;
    kept_scores.reserve(kept.size());
    for (int i : kept) kept_scores.push_back(scores[i]);
    auto [position, best] = select_best(kept_scores, min_confidence, min_margin);
    if (position) {
        // Position back to pool index: with kept {0, 2, 3}, position 1 is tool 2.
        const ToolRecord& goal = pool.tools[kept[*position]];
        // A plain copy for the lambda, since a structured binding cannot be captured before C++20.
        double score = best;
        log_lazy(
            1,
            [&] {
                return "🎯 Deterministic Tool-Chaining: goal tool '" + std::string(goal.name) + "' (combined score " +
                       two_decimals(score) + ").";
            },
            "GREEN");
        return {kept[*position], best};
    }
    std::vector<bool> generic;
    std::vector<std::string_view> names;
    generic.reserve(pool.tools.size());
    names.reserve(pool.tools.size());
    for (const ToolRecord& t : pool.tools)
        generic.push_back(truthy(optional_attr(t.tool, "dw_tool_is_generic_crud"))), names.push_back(t.name);
    // The tie-break takes the full `scores`, because the entries of `kept` are pool indices. The
    // score returned with its winner is that tool's own, which can be lower than `best`.
    if (auto w = break_goal_tie(groups, generic, names, kept, scores, min_confidence, min_margin))
        return {*w, scores[*w]};
    std::vector<std::string> kept_names;
    // Built in the order of `kept` to match `kept_scores`, so a dropped sibling is never named as
    // the runner-up.
    for (int i : kept) kept_names.emplace_back(names[i]);
    diagnose_rejection("Deterministic Tool-Chaining: no goal tool cleared the gates for '" + text_of(query) + "'",
                       kept_names, kept_scores, min_confidence, min_margin);
    return {std::nullopt, best};
}

namespace {

py::tuple select_goal_py(const py::object& query, const py::object& pool, double min_confidence, double min_margin) {
    // Names and descriptions are requested because select_goal hands both to the scorer.
    Pool records = read_pool(pool, true);
    auto [index, score] = select_goal(query, records, min_confidence, min_margin);
    if (!index) return py::make_tuple(py::none(), score);
    return py::make_tuple(records.tools[*index].tool, score);
}

// The views point into `texts`, so the caller's vector must outlive them; a temporary would leave
// them dangling once the full expression ends.
std::vector<std::string_view> views_of(const std::vector<std::string>& texts) {
    return std::vector<std::string_view>(texts.begin(), texts.end());
}

py::list siblings_py(const py::object& pool, const py::object& scores) {
    std::vector<std::string> groups;
    for (py::handle t : pool) {
        py::object g = optional_attr(t, "dw_tool_route_group");
        // None becomes an empty text. Its str() would be "None", which would put all ungrouped
        // tools into one group.
        groups.push_back(g.is_none() ? std::string() : text_of(g));
    }
    py::list out;
    for (int i : indices_without_route_siblings(views_of(groups), doubles(scores))) out.append(i);
    return out;
}

// `kept` holds positions in `pool`, and `scores` has one entry per tool of the pool, not per kept
// tool. The result is a pool position as well.
py::object goal_tie_py(const py::object& pool, const py::object& kept, const py::object& scores,
                       double min_confidence, double min_margin) {
    std::vector<std::string> groups, names;
    std::vector<bool> generic;
    for (py::handle t : pool) {
        py::object g = optional_attr(t, "dw_tool_route_group");
        groups.push_back(g.is_none() ? std::string() : text_of(g));
        generic.push_back(truthy(optional_attr(t, "dw_tool_is_generic_crud")));
        names.push_back(text_of(required_attr(t, "name")));
    }
    std::vector<int> kept_indices;
    for (py::handle k : kept) kept_indices.push_back(py::cast<int>(k));
    auto w = break_goal_tie(views_of(groups), generic, views_of(names), kept_indices, doubles(scores), min_confidence,
                            min_margin);
    if (!w) return py::none();
    return py::int_(*w);
}

void diagnose_py(const std::string& prefix, const py::object& names, const py::object& scores,
                 double min_confidence, double min_margin) {
    std::vector<std::string> texts;
    for (py::handle n : names) texts.push_back(text_of(n));
    diagnose_rejection(prefix, texts, doubles(scores), min_confidence, min_margin);
}

}  // namespace

// The adapters turn Python arguments into records, vectors and views, so Python callers and
// select_goal run the same rules.
void bind_goal(py::module_& m) {
    m.def("_select_goal_tool", &select_goal_py, py::arg("query_text"), py::arg("pool"), py::arg("min_confidence"),
          py::arg("min_margin"), "The goal tool of an ask and its combined score, or (None, the best score).");
    m.def("_indices_without_route_siblings", &siblings_py, py::arg("pool"), py::arg("combined_scores"),
          "The pool indices compared by the gates: every tool but the top tool's route siblings.");
    m.def("_break_goal_tie_by_preferring_purpose_built", &goal_tie_py, py::arg("pool"), py::arg("kept"),
          py::arg("combined_scores"), py::arg("min_confidence"), py::arg("min_margin"),
          "The purpose-built tool that wins a tie with generic CRUD tools, or None.");
    m.def("_diagnose_rejection", &diagnose_py, py::arg("log_prefix"), py::arg("names"), py::arg("combined_scores"),
          py::arg("min_confidence"), py::arg("min_margin"), "Logs which candidate scored best and which gate it missed.");
}

}  // namespace kestrum::merrit
