#pragma once
// Small helpers for reaching other modules through the import system at call time.
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

namespace kestrum::native {

namespace py = pybind11;

// Runs a direct call of a module's own C++ function with the C++ exceptions it throws turned into the
// Python errors its call through Python gives the caller (a pybind11 builtin exception becomes its
// Python type, and so on).
template <class Call>
auto as_python_call(Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (py::error_already_set&) {
        throw;
    } catch (...) {
        py::detail::try_translate_exceptions();
        throw py::error_already_set();
    }
}

// The truth of a Python value, as `if value:` tests it; an error of the test raises.
inline bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The attribute `name` of module `module`, looked up now (never cached: tests and other
// modules replace attributes).
py::object import_attr(const char* module, const char* name);

// `from module import name`: as import_attr, but a missing name raises ImportError
// ("cannot import name ...") as the interpreter's import statement does.
py::object import_name(const char* module, const char* name);

// Whether a sys.modules entry is a module whose body is still running (the import system marks it with
// __spec__._initializing until it ends), in this thread or another. Such an entry is reached through the
// import itself, which waits for another thread's import of it to finish (a module importing itself, in
// its own thread, gets its entry as it stands, as the import statement gives it).
bool module_initializing(PyObject* module);

// The module as importing it gives it: its sys.modules entry, read there directly (importing it again
// would only look it up) once it has finished loading; the import itself when there is none (or None) or
// while it loads.
py::module_ loaded_module(const char* name);

// The sys.modules entry under `key` (a text), borrowed; nullptr when the module has not been loaded (nothing
// is imported). An entry still loading in another thread is waited for (through the import).
PyObject* module_if_loaded(py::handle key);

// Whether a module's switch is on: the truth of `dict[key]` (a fast path's `_..._direct` attribute in its
// module's namespace), `missing` when there is none; an error of the lookup or of the truth test raises.
bool switch_on(PyObject* dict, PyObject* key, bool missing);

// Whether the dict `cache_name` of the already loaded module `module` holds `value` as one of its values
// or as an item of a tuple or list value (a module not loaded yet holds nothing).
bool held_in_module_cache(const char* module, const char* cache_name, py::handle value);

// Whether the dict `cache_name` of the already loaded module `module`, whose values are tuples of `size`
// items, holds `value` in the tuple or list at position `at` of one of them (grellin's answering schemas:
// key -> (expiry, fingerprint, tables)).
bool held_in_module_cache_entries(const char* module, const char* cache_name, Py_ssize_t size, Py_ssize_t at,
                                  py::handle value);

// A new list of the items of `items` without repeats, in order of first appearance; membership by
// equality against each kept item (`item in out`), so unhashable items are fine and 1 and 1.0 are one.
py::list unique_list(py::handle items);

// The current answer's holder in `settings`, the settings module's dict (tamberl's): the two-item list its
// `_dw_config_answer_var` holds inside an answer (the settings memo's signature once the answer has checked
// the files, then the answer's memo), or None outside an answer.
py::object answer_holder(PyObject* settings);

// The current answer's memo (the second item of tamberl's holder, a dict dropped with the answer's scope),
// or None outside an answer or while tamberl is not loaded.
py::object answer_file_memo();

// A table's column kept in the dict `store` under `key` as a (table, values) entry, the table held so
// that no other takes its address while the entry lives: the kept values when the entry is that table's,
// else `read()` kept there (the store emptied first once it holds `bound` entries; 0: no bound). The caller
// gets its own copy of the list.
template <class Read>
py::list kept_column(PyObject* store, py::handle table, const py::tuple& key, Py_ssize_t bound, Read&& read) {
    PyObject* hit = PyDict_GetItemWithError(store, key.ptr());
    if (!hit && PyErr_Occurred()) throw py::error_already_set();
    py::list values;
    if (hit && PyTuple_Check(hit) && PyTuple_GET_SIZE(hit) == 2 && PyTuple_GET_ITEM(hit, 0) == table.ptr() &&
        PyList_Check(PyTuple_GET_ITEM(hit, 1))) {
        values = py::reinterpret_borrow<py::list>(PyTuple_GET_ITEM(hit, 1));
    } else {
        values = read();
        if (bound > 0 && PyDict_Size(store) >= bound) PyDict_Clear(store);
        py::tuple entry = py::make_tuple(py::reinterpret_borrow<py::object>(table), values);
        if (PyDict_SetItem(store, key.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    }
    return py::reinterpret_steal<py::list>(PyList_GetSlice(values.ptr(), 0, PyList_GET_SIZE(values.ptr())));
}

// The interned Python text of a spelling, made once for the process and kept (so never freed): an
// attribute looked up by it is found through the type's attribute cache, without a new text made and the
// classes' dictionaries searched at each lookup. For attribute and key names spelled in the code.
py::handle interned(const char* spelling);

// Raise a Python exception of the given type with `message` (for use as `throw`).
[[noreturn]] void raise_python(PyObject* type, const std::string& message);

// Runs a module body. An ImportError raised in it reaches the importer as an ImportError with its
// own message ("cannot import name ..."), not wrapped in pybind11's "initialization failed".
template <class Body>
void module_init(Body&& body) {
    try {
        body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        std::string message = py::str(e.value());
        throw std::runtime_error(message);
    }
}

// The module's own `__name__`, as the interpreter registered it.
std::string module_name(const py::module_& m);

}  // namespace kestrum::native
