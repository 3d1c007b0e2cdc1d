#pragma once
// The plan manager: the plan registry and candidate-plans files as pelmar reads and writes them, the
// plan record, and the plain cores of its lists (search and slicing) and of the builder's outputs.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"
#include "kestrum/native/plan_files_py.hpp"

namespace kestrum::pelmar::plans {

namespace py = pybind11;

// ---- plain cores

// The [begin, end) of a Python slice [start:end] over `n` items (step 1).
struct Window {
    std::size_t begin = 0, end = 0;
};
Window slice_window(long long start, long long end, std::size_t n);

// Whether `needle` lower-cased (str.lower) occurs in `name` lower-cased or, failing that, in
// `description` lower-cased; all three UTF-8. An empty needle matches everything.
class Search {
public:
    explicit Search(std::string_view needle);
    bool matches(std::string_view name, std::string_view description) const;
    bool empty() const { return needle_.empty(); }

private:
    std::u32string needle_;
};

// The outputs of a tool: the inputs plus the path pieces of its name (each "__" piece after the
// first, stripped and lower-cased, kept when at least two characters long, not digits only and not
// there yet), sorted in code-point order (UTF-8 throughout). `inputs` must be sorted.
std::vector<std::string> derived_outputs(const std::vector<std::string>& inputs, std::string_view tool_name);

// ---- interpreter side

// Holds a file's thread lock (and, for a writer, its process lock on `path`) for a scope.
using FileHold = console::FileGuard;

py::object registry_lock();   // pelmar's _REGISTRY_LOCK, read now
py::object potential_lock();  // pelmar's _POTENTIAL_LOCK, read now

std::string registry_file();   // the host registry file (working directory, read now)
std::string potential_file();  // the candidate-plans file
std::string nlp_folder();      // the folder of pelmar's module file
using kestrum::native::plan_files::path_text;  // a file-system path as the interpreter's text

// The readers: an unreadable file reads as empty (logged); the guarded ones refuse it with 409.
py::dict load_registry();
py::dict load_registry_for_update();
py::dict parse_potential_plans();
py::dict parse_potential_plans_for_update();
void save_registry(const py::object& data);
void save_potential_plans(const py::object& data);

// The plan record of `data` under `key`; its token members are read under the savings module's
// names, taken once per answer.
struct TokenNames {
    py::object full, planner, source, none;
};
TokenNames token_names();
py::dict record_with(const py::handle& key, const py::handle& data, const TokenNames& names);
py::dict plan_to_record(const py::handle& key, const py::handle& data);

// A body member that the handler trims: "" when absent or false, the stripped text, 400
// "<member> must be a string" when it is something else.
py::str trimmed_member(const py::dict& body, const char* member);

// dict.get(key) without a default: nullptr when absent (borrowed).
PyObject* member(const py::handle& mapping, const char* key);

void bind_plan_files(py::module_& m);
void bind_plan_endpoints(py::module_& m);
void bind_plan_builder(py::module_& m);
void bind_plan_baselines(py::module_& m);
void bind_plan_ai_assist(py::module_& m);

inline bool has_key(const py::handle& d, const py::handle& key) {
    const int r = PyDict_Contains(d.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline constexpr const char* kPlanNotFound = "Plan not found";

// The plan object stored under `key`, or nullptr when there is none or it is no object.
inline PyObject* plan_of(const py::dict& plans, const py::handle& key) {
    PyObject* plan = PyDict_GetItemWithError(plans.ptr(), key.ptr());
    if (plan == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return plan != nullptr && PyDict_Check(plan) ? plan : nullptr;
}

inline bool truthy(const py::handle& o) {
    const int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool truthy(PyObject* o) {
    const int r = PyObject_IsTrue(o);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline std::string utf8(const py::handle& text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, std::size_t(size));
}

}  // namespace kestrum::pelmar::plans
