// The module's names of load time, in the order they are defined: the tool cache and its lock, the
// failure marker of tool results, the request base URL, the per-method defaults of discovered routes,
// the limits of generated CRUD descriptions, the table-name cache, the output-field line pattern and
// the registry file's lock. Defining them reads no file and imports nothing but the standard library
// and the lock registry.
#include "kestrum/native/file_locks.hpp"
#include "registry_common.hpp"

namespace kestrum::fennick::registry {

void bind_module_state(py::module_& m) {
    py::module_ threading = py::module_::import("threading");
    m.attr("_API_TOOLS_CACHE") = py::none();
    m.attr("_API_TOOLS_CACHE_LOCK") = threading.attr("Lock")();
    m.attr("TOOL_ERROR_MARKER") = py::str("[TOOL_ERROR");
    m.attr("_current_request_base_url") = py::module_::import("contextvars")
                                              .attr("ContextVar")("kestrum_current_request_base_url",
                                                                  py::arg("default") = py::none());
    auto roles = [](const char* role) {
        py::list list;
        list.append(role);
        return list;
    };
    py::dict defaults;
    defaults["GET"] = py::make_tuple(true, roles("*"));
    defaults["POST"] = py::make_tuple(true, roles("Admin"));
    defaults["PUT"] = py::make_tuple(true, roles("Admin"));
    defaults["PATCH"] = py::make_tuple(true, roles("Admin"));
    defaults["DELETE"] = py::make_tuple(false, roles("Admin"));
    m.attr("_METHOD_DEFAULTS") = defaults;
    py::set skipped;
    for (const char* name : {"id", "eid", "created_at", "updated_at", "creation_date", "modification_date", "cwuri"})
        skipped.add(py::str(name));
    m.attr("_CRUD_DESC_SKIPPED_FIELDS") = skipped;
    m.attr("_CRUD_DESC_MAX_FIELDS") = py::int_(8);
    m.attr("_CRUD_DESC_MAX_DOC_CHARS") = py::int_(120);
    m.attr("_TABLENAME_TO_MODEL_CACHE") = py::none();
    py::module_ re = py::module_::import("re");
    m.attr("_OUTPUT_FIELD_LINE_RE") =
        re.attr("compile")(R"(^\s*([A-Za-z_][A-Za-z0-9_]*)\s*\([A-Za-z_]+\)\s*:)", re.attr("MULTILINE"));
    // The registry file's lock: the very object every other writer of the file takes.
    m.attr("_REGISTRY_LOCK") = native::file_lock(kRegistryFileName);
}

}  // namespace kestrum::fennick::registry
