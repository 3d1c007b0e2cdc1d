// Alternative relations in order of preference: by name length, and by how well a text names them.
#include <algorithm>
#include <numeric>

#include "kestrum/native/fuzzy.hpp"
#include "kestrum/native/fuzzy_py.hpp"
#include "ostrin.hpp"

namespace kestrum::ostrin {

namespace fz = kestrum::native::fuzzy;

namespace {

std::size_t text_length(py::handle value) {
    py::str text(value);
    return std::size_t(PyUnicode_GET_LENGTH(text.ptr()));
}

py::object order_relations_by_name_length(py::object schema_relations_df) {
    if (py::len(schema_relations_df) < 2) return schema_relations_df;
    py::list names = column(schema_relations_df, "ENTITY_RELATION_NAME");
    std::vector<std::size_t> lengths, order(names.size());
    for (py::handle n : names) lengths.push_back(text_length(n));
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] < lengths[b]; });
    py::list positions;
    for (std::size_t i : order) positions.append(i);
    return schema_relations_df.attr(KS("iloc"))[positions];
}

py::list rank_relation_names(py::object text_to_evaluate, py::object possible_relation_names) {
    py::object trimmed = text_to_evaluate.attr(KS("strip"))();
    py::list names = column(possible_relation_names, "ENTITY_RELATION_NAME");
    py::list labels = column(possible_relation_names, "ENTITY_RELATION_NAME_LOCALE");
    return rank_relation_names_of(trimmed, names, labels);
}

}  // namespace

py::list rank_relation_names_of(const py::object& trimmed, const py::list& names, const py::list& labels) {
    py::list out;
    if (names.size() == 0 || py::len(trimmed) == 0) return out;
    // Every name and label scored once; a label cell without text scores 0.
    std::vector<std::u32string> texts;
    std::vector<bool> present;
    for (const py::list* list : {&names, &labels})
        for (py::handle item : *list) {
            bool usable = !is_missing(item);
            present.push_back(usable);
            texts.push_back(usable ? fz::u32_of(py::str(item).ptr()) : std::u32string());
        }
    std::vector<int> scores(texts.size(), 0);
    {
        std::u32string query = fz::u32_of(trimmed.ptr());
        py::gil_scoped_release released;
        fz::QueryScorer scorer(query);
        std::u32string scratch;
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (present[i]) scores[i] = scorer.score(texts[i], scratch);
    }
    const std::size_t n = names.size();
    py::dict position_of;
    std::vector<int> best;
    std::vector<std::size_t> lengths;
    py::list distinct;
    for (std::size_t i = 0; i < n; ++i) {
        py::handle relation = names[i];
        int score = std::max(scores[i], scores[n + i]);
        if (position_of.contains(relation)) {
            std::size_t at = py::cast<std::size_t>(position_of[relation]);
            best[at] = std::max(best[at], score);
        } else {
            position_of[relation] = distinct.size();
            distinct.append(relation);
            best.push_back(score);
            lengths.push_back(text_length(relation));
        }
    }
    std::vector<std::size_t> order(best.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return best[a] != best[b] ? best[a] > best[b] : lengths[a] < lengths[b];
    });
    for (std::size_t i : order) out.append(distinct[i]);
    return out;
}

void bind_relation_ranking(py::module_& m) {
    define("order_relations_by_name_length",
           py::cpp_function(&order_relations_by_name_length, py::name("order_relations_by_name_length"), py::scope(m),
                            py::arg("schema_relations_df")));
    define("rank_relation_names_by_text_match",
           py::cpp_function(&rank_relation_names, py::name("rank_relation_names_by_text_match"), py::scope(m),
                            py::arg("text_to_evaluate"), py::arg("possible_relation_names")));
}

}  // namespace kestrum::ostrin
