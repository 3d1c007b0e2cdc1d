// Rendering: dashboard views, charts and answer cards. The module binds the host's log function and
// translation at load; engine modules that render or trace bind `dw_log` from here.
#include "kestrum/native/py_bridge.hpp"
#include "toolkit.hpp"

namespace py = pybind11;

PYBIND11_MODULE(dremont, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Rendering of query results: dashboard views, charts, styled tables and answer cards.";
        // The host's own objects: other modules and tests read or replace them in this module's dict.
        m.attr("dw_log") = py::module_::import("corvane_framework.utils.dremont").attr("dw_log");
        m.attr("_") = py::module_::import("corvane_framework.utils.orrin").attr("_");
        // Charts, chart embedding, the sanitiser, table styling, summaries and Metabase cards.
        kestrum::dremont::toolkit::bind_sanitize(m);
        kestrum::dremont::toolkit::bind_pretty_df(m);
    });
}
