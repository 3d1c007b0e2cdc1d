// One candidate out of a pool: meaning times shared words, then a confidence floor and a margin.
#include "ostrin.hpp"

namespace kestrum::ostrin {

namespace {

// Each result is a (semantic, overlap, product) tuple in candidate order. Because the scores are
// multiplied, a zero in either one zeroes the combined score.
py::list score_candidates(py::object query_text, py::object candidates) {
    py::list out;
    if (py::len(candidates) == 0) return out;
    py::list name_or_description;
    for (py::handle candidate : candidates) {
        py::tuple pair = py::tuple(py::reinterpret_borrow<py::object>(candidate));
        py::object description = pair.size() > 1 ? py::object(pair[1]) : py::object(py::str(""));
        // A missing, None or otherwise falsy description becomes empty text, so the scorers get a
        // uniform list of pairs.
        if (description.is_none() || !py::bool_(description)) description = py::str("");
        name_or_description.append(py::make_tuple(pair[0], description));
    }
    // Both scorers receive the same list, since the loop below pairs their results by index.
    py::list semantic = py::list(name("dw_semantic_text_scores")(query_text, name_or_description));
    py::list overlap = py::list(name("dw_word_overlap_text_scores")(query_text, name_or_description));
    for (std::size_t i = 0; i < name_or_description.size(); ++i)
        out.append(py::make_tuple(semantic[i], overlap[i], py::object(semantic[i]) * py::object(overlap[i])));
    return out;
}

// Returns (index, score), or None in place of the index when no candidate qualifies. With scores
// 0.4, 0.9, 0.7 and floor 0.5, a margin of 0.1 gives (1, 0.9), while a margin of 0.3 gives (None,
// 0.9).
py::tuple select_best(py::object combined_scores, py::object minimum_confidence, py::object minimum_margin) {
    py::list scores(combined_scores);
    if (scores.size() == 0) return py::make_tuple(py::none(), 0.0);
    std::size_t best = 0;
    // The strict comparison keeps the earliest index on a tie.
    for (std::size_t i = 1; i < scores.size(); ++i)
        if (py::object(scores[i]) > py::object(scores[best])) best = i;
    py::object best_score = scores[best];
    // A score equal to the floor passes.
    if (best_score < minimum_confidence) return py::make_tuple(py::none(), best_score);
    // A lone candidate has no rival, so the margin is skipped; past here runner_up is sure to be
    // set.
    if (scores.size() == 1) return py::make_tuple(best, best_score);
    py::object runner_up;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        if (i == best) continue;
        py::object score = scores[i];
        if (!runner_up || score > runner_up) runner_up = score;
    }
    // A tie for best leaves a gap of zero, which any positive margin rejects.
    if ((best_score - runner_up) < minimum_margin) return py::make_tuple(py::none(), best_score);
    return py::make_tuple(best, best_score);
}

}  // namespace

void bind_candidate_scoring(py::module_& m) {
    define("score_candidates_by_semantic_and_word_overlap",
           py::cpp_function(&score_candidates, py::name("score_candidates_by_semantic_and_word_overlap"), py::scope(m),
                            py::arg("query_text"), py::arg("candidates")));
    define("select_best_candidate_by_combined_score",
           py::cpp_function(&select_best, py::name("select_best_candidate_by_combined_score"), py::scope(m),
                            py::arg("combined_scores"), py::arg("minimum_confidence"), py::arg("minimum_margin")));
}

}  // namespace kestrum::ostrin
