// faldor: the NL chat and sentence rendering entry points. Each call loads the show-page driver
// (kestrum.modules.nlp.views.quillet) only when it runs, so importing this module stays cheap.
#include <pybind11/pybind11.h>

#include "kestrum/native/py_bridge.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Named as text and resolved at each use, which is what keeps the driver out of this module's own
// import.
constexpr const char* kDriver = "kestrum.modules.nlp.views.quillet";

// A one-pass generator over the driver's chunks of one NL Chat. Nothing is imported or computed
// until the first chunk is asked for; sends, throws and close go to the driver's generator.
class ChatContentStream {
public:
    // Only stores the arguments; a bad chat or entity value shows up when the first chunk is asked
    // for.
    ChatContentStream(py::object nl_chat, py::object target_entities)
        : nl_chat_(std::move(nl_chat)), target_entities_(std::move(target_entities)) {}

    // Two copies would share one driver generator, and the end of either would close it under the
    // other.
    ChatContentStream(const ChatContentStream&) = delete;
    ChatContentStream& operator=(const ChatContentStream&) = delete;

    // Covers a caller that stops iterating early. An exception leaving a destructor would end the
    // process, so a Python error from the close is reported as unraisable instead.
    ~ChatContentStream() {
        // Dropping a running stream closes the driver's generator so its clean-up runs.
        if (state_ == State::running && inner_) {
            try {
                close_inner();
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable("closing the NL chat content stream");
            }
        }
    }

    py::object next() { return send(py::none()); }

    py::object send(const py::object& value) {
        // Taken before any state is read, so a call that re-enters the stream while a chunk is
        // being produced gets a ValueError and changes nothing.
        Guard guard(*this);
        // A finished stream keeps answering StopIteration, whatever value is sent.
        if (state_ == State::done) throw py::stop_iteration();
        if (state_ == State::fresh) {
            if (!value.is_none()) {
                // As for a generator: refused, and the stream stays unstarted.
                kestrum::native::raise_python(PyExc_TypeError,
                                              "can't send non-None value to a just-started generator");
            }
            start();
        }
        return advance([&]() -> PyObject* {
            // PyIter_Next also serves iterators that have no send method. It signals the end by
            // null with no error set, while a call of send leaves StopIteration set; advance()
            // accepts both.
            if (value.is_none()) return PyIter_Next(inner_.ptr());
            return PyObject_CallMethod(inner_.ptr(), "send", "O", value.ptr());
        });
    }

    py::object throw_(const py::args& args) {
        Guard guard(*this);
        // The stream is finished before the arguments are looked at, so it is done even when they
        // turn out to be invalid.
        if (state_ != State::running || !py::hasattr(inner_, "throw")) {
            // Not started, finished, or a plain iterator: the exception is raised here.
            finish();
            raise_thrown(args);
        }
        py::object method = inner_.attr("throw");
        // The driver's generator may catch the exception and yield again; that chunk is then the
        // result of this call.
        return advance([&]() -> PyObject* { return PyObject_Call(method.ptr(), args.ptr(), nullptr); });
    }

    // Closing a stream that never started does not import the driver; it only marks the stream
    // done. A second close finds nothing left to do.
    void close() {
        Guard guard(*this);
        if (state_ == State::running && inner_) close_inner();
        finish();
    }

private:
    // Raises what generator.throw(typ[, val[, tb]]) or throw(exc) names.
    [[noreturn]] static void raise_thrown(const py::args& args) {
        if (args.empty()) {
            kestrum::native::raise_python(PyExc_TypeError, "throw expected at least 1 argument, got 0");
        }
        py::object first = args[0];
        if (PyExceptionInstance_Check(first.ptr())) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(first.ptr())), first.ptr());
        } else if (PyExceptionClass_Check(first.ptr())) {
            // Builds the instance as Python does for a class with a value: ValueError alone gives
            // ValueError(), with "bad" gives ValueError("bad"), with the tuple ("a", 2) gives
            // ValueError("a", 2), and a value that is already a ValueError is used as it is.
            py::object value = args.size() > 1 ? py::object(args[1]) : py::object(py::none());
            py::object instance;
            if (!value.is_none() && py::isinstance(value, first)) {
                instance = value;
            } else if (value.is_none()) {
                instance = first();
            } else if (py::isinstance<py::tuple>(value)) {
                instance = first(*value);
            } else {
                instance = first(value);
            }
            PyErr_SetObject(first.ptr(), instance.ptr());
        } else {
            kestrum::native::raise_python(
                PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not " +
                                     std::string(Py_TYPE(first.ptr())->tp_name));
        }
        // Picks up the error set by either branch above, so the function never returns.
        throw py::error_already_set();
    }

    // Moves forward only: fresh to running on the first chunk, running to done at the end, on an
    // error or on close. A throw or close takes a fresh stream straight to done.
    enum class State { fresh, running, done };

    // Marks the stream busy for one call and clears the mark on every exit, exceptions included.
    // When the constructor throws, the destructor does not run, so a refused inner call leaves the
    // outer call's mark in place.
    struct Guard {
        explicit Guard(ChatContentStream& s) : s_(s) {
            if (s_.executing_) {
                kestrum::native::raise_python(PyExc_ValueError, "generator already executing");
            }
            s_.executing_ = true;
        }
        ~Guard() { s_.executing_ = false; }
        ChatContentStream& s_;
    };

    void start() {
        // Set before the import, so a failed start ends as done: the error is raised once and
        // later calls get StopIteration, with no second attempt.
        state_ = State::running;
        try {
            py::object iter_fn = kestrum::native::import_attr(kDriver, "iter_nlchat_custom_view_content");
            py::object produced = iter_fn(nl_chat_, "target_entities"_a = target_entities_);
            // The driver may return any iterable; a generator is its own iterator and comes back
            // unchanged. The call gives a new reference, hence the steal.
            inner_ = py::reinterpret_steal<py::object>(PyObject_GetIter(produced.ptr()));
            if (!inner_) throw py::error_already_set();
        } catch (...) {
            finish();
            throw;
        }
    }

    // Runs one step on the driver's iterator and sorts its outcome. The step must return a new
    // reference, or null at the end or on an error.
    template <class Step>
    py::object advance(Step step) {
        PyObject* item = step();
        if (item != nullptr) return py::reinterpret_steal<py::object>(item);
        if (PyErr_Occurred() == nullptr || PyErr_ExceptionMatches(PyExc_StopIteration)) {
            // Exhausted: the driver's return value is dropped.
            PyErr_Clear();
            finish();
            throw py::stop_iteration();
        }
        // Any other error reaches the caller as it is, and the stream cannot be resumed after it.
        finish();
        throw py::error_already_set();
    }

    void close_inner() {
        // The local reference keeps the generator alive while finish() drops the member. Finishing
        // first means that a close that raises is not tried again by the destructor.
        py::object inner = inner_;
        finish();
        if (py::hasattr(inner, "close")) inner.attr("close")();
    }

    // Releases the chat and entities as soon as the stream ends, not when Python drops the stream
    // object. Repeated calls are harmless.
    void finish() {
        state_ = State::done;
        inner_ = py::object();
        nl_chat_ = py::none();
        target_entities_ = py::none();
    }

    py::object nl_chat_;
    py::object target_entities_;
    py::object inner_;
    State state_ = State::fresh;
    bool executing_ = false;
};

// The iterator slot itself: next() and for loops (one per streamed chunk) reach the stream without the
// binding layer's method dispatch, and the end is reported without raising StopIteration.
PyObject* stream_iternext(PyObject* self) {
    // Python's C code calls this slot, so no C++ exception may pass through it. Null with no error
    // set means the end; null with an error set means a failure.
    try {
        // release() hands the chunk's reference over to the caller, which the slot's contract
        // requires.
        return py::cast<ChatContentStream&>(py::handle(self)).next().release().ptr();
    } catch (py::stop_iteration&) {
        // Must stand before the builtin_exception handler, since stop_iteration derives from that
        // class and would otherwise be set as an error.
        return nullptr;
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (py::builtin_exception& e) {
        e.set_error();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

}  // namespace

PYBIND11_MODULE(faldor, m) {
    m.doc() = "Rendering entry points of the NL Chat and NL Sentence pages.";

    py::class_<ChatContentStream>(m, "ChatContentStream",
                                  "A generator of the HTML chunks of one NL Chat, one per sentence.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &ChatContentStream::next)
        .def("send", &ChatContentStream::send, py::arg("value"))
        .def("throw", &ChatContentStream::throw_)
        .def("close", &ChatContentStream::close);
    auto* type = reinterpret_cast<PyTypeObject*>(m.attr("ChatContentStream").ptr());
    // Has to follow the definitions above: assigning __next__ on a type makes Python refill this
    // slot with its generic dispatcher, which would undo the replacement.
    type->tp_iternext = &stream_iternext;
    PyType_Modified(type);
    // Makes isinstance(stream, Generator) true. Registering adds no methods, so the class has to
    // define the whole generator protocol itself.
    py::module_::import("collections.abc").attr("Generator").attr("register")(m.attr("ChatContentStream"));

    m.def(
        "get_nlchat_custom_view_content",
        [](py::object nl_chat, py::object /*session*/, py::object target_entities) {
            py::object fn = kestrum::native::import_attr(kDriver, "get_nlchat_custom_view_content");
            return fn(nl_chat, "target_entities"_a = target_entities);
        },
        py::arg("nl_chat"), py::arg("session"), py::arg("target_entities") = py::none(),
        "The whole HTML of an NL Chat as one text. `session` is accepted and not used.");

    m.def(
        "get_nlchat_custom_view_content_stream",
        [](py::object nl_chat, py::object /*session*/, py::object target_entities) {
            // Handed over by pointer because the stream cannot be copied; the Python object then
            // owns it.
            return std::make_unique<ChatContentStream>(std::move(nl_chat), std::move(target_entities));
        },
        py::arg("nl_chat"), py::arg("session"), py::arg("target_entities") = py::none(),
        "A generator of the HTML chunks of an NL Chat; nothing runs before the first chunk.");

    m.def(
        "get_nlsentence_custom_view_content",
        [](py::object sentence, py::object /*session*/, py::object results_only, py::object target_entities) {
            py::object fn = kestrum::native::import_attr(kDriver, "get_nlsentence_custom_view_content");
            return fn(sentence, "results_only"_a = results_only, "target_entities"_a = target_entities);
        },
        py::arg("sentence"), py::arg("session"), py::arg("results_only") = false,
        py::arg("target_entities") = py::none(),
        "The HTML of one NL Sentence; `results_only` leaves out the editable sentence fields.");
}
