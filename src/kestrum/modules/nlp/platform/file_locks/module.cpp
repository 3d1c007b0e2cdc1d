// file_locks: one lock object per file in the process. Every writer of a shared file (the plan
// registry, the candidate plans, ...) takes its lock from here, whichever module it lives in.
#include "kestrum/native/py_bridge.hpp"

namespace py = pybind11;

namespace kestrum::file_locks {
void bind_os_locks(py::module_& m);
}

PYBIND11_MODULE(file_locks, m) {
    m.doc() = "The process-wide registry of per-file locks (threading.Lock objects, one per file name), the "
              "flock taken across processes (os_lock) and the one-step file replacement (write_atomically).";
    m.attr("_LOCKS") = py::dict();
    m.def(
        "lock_for",
        [m](const std::string& name) -> py::object {
            if (name.empty()) kestrum::native::raise_python(PyExc_ValueError, "a file lock needs a file name");
            py::dict locks = m.attr("_LOCKS");
            py::str key(name);
            // Under the GIL: the look-up and the insertion cannot interleave with another thread's.
            if (PyObject* found = PyDict_GetItemWithError(locks.ptr(), key.ptr())) {
                return py::reinterpret_borrow<py::object>(found);
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            py::object lock = py::module_::import("threading").attr("Lock")();
            PyObject* stored = PyDict_SetDefault(locks.ptr(), key.ptr(), lock.ptr());
            if (stored == nullptr) throw py::error_already_set();
            return py::reinterpret_borrow<py::object>(stored);
        },
        py::arg("name"),
        "The lock of the file `name` (its name in the host's working directory): the same object for every caller.");
    kestrum::file_locks::bind_os_locks(m);
}
