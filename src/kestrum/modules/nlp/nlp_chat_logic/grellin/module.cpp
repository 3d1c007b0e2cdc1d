#include "grellin.hpp"

#include "kestrum/native/py_bridge.hpp"

namespace py = pybind11;

PYBIND11_MODULE(grellin, m) {
    kestrum::native::module_init([&] {
        m.doc() =
            "Schema data model: the entity-type, attribute and relation tables of the host models and of "
            "connector databases, their enrichment, locale labels, the synonyms table and the schema caches.";
        namespace g = kestrum::grellin;
        g::init_libraries(m);
        // The host's log function, bound from the rendering module and read from this dict at each call.
        m.attr("dw_log") = kestrum::native::import_name("kestrum.modules.nlp.platform.dremont", "dw_log");
        // The libraries the schema code works with, loaded with the module.
        m.attr("pd") = py::module_::import("pandas");
        m.attr("sa") = py::module_::import("sqlalchemy");
        m.attr("SQLModel") = kestrum::native::import_name("corvane_framework.orm", "SQLModel");
        g::bind_tables(m);
        g::bind_columns(m);
        g::bind_labels(m);
        g::bind_synonyms(m);
        g::bind_field_values(m);
        g::bind_host_models(m);
        g::bind_related(m);
        g::bind_enrichment(m);
        g::bind_connector_schema(m);
        g::bind_caches(m);
    });
}
