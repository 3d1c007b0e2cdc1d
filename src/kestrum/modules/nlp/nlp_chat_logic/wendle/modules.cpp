// Module ids and the discovery of the package's and the host's module packages, with their labels
// for the scope picker.
#include "wendle.hpp"

#include "kestrum/native/attr_default.hpp"

#include "kestrum/native/host_modules.hpp"

#include <string>
#include <vector>

namespace kestrum::wendle {

// Cuts by segments, so "kestrum.modules.nlp.platform.orrin" gives "kestrum.modules.nlp". None and
// paths of three segments or fewer come back as the same object; other types raise TypeError.
py::object canonical_module_id(const py::object& dotted_path) {
    if (dotted_path.is_none()) return dotted_path;
    if (!PyUnicode_Check(dotted_path.ptr())) {
        PyErr_Format(PyExc_TypeError, "a module path must be a str, not %.200s", Py_TYPE(dotted_path.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::list parts = dotted_path.attr("split")(".");
    if (py::len(parts) <= 3) return dotted_path;
    return py::str(".").attr("join")(parts[py::slice(0, 3, 1)]);
}

namespace {

// Collects ids as found, without sorting or removing duplicates; list_available_modules does both.
py::list iter_module_prefixes() {
    py::list ids;
    py::module_ own = py::module_::import("kestrum.modules");
    for (const std::string& name : native::subpackage_names(own.attr("__path__"))) ids.append("kestrum.modules." + name);

    std::vector<std::string> prefixes = native::host_module_prefixes();
    // With no host prefixes the import path is left untouched.
    if (prefixes.empty()) return ids;
    // This has to come before the loop, which imports the host packages by name.
    native::put_host_folders_on_path();

    py::object import_module = py::module_::import("importlib").attr("import_module");
    for (const std::string& prefix : prefixes) {
        // The guard is per prefix: a package that fails to import is logged and the next one is
        // still scanned, with the ids gathered so far kept.
        try {
            py::object package = import_module(prefix);
            py::object path = native::getattr_or(package, "__path__", py::none());
            // A plain module has no __path__ and so no subpackages to list.
            if (path.is_none() || !PyObject_IsTrue(path.ptr())) continue;
            for (const std::string& name : native::subpackage_names(path)) ids.append(prefix + "." + name);
        } catch (py::error_already_set& e) {
            log(1, "wendle: failed to scan " + prefix + ":", py::str(e.value()));
        } catch (const std::exception& e) {
            log(1, "wendle: failed to scan " + prefix + ":", py::str(e.what()));
        }
    }
    return ids;
}

// The last segment becomes a title: "kestrum.modules.nlp_tools" gives "nlp_tools", then "nlp
// tools", then "Nlp Tools", which goes through the module's current _ at each call.
py::object module_label(const py::str& module_id) {
    py::str last = module_id.attr("rsplit")(".", 1)[py::int_(-1)];
    py::str label = last.attr("replace")("_", " ").attr("title")();
    return state("_")(label);
}

// Both helpers are looked up on the loaded module instead of called directly, so a replacement set
// from Python is used. The set drops an id found twice, and the order follows the id, not the
// label.
py::list list_available_modules() {
    py::list found = self_module().attr("_iter_module_prefixes")();
    py::list ids = py::module_::import("builtins").attr("sorted")(py::set(found));
    py::list modules;
    py::object label = self_module().attr("_module_label");
    for (py::handle id : ids) {
        py::dict entry;
        entry["id"] = id;
        entry["label"] = label(id);
        modules.append(entry);
    }
    return modules;
}

}  // namespace

// The two underscore names must stay bound, because list_available_modules finds them by these
// names.
void bind_modules(py::module_& m) {
    m.def("canonical_module_id", &canonical_module_id, py::arg("dotted_path"),
          "The module id of a dotted module path: its first three segments.");
    m.def("_iter_module_prefixes", &iter_module_prefixes,
          "The module ids of the package's own modules, then of the host's, in discovery order.");
    m.def("_module_label", &module_label, py::arg("module_id"), "The display label of a module id.");
    m.def("list_available_modules", &list_available_modules,
          "One {id, label} per discoverable module, sorted by id.");
}

}  // namespace kestrum::wendle
