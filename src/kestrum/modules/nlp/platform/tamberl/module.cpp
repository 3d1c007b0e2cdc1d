/*
 * Builds the Python extension module `tamberl`: on import it sets the module docstring and has
 * each bind function add its own functions and attributes to the one module object, all inside
 * module_init. The parts find each other at run time rather than here; ORM execution, for
 * instance, asks for the mutability checks by name on each call.
 */
#include "tamberl.hpp"

#include "kestrum/native/py_bridge.hpp"

PYBIND11_MODULE(tamberl, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Settings, DB connectors, SQL and ORM execution, result sets and data utilities.";
        kestrum::tamberl::bind_signals(m);
        kestrum::tamberl::bind_state(m);
        kestrum::tamberl::bind_settings(m);
        kestrum::tamberl::bind_rset(m);
        kestrum::tamberl::bind_query_text(m);
        kestrum::tamberl::bind_frames(m);
        kestrum::tamberl::bind_model_lookup(m);
        kestrum::tamberl::bind_mutability(m);
        kestrum::tamberl::bind_connectors(m);
        kestrum::tamberl::bind_connections(m);
        kestrum::tamberl::bind_sql_exec(m);
        kestrum::tamberl::bind_orm_query(m);
        kestrum::tamberl::bind_model_helpers(m);
        kestrum::tamberl::bind_entities(m);
        kestrum::tamberl::bind_cell_entity(m);
        kestrum::tamberl::bind_orm_exec(m);
        kestrum::tamberl::bind_dates(m);
        kestrum::tamberl::bind_main_attributes(m);
        kestrum::tamberl::bind_cause_effect(m);
    });
}
