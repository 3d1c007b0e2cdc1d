// The fuzzy tier (best_text_match) and the word-by-word tier over names and labels.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include "kestrum/native/fuzzy.hpp"
#include "kestrum/native/fuzzy_py.hpp"
#include "ostrin.hpp"

namespace kestrum::ostrin {

namespace fz = kestrum::native::fuzzy;

// Splits a Python sequence into three parallel arrays where index i means the same cell in each,
// so a missing cell still takes a slot with an empty text and a false flag. A real list is shared
// rather than copied, while another iterable is first turned into a new list.
Candidates candidates_of(py::handle list) {
    Candidates out;
    out.objects = py::list(py::reinterpret_borrow<py::object>(list));
    out.texts.reserve(out.objects.size());
    out.present.reserve(out.objects.size());
    for (py::handle item : out.objects) {
        // A missing cell is no candidate: it is never scored nor returned.
        if (is_missing(item)) {
            out.texts.emplace_back();
            out.present.push_back(false);
            continue;
        }
        if (PyUnicode_Check(item.ptr())) {
            out.texts.push_back(fz::u32_of(item.ptr()));
        } else {
            // A cell that is not text is scored by its str() form, but the original object stays
            // in `objects` and is what a match returns: the number 42 is scored as "42" and handed
            // back as 42.
            py::str text(item);
            out.texts.push_back(fz::u32_of(text.ptr()));
        }
        out.present.push_back(true);
    }
    return out;
}

// Returns (success, matched, score) with three outcomes. Nothing to score gives (false, "", 0), a
// best score under the threshold gives (false, None, 0), and otherwise the winning original object
// comes back with its score. A score equal to the threshold counts as a match.
py::tuple best_text_match_core(const std::u32string& trimmed, py::handle trimmed_obj, const Candidates& cands,
                               double threshold, const Logger& log) {
    std::vector<int> scores(cands.texts.size(), 0);
    std::vector<std::size_t> order;
    bool any = false;
    for (bool p : cands.present) any = any || p;
    if (any && !trimmed.empty()) {
        // The interpreter lock is dropped for the scoring, so nothing in this block may touch a
        // Python object; it works on the UTF-32 copies, the flags and the score array only.
        py::gil_scoped_release released;
        fz::QueryScorer scorer(trimmed);
        std::u32string scratch;
        for (std::size_t i = 0; i < cands.texts.size(); ++i) {
            if (!cands.present[i]) continue;
            scores[i] = scorer.score(cands.texts[i], scratch);
            order.push_back(i);
        }
        // The five best, ties in list order.
        std::size_t keep = std::min<std::size_t>(5, order.size());
        // The index is part of the comparison because partial_sort is not stable. Scores 90, 95,
        // 95 give the order 1, 2, 0, so the earlier of two equal candidates wins.
        std::partial_sort(order.begin(), order.begin() + long(keep), order.end(), [&](std::size_t a, std::size_t b) {
            return scores[a] != scores[b] ? scores[a] > scores[b] : a < b;
        });
        order.resize(keep);
    }
    bool success = false;
    py::object matched = py::str("");
    int score = 0;
    if (!order.empty()) {
        std::size_t best = order.front();
        score = scores[best];
        if (double(score) < threshold) {
            matched = py::none();
            score = 0;
        } else {
            success = true;
            matched = cands.objects[best];
        }
    }
    // The guard spares building the list of tuples when the level is off. The listed scores are
    // the raw ones, so they can be above zero even where the returned score was reset to 0.
    if (log.enabled(3)) {
        py::list matches;
        for (std::size_t i : order) matches.append(py::make_tuple(cands.objects[i], scores[i]));
        log(3, "matches for:", trimmed_obj, matches);
        log(3, "best_match_text:", matched, "match_probability:", score);
    }
    return py::make_tuple(success, matched, score);
}

// Gives just the score that best_text_match_core would return, from texts already converted and
// without any Python object. `texts` and `present` must be parallel. An empty query, no present
// cell and a best score under the threshold all give 0.
int best_score_core(const std::u32string& trimmed, const std::vector<std::u32string>& texts,
                    const std::vector<bool>& present, double threshold) {
    if (trimmed.empty()) return 0;
    fz::QueryScorer scorer(trimmed);
    std::u32string scratch;
    // Stays -1 when no cell is present; the separate test for it below keeps a zero or negative
    // threshold from letting -1 out as a score.
    int best = -1;
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (present[i]) best = std::max(best, scorer.score(texts[i], scratch));
    if (best < 0 || double(best) < threshold) return 0;
    return best;
}

namespace {

// Only the query is stripped; candidates are scored with whatever spaces they carry.
py::tuple best_text_match(py::object text, py::object candidates, py::object threshold) {
    Logger log;
    py::object trimmed = text.attr(KS("strip"))();
    double limit = py::cast<double>(threshold);
    Candidates cands = candidates_of(candidates);
    return best_text_match_core(fz::u32_of(trimmed.ptr()), trimmed, cands, limit, log);
}

double round_half_even(double v) { return std::nearbyint(v); }

// The walk over names and labels with every percentage computed in C++ (all cells texts or missing).
bool word_by_word_native(const py::object& term, const py::list& name_list, const py::list& label_list, bool with_labels,
                         double limit, std::vector<double>& name_p, std::vector<double>& label_p) {
    // False means this route cannot serve the input, here or at a cell that is neither text nor
    // missing. The output vectors are filled only at the very end, so they are untouched on false
    // and the caller can take the Python route.
    if (!PyUnicode_Check(term.ptr())) return false;
    std::vector<std::u32string> texts;
    std::vector<int> name_at, label_at;  // index into texts, -1 for a missing cell
    auto add = [&](py::handle cell, std::vector<int>& at) {
        if (is_missing(cell)) {
            at.push_back(-1);
            return true;
        }
        if (!PyUnicode_Check(cell.ptr())) return false;
        at.push_back(int(texts.size()));
        texts.push_back(fz::u32_of(cell.ptr()));
        return true;
    };
    for (py::handle n : name_list)
        if (!add(n, name_at)) return false;
    // Labels pair with names by position, so the label list must be at least as long as the name
    // list; extra labels are ignored.
    if (with_labels)
        for (std::size_t i = 0; i < name_list.size(); ++i)
            if (!add(label_list[i], label_at)) return false;
    std::u32string query = fz::u32_of(term.ptr());
    std::vector<double> p(texts.size(), 0.0);
    {
        py::gil_scoped_release released;
        WordOverlapQuery overlap(query, limit);
        // Keys compare by content, so a repeated name or label is scored once. `texts` must not
        // grow from here on, or the views would dangle.
        std::unordered_map<std::u32string_view, double> memo;  // views into `texts`, which outlives it
        memo.reserve(texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            auto it = memo.find(texts[i]);
            if (it == memo.end()) it = memo.emplace(texts[i], overlap.percentage(texts[i])).first;
            p[i] = it->second;
        }
    }
    for (int at : name_at) name_p.push_back(at < 0 ? 0.0 : p[std::size_t(at)]);
    for (int at : label_at) label_p.push_back(at < 0 ? 0.0 : p[std::size_t(at)]);
    return true;
}

// Takes the C++ route when it is available and the cells allow it, else asks the Python percentage
// function text by text. Both loops apply the same selection rule, so a change to one belongs in
// the other. With nothing above zero the result is (0, " ", false).
py::tuple best_word_by_word_name_or_label_match(py::object term, py::object names, py::object labels,
                                                py::object threshold) {
    {
        Logger log;
        if (word_overlap_is_native(log)) {
            py::list name_list(names);
            py::list label_list = labels.is_none() ? py::list() : py::list(labels);
            std::vector<double> name_p, label_p;
            if (word_by_word_native(term, name_list, label_list, !labels.is_none(), py::cast<double>(threshold),
                                    name_p, label_p)) {
                long best = 0;
                py::object matched = py::str(" ");
                bool from_label = false;
                for (std::size_t i = 0; i < name_list.size(); ++i) {
                    double p = name_p[i];
                    // The raw percentage is compared with the rounded best. After 66.6 is kept as
                    // 67, a later 66.8 does not replace it; after 66.4 is kept as 66, a later 66.4
                    // does.
                    if (p > double(best)) {
                        best = long(round_half_even(p));
                        matched = name_list[i];
                        from_label = false;
                    }
                    if (!labels.is_none()) {
                        double q = label_p[i];
                        // The second test makes a tie go to the name: with p and q both 66.4, best
                        // is already 66, so q would pass the first test alone.
                        if (q > double(best) && q > p) {
                            best = long(round_half_even(q));
                            matched = label_list[i];
                            from_label = true;
                        }
                    }
                }
                return py::make_tuple(best, matched, from_label);
            }
        }
    }
    py::dict memo;
    py::object percentage_of = name("dw_words_within_other_words_percentage");
    auto percentage = [&](py::handle text) -> double {
        if (is_missing(text)) return 0.0;  // a missing name or label cell scores nothing
        if (memo.contains(text)) return py::cast<double>(memo[text]);
        py::object p = percentage_of(term, text, threshold);
        // Keeps the Python result per distinct text, so repeated cells cost one call into Python.
        memo[text] = p;
        return py::cast<double>(p);
    };
    py::list name_list(names);
    py::list label_list = labels.is_none() ? py::list() : py::list(labels);
    long best = 0;
    py::object matched = py::str(" ");
    bool from_label = false;
    for (std::size_t i = 0; i < name_list.size(); ++i) {
        double p = percentage(name_list[i]);
        if (p > double(best)) {
            best = long(round_half_even(p));
            matched = name_list[i];
            from_label = false;
        }
        if (!labels.is_none()) {
            py::object label = label_list[i];
            double q = percentage(label);
            if (q > double(best) && q > p) {
                best = long(round_half_even(q));
                matched = label;
                from_label = true;
            }
        }
    }
    return py::make_tuple(best, matched, from_label);
}

}  // namespace

// Calls the C++ function directly while is_own holds for the name; otherwise the call goes to
// whatever name() finds.
py::tuple call_best_text_match(py::handle text, py::handle candidates, py::handle threshold) {
    if (is_own("best_text_match"))
        return best_text_match(py::reinterpret_borrow<py::object>(text), py::reinterpret_borrow<py::object>(candidates),
                               py::reinterpret_borrow<py::object>(threshold));
    return name("best_text_match")(text, candidates, threshold);
}

// The argument names are part of the Python interface: renaming one breaks callers that pass it by
// keyword.
void bind_text_match(py::module_& m) {
    define("best_text_match", py::cpp_function(&best_text_match, py::name("best_text_match"), py::scope(m),
                                               py::arg("text_to_evaluate"), py::arg("list_of_texts_to_choose_from"),
                                               py::arg("match_probability_threshold")));
    define("best_word_by_word_name_or_label_match",
           py::cpp_function(&best_word_by_word_name_or_label_match, py::name("best_word_by_word_name_or_label_match"),
                            py::scope(m), py::arg("term"), py::arg("names"), py::arg("labels"),
                            py::arg("match_probability_threshold")));
}

}  // namespace kestrum::ostrin
