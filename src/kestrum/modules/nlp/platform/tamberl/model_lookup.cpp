// Model lookup by name: the ORM model class whose class name or table name equals a name,
// ignoring letter case. The class tree is walked afresh on every call, so models defined after
// start-up are found too.
#include "tamberl.hpp"

#include <vector>

namespace kestrum::tamberl {

namespace {

// True when the class has a table name (text, not empty) equal to `wanted` ignoring case. A class
// without a table name matches no name, the empty one included.
bool table_name_matches(const py::handle& cls, const py::object& wanted) {
    py::object name = py::getattr(cls, "__tablename__", py::none());
    if (!py::isinstance<py::str>(name) || py::len(name) == 0) return false;
    return name.attr("lower")().equal(wanted);
}

py::object obtain_model_by_name(const py::object& model_name) {
    // A value that is not text fails here, as str.lower would.
    py::object wanted = model_name.attr("lower")();
    py::object base = py::module_::import("corvane_framework.orm").attr("SQLModel");

    // Depth-first over the subclass tree: a class is yielded when it is first pushed, the most
    // recently pushed class is expanded first, and a class reached along two paths counts once.
    py::set seen;
    std::vector<py::object> stack{base};
    while (!stack.empty()) {
        py::object current = std::move(stack.back());
        stack.pop_back();
        py::object subclasses = current.attr("__subclasses__")();
        for (py::handle cls : subclasses) {
            if (seen.contains(cls)) continue;
            seen.add(cls);
            stack.push_back(py::reinterpret_borrow<py::object>(cls));
            py::object class_name = cls.attr("__name__").attr("lower")();
            if (class_name.equal(wanted) || table_name_matches(cls, wanted)) {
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
