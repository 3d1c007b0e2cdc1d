// Routing an intent text to one registered plan: semantic routing with a floor and a margin over each
// plan's name and description, else fuzzy letter similarity against the plan names alone.
#include <vector>

#include "hovand.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/py_text.hpp"

namespace kestrum::hovand {

namespace {

// chosen_name stays None until a stage picks a plan, and that alone decides whether the lexical
// stage runs. It therefore runs when semantic routing is switched off, when it rejects its best
// plan and when it fails. The two floors default to 0.5 and 50, so the returned score has to be
// read with the stage that produced it in mind.
py::tuple match_query(py::object query_text, py::object plan_registry, py::object minimum_semantic_score,
                      py::object minimum_lexical_score, py::object minimum_margin) {
    // The order matters: an empty registry or a None query is turned away before strip is called
    // on the query. The strip test then turns away text that is only whitespace.
    if (!truthy(plan_registry) || !truthy(query_text) || !truthy(query_text.attr("strip")()))
        return py::make_tuple(py::none(), 0.0);
    const bool semantic = truthy(bound("dw_obtain_config")().attr("getboolean")("nlp", "enable_nlp_using_external_libraries"));
    py::object chosen_name = py::none();
    py::object chosen_score = py::float_(0.0);
    if (semantic) {
        try {
            // names and candidates grow together, so position i means the same plan in both, and
            // the index picked from the scores can be turned back into a registry key. Skipping an
            // entry in one of them would route to the wrong plan.
            std::vector<py::object> names;
            py::list candidates;
            for (py::handle name : plan_registry) {
                py::object plan_name = py::reinterpret_borrow<py::object>(name);
                names.push_back(plan_name);
                py::object plan = plan_registry[plan_name];
                py::object description = get(plan, "description", py::str(""));
                // A description stored as null or left empty is scored as empty text, so the plan
                // still competes by its name.
                if (description.is_none() || !truthy(description)) description = py::str("");
                // Only the scored text loses its underscores: "monthly_sales_report" is compared
                // as "monthly sales report", while names keeps the original key for the result.
                candidates.append(py::make_tuple(py::str(plan_name).attr("replace")("_", " "), description));
            }
            py::object scored = bound("score_candidates_by_semantic_and_word_overlap")(query_text, candidates);
            py::list combined;
            for (py::handle triple : scored) combined.append(triple[py::int_(2)]);
            py::object pick = bound("select_best_candidate_by_combined_score")(combined, minimum_semantic_score, minimum_margin);
            py::object index = pick[py::int_(0)];
            py::object score = pick[py::int_(1)];
            // No index means that no plan passed the floor and margin. The search below serves
            // only the log line, and chosen_name stays None.
            if (index.is_none()) {
                // The top plan: the first holding the highest score.
                std::size_t top = 0;
                // The strict comparison keeps the earliest of equal scores: 0.4, 0.7, 0.7 gives
                // position 1.
                for (std::size_t i = 1; i < names.size(); ++i)
                    if (compare(combined[i], combined[top], Py_GT)) top = i;
                const std::string plan = names.empty() ? std::string() : text_of(names[top]);
                const double value = py::float_(score).cast<double>();
                log_lazy(1, [plan, value] {
                    return "⚠️ Deterministic Plan: Rejected (confidence or margin too low). Best: '" + plan + "' (" +
                           two_decimals(value) + ")";
                }, "YELLOW");
            } else {
                chosen_name = names.at(index.cast<std::size_t>());
                chosen_score = score;
                const std::string plan = text_of(chosen_name);
                const double value = py::float_(score).cast<double>();
                log_lazy(1, [plan, value] {
                    return "🎯 Deterministic Plan: Matched '" + plan + "' (Combined score: " + two_decimals(value) + ")";
                }, "GREEN");
            }
        } catch (py::error_already_set& e) {
            // Exceptions outside Exception, such as KeyboardInterrupt, go on to the caller; the
            // others only end the semantic stage.
            if (!e.matches(PyExc_Exception)) throw;
            // The error may come after a plan was already chosen, for instance from writing its
            // log line. Without this reset the lexical stage would be skipped.
            chosen_name = py::none();
            chosen_score = py::float_(0.0);
            log_line(1, "⚠️ Deterministic Plan Error: " + error_text(e), "ORANGE");
        }
    }
    if (chosen_name.is_none()) {
        py::list names;
        for (py::handle name : plan_registry) names.append(name);
        py::object match = bound("best_text_match")(query_text, names, minimum_lexical_score);
        // The result is read by position: whether there is a match, then the name, then the score.
        if (truthy(match[py::int_(0)])) {
            chosen_name = match[py::int_(1)];
            chosen_score = match[py::int_(2)];
            py::object plan = chosen_name, score = chosen_score;
            log_lazy(1, [plan, score] {
                // This closure holds Python objects and calls str on them when it is rendered, so
                // it takes the GIL, which is harmless if already held. The closures above capture
                // only a C++ string and a double.
                py::gil_scoped_acquire gil;
                return "🔎 Lexical Router: Fallback matched '" + text_of(plan) + "' (Score: " + text_of(score) + ")";
            }, "BLUE");
        }
    }
    return py::make_tuple(chosen_name, chosen_score);
}

}  // namespace

void define_matching(py::module_& m) {
    m.def("match_query_against_plan_names_and_descriptions", &match_query, py::arg("query_text"),
          py::arg("plan_registry"), py::arg("minimum_semantic_score") = 0.5, py::arg("minimum_lexical_score") = 50,
          py::arg("minimum_margin") = 0.1,
          "(plan name, score) of the plan that should answer the text, or (None, 0.0).");
}

}  // namespace kestrum::hovand
