// The plan registry as the executor reads it: the host's copy in the working directory, else the
// packaged sample (never merged), less the plans switched off.
#include <sys/stat.h>

#include "hovand.hpp"
#include "kestrum/native/plan_files.hpp"
#include "kestrum/native/plan_files_py.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/py_text.hpp"

namespace kestrum::hovand {

namespace {

namespace pf = native::plan_files;

// Any stat failure counts as absent, including a folder that may not be searched. A directory of
// that name counts as present and fails later, when it is read.
bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// The packaged copy: beside the module's folder, in config/.
std::string packaged_path(const std::string& file_name) {
    // The ".." is left in the path: for a module file /a/b/hovand.so the result is /a/b/../config/
    // followed by the file name.
    py::object os_path = bound("os").attr("path");
    py::object folder = os_path.attr("dirname")(bound("__file__"));
    return text_of(os_path.attr("join")(folder, "..", "config", native::py_text(file_name)));
}

void unexpected(const py::error_already_set& e) {
    log_line(1, "❌ Unexpected error loading Plan Registry: " + error_text(e), "RED");
}

// A missing file, a failed read and invalid JSON are each logged and give an empty dict, so a
// caller cannot tell them from a registry without active plans except through the log.
py::dict load_plan_registry(py::object file_name) {
    py::dict result;
    const std::string name = text_of(file_name);
    std::string path = pf::join_path(pf::working_directory(), name);
    if (!exists(path)) path = packaged_path(name);
    if (!exists(path)) {
        // By now path holds the packaged location, so the log line names that one and not the
        // working directory's.
        log_line(1, "⚠️ Plan Registry file not found at: " + path, "ORANGE");
        return result;
    }
    py::object data;
    pf::FileText file = pf::read_text(path);
    std::string text;
    if (file.state == pf::FileText::State::read) {
        text = std::move(file.text);
    } else {
        // The file layer's own error names the failure.
        try {
            // This second attempt goes through Python's open to obtain a describable error. If it
            // succeeds instead, its content is used and loading goes on.
            py::dict kwargs;
            kwargs["encoding"] = "utf-8";
            py::object handle = py::module_::import("builtins").attr("open")(native::py_text(path), **kwargs);
            py::object content;
            try {
                content = handle.attr("read")();
            } catch (...) {
                // The file is closed before the read error travels on to the outer handler, rather
                // than whenever the handle is collected.
                handle.attr("close")();
                throw;
            }
            handle.attr("close")();
            text = native::utf8_of(content);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            unexpected(e);
            return result;
        }
    }
    data = pf::loads(text);
    if (!data) {
        // Not JSON as the core reads it: the JSON library's own error tells why.
        try {
            data = bound("json").attr("loads")(native::py_text(text));
        } catch (py::error_already_set& e) {
            // JSONDecodeError derives from ValueError and so from Exception; it has to be tested
            // first, or the general message below would replace this one.
            if (e.matches(bound("json").attr("JSONDecodeError"))) {
                log_line(1, "❌ Error decoding JSON Plan Registry: " + error_text(e), "RED");
                return result;
            }
            if (!e.matches(PyExc_Exception)) throw;
            unexpected(e);
            return result;
        }
    }
    try {
        if (PyDict_Check(data.ptr())) {
            PyObject *key, *plan;
            Py_ssize_t pos = 0;
            py::str status_key("status"), active("Active"), inactive("Inactive");
            // PyDict_Next lends its references and needs the dict to keep its size during the
            // walk, so plans are copied into result instead of being removed from data.
            while (PyDict_Next(data.ptr(), &pos, &key, &plan)) {
                // A plan without a status counts as active. The comparison is exact: {"a":
                // {"status": "Inactive"}, "b": {}} keeps only b, and a status written "inactive"
                // keeps its plan. A plan that is not a dict and has no get method, such as a
                // string, raises and ends the loop.
                py::object status = PyDict_Check(plan) ? get(plan, "status", active)
                                                       : py::reinterpret_borrow<py::object>(plan).attr("get")(status_key, active);
                int off = PyObject_RichCompareBool(status.ptr(), inactive.ptr(), Py_EQ);
                if (off < 0) throw py::error_already_set();
                if (!off) result[key] = py::reinterpret_borrow<py::object>(plan);
            }
        } else {
            // Valid JSON that is not an object arrives here too: a top-level list has no items
            // method, so the error is logged below and the result stays empty.
            for (py::handle pair : data.attr("items")()) {
                py::object plan = pair[py::int_(1)];
                py::object status = plan.attr("get")("status", "Active");
                int off = PyObject_RichCompareBool(status.ptr(), py::str("Inactive").ptr(), Py_EQ);
                if (off < 0) throw py::error_already_set();
                if (!off) result[pair[py::int_(0)]] = plan;
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // An error partway through does not discard the plans already added, so the returned dict
        // may hold only those that came before the failing entry.
        unexpected(e);
    }
    return result;
}

}  // namespace

void define_registry(py::module_& m) {
    m.def("load_plan_registry", &load_plan_registry, py::arg("file_name") = "deterministic_plan_registry.json",
          "The active plans of the plan registry: the host's copy in the working directory, else the packaged sample.");
}

}  // namespace kestrum::hovand
