/*
 * Carries the logging and text conversion shared by native modules. Both log functions meet in
 * log_value, which asks whether the host would drop the line before calling into Python. They
 * differ in when the text is made: log_line receives it finished, while log_lazy wraps a closure
 * that runs only if the text is asked for.
 */
#include "kestrum/native/module_glue.hpp"

#include "kestrum/native/host_log.hpp"
#include "kestrum/native/lazy_text.hpp"

namespace kestrum::native::glue {

namespace {

void log_value(const py::object& log, int relevance, const py::object& value, const char* colour) {
    if (host_log_drops(log, relevance)) return;
    if (colour != nullptr) {
        py::dict kwargs;
        kwargs["text_color"] = colour;
        log(relevance, value, **kwargs);
    } else {
        log(relevance, value);
    }
}

}  // namespace

void bind_settings_log_and_translation(py::module_& m) {
    py::module_ tamberl = py::module_::import("kestrum.modules.nlp.platform.tamberl");
    // The objects are copied into the module as they are now; rebinding the name in the source
    // module later does not change this one.
    m.attr("dw_obtain_config") = tamberl.attr("dw_obtain_config");
    m.attr("dw_log") = tamberl.attr("dw_log");
    m.attr("_") = py::module_::import("kestrum.modules.nlp.platform.orrin").attr("_");
}

void log_line(const py::object& log, int relevance, const std::string& text, const char* colour) {
    log_value(log, relevance, py::str(text), colour);
}

void log_lazy(const py::object& log, int relevance, std::function<std::string()> render, const char* colour) {
    log_value(log, relevance, lazy_text(std::move(render)), colour);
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
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through. For
        // an ordinary failure, a value of class Foo whose __str__ raises becomes "<Foo>".
        if (!e.matches(PyExc_Exception)) throw;
        return std::string("<") + Py_TYPE(value.ptr())->tp_name + ">";
    }
}

}  // namespace kestrum::native::glue
