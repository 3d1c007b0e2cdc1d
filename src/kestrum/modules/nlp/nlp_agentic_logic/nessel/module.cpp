/*
 * Sets up the extension module and gives the other sources late-bound access to it. state() reads
 * a module attribute at the time of each call, so a name replaced from Python also takes effect in
 * C++ callers. Loading first copies the outside names onto the module, then runs the four bind
 * functions that add its own.
 */
#include "nessel.hpp"

#include "kestrum/native/host_log.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::nessel {

py::module_ loaded_module(const char* name) { return native::loaded_module(name); }

py::module_ self_module() { return loaded_module(kModuleName); }

py::object state(const char* name) { return self_module().attr(name); }

void log_line(int relevance, const std::string& text, const char* colour) {
    py::object log = state("dw_log");
    // Checked first, so a dropped line costs neither a Python string nor a call.
    if (native::host_log_drops(log, relevance)) return;
    if (colour != nullptr) {
        py::dict kwargs;
        kwargs["text_color"] = colour;
        log(relevance, py::str(text), **kwargs);
    } else {
        log(relevance, py::str(text));
    }
}

std::string error_text(const py::error_already_set& e) {
    try {
        return py::str(e.value()).cast<std::string>();
    } catch (...) {
        // Turning the value into text can itself raise, for instance in a failing __str__, and
        // callers are already handling an error.
        return "error";
    }
}

py::object translated(const char* text) { return state("_")(text); }

}  // namespace kestrum::nessel

PYBIND11_MODULE(nessel, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Cross-method execution overview: buckets, money rates, aggregations, charts and KPI figures.";
        // The only names bound from other modules at load; everything else is imported when used.
        pybind11::module_ tamberl = pybind11::module_::import("kestrum.modules.nlp.platform.tamberl");
        m.attr("dw_obtain_config") = tamberl.attr("dw_obtain_config");
        m.attr("dw_log") = tamberl.attr("dw_log");
        m.attr("_") = pybind11::module_::import("kestrum.modules.nlp.platform.orrin").attr("_");
        m.attr("nodrin") = pybind11::module_::import("kestrum.modules.nlp.nlp_agentic_logic.nodrin");
        m.attr("varrick") = pybind11::module_::import("kestrum.modules.nlp.nlp_agentic_logic.varrick");
        kestrum::nessel::bind_vocabulary(m);
        kestrum::nessel::bind_aggregation(m);
        kestrum::nessel::bind_charts(m);
        kestrum::nessel::bind_reports(m);
    });
}
