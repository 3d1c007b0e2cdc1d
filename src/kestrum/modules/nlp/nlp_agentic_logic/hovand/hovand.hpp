#pragma once
// The deterministic plan executor: plan registry loading, plan matching, literal parameter binding, the
// step execution, the plan graph walk, the flat step-list executor, the final answer and the answering
// entry. Every name the functions use is read from the module's dict when it is used (tests and the tool
// chaining module replace them).
#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/native/module_dict.hpp"

namespace kestrum::hovand {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_agentic_logic.hovand";

// The module's dict, kept from the load, and the objects it defined there (is_own: whether the entry is
// still that object).
native::ModuleDict& module_dict();

// The module dict's entry `name`, read now (NameError when it is gone).
inline py::object bound(const char* name) { return module_dict().bound(name); }

// Python's comparison operators and arithmetic (a < b, a / b, a * b), errors raised.
bool compare(const py::handle& a, const py::handle& b, int op);
py::object number_divide(const py::handle& a, const py::handle& b);
py::object number_multiply(const py::handle& a, const py::handle& b);

// Python truth.
bool truthy(py::handle value);

// str(value) as UTF-8.
std::string text_of(py::handle value);

// repr(value) as UTF-8.
std::string repr_of(py::handle value);

// mapping.get(key, fallback) for a dict (or any object with .get).
inline py::object get(py::handle mapping, const char* key, py::handle fallback = py::none()) {
    return native::mapping_get(mapping, key, fallback);
}

// mapping[key] (KeyError when missing), and dict[key] = value, with the key text interned.
py::object item(py::handle mapping, const char* key);
void set_item(const py::dict& mapping, const char* key, py::handle value);

using native::is_mapping;

// The text of the pending error, as str(exception).
std::string error_text(const py::error_already_set& e);

// One dw_log line of one value, relevance `relevance`, with `text_color` when colour is not null; built
// only when the bound dw_log would print it.
void log_line(int relevance, const std::string& text, const char* colour = nullptr);
void log_lazy(int relevance, std::function<std::string()> render, const char* colour = nullptr);
void log_parts(int relevance, const py::tuple& parts, const char* colour = nullptr);
bool log_drops(int relevance);

// `from module import name`, now: the module as sys.modules holds it (imported when it is not loaded
// yet), ImportError when it lacks the name.
py::object imported(const char* module, const char* name);

// A builtin, read from the builtins module's dict.
py::object builtin(const char* name);

// The separator line of the executor's logs.
const std::string& separator();

using native::two_decimals;

// The ignored parameter names, as a new list.
py::list ignored_params();

// Today's local date as ISO 8601 text, through the bound `date`.
py::object today_text();

// The function definitions, each under its own name, in the module's order of names.
void define_intent(py::module_& m);         // extract_intent_text
void define_normalize(py::module_& m);      // _normalize_param_text
void define_dates(py::module_& m);          // _is_complete_date, _complete_date_text
void define_binding(py::module_& m);        // _match_tool_parameter, map_attributes_to_tool_parameters
void define_registry(py::module_& m);       // load_plan_registry
void define_step(py::module_& m);           // _execute_deterministic_step
void define_executor(py::module_& m);       // deterministic_executor
void define_walk(py::module_& m);           // _evaluate_condition, _select_next_transition, the walk
void define_final_answer(py::module_& m);   // extract_final_answer_from_deterministic_executor
void define_matching(py::module_& m);       // match_query_against_plan_names_and_descriptions
void define_entry(py::module_& m);          // answer_ask_using_deterministic_planner_and_executor

// One parameter of a tool's run method, as its signature declares it.
struct RunParameter {
    py::object name;
    std::string name_text;
    py::object annotation;  // None when no type is declared
    bool has_default = false;
    bool var_keyword = false;
};

// The parameters of `tool._run`, in order, as inspect.signature gives them.
std::vector<RunParameter> run_parameters(const py::object& tool);

using native::optional_attr;

// The call-argument resolution of one step: (call_kwargs, missing).
std::pair<py::dict, py::list> resolve_step_call_kwargs(const py::dict& step, const py::object& tool_name,
                                                        const py::object& tool, const py::object& variables,
                                                        const py::object& ignored, const py::object& today);

// Python's str.title() of a text.
py::object title_case(const py::object& text);

inline py::object attribute_or_none(const py::object& object, const char* name) { return optional_attr(object, name); }

inline bool contains(const py::handle& container, const py::handle& key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace kestrum::hovand
