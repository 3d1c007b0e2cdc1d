#pragma once
// The mark that the NL Answer recording service leaves on a record it inserted in the call that returns
// it: an entry in the record's instance dict beside its column values (not a column, never stored). A
// caller that removes again the records it made tells them by it from an earlier record that the service
// found and updated, which is returned unmarked. Header-only: the recording service and its callers
// each include it.
#include <pybind11/pybind11.h>

namespace kestrum::native::recorded_answer {

namespace py = pybind11;

inline constexpr const char* kInsertedMark = "_dw_inserted_by_this_call";

// Marks `record` as inserted by this call, or clears the mark (a record found and updated may be an
// object that an earlier call returned); a record without an instance dict stays unmarked.
inline void mark_inserted(const py::handle& record, bool inserted) {
    PyObject* dict = PyObject_GenericGetDict(record.ptr(), nullptr);
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    int done = 0;
    if (inserted) {
        done = PyDict_SetItemString(dict, kInsertedMark, Py_True);
    } else if (PyDict_GetItemString(dict, kInsertedMark)) {
        done = PyDict_DelItemString(dict, kInsertedMark);
    }
    Py_DECREF(dict);
    if (done < 0) throw py::error_already_set();
}

// Whether the recording service inserted `record` in the call that returned it.
inline bool inserted_by_this_call(const py::handle& record) {
    if (record.is_none()) return false;
    PyObject* dict = PyObject_GenericGetDict(record.ptr(), nullptr);
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    PyObject* mark = PyDict_GetItemString(dict, kInsertedMark);
    const bool inserted = mark == Py_True;
    Py_DECREF(dict);
    return inserted;
}

}  // namespace kestrum::native::recorded_answer
