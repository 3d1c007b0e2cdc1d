// The model ids an LLM provider offers, for the model pickers of the settings page: the provider
// registry's listing (live, cached or its suggestions) passed on; an unknown provider is a 404.
#include "chat_endpoints.hpp"
#include "console.hpp"

namespace kestrum::pelmar::console {

using namespace pybind11::literals;

namespace {

py::dict get_ai_config_models(const py::object& provider, const py::object& refresh) {
    py::object listing = neighbour(".nlp_chat_logic.zamper").attr("list_models");
    py::object result;
    try {
        result = listing(provider, "force_refresh"_a = refresh);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        chat::http_error(404, "Unknown provider '" + py::cast<std::string>(py::str(provider)) + "'");
    }
    py::dict out;
    for (const char* field : {"provider", "source", "models", "note"}) out[field] = result.attr(field);
    out["models"] = py::list(out["models"]);
    return out;
}

}  // namespace

void bind_models(py::module_&) {
    register_handler("get_ai_config_models",
                     py::cpp_function([](py::object provider, py::object refresh) {
                         return get_ai_config_models(provider, refresh);
                     }, py::arg("provider"), py::arg("refresh") = false));
}

}  // namespace kestrum::pelmar::console
