// Shared helpers of the schema module: module state, logging, text and locale rules, table building.
#include <cstring>
#include <iterator>

#include "grellin.hpp"
#include "kestrum/native/host_log.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::grellin {

namespace {

// Modules the schema code uses on every call, imported once when grellin loads (module objects only:
// their attributes are read at each use).
constexpr const char* kLibraries[] = {"builtins", "io", "json", "os", "pandas", "pickle", "sqlalchemy",
                                      "time", "types", "typing", "urllib.parse"};
PyObject* g_libraries[std::size(kLibraries)] = {};
PyObject* g_self = nullptr;

}  // namespace

void init_libraries(py::module_& m) {
    g_self = m.ptr();
    for (std::size_t i = 0; i < std::size(kLibraries); ++i)
        g_libraries[i] = py::module_::import(kLibraries[i]).release().ptr();
}

py::module_ lib(const char* name) {
    for (std::size_t i = 0; i < std::size(kLibraries); ++i) {
        if (g_libraries[i] != nullptr && std::strcmp(kLibraries[i], name) == 0)
            return py::reinterpret_borrow<py::module_>(g_libraries[i]);
    }
    return py::module_::import(name);
}

py::module_ self_module() {
    if (g_self != nullptr) return py::reinterpret_borrow<py::module_>(g_self);
    return py::module_::import(kModuleName);
}

py::object state(const char* name) { return self_module().attr(::kestrum::native::interned(name)); }

bool log_drops(double relevance) {
    try {
        return native::host_log_drops(self_module().attr(KS("dw_log")), relevance);
    } catch (py::error_already_set&) {
        return false;
    }
}

void log_values(const py::tuple& values, const py::dict& kwargs) {
    try {
        py::object dw_log = state("dw_log");
        // A line the host's own dw_log drops is not handed over (see native::host_log_drops).
        if (PyTuple_GET_SIZE(values.ptr()) > 0) {
            PyObject* relevance = PyTuple_GET_ITEM(values.ptr(), 0);
            if ((PyLong_CheckExact(relevance) || PyFloat_CheckExact(relevance))) {
                double level = PyFloat_AsDouble(relevance);
                if (level == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();
                } else if (native::host_log_drops(dw_log, level)) {
                    return;
                }
            }
        }
        dw_log(*values, **kwargs);
    } catch (py::error_already_set&) {
        // The log never interrupts the work it reports on.
    }
}

py::module_ pandas() { return lib("pandas"); }
py::module_ sqlalchemy() { return lib("sqlalchemy"); }
py::object sa_inspect(const py::handle& obj) { return sqlalchemy().attr(KS("inspect"))(obj); }

bool truthy(const py::handle& value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

std::string utf8(const py::handle& text) { return py::cast<std::string>(py::str(text)); }

bool is_text(const py::handle& value) { return PyUnicode_Check(value.ptr()); }

bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

namespace {
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
}  // namespace

bool is_locale_code(std::string_view locale) {
    if (locale.empty()) return false;
    bool part_open = false;  // inside a run of letters and digits
    for (char c : locale) {
        if (ascii_alnum(c)) {
            part_open = true;
        } else if ((c == '-' || c == '_') && part_open) {
            part_open = false;
        } else {
            return false;
        }
    }
    return part_open;
}

std::string schema_name(const std::string& db_name) {
    if (db_name.size() >= 3 && db_name.compare(0, 3, "cw_") == 0) return db_name.substr(3);
    return db_name;
}

py::str json_dumps(const py::handle& value) {
    return lib("json").attr(KS("dumps"))(value);
}

}  // namespace kestrum::grellin
