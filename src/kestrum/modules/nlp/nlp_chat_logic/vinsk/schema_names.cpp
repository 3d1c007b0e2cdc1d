// Rewriting a sentence text so that the display labels of entity types and the unambiguous labels of
// entity attributes become their technical names: longest label first, literal and case-blind.
#include <algorithm>
#include <utility>
#include <vector>

#include "vinsk.hpp"

namespace kestrum::vinsk {

namespace {

struct Label {
    py::object label, name;
    Py_ssize_t length;  // 0 for a missing label: those come last and fail when they are replaced
};

// A list-like value counts as present: pandas isna would return an array for it, which has no
// single truth value, so only scalars reach that call.
bool missing(const py::object& pd, const py::handle& value) {
    if (value.is_none()) return true;
    if (!py::bool_(pd.attr(KS("api")).attr(KS("types")).attr(KS("is_scalar"))(value))) return false;
    return py::bool_(pd.attr(KS("isna"))(value));
}

// Counts characters, not bytes. None and a float NaN are not str, so both get 0.
Py_ssize_t text_length(const py::handle& value) {
    return py::isinstance<py::str>(value) ? py::len(value) : 0;
}

void sort_longest_first(std::vector<Label>& labels) {
    // The sort is stable, so labels of equal length keep their table order and the outcome is
    // repeatable.
    std::stable_sort(labels.begin(), labels.end(), [](const Label& a, const Label& b) { return a.length > b.length; });
}

// No word boundaries are added, so a label also matches inside a longer word.
py::object replace_literal(const py::object& re, py::object text, const Label& row) {
    log(2, "Replacing :", row.label, "with", row.name);
    py::object name = row.name;
    // A function replacement puts the technical name in verbatim, backslashes included.
    py::cpp_function verbatim([name](py::object) { return name; });
    return re.attr(KS("sub"))(re.attr(KS("escape"))(row.label), verbatim, text, py::arg("flags") = re.attr(KS("IGNORECASE")));
}

py::object replace_known_schema_names(py::object text, const py::object& entity_types,
                                      const py::object& entity_attributes) {
    py::module_ re = imported("re");
    py::object pd = state("pd");
    std::vector<Label> types;
    {
        py::list names = entity_types[py::str("ENTITY_TYPE_NAME")].attr(KS("tolist"))();
        py::list labels = entity_types[py::str("ENTITY_TYPE_NAME_LOCALE")].attr(KS("tolist"))();
        for (size_t i = 0; i < py::len(names); ++i)
            types.push_back({labels[i], names[i], text_length(labels[i])});
    }
    sort_longest_first(types);
    // Each pass works on the output of the one before, so order matters. With "order" to T1 and
    // "order line" to T2, the text "order line" becomes T2; shortest first would leave "T1 line".
    for (const auto& row : types) text = replace_literal(re, text, row);

    py::list names = entity_attributes[py::str("ENTITY_ATTR_NAME")].attr(KS("tolist"))();
    py::list labels = entity_attributes[py::str("ENTITY_ATTR_NAME_LOCALE")].attr(KS("tolist"))();
    // Distinct (name, label) pairs in first-seen order with their row counts.
    std::vector<std::pair<Label, long>> pairs;
    // Maps each pair to its index in pairs, so a repeated row raises that pair's count instead of
    // adding an entry.
    py::dict seen;
    for (size_t i = 0; i < py::len(names); ++i) {
        if (missing(pd, names[i]) || missing(pd, labels[i])) continue;
        py::tuple key = py::make_tuple(names[i], labels[i]);
        if (seen.contains(key)) {
            ++pairs[seen[key].cast<size_t>()].second;
            continue;
        }
        seen[key] = py::int_(pairs.size());
        pairs.push_back({{labels[i], names[i], text_length(labels[i])}, 1});
    }
    // Counts distinct names per label, not table rows. Rows (A, x), (A, x), (B, x), (C, y) give
    // three pairs, so x counts 2 and y counts 1.
    py::dict per_label;
    for (auto& [row, count] : pairs) {
        py::object previous = per_label.attr(KS("get"))(row.label, 0);
        per_label[row.label] = previous + py::int_(1);
    }
    std::vector<Label> attributes;
    for (auto& [row, count] : pairs) attributes.push_back(row);
    sort_longest_first(attributes);
    py::list col_name, col_label, col_count;
    for (const auto& row : attributes) {
        col_name.append(row.name);
        col_label.append(row.label);
        col_count.append(per_label[row.label]);
    }
    py::dict columns;
    columns["ENTITY_ATTR_NAME"] = col_name;
    columns["ENTITY_ATTR_NAME_LOCALE"] = col_label;
    columns["ENTITY_ATTR_NAME_LOCALE_COUNT"] = col_count;
    // The table serves the log line alone and is built only when log_to gives a target.
    if (py::object to = log_to(2)) to(2, "sorted_schema_entity_attributes :", pd.attr(KS("DataFrame"))(columns));
    // Attributes run after all entity types, on text that already holds their technical names. A
    // label shared by several names is left as it stands, since nothing here tells which is meant;
    // one repeated with the same name still counts 1 and is replaced.
    for (const auto& row : attributes)
        if (per_label[row.label].cast<long>() == 1) text = replace_literal(re, text, row);
    return text;
}

}  // namespace

void bind_schema_names(py::module_& m) {
    m.def("replace_known_schema_names", &replace_known_schema_names, py::arg("sent_in_doc_text"),
          py::arg("schema_entity_types"), py::arg("schema_entity_attributes"),
          "The text with every entity type label and every unambiguous attribute label replaced by its "
          "technical name, longest label first, literally and regardless of case.");
}

}  // namespace kestrum::vinsk
