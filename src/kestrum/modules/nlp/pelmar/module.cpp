// pelmar: the engine's HTTP face. Loading it binds the facilities its handlers call, creates
// `router` with the CRUD sub-routers of the link records and declares the 106 routes.
#include "kestrum/native/py_bridge.hpp"
#include "pelmar.hpp"

PYBIND11_MODULE(pelmar, m) {
    kestrum::native::module_init([&] {
        m.doc() = "The NLP API router: chat and sentence content, connectors, plans, API tools, reporting and console.";
        kestrum::pelmar::bind_loading(m);
        kestrum::pelmar::bind_endpoints(m);
        kestrum::pelmar::bind_tables(m);
        kestrum::pelmar::bind_routes(m);
        kestrum::pelmar::bind_chat_endpoints(m);
        kestrum::pelmar::bind_reporting_endpoints(m);
        kestrum::pelmar::bind_dashboard_endpoints(m);
        kestrum::pelmar::bind_console(m);
        kestrum::pelmar::bind_connector_endpoints(m);
        kestrum::pelmar::bind_plan_manager(m);
    });
}
