// Rendering: dashboard views, charts and answer cards. Loading binds the libraries and the host's
// services the functions call (engine modules that render or trace bind `dw_log` from here), the
// shared style constants and patterns, then each feature's functions.
#include "kestrum/native/py_bridge.hpp"
#include "toolkit.hpp"

namespace py = pybind11;

namespace kestrum::dremont {
void bind_setup(py::module_& m);
void bind_theme(py::module_& m);
void bind_grid(py::module_& m);
void bind_details(py::module_& m);
void bind_fields(py::module_& m);
void bind_rows(py::module_& m);
void bind_sql_text(py::module_& m);
void bind_table(py::module_& m);
void bind_list(py::module_& m);
void bind_links(py::module_& m);
void bind_images(py::module_& m);
void bind_primary(py::module_& m);
void bind_dispatch(py::module_& m);
void bind_module_getattr(py::module_& m);
namespace cards {
void bind_cards(py::module_& m);
}
}  // namespace kestrum::dremont

PYBIND11_MODULE(dremont, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Rendering of query results: dashboard views, charts, styled tables and answer cards.";
        kestrum::dremont::bind_setup(m);
        kestrum::dremont::bind_theme(m);
        kestrum::dremont::bind_grid(m);
        kestrum::dremont::bind_details(m);
        kestrum::dremont::bind_fields(m);
        kestrum::dremont::bind_rows(m);
        kestrum::dremont::bind_sql_text(m);
        kestrum::dremont::bind_table(m);
        kestrum::dremont::bind_list(m);
        kestrum::dremont::bind_links(m);
        kestrum::dremont::bind_images(m);
        kestrum::dremont::bind_primary(m);
        kestrum::dremont::bind_dispatch(m);
        // Charts, chart embedding, the sanitiser, table styling, summaries and Metabase cards.
        kestrum::dremont::toolkit::bind_sanitize(m);
        kestrum::dremont::toolkit::bind_pretty_df(m);
        kestrum::dremont::toolkit::bind_charts(m);
        kestrum::dremont::toolkit::bind_summaries(m);
        kestrum::dremont::toolkit::bind_metabase(m);
        kestrum::dremont::cards::bind_cards(m);
        // Last: the attribute hook for names the module does not define.
        kestrum::dremont::bind_module_getattr(m);
    });
}
