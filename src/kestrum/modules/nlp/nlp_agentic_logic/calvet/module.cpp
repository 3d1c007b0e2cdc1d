#include "calvet.hpp"

#include "kestrum/native/lazy_text.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::calvet {

py::module_ loaded_module(const char* name) {
    PyObject* modules = PyImport_GetModuleDict();
    if (modules != nullptr && PyDict_CheckExact(modules)) {
        PyObject* found = PyDict_GetItemString(modules, name);
        if (found != nullptr && found != Py_None)
            return py::reinterpret_borrow<py::module_>(found);
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    }
    return py::module_::import(name);
}

py::module_ self_module() { return loaded_module(kModuleName); }

py::object state(const char* name) { return self_module().attr(name); }

void log_line(int relevance, const std::string& text, const char* colour) {
    py::object log = state("dw_log");
    if (colour != nullptr) {
        py::dict kwargs;
        kwargs["text_color"] = colour;
        log(relevance, text, **kwargs);
    } else {
        log(relevance, text);
    }
}

void log_lazy(int relevance, std::function<std::string()> render, const char* colour) {
    py::object log = state("dw_log");
    py::object line = native::lazy_text(std::move(render));
    if (colour != nullptr) {
        py::dict kwargs;
        kwargs["text_color"] = colour;
        log(relevance, line, **kwargs);
    } else {
        log(relevance, line);
    }
}

std::string error_text(const py::error_already_set& e) {
    try {
        return py::str(e.value()).cast<std::string>();
    } catch (...) {
        return "error";
    }
}

std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

std::string loose_text(py::handle value) {
    try {
        return text_of(value);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::string("<") + Py_TYPE(value.ptr())->tp_name + ">";
    }
}

py::object translated(const char* text) { return state("_")(text); }

}  // namespace kestrum::calvet

PYBIND11_MODULE(calvet, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Answer confidence: method vocabulary, request context, stamps, heuristics and reports.";
        // The only names bound from other modules at load; everything else is imported when used.
        pybind11::module_ tamberl = pybind11::module_::import("kestrum.modules.nlp.platform.tamberl");
        m.attr("dw_obtain_config") = tamberl.attr("dw_obtain_config");
        m.attr("dw_log") = tamberl.attr("dw_log");
        m.attr("_") = pybind11::module_::import("kestrum.modules.nlp.platform.orrin").attr("_");
        kestrum::calvet::bind_vocabulary(m);
        kestrum::calvet::bind_context(m);
        kestrum::calvet::bind_stamps(m);
        kestrum::calvet::bind_heuristics(m);
        kestrum::calvet::bind_retry(m);
        kestrum::calvet::bind_reports(m);
        kestrum::calvet::bind_charts(m);
    });
}
