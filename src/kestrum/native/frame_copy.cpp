// Shallow DataFrame copies (see frame_copy.hpp).
#include "kestrum/native/frame_copy.hpp"

#include "kestrum/native/interned_text.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::native {

namespace {

// The classes and methods a shallow copy goes through, as loaded (held for the process); `usable`
// false when one is missing.
struct CopyMethods {
    bool usable = false;
    PyTypeObject *frame = nullptr, *manager = nullptr;
    PyObject *frame_copy = nullptr, *from_mgr_of = nullptr, *finalize = nullptr;
    PyObject *manager_copy = nullptr, *manager_apply = nullptr, *from_blocks = nullptr;
    PyObject* block_copy = nullptr;
    PyObject* from_mgr = nullptr;  // DataFrame._from_mgr, bound to the class
    // What __finalize__ reads to copy the attrs: the attrs property, the deepcopy it calls (its module's
    // global) and that function's dispatch table with its dict and atomic copiers.
    PyObject *attrs_property = nullptr, *generic_globals = nullptr, *deepcopy = nullptr, *dispatch = nullptr;
    PyObject *copy_dict = nullptr, *copy_atomic = nullptr;
};

PyObject* held_lookup(PyTypeObject* type, const char* name) {
    PyObject* found = _PyType_Lookup(type, PyUnicode_InternFromString(name));
    Py_XINCREF(found);
    return found;
}

const CopyMethods& copy_methods() {
    static const CopyMethods* loaded = [] {
        auto* m = new CopyMethods();  // lives as long as the process
        try {
            py::object frame = loaded_module("pandas").attr(KS("DataFrame"));
            py::object manager = loaded_module("pandas.core.internals.managers").attr(KS("BlockManager"));
            py::object block = loaded_module("pandas.core.internals.blocks").attr(KS("Block"));
            if (!PyType_Check(frame.ptr()) || !PyType_Check(manager.ptr()) || !PyType_Check(block.ptr())) return m;
            m->frame = reinterpret_cast<PyTypeObject*>(frame.release().ptr());
            m->manager = reinterpret_cast<PyTypeObject*>(manager.release().ptr());
            auto* block_type = reinterpret_cast<PyTypeObject*>(block.ptr());
            m->frame_copy = held_lookup(m->frame, "copy");
            m->from_mgr_of = held_lookup(m->frame, "_constructor_from_mgr");
            m->finalize = held_lookup(m->frame, "__finalize__");
            m->manager_copy = held_lookup(m->manager, "copy");
            m->manager_apply = held_lookup(m->manager, "apply");
            m->from_blocks = held_lookup(m->manager, "from_blocks");
            m->block_copy = held_lookup(block_type, "copy");
            m->from_mgr = PyObject_GetAttr(reinterpret_cast<PyObject*>(m->frame), KS("_from_mgr").ptr());
            if (m->from_mgr == nullptr) PyErr_Clear();
            m->attrs_property = held_lookup(m->frame, "attrs");
            py::module_ copy = loaded_module("copy");
            m->generic_globals = py::object(loaded_module("pandas.core.generic").attr(KS("__dict__"))).release().ptr();
            m->deepcopy = py::object(copy.attr(KS("deepcopy"))).release().ptr();
            m->dispatch = py::object(copy.attr(KS("_deepcopy_dispatch"))).release().ptr();
            m->copy_dict = py::object(copy.attr(KS("_deepcopy_dict"))).release().ptr();
            m->copy_atomic = py::object(copy.attr(KS("_deepcopy_atomic"))).release().ptr();
            m->usable = m->frame_copy && m->from_mgr_of && m->finalize && m->manager_copy && m->manager_apply &&
                        m->from_blocks && m->block_copy && m->from_mgr;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            m->usable = false;
        }
        return m;
    }();
    return *loaded;
}

bool same_lookup(PyTypeObject* type, py::handle name, PyObject* loaded) {
    return _PyType_Lookup(type, name.ptr()) == loaded;
}

// A value that deepcopy gives back as it is (its type's copier the atomic one, as loaded).
bool copied_as_itself(const CopyMethods& m, PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    if (value != Py_None && type != &PyUnicode_Type && type != &PyLong_Type && type != &PyBool_Type &&
        type != &PyFloat_Type)
        return false;
    PyObject* copier = PyDict_GetItemWithError(m.dispatch, reinterpret_cast<PyObject*>(type));
    if (copier == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return copier == m.copy_atomic;
}

// `made.__finalize__(frame, method="copy")` done here, where it holds plainly: the frame's attrs a dict
// of texts, numbers, truth values and None (deepcopy makes a new dict of the same items, which the
// attrs setter copies once more), its duplicate labels allowed (nothing to set) and no metadata names
// on one side (nothing to carry). False, with nothing done, otherwise.
bool finalized_directly(const CopyMethods& m, const py::object& made, const py::object& frame) {
    if (m.attrs_property == nullptr || !same_lookup(m.frame, KS("attrs"), m.attrs_property)) return false;
    PyObject* deepcopy = PyDict_GetItemWithError(m.generic_globals, KS("deepcopy").ptr());
    if (deepcopy != m.deepcopy) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object attrs = py::reinterpret_steal<py::object>(PyObject_GetAttr(frame.ptr(), KS("_attrs").ptr()));
    if (!attrs) throw py::error_already_set();
    if (!PyDict_CheckExact(attrs.ptr())) return false;
    if (PyDict_GET_SIZE(attrs.ptr()) > 0) {
        PyObject* copier = PyDict_GetItemWithError(m.dispatch, reinterpret_cast<PyObject*>(&PyDict_Type));
        if (copier != m.copy_dict) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
        PyObject *key, *value;
        Py_ssize_t at = 0;
        while (PyDict_Next(attrs.ptr(), &at, &key, &value))
            if (!copied_as_itself(m, key) || !copied_as_itself(m, value)) return false;
    }
    py::object flags = frame.attr(KS("_flags"));
    if (py::object(flags.attr(KS("_allows_duplicate_labels"))).ptr() != Py_True) return false;
    py::object own_names = made.attr(KS("_metadata")), frame_names = frame.attr(KS("_metadata"));
    if (!PyList_CheckExact(own_names.ptr()) || !PyList_CheckExact(frame_names.ptr()) ||
        (PyList_GET_SIZE(own_names.ptr()) > 0 && PyList_GET_SIZE(frame_names.ptr()) > 0))
        return false;
    if (PyDict_GET_SIZE(attrs.ptr()) > 0) {
        py::object copied = py::reinterpret_steal<py::object>(PyDict_Copy(attrs.ptr()));
        if (!copied || PyObject_GenericSetAttr(made.ptr(), KS("_attrs").ptr(), copied.ptr()) < 0)
            throw py::error_already_set();
    }
    return true;
}

}  // namespace

py::object shallow_frame_copy(const py::object& frame, const py::object& columns) {
    const CopyMethods& m = copy_methods();
    if (!m.usable || Py_TYPE(frame.ptr()) != m.frame) return py::object();
    if (!same_lookup(m.frame, KS("copy"), m.frame_copy) ||
        !same_lookup(m.frame, KS("_constructor_from_mgr"), m.from_mgr_of) ||
        !same_lookup(m.frame, KS("__finalize__"), m.finalize))
        return py::object();
    py::object manager = py::reinterpret_steal<py::object>(PyObject_GetAttr(frame.ptr(), KS("_mgr").ptr()));
    if (!manager) throw py::error_already_set();
    if (Py_TYPE(manager.ptr()) != m.manager || !same_lookup(m.manager, KS("copy"), m.manager_copy) ||
        !same_lookup(m.manager, KS("apply"), m.manager_apply) ||
        !same_lookup(m.manager, KS("from_blocks"), m.from_blocks))
        return py::object();
    py::object blocks = manager.attr(KS("blocks"));
    py::object axes = manager.attr(KS("axes"));
    if (!PyTuple_CheckExact(blocks.ptr()) || !PyList_CheckExact(axes.ptr()) || PyList_GET_SIZE(axes.ptr()) != 2)
        return py::object();
    if (columns) {
        const Py_ssize_t given = PyObject_Length(columns.ptr()), now = PyObject_Length(PyList_GET_ITEM(axes.ptr(), 0));
        if (given < 0 || now < 0) throw py::error_already_set();
        if (given != now) return py::object();
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(blocks.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!same_lookup(Py_TYPE(PyTuple_GET_ITEM(blocks.ptr(), i)), KS("copy"), m.block_copy)) return py::object();

    // Each block as Block.copy(deep=False) remakes it: a view of its values under its placement, its
    // dimensions and its references.
    py::list copied(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle block = PyTuple_GET_ITEM(blocks.ptr(), i);
        py::object values = block.attr(KS("values")).attr(KS("view"))();
        py::object made = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(block.ptr())))(
            values, py::arg("placement") = block.attr(KS("_mgr_locs")), py::arg("ndim") = block.attr(KS("ndim")),
            py::arg("refs") = block.attr(KS("refs")));
        PyList_SET_ITEM(copied.ptr(), i, made.release().ptr());
    }
    py::list new_axes(2);
    for (Py_ssize_t i = 0; i < 2; ++i) {
        py::object view = i == 0 && columns ? columns : py::handle(PyList_GET_ITEM(axes.ptr(), i)).attr(KS("view"))();
        PyList_SET_ITEM(new_axes.ptr(), i, view.release().ptr());
    }
    py::object result = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(m.manager))(
        copied, new_axes, py::arg("verify_integrity") = false);
    result.attr(KS("axes")) = new_axes;
    py::object blknos = manager.attr(KS("_blknos"));
    if (!blknos.is_none()) {
        result.attr(KS("_blknos")) = blknos.attr(KS("copy"))();
        result.attr(KS("_blklocs")) = manager.attr(KS("_blklocs")).attr(KS("copy"))();
    }
    py::object made = py::reinterpret_borrow<py::object>(m.from_mgr)(result, py::arg("axes") = result.attr(KS("axes")));
    if (finalized_directly(m, made, frame)) return made;
    return made.attr(KS("__finalize__"))(frame, py::arg("method") = "copy");
}

}  // namespace kestrum::native
