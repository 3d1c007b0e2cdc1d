// The discovery entry (the package's own module folders, the host application's modules and any extra
// module prefixes) and the merge of a scan into the registry file, where an administrator's switches
// (enabled, allowed roles, first discovery, timeout) survive every scan.
#include <string>
#include <vector>

#include "kestrum/native/py_bridge.hpp"
#include "registry_common.hpp"
#include "registry_file.hpp"

namespace kestrum::fennick::registry {

namespace {

// Collects tool entries by scanning the sub-packages of the package root and of further prefixes,
// then folds them into the persisted registry under its lock. A scan records its prefixes in
// module state, and a later merge in the same process uses them to decide which file-only tools it
// may test for absence. What the scan finds is marked active; what only the file knows is kept,
// and marked orphaned just when its module is shown to be gone. The load, merge, set-aside and
// save steps must keep their order.
constexpr const char* kPackageRoot = "kestrum.modules";
constexpr const char* kHostPrefix = "app.modules";

py::object os_module() { return py::module_::import("os"); }

bool is_folder(const py::object& path) { return truthy(os_module().attr("path").attr("isdir")(path)); }

// The names of the direct sub-packages of `folders` that do not begin with "_", in listing order.
std::vector<py::object> sub_packages(const py::object& folders) {
    std::vector<py::object> names;
    // iter_modules lists the folders without importing the modules found. Each item is a named
    // tuple of finder, name and package flag, hence the indexes 1 and 2 below.
    for (py::handle info : py::module_::import("pkgutil").attr("iter_modules")(folders)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(info);
        if (!truthy(t[2])) continue;
        py::str name = py::reinterpret_borrow<py::str>(t[1]);
        if (truthy(name.attr("startswith")("_"))) continue;
        names.push_back(name);
    }
    return names;
}

void copy_into(py::dict& result, const py::object& found) {
    for (py::handle pair : found.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        // A key already present is overwritten, so the order in which scans are copied decides
        // which entry wins.
        result[kv[0]] = kv[1];
    }
}

// The prefixes a scan visits: the argument's, then the environment's that the argument lacks, else the
// host application's "app.modules" when its folders are there.
py::list scan_prefixes(const py::object& extra) {
    py::list prefixes;
    if (!extra.is_none())
        for (py::handle p : extra) prefixes.append(p);
    // The environment's prefixes are compared with the argument's own. With the argument ["a.b"]
    // and the variable "a.b, c.d," the result is ["a.b", "c.d"]: the repeat and the empty last
    // item are dropped.
    py::list from_argument = new_list(prefixes);
    py::str raw = os_module().attr("environ").attr("get")("KESTRUM_EXTRA_MODULE_PREFIXES", "");
    for (py::handle item : raw.attr("split")(",")) {
        py::object prefix = item.attr("strip")();
        if (!truthy(prefix)) continue;
        if (truthy(from_argument.attr("__contains__")(prefix))) continue;
        prefixes.append(prefix);
    }
    // The host's default is a fallback only: a single prefix from the argument or the environment
    // is enough to leave it out.
    if (prefixes.empty()) {
        py::object path = os_module().attr("path");
        py::object cwd = os_module().attr("getcwd")();
        for (const py::object& base : {cwd, py::object(path.attr("join")(cwd, "backend"))}) {
            if (is_folder(path.attr("join")(base, "app", "modules"))) {
                prefixes.append(kHostPrefix);
                // Both bases would add the same prefix, so the first match ends the search.
                break;
            }
        }
    }
    return prefixes;
}

// The working directory and its backend folder at the front of the module search path (each once).
void host_folders_on_path() {
    py::object path = os_module().attr("path");
    py::object cwd = os_module().attr("getcwd")();
    // A list taken from a Python list refers to the same object, so the inserts below change the
    // live search path.
    py::list search = py::module_::import("sys").attr("path");
    for (const py::object& base : {cwd, py::object(path.attr("join")(cwd, "backend"))}) {
        // Each insert goes to the front, so when both folders are new the backend folder ends up
        // ahead of the working directory.
        if (is_folder(base) && !truthy(search.attr("__contains__")(base))) search.insert(0, base);
    }
}

// Remembers the prefixes scanned in this process (the orphan test asks only below them).
void remember_prefixes(const py::list& prefixes) {
    py::list known = state("_SCANNED_MODULE_PREFIXES");
    for (py::handle p : prefixes)
        if (!truthy(known.attr("__contains__")(p))) known.append(p);
}

// The package's own folders are scanned first and without a catch, so an error there ends the
// discovery. Errors under the further prefixes are caught one prefix at a time.
py::dict discover(const py::object& extra) {
    py::module_ importlib = py::module_::import("importlib");
    py::object root = importlib.attr("import_module")(kPackageRoot);
    const std::string root_name = text_of(root.attr("__name__"));
    py::dict result;
    py::list prefixes = scan_prefixes(extra);
    py::object scan = state("_discover_tools_from_module");
    for (const py::object& name : sub_packages(root.attr("__path__")))
        copy_into(result, scan(root_name + "." + text_of(name)));
    if (!prefixes.empty()) {
        // This has to come before the imports below, which may find the host's modules only
        // through these folders.
        host_folders_on_path();
        for (py::handle prefix : prefixes) {
            try {
                py::object module = importlib.attr("import_module")(prefix);
                py::object folders = attr_or_none(module, "__path__");
                // A prefix naming a plain module has no folders to list and is passed over without
                // a log line.
                if (folders.is_none() || !truthy(folders)) continue;
                for (const py::object& name : sub_packages(folders))
                    copy_into(result, scan(text_of(prefix) + "." + text_of(name)));
            } catch (py::error_already_set& e) {
                // KeyboardInterrupt and SystemExit do not derive from Exception and go on to the
                // caller. Entries copied before the failure stay in the result.
                if (!e.matches(PyExc_Exception)) throw;
                const std::string shown = text_of(prefix), error = error_text(e);
                log_lazy(1, [shown, error] { return "fennick: failed to scan " + shown + ": " + error; });
            }
        }
        // Prefixes that failed are remembered too, so their recorded tools are still tested
        // against the finders and not against the failed scan.
        remember_prefixes(prefixes);
    }
    return result;
}

// ---- the orphan test

// Whether `name` is `prefix` or lies below it.
bool under(const std::string& name, const std::string& prefix) {
    // The dot after the prefix must match as well: "app.modules.crm" lies below "app.modules", but
    // "app.modules_old" does not.
    return !prefix.empty() && (name == prefix || (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
                                                  name[prefix.size()] == '.'));
}

// importlib.util.find_spec(name) is not None, asked without importing anything: from the nearest
// loaded ancestor package down, each step through the finders of sys.meta_path with the package's own
// search path, as the import system looks a submodule up.
bool spec_exists(const std::string& full) {
    py::dict modules = py::module_::import("sys").attr("modules");
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t dot = full.find('.', start);
        parts.push_back(full.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    auto joined = [&](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += (i ? "." : "") + parts[i];
        return s;
    };
    py::object found_in = py::none();
    std::size_t known = 0;
    // Names are tried from longest to shortest, so the first hit is the nearest loaded ancestor. A
    // None entry in sys.modules marks a blocked import and does not count as loaded.
    for (std::size_t n = parts.size(); n > 0; --n) {
        PyObject* m = PyDict_GetItemString(modules.ptr(), joined(n).c_str());
        if (m != nullptr && m != Py_None) {
            if (n == parts.size()) return true;
            found_in = py::reinterpret_borrow<py::object>(m);
            known = n;
            break;
        }
    }
    // With no loaded ancestor the search path is None, which tells the finders to do a top-level
    // lookup.
    py::object search = found_in.is_none() ? py::object(py::none()) : attr_or_none(found_in, "__path__");
    if (!found_in.is_none() && search.is_none()) return false;  // a plain module has no submodules
    py::list finders = py::module_::import("sys").attr("meta_path");
    // For "app.modules.crm.routes" with "app.modules" loaded, known is 2: the walk first looks up
    // "app.modules.crm" on that package's path, then the full name in the folders given by the
    // spec it found.
    for (std::size_t n = known + 1; n <= parts.size(); ++n) {
        py::str name(joined(n));
        py::object spec = py::none();
        for (py::handle finder : finders) {
            py::object find = attr_or_none(finder, "find_spec");
            if (find.is_none()) continue;
            spec = find(name, search, py::none());
            if (!spec.is_none()) break;
        }
        if (spec.is_none()) return false;
        if (n == parts.size()) return true;
        search = attr_or_none(spec, "submodule_search_locations");
        // A spec without search locations is not a package, so the remaining parts cannot exist
        // below it.
        if (search.is_none()) return false;
    }
    return true;
}

// The prefixes below which a recorded module is tested: the package root, the given ones, or (none
// given) those of this process's scans.
std::vector<std::string> orphan_prefixes(const py::object& given) {
    std::vector<std::string> prefixes{kPackageRoot};
    py::object source = given.is_none() ? state("_SCANNED_MODULE_PREFIXES") : given;
    // Trailing dots are removed because the test for lying below a prefix expects the dot right
    // after it. An empty list given by the caller is not None and leaves the package root alone.
    for (py::handle p : source) prefixes.push_back(py::str(p.attr("rstrip")(".")).cast<std::string>());
    return prefixes;
}

// Doubt counts as active: an entry without module or source file, a module outside the prefixes,
// or an error while looking. Only a completed search that finds nothing gives "orphaned".
py::str entry_status(const py::dict& entry, const std::vector<std::string>& prefixes) {
    py::str active("active");
    try {
        py::object module = entry.attr("get")("module", "");
        py::object source_file = entry.attr("get")("source_file", "");
        if (!truthy(module) || !truthy(source_file)) return active;
        const std::string name = text_of(module);
        bool scanned = false;
        for (const std::string& p : prefixes) scanned = scanned || under(name, p);
        if (!scanned) return active;
        return spec_exists(name + "." + text_of(source_file)) ? active : py::str("orphaned");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return active;
    }
}

// The result is the caller's own dict, not a copy, so whoever wants to change an entry has to copy
// it first.
py::dict as_object(py::handle value, const char* what) {
    if (!PyDict_Check(value.ptr()))
        native::raise_python(PyExc_TypeError, std::string("fennick: ") + what + " is not an object but " +
                                                  Py_TYPE(value.ptr())->tp_name);
    return py::reinterpret_borrow<py::dict>(value);
}

py::dict merge(const py::object& discovered, const py::object& persisted, const py::object& module_prefixes) {
    // Taken once, so all tools first seen in this merge carry the same stamp.
    py::str stamp = utc_stamp();
    py::dict document = as_object(persisted, "the registry document");
    py::dict tools = document.contains("tools") ? as_object(document["tools"], "the registry's tools") : py::dict();
    py::dict merged;
    py::str enabled("enabled"), roles("allowed_roles"), first("first_discovered"), status("status"), timeout("timeout");
    for (auto item : as_object(discovered, "the discovery result")) {
        py::dict found = as_object(item.second, "a discovered tool entry");
        // Both values are read before the file's are considered, so a discovered entry lacking
        // either raises KeyError even for a tool the file already knows.
        py::object found_enabled = found[enabled];
        py::object found_roles = found[roles];
        py::dict existing = tools.contains(item.first) ? as_object(tools[item.first], "a registry tool entry") : py::dict();
        // The copy is shallow: setting keys on it leaves the discovered entry alone, but nested
        // values are shared.
        py::dict entry = py::reinterpret_steal<py::dict>(PyDict_Copy(found.ptr()));
        // Presence decides, not truth: a tool switched off in the file has enabled false and stays
        // off although the scan says true.
        entry[enabled] = existing.contains(enabled) ? py::object(existing[enabled]) : found_enabled;
        entry[roles] = existing.contains(roles) ? py::object(existing[roles]) : py::object(new_list(found_roles));
        entry[first] = existing.contains(first) ? py::object(existing[first]) : py::object(stamp);
        // A tool that was orphaned earlier and is found again becomes active here.
        entry[status] = "active";
        // A null timeout in the file counts as not set, and whatever the scan supplied stays.
        if (existing.contains(timeout) && !existing[timeout].is_none()) entry[timeout] = existing[timeout];
        merged[item.first] = entry;
    }
    std::vector<std::string> prefixes;
    bool prefixes_read = false;
    for (auto item : tools) {
        if (merged.contains(item.first)) continue;
        py::dict kept = as_object(item.second, "a registry tool entry");
        // The prefixes are worked out at the first file-only tool, so a merge without one never
        // reads them.
        if (!prefixes_read) {
            prefixes = orphan_prefixes(module_prefixes);
            prefixes_read = true;
        }
        py::str state_now = entry_status(kept, prefixes);
        py::dict entry = py::reinterpret_steal<py::dict>(PyDict_Copy(kept.ptr()));
        // Only the status is replaced. It is worked out anew at each merge, so an orphaned tool
        // whose module can be found again returns to active.
        entry[status] = state_now;
        merged[item.first] = entry;
    }
    std::size_t orphaned = 0;
    for (auto item : merged) {
        PyObject* s = PyDict_GetItemWithError(item.second.ptr(), status.ptr());
        if (s != nullptr && PyUnicode_Check(s) && PyUnicode_CompareWithASCIIString(s, "orphaned") == 0) ++orphaned;
    }
    const std::size_t total = merged.size();
    log_lazy(0, [total, orphaned] {
        return "fennick: merge done, total=" + std::to_string(total) + " orphaned=" + std::to_string(orphaned);
    });
    return merged;
}

py::object load_and_merge(const py::object& discovered, const py::object& module_prefixes) {
    // Held until the function returns, so no other holder of the lock can write between the load
    // and the save and have its change overwritten.
    LockedRegistry locked;
    py::object registry;
    bool broken = false;
    try {
        registry = state("_load_registry_for_update")();
    } catch (py::error_already_set& e) {
        // Only a ValueError, which JSON decoding errors derive from, counts as an unreadable file.
        // Other errors leave the function before anything is written.
        if (!e.matches(PyExc_ValueError)) throw;
        // An unreadable host file counts as empty; it is set aside once the merge has succeeded.
        broken = true;
        registry = py::dict();
    }
    py::dict document = as_object(registry, "the registry document");
    // Missing keys are completed before the merge, so an empty document, as after a broken file,
    // still ends up with all three.
    if (!document.contains("schema_version")) document["schema_version"] = "1.0";
    if (!document.contains("sources")) document["sources"] = py::dict();
    if (!document.contains("tools")) document["tools"] = py::dict();
    document["tools"] = state("_merge_discovered_with_persisted")(discovered, document,
                                                                  py::arg("module_prefixes") = module_prefixes);
    // After the merge, so a merge that raises leaves the broken file where it is; before the save,
    // so that the newly written file is not the one moved away.
    if (broken) set_aside_broken_host_file();
    state("_save_registry")(document);
    return document;
}

}  // namespace

// The merge is registered here under the name by which load_and_merge looks it up in module state,
// so the two strings must change together.
void bind_discovery(py::module_& m) {
    // The module prefixes this process has scanned (appended by discovery).
    m.attr("_SCANNED_MODULE_PREFIXES") = py::list();
    m.def("discover_api_tools_metadata", &discover, py::arg("extra_module_prefixes") = py::none(),
          "Scans the package's own module folders, then the given prefixes, those of KESTRUM_EXTRA_MODULE_PREFIXES "
          "and (neither given) the host's app.modules, and returns tool key -> discovered entry; later scans "
          "replace earlier keys. A prefix that fails is logged and skipped.");
    m.def("_merge_discovered_with_persisted", &merge, py::arg("discovered"), py::arg("persisted"), py::kw_only(),
          py::arg("module_prefixes") = py::none(),
          "The new tools of the registry: the discovered tools (keeping the persisted enabled, allowed_roles, "
          "first_discovered and a non-null timeout), then the tools only the file knows, each 'active' or, when its "
          "module lies below the package root or a scanned prefix and <module>.<source_file> cannot be found, "
          "'orphaned'. Nothing is imported; neither argument is changed.");
    m.def("load_and_merge_registry", &load_and_merge, py::arg("discovered"), py::kw_only(),
          py::arg("module_prefixes") = py::none(),
          "Loads the registry, completes its top-level keys, merges `discovered` into its tools and saves it, all "
          "under _REGISTRY_LOCK; returns the saved document. A host file that cannot be read is set aside as "
          "<file>.broken-<stamp> (one warning) and the merged document written; when the merge raises, nothing is "
          "saved.");
}

}  // namespace kestrum::fennick::registry
