#include "calvet.hpp"

#include "kestrum/native/host_log.hpp"
#include "kestrum/native/lazy_text.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::calvet {

py::module_ loaded_module(const char* name) { return native::loaded_module(name); }

py::module_ self_module() { return loaded_module(kModuleName); }

py::object state(const char* name) { return self_module().attr(::kestrum::native::interned(name)); }

namespace {

// One dw_log entry of one value, with a colour or without (nullptr); not handed over when the bound
// dw_log is the host's own and drops lines of this relevance (see native::host_log_drops).
void log_value(int relevance, const py::object& value, const char* colour) {
    py::object log = state("dw_log");
    if (native::host_log_drops(log, relevance)) return;
    if (colour != nullptr) {
        py::dict kwargs;
        kwargs["text_color"] = colour;
        log(relevance, value, **kwargs);
    } else {
        log(relevance, value);
    }
}

}  // namespace

void log_line(int relevance, const std::string& text, const char* colour) { log_value(relevance, py::str(text), colour); }

void log_lazy(int relevance, std::function<std::string()> render, const char* colour) {
    log_value(relevance, native::lazy_text(std::move(render)), colour);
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
        m.attr(KS("dw_obtain_config")) = tamberl.attr(KS("dw_obtain_config"));
        m.attr(KS("dw_log")) = tamberl.attr(KS("dw_log"));
        m.attr(KS("_")) = pybind11::module_::import("kestrum.modules.nlp.platform.orrin").attr(KS("_"));
        kestrum::calvet::bind_vocabulary(m);
        kestrum::calvet::bind_context(m);
        kestrum::calvet::bind_stamps(m);
        kestrum::calvet::bind_heuristics(m);
        kestrum::calvet::bind_retry(m);
        kestrum::calvet::bind_reports(m);
        kestrum::calvet::bind_charts(m);
    });
}
