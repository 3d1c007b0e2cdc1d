// The suggestion locale, the time limit of one LLM hop, the timed hop itself (a daemon Python thread),
// access to the configured chat client and the documents probe.
#include <cmath>

#include "kelvane.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::kelvane {

using namespace pybind11::literals;

namespace {

// None, an empty value or an unsupported language ends as "en". Otherwise the first two characters
// decide, after trimming and lowercasing: " ES-mx" gives "es", while "fr" is not in the supported
// set and gives "en".
py::str resolve_suggestion_locale(const py::object& locale) {
    py::object text = (locale.is_none() || !truthy(locale)) ? py::str("") : locale;
    py::str code = text.attr("strip")().attr("lower")()[py::slice(0, 2, 1)];
    if (truthy(own("_SUPPORTED_NLP_LOCALES").attr("__contains__")(code))) return code;
    return py::str("en");
}

double llm_timeout_seconds() {
    try {
        double value = setting_float(settings(), "kelvane_llm_timeout_seconds", 25.0);
        // An infinity or a NaN is no usable wait for Thread.join, so it falls back to 25 seconds,
        // as does a setting that cannot be read or converted. Zero and negative numbers are
        // returned unchanged.
        if (!std::isfinite(value)) return 25.0;
        return value;
    } catch (py::error_already_set&) {
        return 25.0;
    } catch (py::cast_error&) {
        return 25.0;
    }
}

py::object run_with_timeout(const py::object& fn, const py::object& what) {
    py::dict slot;
    // The lambda's copy of slot refers to the same Python dict, so what the worker stores is
    // visible below. The copy also keeps the dict alive for a worker that finishes after this
    // function has given up on it.
    py::cpp_function body([fn, slot]() {
        try {
            slot["value"] = fn();
        } catch (py::error_already_set& e) {
            // An exception that escaped here would end in the thread's own error hook and not
            // reach the caller, so it is kept for raising below.
            slot["error"] = e.value();
        }
    });
    py::str name = py::str("kelvane-") + py::str(what);
    py::object thread = own("threading").attr("Thread")("target"_a = body, "name"_a = name, "daemon"_a = true);
    thread.attr("start")();
    double limit = own("_llm_timeout_seconds")().cast<double>();
    thread.attr("join")(limit);
    // join returns None whether the thread ended or the time ran out, so is_alive tells the two
    // apart. A late thread is not stopped; it runs on, and being a daemon it does not hold up
    // interpreter exit.
    if (truthy(thread.attr("is_alive")())) {
        py::object formatted = py::module_::import("builtins").attr("format")(limit, "g");
        std::string message = text_of(what) + " did not respond within " + text_of(formatted) +
                              "s (is the LLM provider reachable?)";
        native::raise_python(PyExc_TimeoutError, message);
    }
    if (slot.contains("error")) {
        py::object error = slot["error"];
        // Raising the stored instance under its own type lets the caller's handlers match it as if
        // fn had run on their thread.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
    return slot["value"];
}

py::tuple llm_and_availability() {
    py::object obtain = native::import_name("kestrum.modules.nlp.nlp_chat_logic.sorvik", "obtain_chat_llm");
    try {
        py::object result = own("_run_with_timeout")(obtain, "obtain_chat_llm()");
        // PySequence_Tuple takes any iterable and returns null with a Python error set on failure.
        // That error and a wrong length both land in the catch below, so they end as no LLM.
        py::tuple triple = py::reinterpret_steal<py::tuple>(PySequence_Tuple(result.ptr()));
        if (!triple) throw py::error_already_set();
        if (py::len(triple) != 3) {
            native::raise_python(PyExc_ValueError, py::len(triple) > 3 ? "too many values to unpack (expected 3)"
                                                                         : "not enough values to unpack (expected 3, got " +
                                                                               std::to_string(py::len(triple)) + ")");
        }
        return py::make_tuple(triple[0], triple[1]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string message = error_text(e);
        log1([message] { return "kelvane._llm_and_availability: obtain_chat_llm() failed: " + message; });
        return py::make_tuple(py::none(), false);
    }
}

py::object llm_and_availability_for_suggestion_methods() {
    double proportion = setting_float(settings(), "kelvane_llm_proportion", 40.0);
    // A share of zero or less skips the attempt to obtain the client, with its possible wait, and
    // returns the same pair shape as a failed attempt.
    if (proportion <= 0) return py::make_tuple(py::none(), false);
    return own("_llm_and_availability")();
}

bool documents_capability_is_available() {
    // quavel's probe is reached at call time; a probe that cannot be reached or fails means no documents.
    try {
        py::object probe =
            native::import_name("kestrum.modules.nlp.nlp_chat_logic.quavel", "documents_capability_is_available");
        return truthy(probe());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string message = error_text(e);
        log1([message] { return "kelvane._documents_capability_is_available: probe failed: " + message; });
        return false;
    }
}

}  // namespace

void bind_locale(py::module_& m) {
    m.def("_resolve_suggestion_locale", &resolve_suggestion_locale, py::arg("locale"));
}

void bind_llm_access(py::module_& m) {
    m.def("_llm_timeout_seconds", &llm_timeout_seconds);
    m.def("_run_with_timeout", &run_with_timeout, py::arg("fn"), py::arg("what"));
    m.def("_llm_and_availability", &llm_and_availability);
    m.def("_llm_and_availability_for_suggestion_methods", &llm_and_availability_for_suggestion_methods);
    m.def("_documents_capability_is_available", &documents_capability_is_available);
}

}  // namespace kestrum::kelvane
