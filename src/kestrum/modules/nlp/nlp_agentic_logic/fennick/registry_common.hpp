#pragma once
// What the registry's feature files share: the module's dict read at call time, its log lines, and the
// small Python helpers the registry file, the discovery and the route reading use.
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "fennick.hpp"
#include "kestrum/native/module_glue.hpp"

namespace kestrum::fennick::registry {

inline constexpr const char* kRegistryFileName = "api_tools_registry.json";

// The module as importing it gives it, and a name of its dict read now (tests replace them).
py::module_ self_module();
py::object state(const char* name);

// One dw_log line at `relevance`, with a colour or without (nullptr).
void log_line(int relevance, const std::string& text, const char* colour = nullptr);

// As log_line, for a line put together from values: `render` runs only when the line is printed.
void log_lazy(int relevance, std::function<std::string()> render, const char* colour = nullptr);

// str() of a caught Python error's value, never raising; str(value) as UTF-8.
using native::glue::error_text;
using native::glue::text_of;

// Python truthiness; a failing __bool__ raises.
inline bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// list(value): always a new list (py::list(value) keeps a list as it is).
inline py::list new_list(py::handle value) {
    PyObject* l = PySequence_List(value.ptr());
    if (l == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

// getattr(o, name, None): an error other than AttributeError raises.
py::object attr_or_none(py::handle o, const char* name);

// The current UTC time as datetime.now(timezone.utc).isoformat() writes it.
py::str utc_stamp();

// Exits a context manager (None, None, None) when the scope ends, whichever way.
class Held {
public:
    explicit Held(py::object manager);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    py::object manager_;
};

// The module's names of load time (constants, tables, locks, cache, context variable).
void bind_module_state(py::module_& m);
// The registry file: its paths, load, save and the locked load-modify-save.
void bind_registry_file(py::module_& m);
// The discovery entry and the merge of a scan into the registry.
void bind_discovery(py::module_& m);
// Route collection, the tool key and the tool entries of a module's routes.
void bind_routes(py::module_& m);

}  // namespace kestrum::fennick::registry
