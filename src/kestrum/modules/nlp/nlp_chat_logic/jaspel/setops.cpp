// Set operations over a chat's datasets: recognised by canonical keywords of the synonyms table,
// then intersect (inner joins on shared entity columns), join (cross join where nothing is shared,
// within a row bound) and union (stacked, duplicates removed).
#include "jaspel.hpp"

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

#include <string>
#include <vector>

namespace kestrum::jaspel {

namespace {

constexpr long long kDefaultMaxJoinRows = 1000000;

// The operation of the first set keyword among the tokens: intersect, then unify, then join.
const char* operation_of(const std::vector<std::string>& tokens) {
    static const std::pair<const char*, const char*> order[] = {
        {"intersect", "intersect"}, {"unify", "union"}, {"join", "join"}};
    // The keyword is the outer loop, so precedence beats word order: the tokens join, intersect
    // give intersect. The keyword unify is reported as union.
    for (const auto& [keyword, operation] : order) {
        for (const auto& token : tokens) {
            if (token == keyword) return operation;
        }
    }
    return nullptr;
}

// Two or more mentioned names are combined, in publication order; otherwise the last two published.
std::vector<std::size_t> chosen_positions(const std::vector<bool>& mentioned) {
    std::vector<std::size_t> picked;
    for (std::size_t i = 0; i < mentioned.size(); ++i) {
        if (mentioned[i]) picked.push_back(i);
    }
    // Three datasets with the first and third mentioned give positions 0 and 2. A single mention
    // is not enough to combine and is discarded: with four datasets and just the second one named,
    // positions 2 and 3 are used.
    if (picked.size() >= 2) return picked;
    picked.clear();
    std::size_t n = mentioned.size();
    // With fewer than two datasets this starts at 0 instead of wrapping below zero, and the caller
    // turns the short list away.
    for (std::size_t i = n >= 2 ? n - 2 : 0; i < n; ++i) picked.push_back(i);
    return picked;
}

// Finds the action keyword, picks the datasets and runs the matching executor. None means that the
// sentence was not handled as a set operation, whether for lack of a keyword, of two datasets or
// of a result.
py::object try_execute_dataset_set_operation(py::object sentence_text, py::object registry, py::object locale,
                                             py::object synonyms_df) {
    if (sentence_text.is_none() || !truthy(sentence_text) || !is_registry(registry)) return py::none();
    py::object identify = py::module_::import("kestrum.modules.nlp.nlp_chat_logic.ostrin").attr(KS("identify_keywords"));
    py::list types;
    types.append("action_to_execute");
    py::object found = identify(locale, sentence_text, py::arg("include_keyword_types") = types,
                                py::arg("synonyms_df") = synonyms_df);
    py::object first = found[py::int_(0)];
    std::vector<std::string> tokens;
    if (!first.is_none() && truthy(first)) {
        for (py::handle token : py::str(first).attr(KS("split"))()) tokens.push_back(text_of(token));
    }
    const char* operation = operation_of(tokens);
    if (operation == nullptr) return py::none();

    py::list names = registry.attr(KS("names"))();
    py::module_ re = py::module_::import("re");
    std::vector<bool> mentioned;
    for (py::handle name : names) {
        // The name is escaped and must stand as a whole word. An underscore counts as a word
        // character, so "join sales_2 and orders" mentions sales_2 but not sales. Case is ignored,
        // unlike in the registry's own lookup.
        std::string pattern = "\\b" + text_of(re.attr(KS("escape"))(name)) + "\\b";
        mentioned.push_back(!re.attr(KS("search"))(pattern, sentence_text, re.attr(KS("IGNORECASE"))).is_none());
    }
    py::list chosen;
    for (std::size_t i : chosen_positions(mentioned)) chosen.append(names[i]);
    if (chosen.size() < 2) return py::none();
    const char* executor = std::string(operation) == "intersect" ? "intersect_datasets"
                           : std::string(operation) == "union" ? "union_datasets"
                                                               : "join_datasets";
    // The executor is fetched by name from the module, so these strings must match the names given
    // to m.def in bind_setops.
    py::object table = state(executor)(registry, chosen);
    if (table.is_none()) return py::none();
    return py::make_tuple(operation, table, chosen);
}

// Columns tagged with the same entity type on both sides take precedence, and equal column names
// count just when there is no such pair. If both sides tag customer_eid as Customer and also have
// region, the key is customer_eid alone, and the merge keeps both regions as region_x and
// region_y.
py::list shared_entity_columns(py::object left, py::object right) {
    py::list keys;
    py::object left_types = left.attr(KS("entity_type_map"));
    py::object right_types = right.attr(KS("entity_type_map"));
    py::object right_columns = right.attr(KS("df")).attr(KS("columns"));
    if (!left_types.is_none()) {
        for (py::handle pair : left_types.attr(KS("items"))()) {
            py::object column = pair[py::int_(0)];
            py::object type = pair[py::int_(1)];
            if (right_types.is_none() || PySequence_Contains(right_types.ptr(), column.ptr()) != 1) continue;
            if (!py::object(right_types[column]).equal(type)) continue;
            // A tag may name a column that the frame does not have, and merging on it would raise,
            // so the right-hand frame is checked as well.
            if (PySequence_Contains(right_columns.ptr(), column.ptr()) != 1) continue;
            keys.append(column);
        }
    }
    if (!keys.empty()) return keys;
    for (py::handle column : left.attr(KS("df")).attr(KS("columns"))) {
        if (PySequence_Contains(right_columns.ptr(), column.ptr()) == 1) keys.append(column);
    }
    return keys;
}

// Unknown names are dropped without an error, which is why callers count the records found and not
// the names they passed.
std::vector<py::object> resolved(const py::object& registry, const py::object& names) {
    std::vector<py::object> datasets;
    for (py::handle name : names) {
        py::object dataset = registry.attr(KS("get"))(name);
        if (!dataset.is_none()) datasets.push_back(dataset);
    }
    return datasets;
}

// A failing config lookup raises a Python error and a value that is no integer a cast error; both
// lead to the default, so the bound on cross joins does not disappear.
long long max_join_rows() {
    try {
        py::object value = state("dw_obtain_config")().attr(KS("getint"))("nlp", "named_dataset_max_join_rows",
                                                                      py::arg("fallback") = kDefaultMaxJoinRows);
        return py::cast<long long>(value);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return kDefaultMaxJoinRows;
    } catch (py::cast_error&) {
        return kDefaultMaxJoinRows;
    }
}

// Folds the datasets from left to right into one table, joining each with the result so far. The
// flag decides what happens where no column is shared: a cross join, or leaving that dataset out.
py::object combine(py::object registry, py::object names, bool cross_when_unshared) {
    std::vector<py::object> datasets = resolved(registry, names);
    if (datasets.size() < 2) return py::none();
    py::object merge = state("pd").attr(KS("merge"));
    py::object record = state("NamedDataset");
    py::object shared = state("_shared_entity_columns");
    py::object table = datasets[0].attr(KS("df"));
    py::dict types;
    py::object first_types = datasets[0].attr(KS("entity_type_map"));
    if (!first_types.is_none()) types = py::module_::import("builtins").attr(KS("dict"))(first_types);  // a copy of its own
    for (std::size_t i = 1; i < datasets.size(); ++i) {
        const py::object& dataset = datasets[i];
        // The accumulated table is wrapped in a temporary record because the key search expects
        // datasets with a frame and types. This record is not registered.
        py::object left = record(py::arg("name") = "__left__", py::arg("df") = table, py::arg("source_method") = py::none(),
                                 py::arg("source_sentence_eid") = py::none(), py::arg("entity_type_map") = types);
        py::list keys = shared(left, dataset);
        py::object right = dataset.attr(KS("df"));
        if (keys.empty()) {
            if (!cross_when_unshared) {
                log_line(1, "intersect_datasets: no shared columns between accumulated result and '" +
                                text_of(dataset.attr(KS("name"))) + "', skipping it");
                // Table and types stay as they were, so the next dataset is compared with the same
                // accumulated result.
                continue;
            }
            long long bound = max_join_rows();
            // Python ints: the product of two row counts cannot overflow.
            py::object rows = py::int_(py::len(table)) * py::int_(py::len(right));
            // Tested before merging, because a cross join would build all its rows first. With the
            // default bound, 2000 by 600 rows is 1,200,000 and is refused, while 1000 by 1000
            // equals the bound and is allowed. Inner joins are not checked.
            if (truthy(py::reinterpret_steal<py::object>(PyObject_RichCompare(rows.ptr(), py::int_(bound).ptr(), Py_GT)))) {
                log_line(1, "join_datasets: a cross join of " + text_of(rows) + " rows with '" +
                                text_of(dataset.attr(KS("name"))) + "' is above named_dataset_max_join_rows (" +
                                std::to_string(bound) + "); no result");
                // Gives up the whole join instead of returning the part combined so far, which
                // would look like a complete answer.
                return py::none();
            }
            table = merge(table, right, py::arg("how") = "cross");
        } else {
            table = merge(table, right, py::arg("how") = "inner", py::arg("on") = keys);
        }
        py::object their_types = dataset.attr(KS("entity_type_map"));
        // Carries the new tags forward so that later datasets can join through this one: customers
        // and orders meet on customer_eid, and items can then join on the order_eid that orders
        // brought in. For a column tagged twice the later tag replaces the earlier.
        if (!their_types.is_none()) types.attr(KS("update"))(their_types);
    }
    return table;
}

py::object intersect_datasets(py::object registry, py::object names) { return combine(registry, names, false); }

py::object join_datasets(py::object registry, py::object names) { return combine(registry, names, true); }

// Stacking aligns columns by name and fills cells that a frame lacks with missing values, so the
// frames need not have the same columns.
py::object union_datasets(py::object registry, py::object names) {
    std::vector<py::object> datasets = resolved(registry, names);
    if (datasets.size() < 2) return py::none();
    py::list frames;
    for (const auto& dataset : datasets) frames.append(dataset.attr(KS("df")));
    py::object stacked = state("pd").attr(KS("concat"))(frames, py::arg("ignore_index") = true);
    try {
        // Dropping rows leaves gaps in the index, and the reset numbers them from 0 again. Cells
        // that cannot be hashed, such as lists, make drop_duplicates raise, and the stacked rows
        // are then returned with their duplicates.
        return stacked.attr(KS("drop_duplicates"))().attr(KS("reset_index"))(py::arg("drop") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return stacked;
    }
}

}  // namespace

void bind_setops(py::module_& m) {
    // The executors and _shared_entity_columns are also reached from C++ through state(), so
    // renaming one here means changing those lookups too.
    m.def("try_execute_dataset_set_operation", &try_execute_dataset_set_operation, py::arg("sentence_text"),
          py::arg("registry"), py::arg("locale") = "en", py::arg("synonyms_df") = py::none(),
          "(operation, table, names used) when the sentence asks to intersect, unify or join datasets; else None.");
    m.def("intersect_datasets", &intersect_datasets, py::arg("registry"), py::arg("names"),
          "Inner joins of the named datasets on their shared entity columns (a dataset sharing none is skipped).");
    m.def("join_datasets", &join_datasets, py::arg("registry"), py::arg("names"),
          "As intersect_datasets, with a cross join where nothing is shared (within named_dataset_max_join_rows).");
    m.def("union_datasets", &union_datasets, py::arg("registry"), py::arg("names"),
          "The named datasets' rows stacked, columns aligned by name, exact duplicates removed.");
    m.def("_shared_entity_columns", &shared_entity_columns, py::arg("left"), py::arg("right"),
          "Key columns of two datasets: equal entity-typed columns, else the columns both frames have.");
}

}  // namespace kestrum::jaspel
