// Relations of a composed sentence schema: one relation kept for each pair of different entity types.
#include <algorithm>
#include <numeric>

#include "ostrin.hpp"

namespace kestrum::ostrin {

namespace {

py::object trimmed_lower(py::handle value) { return py::str(value).attr("strip")().attr("lower")(); }

py::list keep_one_relation_per_entity_pair(py::object schema_relations_list) {
    Logger log;
    struct Entry {
        py::object element;
        py::object first, second;  // the pair in ascending order; none when the element has no pair
        bool paired = false;
        long group = -1;
    };
    std::vector<Entry> entries;
    py::dict group_of;  // (first, second) -> group number
    std::vector<std::vector<std::size_t>> groups;
    for (py::handle element : schema_relations_list) {
        Entry e;
        e.element = py::reinterpret_borrow<py::object>(element);
        py::object s = trimmed_lower(element.attr("schema_relation_subject_name"));
        py::object o = trimmed_lower(element.attr("schema_relation_object_name"));
        if (!s.equal(o) && py::len(s) > 0 && py::len(o) > 0) {
            bool ordered = PyObject_RichCompareBool(s.ptr(), o.ptr(), Py_LE) == 1;
            e.first = ordered ? s : o;
            e.second = ordered ? o : s;
            e.paired = true;
            py::tuple key = py::make_tuple(e.first, e.second);
            if (!group_of.contains(key)) {
                group_of[key] = groups.size();
                groups.emplace_back();
            }
            e.group = py::cast<long>(group_of[key]);
            groups[std::size_t(e.group)].push_back(entries.size());
        }
        entries.push_back(std::move(e));
    }
    std::vector<PyObject*> kept_of(groups.size(), nullptr);
    py::object position = name("relation_candidate_position");
    for (std::size_t g = 0; g < groups.size(); ++g) {
        std::vector<std::size_t> alternatives = groups[g];
        std::vector<std::size_t> lengths;
        for (std::size_t i : alternatives)
            lengths.push_back(
                std::size_t(py::len(py::str(entries[i].element.attr("schema_relation_name")))));
        std::vector<std::size_t> order(alternatives.size());
        std::iota(order.begin(), order.end(), std::size_t(0));
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] < lengths[b]; });
        std::size_t at = py::cast<std::size_t>(position(alternatives.size()));
        kept_of[g] = entries[alternatives[order[at]]].element.ptr();
    }
    py::list kept;
    for (const Entry& e : entries) {
        if (!e.paired || e.element.ptr() == kept_of[std::size_t(e.group)]) {
            kept.append(e.element);
            continue;
        }
        log(1, "Skipping alternative relation between the same entity types:", e.element.attr("schema_relation_name"),
            "among", e.first, e.second);
    }
    return kept;
}

}  // namespace

void bind_relation_context(py::module_& m) {
    define("keep_one_relation_per_entity_pair",
           py::cpp_function(&keep_one_relation_per_entity_pair, py::name("keep_one_relation_per_entity_pair"),
                            py::scope(m), py::arg("schema_relations_list")));
}

}  // namespace kestrum::ostrin
