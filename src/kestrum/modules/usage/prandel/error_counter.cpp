// The error-type counter: a handler of the standard logging facility, at the error level, that counts the
// exception class of every error record carrying one. It keeps labels and integers only.
#include "kestrum/native/py_bridge.hpp"
#include "prandel.hpp"

namespace kestrum::prandel {

namespace {

py::object new_counter() { return native::loaded_module("collections").attr("Counter")(); }

// The base initializer sets the level and the handler's own lock. logging takes that lock around
// emit but not around drain, hence the separate _counts_lock for the counts.
void counter_init(py::object self) {
    py::module_ logging = native::loaded_module("logging");
    logging.attr("Handler").attr("__init__")(self, logging.attr("ERROR"));
    self.attr("_counts_lock") = native::loaded_module("threading").attr("Lock")();
    self.attr("_counts") = new_counter();
}

// Reads only the class name, not the message or traceback. Two ValueError records and one whose
// class name is no safe label give {"ValueError": 2, "other": 1}.
void emit(py::object self, py::object record) {
    try {
        py::object exc_info = py::getattr(record, "exc_info", py::none());
        if (!PyTuple_Check(exc_info.ptr()) || PyTuple_GET_SIZE(exc_info.ptr()) == 0) return;
        py::handle cls = PyTuple_GET_ITEM(exc_info.ptr(), 0);
        // Logging with exc_info=True while no exception is being handled yields (None, None,
        // None), which is not counted.
        if (cls.is_none()) return;
        py::object name = py::getattr(cls, "__name__", py::none());
        HeldLock held(self.attr("_counts_lock"));
        py::object label = safe_label(name);
        py::object counts = self.attr("_counts");
        // This lookup returns a borrowed pointer, and null without an error set means the label is
        // new and starts from 0.
        PyObject* current = PyDict_GetItemWithError(counts.ptr(), label.ptr());
        if (!current && PyErr_Occurred()) throw py::error_already_set();
        long long count = current ? PyLong_AsLongLong(current) : 0;
        // -1 is also the error value of PyLong_AsLongLong, so PyErr_Occurred decides.
        if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (PyDict_SetItem(counts.ptr(), label.ptr(), py::int_(count + 1).ptr()) < 0) throw py::error_already_set();
    } catch (py::error_already_set& e) {
        // Counting must not raise into the code that logged the error, so the failure goes to the
        // handler's handleError. The counts lock is already released by then.
        e.restore();
        PyErr_Clear();
        self.attr("handleError")(record);
    }
}

// Swaps the Counter instead of copying it. emit fetches _counts under the same lock, so it no
// longer touches the returned one.
py::object drain(py::object self) {
    HeldLock held(self.attr("_counts_lock"));
    py::object kept = self.attr("_counts");
    self.attr("_counts") = new_counter();
    return kept;
}

template <class F, class... Extra>
void method(py::object& cls, const char* name, const char* made_as, F&& f, const Extra&... extra) {
    // made_as is the name pybind11 sees. It treats a function named "__init__" as the constructor
    // of a bound C++ type, which this Python class is not, so that one is registered as
    // "_init_counter".
    cls.attr(name) = py::cpp_function(std::forward<F>(f), py::name(made_as), py::is_method(cls), extra...);
}

}  // namespace

void bind_error_counter(py::module_& m) {
    py::dict ns;
    ns["__module__"] = kModuleName;
    ns["__qualname__"] = "_ErrorTypeCounter";
    ns["__doc__"] = "Counts the exception class of every logged error; keeps nothing else.";
    py::object handler = native::loaded_module("logging").attr("Handler");
    // The class must exist before its methods, because is_method takes it as their scope.
    py::object cls = py::module_::import("builtins").attr("type")("_ErrorTypeCounter", py::make_tuple(handler), ns);
    method(cls, "__init__", "_init_counter", &counter_init);
    method(cls, "emit", "emit", &emit, py::arg("record"));
    method(cls, "drain", "drain", &drain,
           "Everything counted since the previous drain (label to count, in first-counted order); the counter "
           "starts afresh.");
    m.attr("_ErrorTypeCounter") = cls;
}

}  // namespace kestrum::prandel
