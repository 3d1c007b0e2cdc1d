// Save signals: a minimal publish-and-subscribe hook around changes of model instances.
#include "tamberl.hpp"

namespace kestrum::tamberl {

namespace {

// The receivers, in connection order. The same callable may be connected several times; nothing
// is ever removed.
struct SimpleSignal {
    py::list receivers;
};

void signal_connect(SimpleSignal& signal, const py::object& receiver) { signal.receivers.append(receiver); }

// Calls every receiver connected before the send started with keyword arguments only: `sender`
// first, then the send's own keywords. An ordinary failure of a receiver is logged and the next
// receiver runs; interruptions and exit requests pass through.
void signal_send(SimpleSignal& signal, const py::object& sender, const py::kwargs& kwargs) {
    // A snapshot: a receiver connected during this send (by a receiver, or by another thread)
    // waits for the next send, and the walk never sees the list change under it.
    py::list receivers = py::reinterpret_steal<py::list>(PySequence_List(signal.receivers.ptr()));
    if (!receivers) throw py::error_already_set();
    py::tuple no_args;
    for (py::handle receiver : receivers) {
        py::dict call_kwargs;
        call_kwargs["sender"] = sender;
        for (auto item : kwargs) call_kwargs[item.first] = item.second;
        PyObject* result = PyObject_Call(receiver.ptr(), no_args.ptr(), call_kwargs.ptr());
        if (result != nullptr) {
            Py_DECREF(result);
            continue;
        }
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        py::error_already_set error;
        log(1, "Signal receiver error:", error.value());
    }
}

}  // namespace

void bind_signals(py::module_& m) {
    py::class_<SimpleSignal>(m, "SimpleSignal", py::dynamic_attr(),
                             "An ordered list of receivers, each called with the keyword arguments "
                             "of every send.")
        .def(py::init<>())
        .def_readwrite("_receivers", &SimpleSignal::receivers)
        .def("connect", &signal_connect, py::arg("receiver"),
             "Appends `receiver` to the receivers (no check, no de-duplication).")
        .def("send", &signal_send, py::arg("sender") = py::none(),
             "Calls each receiver as receiver(sender=sender, **kwargs); returns None.");
}

}  // namespace kestrum::tamberl
