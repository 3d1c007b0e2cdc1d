/*
 * Builds the kelvane Python module and fills its namespace: constants first, then names borrowed
 * from other modules, then what the bind_ calls register. The C++ code looks helpers up in this
 * namespace by name when it runs, so the attributes are shared state and their spelling matters to
 * the code that asks for them. The imports and borrowed names are set before the bind_ calls run.
 */
#include "kelvane.hpp"

#include "kestrum/native/py_bridge.hpp"

PYBIND11_MODULE(kelvane, m) {
    kestrum::native::module_init([&] {
        namespace py = pybind11;
        m.doc() = "Suggested sentences: chat panel, host model pages, connector data, exception alerts, dashboard tabs.";
        m.attr("_NATIVE_SYNTAX_REFERENCE") = py::none();
        py::set locales;
        locales.add(py::str("en"));
        locales.add(py::str("es"));
        // resolve_suggestion_locale tests a lowercase two-letter code against this set, so an
        // entry in another form would not match.
        m.attr("_SUPPORTED_NLP_LOCALES") = locales;
        py::dict languages;
        languages["en"] = "English";
        languages["es"] = "Spanish";
        m.attr("_LOCALE_LANGUAGE_NAMES") = languages;
        // Bound at load, in this order; read from the module's dict at each call.
        for (const char* name : {"json", "os", "random", "re", "threading"}) {
            m.attr(name) = py::module_::import(name);
        }
        m.attr("Optional") = py::module_::import("typing").attr("Optional");
        m.attr("pd") = py::module_::import("pandas");
        m.attr("select") = py::module_::import("corvane_framework.orm").attr("select");
        py::module_ tamberl = py::module_::import(kestrum::kelvane::kTamberl);
        m.attr("dw_log") = tamberl.attr("dw_log");
        m.attr("dw_obtain_config") = tamberl.attr("dw_obtain_config");
        m.attr("_") = py::module_::import("kestrum.modules.nlp.platform.orrin").attr("_");
        py::module_ tarrow = py::module_::import("kestrum.modules.nlp.nlp_agentic_logic.tarrow");
        for (const char* name : {"_as_identified_entity", "_display_label", "_ConnectorEntity"}) {
            // Looked up on tarrow at load, so a missing name raises AttributeError here and not at
            // first use.
            m.attr(name) = tarrow.attr(name);
        }
        using namespace kestrum::kelvane;
        remember_module(m);
        bind_locale(m);
        bind_vocabulary(m);
        bind_llm_access(m);
        bind_tools(m);
        bind_grounding(m);
        bind_parsing(m);
        bind_chat_page(m);
        bind_alternative(m);
        bind_alerts(m);
        bind_budget(m);
        bind_sentences(m);
        bind_methods(m);
        bind_model_pages(m);
        bind_connector_page(m);
        bind_alert_page(m);
        bind_dashboard_tab(m);
    });
}
