// Promotion of catalogue candidates into the active API tools registry. Promotions run one at a time
// (_CANDIDATES_LOCK); the registry's own change goes through fennick's _update_registry, which holds the
// registry's locks around load, change and an atomic save, and refuses a host file it cannot read. Lock
// order: _CANDIDATES_LOCK, then the registry's, then the tool cache's.
#include <string>

#include "dunmere.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dunmere {

namespace {

using native::interned;
constexpr const char* kRegistryModule = "kestrum.modules.nlp.nlp_agentic_logic.fennick";

py::object registry_function(const char* name) { return py::module_::import(kRegistryModule).attr(name); }

bool has(py::handle candidate, const char* key) {
    int r = PyDict_Contains(candidate.ptr(), interned(key).ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object member_or(py::handle candidate, const char* key, py::object fallback) {
    PyObject* v = PyDict_GetItemWithError(candidate.ptr(), interned(key).ptr());
    if (v == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return fallback;
    }
    return py::reinterpret_borrow<py::object>(v);
}

bool truthy(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object utc_now_text() {
    py::module_ dt = py::module_::import("datetime");
    return dt.attr(KS("datetime")).attr(KS("now"))(dt.attr(KS("timezone")).attr(KS("utc"))).attr(KS("isoformat"))();
}

py::dict promoted_entry(py::handle key, py::handle c) {
    const bool needs_configuration = truthy(member_or(c, "requires_configuration", py::bool_(false)));
    py::dict e;
    e["tool_key"] = key;
    e["http_method"] = member_or(c, "http_method", py::str("GET"));
    e["path"] = member_or(c, "path", py::str("/"));
    e["base_url"] = member_or(c, "base_url", py::str(""));
    e["summary"] = member_or(c, "summary", py::str(""));
    e["description"] = member_or(c, "description", py::str(""));
    e["module"] = member_or(c, "module", py::str(""));
    e["enabled"] = py::bool_(!needs_configuration);
    py::list everyone;
    everyone.append(py::str("*"));
    e["allowed_roles"] = member_or(c, "allowed_roles", everyone);
    e["parameters"] = member_or(c, "parameters", py::dict());
    e["request_body"] = member_or(c, "request_body", py::none());
    e["response_type"] = member_or(c, "response_type", py::str("object"));
    e["output_fields"] = member_or(c, "output_fields", py::list());
    e["source"] = "pre_configured_promoted";
    e["source_file"] = "pre_configured_dunmere.json";
    e["source_type"] = member_or(c, "source_type", py::str("external_api"));
    e["first_discovered"] = utc_now_text();
    e["status"] = "active";
    e["auth"] = member_or(c, "auth", py::none());
    e["requires_configuration"] = py::bool_(needs_configuration);
    py::object executor = member_or(c, "executor", py::none());
    if (truthy(executor)) e["executor"] = executor;
    if (has(c, "return_direct")) e["return_direct"] = member_or(c, "return_direct", py::none());
    if (needs_configuration) e["base_url_placeholder"] = member_or(c, "base_url", py::str(""));
    return e;
}

void set_missing(py::dict registry, const char* key, py::object value) {
    if (!has(registry, key)) registry[interned(key)] = value;
}

// Holds a Python lock for a scope, released on every way out.
struct Held {
    py::object lock;
    explicit Held(py::object l) : lock(std::move(l)) { lock.attr(KS("acquire"))(); }
    ~Held() {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject* r = PyObject_CallMethod(lock.ptr(), "release", nullptr);
        if (r == nullptr) PyErr_Clear();
        Py_XDECREF(r);
        PyErr_Restore(t, v, tb);
    }
};

py::dict promote_candidates(py::object tool_keys) {
    py::dict index;
    for (py::handle c : py::list(state("load_shipped_candidates")())) index[c[KS("tool_key")]] = c;

    py::list promoted, skipped, not_found;
    {
        Held candidates_lock(state("_CANDIDATES_LOCK"));
        py::object nothing_to_save = state("_NothingToSave");
        py::list keys(tool_keys);
        auto change = py::cpp_function([&](py::dict registry) {
            set_missing(registry, "tools", py::dict());
            set_missing(registry, "sources", py::dict());
            set_missing(registry, "schema_version", py::str("1.0"));
            py::object tools = registry[KS("tools")];
            py::set present(tools);
            for (py::handle key : keys) {
                if (!key.is_none() && !PyUnicode_Check(key.ptr()))
                    native::raise_python(PyExc_TypeError, std::string("a tool key is text, not ") +
                                                              Py_TYPE(key.ptr())->tp_name);
                PyObject* candidate = key.is_none() ? nullptr : PyDict_GetItemWithError(index.ptr(), key.ptr());
                if (candidate == nullptr && PyErr_Occurred()) throw py::error_already_set();
                if (candidate == nullptr) {
                    not_found.append(key);
                    continue;
                }
                if (present.contains(key)) {
                    skipped.append(key);
                    continue;
                }
                tools[key] = promoted_entry(key, candidate);
                promoted.append(key);
            }
            if (py::len(promoted) == 0) {
                PyErr_SetString(nothing_to_save.ptr(), "nothing promoted");
                throw py::error_already_set();
            }
        });
        bool saved = true;
        try {
            registry_function("_update_registry")(change);
        } catch (py::error_already_set& e) {
            if (!e.matches(nothing_to_save)) throw;
            saved = false;
        }
        if (saved) registry_function("invalidate_api_tools_cache")();
        state("dw_log")(0, "dunmere: promoted=" + std::to_string(py::len(promoted)) +
                               " skipped=" + std::to_string(py::len(skipped)) +
                               " not_found=" + std::to_string(py::len(not_found)));
    }
    py::dict result;
    result["promoted"] = promoted;
    result["skipped"] = skipped;
    result["not_found"] = not_found;
    return result;
}

}  // namespace

void bind_promotion(py::module_& m) {
    m.attr(KS("_CANDIDATES_LOCK")) = native::loaded_module("threading").attr(KS("Lock"))();
    py::object builtins = native::loaded_module("builtins");
    py::dict ns;
    ns["__module__"] = kModuleName;
    ns["__doc__"] = "Ends a registry change that promoted nothing, so that nothing is written.";
    m.attr(KS("_NothingToSave")) = builtins.attr(KS("type"))("_NothingToSave", py::make_tuple(builtins.attr(KS("Exception"))), ns);

    m.def("promote_candidates", &promote_candidates, py::arg("tool_keys"),
          "Copies the named candidates into the active registry as new entries; keys already there are "
          "skipped, keys the catalogue lacks not found. Returns {'promoted', 'skipped', 'not_found'}, each in "
          "request order. Writes (and drops the cached tools) only when something was promoted.");
    m.def(
        "_load_active_registry", [] { return registry_function("_load_registry")(); },
        "The active registry as fennick's reader gives it (host copy, else packaged copy, else empty).");
    m.def(
        "_save_active_registry",
        [](py::dict registry) {
            auto replace = py::cpp_function([registry](py::dict current) {
                current.attr(KS("clear"))();
                current.attr(KS("update"))(registry);
            });
            registry_function("_update_registry")(replace);
        },
        py::arg("registry"),
        "Writes the registry to the host's file through fennick's locked, atomic update.");
}

}  // namespace kestrum::dunmere
