/*
 * Creates the Python module varrick and gives the native code a way back to that module's
 * attributes. Loading binds the outside names first and then the estimate, report and chart
 * functions. Afterwards the helpers fetch what they need through state() at each use, so a name
 * replaced on the Python module takes effect on the next call.
 */
#include "varrick.hpp"

#include "kestrum/native/module_glue.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::varrick {

py::module_ self_module() { return loaded_module(kModuleName); }

// A name that is not set on the module raises AttributeError here, as a Python exception.
py::object state(const char* name) { return self_module().attr(::kestrum::native::interned(name)); }

py::object nodrin() { return state("nodrin"); }

void log_line(int relevance, const std::string& text, const char* colour) {
    native::glue::log_line(state("dw_log"), relevance, text, colour);
}

py::object translated(const char* text) { return state("_")(text); }

void log_lazy(int relevance, std::function<std::string()> render, const char* colour) {
    native::glue::log_lazy(state("dw_log"), relevance, std::move(render), colour);
}

}  // namespace kestrum::varrick

PYBIND11_MODULE(varrick, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Native-query savings: the token estimate, its stamp and the savings reports.";
        // The only names bound from other modules at load; the ORM, the engine, the models, pandas and
        // Plotly are imported when used.
        kestrum::native::glue::bind_settings_log_and_translation(m);
        m.attr(KS("nodrin")) = pybind11::module_::import("kestrum.modules.nlp.nlp_agentic_logic.nodrin");
        kestrum::varrick::bind_estimate(m);
        kestrum::varrick::bind_reports(m);
        kestrum::varrick::bind_charts(m);
    });
}
