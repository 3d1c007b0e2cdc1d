#pragma once
// Modules the import system did not find, kept with what it looked at, so that a later call does not
// walk the finders again while nothing it would look at has changed. Header-only: each deliverable
// keeps its own record (a dict in its module, module name -> import state).
#include <pybind11/pybind11.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include "kestrum/native/interned_text.hpp"

namespace kestrum::native::missing_modules {

namespace py = pybind11;

// What the import system looks at to find the submodule `module` of a loaded package: the finders
// (sys.meta_path, sys.path_hooks), the package's folders with their path-entry finders, and those
// folders' modification times (a module put in a folder changes its time, which is also when the
// import system's own folder cache lists it again). None when the package is not loaded or a folder
// cannot be read.
inline py::object import_state_of(const std::string& module) {
    std::size_t dot = module.rfind('.');
    if (dot == std::string::npos) return py::none();
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* parent = PyDict_GetItemString(modules, module.substr(0, dot).c_str());
    if (parent == nullptr || parent == Py_None) return py::none();
    PyObject* path_raw = PyObject_GetAttrString(parent, "__path__");
    if (path_raw == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    py::object path = py::reinterpret_steal<py::object>(path_raw);
    if (path.is_none()) return py::none();
    PyObject* sys = PyDict_GetItemString(modules, "sys");
    if (sys == nullptr) return py::none();
    py::handle sys_h(sys);
    py::object importer_cache = sys_h.attr(KS("path_importer_cache"));
    py::list folders;
    for (py::handle entry : path) {
        if (!PyUnicode_Check(entry.ptr())) return py::none();
        struct stat st;
        std::string folder = py::str(entry);
        if (::stat(folder.c_str(), &st) != 0) return py::none();
        long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        folders.append(py::make_tuple(entry, importer_cache.attr(KS("get"))(entry), py::int_(mtime)));
    }
    return py::make_tuple(py::tuple(sys_h.attr(KS("meta_path"))), py::tuple(sys_h.attr(KS("path_hooks"))), py::tuple(folders));
}

// Whether two import states hold the same objects (finders by identity, folders by text and time;
// with `new_finders`, a folder's path-entry finder may have been made between them).
inline bool same_import_state(const py::handle& a, const py::handle& b, bool new_finders = false) {
    if (a.is_none() || b.is_none() || py::len(a) != py::len(b)) return false;
    for (int part = 0; part < 2; ++part) {
        py::tuple x = py::reinterpret_borrow<py::tuple>(a)[part], y = py::reinterpret_borrow<py::tuple>(b)[part];
        if (py::len(x) != py::len(y)) return false;
        for (py::ssize_t i = 0; i < py::len(x); ++i)
            if (!x[i].is(y[i])) return false;
    }
    py::tuple x = py::reinterpret_borrow<py::tuple>(a)[2], y = py::reinterpret_borrow<py::tuple>(b)[2];
    if (py::len(x) != py::len(y)) return false;
    for (py::ssize_t i = 0; i < py::len(x); ++i) {
        py::tuple fx = x[i], fy = y[i];
        bool finder_made = new_finders && fx[1].is_none();
        if (!fx[0].equal(fy[0]) || !(fx[1].is(fy[1]) || finder_made) || !fx[2].equal(fy[2])) return false;
    }
    return true;
}

// One look-up of a module that may be missing, against the record `missing` (a dict, or anything else
// for no record). While sys.modules has no entry for the module and the record holds the import state
// seen now, the module is known missing (`known_missing`). Otherwise the import is tried, and
// `keep_if_missing` records a ModuleNotFoundError naming the module itself when nothing changed while
// the import looked (but the folder finders it made).
class Lookup {
public:
    Lookup(const char* module, py::object missing) : module_(module), missing_(std::move(missing)) {
        if (!PyDict_Check(missing_.ptr())) return;
        if (PyDict_GetItemString(PyImport_GetModuleDict(), module) != nullptr) return;
        before_ = import_state_of(module_);
        PyObject* kept = PyDict_GetItemString(missing_.ptr(), module);
        known_missing_ = kept != nullptr && same_import_state(kept, before_);
    }

    bool known_missing() const { return known_missing_; }

    // After the import raised `error`.
    void keep_if_missing(const py::error_already_set& error) {
        if (!PyDict_Check(missing_.ptr()) || !error.matches(PyExc_ModuleNotFoundError)) return;
        PyObject* name = PyObject_GetAttrString(error.value().ptr(), "name");
        if (name == nullptr) {
            PyErr_Clear();
            return;
        }
        py::object missing_name = py::reinterpret_steal<py::object>(name);
        if (!PyUnicode_Check(missing_name.ptr()) || !missing_name.equal(py::str(module_))) return;
        if (PyDict_GetItemString(PyImport_GetModuleDict(), module_.c_str()) != nullptr) return;
        py::object after = import_state_of(module_);
        if (same_import_state(before_, after, true))
            if (PyDict_SetItemString(missing_.ptr(), module_.c_str(), after.ptr()) < 0) throw py::error_already_set();
    }

private:
    std::string module_;
    py::object missing_;
    py::object before_ = py::none();
    bool known_missing_ = false;
};

}  // namespace kestrum::native::missing_modules
