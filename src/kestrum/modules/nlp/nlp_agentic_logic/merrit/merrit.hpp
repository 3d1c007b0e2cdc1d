#pragma once
// Tool chaining: an ask that no registered plan matched, answered by a chain of API tools found without
// any LLM. The goal tool is picked by name and description, its required inputs resolve from the
// sentence's values or from other tools' output fields, recursively, and the chain becomes a plan that
// is saved as a candidate and walked once.
//
// The pool of one call becomes plain records at entry; the gates, the tie-breaks, the recursion and the
// assembly run over them, with the sentence scorer and the literal binder as callbacks. Every neighbour
// is read from the module's dict at each call, so a replaced name is what runs.
#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/native/module_dict.hpp"

namespace kestrum::merrit {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_agentic_logic.merrit";

// ---- module glue (common.cpp) ----
// The module's dict and the neighbours bound there at load (is_own: whether one is still there).
native::ModuleDict& module_dict();
inline py::object bound(const char* name) { return module_dict().bound(name); }

// visit(item) for each item of `items`, as iterating it gives them: an exact list is walked by index with
// its length read at each step, as its own iterator does.
template <class Visit>
void for_each_item(py::handle items, Visit&& visit) {
    if (PyList_CheckExact(items.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
            visit(py::handle(item));
        }
        return;
    }
    for (py::handle item : items) visit(item);
}

bool truthy(py::handle value);
std::string text_of(py::handle value);  // str(value)
py::str text(const std::string& utf8);
using native::optional_attr;  // getattr(o, name, None)
py::object required_attr(const py::handle& object, const char* name);  // getattr(o, name)
inline py::object get(py::handle mapping, const char* key, py::handle fallback = py::none()) {
    return native::mapping_get(mapping, key, fallback);
}
using native::is_mapping;
bool equal(py::handle a, py::handle b);  // a == b
bool catchable(const py::error_already_set& e);  // an Exception (not a BaseException only)

using native::two_decimals;  // "{:.2f}"
const std::string& separator();
bool log_drops(int relevance);
void log_line(int relevance, const std::string& text, const char* colour = nullptr);
void log_lazy(int relevance, const std::function<std::string()>& render, const char* colour = nullptr);

// ---- the records of one call's pool ----
// The UTF-8 of str(value), viewed in place: `holder` keeps the text (or its bytes) alive when it is not
// `value` itself, which the caller keeps.
std::string_view text_view(py::handle value, py::object& holder);

// One output field of a provider: the value as listed, its text and the scorer's input (field with
// blanks, "").
struct FieldRecord {
    py::object obj;
    py::object holder;  // set only when the field is no text
    std::string_view text;
    py::object pair;
};

struct ToolRecord {
    py::object tool;
    py::object name_obj;
    py::object name_holder;  // set only when the name is no text
    std::string_view name;   // str(name)
    py::object name_text;    // name with "_" and then "-" written as blanks (goal selection only)
    py::object description;  // "" when empty or none (goal selection only)
    py::object group_holder;
    std::string_view route_group;  // goal selection only, as the two texts
    // The provider side, read on first use: the HTTP method, the output fields of a GET or HEAD route
    // (of any other route only when asked), the search parameter only when asked.
    bool details_read = false;
    bool fields_read = false;
    bool search_read = false;
    bool offers_fields = false;  // a GET or HEAD route: the only tools run just to obtain a value
    bool required_read = false;
    int field_begin = 0, field_end = 0;  // the tool's output fields in the pool's field records
    std::string search_param;
    // The required parameters, read once and sorted (read on first use).
    std::vector<std::string> required;
    py::object required_list;  // a list, once read
};

struct Pool {
    std::vector<ToolRecord> tools;
    std::vector<FieldRecord> fields;  // every record's output fields, each record's in one run
    bool with_texts = false;
    // The record of `tool`, found by identity; a tool outside the pool gets a record of its own.
    int index_of(const py::object& tool);
    // The record with its output fields, HTTP method and search parameter read.
    ToolRecord& details(int index);
    ToolRecord& with_fields(int index);  // details and the output fields whatever the method
    const std::string& search_of(int index);
    const std::vector<std::string>& required_of(int index);
    py::list required_list_of(int index);
    // A field record for `field` outside any tool's own run (its index).
    int add_field(const py::object& field);
};

// The records of `pool`, in order; `with_texts` reads name and description strictly (goal selection).
Pool read_pool(const py::handle& pool, bool with_texts);
ToolRecord read_tool(const py::object& tool, bool with_texts);

// ---- required inputs and match score (inputs.cpp) ----
py::set required_param_names(const py::object& tool);
// The texts of the sentence's provided values, in order, repeats included.
std::vector<py::object> sentence_value_texts(const py::object& attributes_values);

// ---- callbacks ----
// The bound scorer's combined scores of `pairs` against `query`.
std::vector<double> combined_scores(const py::object& query, const std::vector<std::pair<std::string, std::string>>& pairs);
std::vector<double> combined_scores(const py::object& query, const py::list& candidates);
// The gate: (position or none, best score), the bound selector's own rule or the replacement.
std::pair<std::optional<int>, double> select_best(const std::vector<double>& scores, double min_confidence,
                                                  double min_margin);
// The gate's own rule over plain scores; touches no Python object.
std::pair<std::optional<int>, double> select_best_plain(const std::vector<double>& scores, double min_confidence,
                                                        double min_margin);
// The bound literal binder.
py::object bind_literals(const py::object& attributes_values, const py::list& params);

// ---- goal selection (goal.cpp) ----
std::vector<int> indices_without_route_siblings(const std::vector<std::string_view>& groups,
                                                const std::vector<double>& scores);
std::optional<int> break_goal_tie(const std::vector<std::string_view>& groups, const std::vector<bool>& generic,
                                  const std::vector<std::string_view>& names, const std::vector<int>& kept,
                                  const std::vector<double>& scores, double min_confidence, double min_margin);
void diagnose_rejection(const std::string& prefix, const std::vector<std::string>& names,
                        const std::vector<double>& scores, double min_confidence, double min_margin);
std::pair<std::optional<int>, double> select_goal(const py::object& query, Pool& pool, double min_confidence,
                                                  double min_margin);

// ---- providers (providers.cpp) ----
struct FieldCandidate {
    int tool;   // record index
    int field;  // index into the pool's field records
};
std::optional<int> break_provider_tie(Pool& pool, const std::vector<FieldCandidate>& candidates,
                                      const std::vector<double>& scores, double min_confidence, double min_margin,
                                      const py::object& attributes_values);
std::optional<FieldCandidate> find_provider(Pool& pool, const std::string& param, const std::string& consumer,
                                            const std::vector<std::string>& exclude, double min_confidence,
                                            double min_margin, const py::object& attributes_values);

// ---- chain building and assembly (chain.cpp) ----
struct ChainEdge {
    std::string consumer, param, provider, field;
};
struct LiteralTake {  // a sentence value a chain tool takes under `key`
    std::string tool, key;
    py::object value;
};
struct ChainBuild {
    Pool& pool;
    py::object attributes_values;
    int max_depth;
    double provider_confidence, provider_margin;
    py::list chain_out;
    py::object literal_out, renames_out, used_out;  // used_out: none when not recorded
    std::vector<std::string> in_chain;
    std::vector<ChainEdge> edges;
    std::vector<LiteralTake> takes;
    bool texts_read = false;
    std::vector<py::object> texts;
};
bool build_chain(ChainBuild& build, int tool, const std::vector<std::string>& active_stack, int depth);
py::dict assemble_plan(const py::list& chain, const py::object& renames);
// Goal selection, chain building (into `b`) and assembly of one ask over the records of its pool: the
// goal (none when no tool cleared the gates) and its score, and the plan when a chain was built.
struct AskPlan {
    std::optional<int> goal;
    double score = 0.0;
    bool chained = false;
    py::dict plan;
};
AskPlan plan_ask(const py::object& query, ChainBuild& b, double goal_confidence, double goal_margin);
// The first tool of the chain that would read a wrong value from the walk's one variable map, with the
// name: (tool, name), or none.
std::optional<std::pair<std::string, std::string>> variable_clash(const ChainBuild& build, const py::object& literal_inputs);

// ---- feature bindings ----
void bind_inputs(py::module_& m);
void bind_goal(py::module_& m);
void bind_providers(py::module_& m);
void bind_chain(py::module_& m);
void bind_answer(py::module_& m);

}  // namespace kestrum::merrit
