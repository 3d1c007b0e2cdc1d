#pragma once
// The titles the labelling steps of one result share (its view's entity links, then its frame's
// labels): a dict of (engine, model) -> {eid: title}, one table per model read, so that each eid is
// looked up and stored under the eid itself.
#include <pybind11/pybind11.h>

namespace kestrum::native {

namespace py = pybind11;

// The table of `model`'s titles on `engine` in `shared` (a dict), made there when `make`; null when
// there is none (or the entry is not a dict).
inline py::object shared_title_table(const py::object& shared, const py::object& engine, const py::object& model,
                                     bool make) {
    py::tuple key = py::make_tuple(engine, model);
    PyObject* found = PyDict_GetItemWithError(shared.ptr(), key.ptr());
    if (found != nullptr) return PyDict_Check(found) ? py::reinterpret_borrow<py::object>(found) : py::object();
    if (PyErr_Occurred()) throw py::error_already_set();
    if (!make) return py::object();
    py::dict table;
    if (PyDict_SetItem(shared.ptr(), key.ptr(), table.ptr()) < 0) throw py::error_already_set();
    return std::move(table);
}

}  // namespace kestrum::native
