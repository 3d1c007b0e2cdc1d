/*
 * Builds the Python extension module and gives its parts one way back to the names living on it.
 * The state helper looks a name up on the loaded module at each call, so a name replaced from
 * Python is used from then on; logging and translation go through it too. At load, the settings,
 * log and translation names are bound first, then each part adds its functions.
 */
#include "calvet.hpp"

#include "kestrum/native/module_glue.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::calvet {

py::module_ self_module() { return loaded_module(kModuleName); }

py::object state(const char* name) { return self_module().attr(::kestrum::native::interned(name)); }

void log_line(int relevance, const std::string& text, const char* colour) {
    native::glue::log_line(state("dw_log"), relevance, text, colour);
}

py::object translated(const char* text) { return state("_")(text); }

// Takes a function that produces the text instead of the text itself, and moves it on to the
// shared helper.
void log_lazy(int relevance, std::function<std::string()> render, const char* colour) {
    native::glue::log_lazy(state("dw_log"), relevance, std::move(render), colour);
}

}  // namespace kestrum::calvet

PYBIND11_MODULE(calvet, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Answer confidence: method vocabulary, request context, stamps, heuristics and reports.";
        // The only names bound from other modules at load; everything else is imported when used.
        kestrum::native::glue::bind_settings_log_and_translation(m);
        kestrum::calvet::bind_vocabulary(m);
        kestrum::calvet::bind_context(m);
        kestrum::calvet::bind_stamps(m);
        kestrum::calvet::bind_heuristics(m);
        kestrum::calvet::bind_retry(m);
        kestrum::calvet::bind_reports(m);
        kestrum::calvet::bind_charts(m);
    });
}
