// Model lookup by name: the ORM model class whose class name or table name equals a name,
// ignoring letter case. The class tree is walked afresh on every call, so models defined after
// start-up are found too.
#include "kestrum/native/py_bridge.hpp"
#include "tamberl.hpp"

#include <string_view>
#include <vector>

namespace kestrum::tamberl {

namespace {

// The UTF-8 bytes of an ASCII str, or nothing for any other str.
bool ascii_view(PyObject* text, std::string_view& out) {
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text)) return false;
    out = std::string_view(reinterpret_cast<const char*>(PyUnicode_DATA(text)),
                           static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
    return true;
}

// name.lower() == wanted, where `wanted` is already lowered. An ASCII name is lowered here, which is
// what str.lower gives for it; any other name (or a str subclass) through str.lower itself.
bool lowered_equals(const py::handle& name, const py::object& wanted, std::string_view wanted_ascii,
                    bool wanted_is_ascii) {
    std::string_view text;
    if (wanted_is_ascii && ascii_view(name.ptr(), text)) {
        if (text.size() != wanted_ascii.size()) return false;
        for (size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != wanted_ascii[i]) return false;
        }
        return true;
    }
    return name.attr("lower")().equal(wanted);
}

// True when the class has a table name (text, not empty) equal to `wanted` ignoring case. A class
// without a table name matches no name, the empty one included.
// A failing read of the table name (of any kind) counts as no table name.
bool table_name_matches(const py::handle& cls, const py::object& wanted, std::string_view wanted_ascii,
                        bool wanted_is_ascii) {
    static PyObject* table_name = PyUnicode_InternFromString("__tablename__");
    PyObject* raw = nullptr;
    // A class of metaclass `type` reads the name from its own MRO (`type` has no such attribute): a
    // plain value found there is what getattr gives, and nothing found is the AttributeError that
    // getattr would raise (and that counts as no table name), without the error being made.
    if (Py_TYPE(cls.ptr()) == &PyType_Type) {
        PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), table_name);
        if (found == nullptr) return false;
        if (Py_TYPE(found)->tp_descr_get == nullptr) raw = Py_NewRef(found);
    }
    if (raw == nullptr) raw = PyObject_GetAttr(cls.ptr(), table_name);
    if (raw == nullptr) {
        PyErr_Clear();
        return false;
    }
    py::object name = py::reinterpret_steal<py::object>(raw);
    if (!PyUnicode_Check(raw) || PyUnicode_GET_LENGTH(raw) == 0) return false;
    return lowered_equals(name, wanted, wanted_ascii, wanted_is_ascii);
}

py::object obtain_model_by_name(const py::object& model_name) {
    // A value that is not text fails here, as str.lower would.
    py::object wanted = model_name.attr("lower")();
    std::string_view wanted_ascii;
    // str.lower of a str (a subclass's own lower may give anything) compared through Python otherwise.
    const bool wanted_is_ascii = ascii_view(wanted.ptr(), wanted_ascii);
    py::object base = kestrum::native::loaded_module("corvane_framework.orm").attr("SQLModel");

    // Depth-first over the subclass tree: a class is yielded when it is first pushed, the most
    // recently pushed class is expanded first, and a class reached along two paths counts once.
    py::set seen;
    std::vector<py::object> stack{base};
    static PyObject* subclasses_name = PyUnicode_InternFromString("__subclasses__");
    static PyObject* name_name = PyUnicode_InternFromString("__name__");
    while (!stack.empty()) {
        py::object current = std::move(stack.back());
        stack.pop_back();
        py::object subclasses =
            py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(current.ptr(), subclasses_name));
        if (!subclasses) throw py::error_already_set();
        for (py::handle cls : subclasses) {
            int known = PySet_Contains(seen.ptr(), cls.ptr());
            if (known < 0) throw py::error_already_set();
            if (known) continue;
            if (PySet_Add(seen.ptr(), cls.ptr()) < 0) throw py::error_already_set();
            stack.push_back(py::reinterpret_borrow<py::object>(cls));
            py::object class_name = py::reinterpret_steal<py::object>(PyObject_GetAttr(cls.ptr(), name_name));
            if (!class_name) throw py::error_already_set();
            if (lowered_equals(class_name, wanted, wanted_ascii, wanted_is_ascii) ||
                table_name_matches(cls, wanted, wanted_ascii, wanted_is_ascii)) {
                return py::reinterpret_borrow<py::object>(cls);
            }
        }
    }
    return py::none();
}

}  // namespace

void bind_model_lookup(pybind11::module_& m) {
    m.def("dw_obtain_model_by_name", &obtain_model_by_name, py::arg("model_name"),
          "The ORM model class (any subclass of SQLModel) whose class name or __tablename__ "
          "equals model_name, ignoring case; None when there is none.");
}

}  // namespace kestrum::tamberl
