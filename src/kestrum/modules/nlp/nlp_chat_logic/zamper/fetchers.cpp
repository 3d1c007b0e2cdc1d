// One fetcher per provider that lists its models live: one GET, the ids read from the JSON answer in
// the provider's order. Any failure raises; the listing falls back to the suggested models.
#include <string>

#include "kestrum/native/py_bridge.hpp"
#include "zamper.hpp"

namespace kestrum::zamper {

namespace {

using py::arg;

std::string config_value(const py::object& config, const std::string& key, const std::string& fallback) {
    if (!py::bool_(config.attr("has_section")("LLM"))) return fallback;
    std::string value = py::str(py::str(config.attr("get")("LLM", key, arg("fallback") = "")).attr("strip")());
    return value.empty() ? fallback : value;
}

// Reads the module attribute at the time of the call and turns it into text, so an address
// replaced on the module counts from the next fetch on.
std::string text_state(const char* name) { return py::str(state(name)); }

// GET url; a non-2xx status (redirects are not followed) or a body that is not a JSON object raises.
py::object get_json(const std::string& url, const py::dict& headers, const py::object& params) {
    py::module_ httpx = py::module_::import("httpx");
    py::object response = httpx.attr("get")(url, arg("headers") = headers, arg("params") = params,
                                            arg("timeout") = state("_HTTP_TIMEOUT_SECONDS"),
                                            arg("follow_redirects") = false);
    // The status is tested before the body is parsed, so an HTML error page is reported by its
    // status and not as a JSON error. With redirects off, a 302 ends up here too and raises "HTTP
    // status 302".
    int status = py::int_(response.attr("status_code"));
    if (status < 200 || status >= 300) {
        native::raise_python(PyExc_ValueError, "HTTP status " + std::to_string(status));
    }
    py::object body = response.attr("json")();
    if (!py::isinstance<py::dict>(body)) native::raise_python(PyExc_ValueError, "the answer is not a JSON object");
    return body;
}

// The non-empty `id_key` members of the objects in `list_key`, in order.
py::list ids_of(const py::object& body, const char* list_key, const char* id_key) {
    // An absent or null list gives an empty result, not an error; list_models then treats the
    // empty list as a failed fetch. A member of another type raises here.
    py::list out;
    py::object items = body.attr("get")(list_key);
    if (items.is_none()) return out;
    if (!py::isinstance<py::list>(items)) native::raise_python(PyExc_ValueError, std::string(list_key) + " is not a list");
    for (auto item : items) {
        // One entry that is not an object fails the whole listing; it is not skipped.
        if (!py::isinstance<py::dict>(item)) native::raise_python(PyExc_ValueError, "a model entry is not an object");
        py::object id = py::reinterpret_borrow<py::dict>(item).attr("get")(id_key);
        // Entries without an id are dropped and the rest keep their order, duplicates included:
        // [{"id": "a"}, {"id": ""}, {"x": 1}] gives ["a"].
        if (!id.is_none() && py::bool_(id)) out.append(id);
    }
    return out;
}

py::dict bearer(const py::object& api_key) {
    py::dict h;
    h["Authorization"] = "Bearer " + std::string(py::str(api_key));
    return h;
}

// Every fetcher takes (api_key, config), used or not, because list_models calls whichever one it
// finds in its table with both.
py::list fetch_openai(const py::object& api_key, const py::object&) {
    return ids_of(get_json(text_state("_OPENAI_API_BASE") + "/v1/models", bearer(api_key), py::none()), "data", "id");
}

py::list fetch_mistral(const py::object& api_key, const py::object&) {
    return ids_of(get_json(text_state("_MISTRAL_API_BASE") + "/v1/models", bearer(api_key), py::none()), "data", "id");
}

// Anthropic reads the key from x-api-key, not from a bearer header, and requires the
// anthropic-version header on each request.
py::list fetch_anthropic(const py::object& api_key, const py::object&) {
    py::dict h;
    h["x-api-key"] = py::str(api_key);
    h["anthropic-version"] = "2023-06-01";
    return ids_of(get_json(text_state("_ANTHROPIC_API_BASE") + "/v1/models", h, py::none()), "data", "id");
}

py::list fetch_watsonx(const py::object&, const py::object& config) {
    std::string base = config_value(config, "watsonx_url", text_state("_WATSONX_DEFAULT_URL"));
    py::dict params;
    params["version"] = "2024-01-01";
    return ids_of(get_json(base + "/ml/v1/foundation_model_specs", py::dict(), params), "resources", "model_id");
}

// Asks the Ollama server for the models it has installed; no key is involved, and an id is the
// "name" member, tag included.
py::list fetch_ollama(const py::object&, const py::object& config) {
    std::string base = config_value(config, "ollama_base_url", text_state("_OLLAMA_DEFAULT_URL"));
    return ids_of(get_json(base + "/api/tags", py::dict(), py::none()), "models", "name");
}

// Gemini's key goes in a header, never in the URL (URLs reach logs).
py::list fetch_gemini(const py::object& api_key, const py::object&) {
    py::dict h;
    h["x-goog-api-key"] = py::str(api_key);
    py::object body = get_json(text_state("_GEMINI_API_BASE") + "/v1beta/models", h, py::none());
    // Gemini has its own loop in place of ids_of because its names carry a resource prefix that
    // must come off. The shape checks are the same: no list gives an empty result, a wrong type
    // raises.
    py::list out;
    py::object items = body.attr("get")("models");
    if (items.is_none()) return out;
    if (!py::isinstance<py::list>(items)) native::raise_python(PyExc_ValueError, "models is not a list");
    for (auto item : items) {
        if (!py::isinstance<py::dict>(item)) native::raise_python(PyExc_ValueError, "a model entry is not an object");
        std::string name = py::str(py::reinterpret_borrow<py::dict>(item).attr("get")("name", ""));
        // Cuts through the first slash and keeps any later one: in "models/gemini-pro" the slash
        // is at 6, so the text from 7 on, "gemini-pro", is kept. A name without a slash stays
        // whole, and "models/" leaves nothing and is skipped.
        auto slash = name.find('/');
        if (slash != std::string::npos) name = name.substr(slash + 1);
        if (!name.empty()) out.append(py::str(name));
    }
    return out;
}

}  // namespace

void bind_fetchers(py::module_& m) {
    // Provider addresses, read at each fetch.
    m.attr("_OPENAI_API_BASE") = "https://api.openai.com";
    m.attr("_ANTHROPIC_API_BASE") = "https://api.anthropic.com";
    m.attr("_GEMINI_API_BASE") = "https://generativelanguage.googleapis.com";
    m.attr("_MISTRAL_API_BASE") = "https://api.mistral.ai";
    // These two are defaults that the settings watsonx_url and ollama_base_url override; the four
    // bases above have no setting.
    m.attr("_WATSONX_DEFAULT_URL") = "https://us-south.ml.cloud.ibm.com";
    m.attr("_OLLAMA_DEFAULT_URL") = "http://localhost:11434";

    m.def(
        "_config_get",
        [](const py::object& config, const std::string& key, const std::string& fallback) {
            return config_value(config, key, fallback);
        },
        arg("config"), arg("key"), arg("default") = "", "One setting of section LLM (trimmed), else the default.");
    m.def("_fetch_openai_models", &fetch_openai, arg("api_key"), arg("config"));
    m.def("_fetch_watsonx_models", &fetch_watsonx, arg("api_key"), arg("config"));
    m.def("_fetch_anthropic_models", &fetch_anthropic, arg("api_key"), arg("config"));
    m.def("_fetch_ollama_models", &fetch_ollama, arg("api_key"), arg("config"));
    m.def("_fetch_gemini_models", &fetch_gemini, arg("api_key"), arg("config"));
    m.def("_fetch_mistral_models", &fetch_mistral, arg("api_key"), arg("config"));
    m.def(
        "_make_openai_compatible_fetch",
        [](const std::string& base_url_ini_key, const std::string& default_base_url) {
            // The lambda captures both strings by value, because the returned function outlives
            // this call. The setting itself is read at each fetch, not when the function is made.
            return py::cpp_function(
                [base_url_ini_key, default_base_url](const py::object& api_key, const py::object& config) {
                    std::string base = config_value(config, base_url_ini_key, default_base_url);
                    while (!base.empty() && base.back() == '/') base.pop_back();
                    return ids_of(get_json(base + "/models", bearer(api_key), py::none()), "data", "id");
                },
                py::name("_fetch"), arg("api_key"), arg("config"));
        },
        arg("base_url_ini_key"), arg("default_base_url"));
}

}  // namespace kestrum::zamper
