// The client factories: each builds one chat, reasoning or PandasAI client from (model, temperature,
// credential, settings), passing the client exactly the keywords its provider needs.
#include <cstdlib>
#include <string>

#include "kestrum/native/py_bridge.hpp"
#include "yarrel.hpp"

namespace kestrum::yarrel {

namespace {

// Default service addresses of the providers whose address is a setting.
constexpr const char* kWatsonxDefaultUrl = "https://us-south.ml.cloud.ibm.com";
constexpr const char* kOllamaDefaultUrl = "http://localhost:11434";

// The class is looked up when a client is built, not when the factory is bound. That lets
// bind_factories run before bind_registry sets the classes, and a class replaced on the module is
// used from the next call.
py::object client_class(const char* name) { return self_module().attr(name); }

py::object float_of(const py::handle& value) {
    // float(value): numbers unchanged, numeric text parsed, anything else raises float()'s own error.
    PyObject* result = PyNumber_Float(value.ptr());
    if (result == nullptr) throw py::error_already_set();
    // PyNumber_Float hands over a new reference, so it is stolen here; borrowing it would leak one
    // float per call.
    return py::reinterpret_steal<py::object>(result);
}

// Shared by the chat and the PandasAI factory. Each call makes a new dict, so no two clients hold
// the same one. A temperature that float() rejects raises here, before any client is built.
py::dict watsonx_chat_params(const py::handle& temperature) {
    py::dict params;
    params["decoding_method"] = "greedy";
    params["max_new_tokens"] = 500;
    params["min_new_tokens"] = 1;
    params["temperature"] = float_of(temperature);
    params["top_k"] = 50;
    params["top_p"] = 1;
    return params;
}

// The reasoning client takes no temperature and gets a larger output limit, 4096 new tokens
// against 500 for chat.
py::dict watsonx_lrm_params() {
    py::dict params;
    params["decoding_method"] = "greedy";
    params["max_new_tokens"] = 4096;
    return params;
}

// Tries the setting, then the environment, then the built-in address.
std::string watsonx_url(const py::object& config) {
    return config_get(config, "watsonx_url", py::str("WATSONX_URL"), kWatsonxDefaultUrl);
}

// With neither source set, the project is an empty string and is passed to the client as such.
std::string watsonx_project(const py::object& config) {
    return config_get(config, "watsonx_project_id", py::str("WATSONX_PROJECT_ID"), "");
}

// There is no environment step here: a blank or absent setting goes straight to the local default.
std::string ollama_url(const py::object& config) {
    return config_get(config, "ollama_base_url", py::none(), kOllamaDefaultUrl);
}

using py::arg;

}  // namespace

// Looks in section LLM, then in the environment, then takes the fallback. For "aws_region" with a
// setting of "  " and AWS_REGION set to "eu-west-1", the setting trims to nothing and the result
// is "eu-west-1"; without the variable it is the fallback "us-east-1". An environment value is
// returned as it stands, without trimming.
std::string config_get(const py::object& config, const std::string& key, const py::object& env_var,
                       const std::string& fallback) {
    std::string value;
    if (py::bool_(config.attr("has_section")("LLM"))) {
        // The empty fallback makes a missing option look the same as a blank one, so neither
        // raises and both move on to the next source.
        py::object raw = config.attr("get")("LLM", key, py::arg("fallback") = "");
        value = py::str(py::str(raw).attr("strip")());
    }
    if (!value.empty()) return value;
    // None or an empty name means the setting has no environment source.
    if (env_var.is_none()) return fallback;
    std::string name = py::str(env_var);
    if (name.empty()) return fallback;
    // Read anew on each call, so a variable set in os.environ after loading still counts.
    py::object environ = py::module_::import("os").attr("environ");
    py::object found = environ.attr("get")(name);
    if (found.is_none()) return fallback;
    return py::str(found);
}

// Must run before bind_registry, which fetches these factories from the module by name. They share
// one positional signature (model, temperature, credential, settings), so a caller can use a
// registry row without knowing the provider; parameters left unnamed are ones that provider does
// not use.
void bind_factories(py::module_& m) {
    // The last argument is called default on the Python side, the name keyword callers must use.
    m.def(
        "_config_get",
        [](const py::object& config, const std::string& key, const py::object& env_var, const std::string& fallback) {
            return config_get(config, key, env_var, fallback);
        },
        arg("config"), arg("key"), arg("env_var") = py::none(), arg("default") = "",
        "One setting of section LLM: a non-blank setting, else the environment variable, else the default.");

    m.def("_openai_chat_factory", [](const py::object& model, const py::object& temperature, const py::object& api_key,
                                     const py::object&) {
        return client_class("ChatOpenAI")(arg("model") = model, arg("api_key") = api_key,
                                          arg("temperature") = float_of(temperature));
    });
    // The temperature is accepted only to keep the common signature; it is not passed on, so the
    // client's own default applies.
    m.def("_openai_lrm_factory", [](const py::object& model, const py::object&, const py::object& api_key,
                                    const py::object&) {
        return client_class("ChatOpenAI")(arg("model") = model, arg("api_key") = api_key);
    });
    // This client takes the credential as api_token, unlike the chat client's api_key, and the
    // given temperature is dropped.
    m.def("_openai_pandasai_factory", [](const py::object& model, const py::object&, const py::object& api_key,
                                         const py::object&) {
        return client_class("PandasAIOpenAI")(arg("model") = model, arg("api_token") = api_key);
    });
    m.def("_anthropic_chat_factory", [](const py::object& model, const py::object& temperature,
                                        const py::object& api_key, const py::object&) {
        return client_class("ChatAnthropic")(arg("model") = model, arg("api_key") = api_key,
                                             arg("temperature") = float_of(temperature));
    });
    // The credential keyword differs again here: google_api_key.
    m.def("_gemini_chat_factory", [](const py::object& model, const py::object& temperature, const py::object& api_key,
                                     const py::object&) {
        return client_class("ChatGoogleGenerativeAI")(arg("model") = model, arg("google_api_key") = api_key,
                                                      arg("temperature") = float_of(temperature));
    });
    m.def("_mistral_chat_factory", [](const py::object& model, const py::object& temperature,
                                      const py::object& api_key, const py::object&) {
        return client_class("ChatMistralAI")(arg("model") = model, arg("api_key") = api_key,
                                             arg("temperature") = float_of(temperature));
    });
    // The temperature travels inside params instead of as a keyword of its own, and the model and
    // credential keywords are model_id and apikey.
    m.def("_watsonx_chat_factory", [](const py::object& model, const py::object& temperature,
                                      const py::object& api_key, const py::object& config) {
        std::string url = watsonx_url(config);
        std::string project = watsonx_project(config);
        py::dict params = watsonx_chat_params(temperature);
        return client_class("ChatWatsonx")(arg("model_id") = model, arg("apikey") = api_key, arg("url") = url,
                                           arg("project_id") = project, arg("params") = params);
    });
    // Differs from the chat factory only in its params, which leave the given temperature out.
    m.def("_watsonx_lrm_factory", [](const py::object& model, const py::object&, const py::object& api_key,
                                     const py::object& config) {
        std::string url = watsonx_url(config);
        std::string project = watsonx_project(config);
        return client_class("ChatWatsonx")(arg("model_id") = model, arg("url") = url, arg("apikey") = api_key,
                                           arg("project_id") = project, arg("params") = watsonx_lrm_params());
    });
    // Uses the same address, project and params as the chat factory, but builds the WatsonxLLM
    // class.
    m.def("_watsonx_pandasai_factory", [](const py::object& model, const py::object& temperature,
                                          const py::object& api_key, const py::object& config) {
        std::string url = watsonx_url(config);
        std::string project = watsonx_project(config);
        py::dict params = watsonx_chat_params(temperature);
        return client_class("WatsonxLLM")(arg("model_id") = model, arg("apikey") = api_key, arg("url") = url,
                                          arg("project_id") = project, arg("params") = params);
    });
    // Ollama needs no credential, so the key is ignored. The temperature is ignored too, leaving
    // the client's default.
    m.def("_ollama_chat_factory", [](const py::object& model, const py::object&, const py::object&,
                                     const py::object& config) {
        return client_class("ChatOllama")(arg("model") = model, arg("base_url") = ollama_url(config));
    });
    // The reasoning client goes to the configured Ollama server too (a remote Ollama is otherwise never
    // reached), with its fixed temperature.
    m.def("_ollama_lrm_factory", [](const py::object& model, const py::object&, const py::object&,
                                    const py::object& config) {
        return client_class("ChatOllama")(arg("model") = model, arg("base_url") = ollama_url(config),
                                          arg("temperature") = 0.1);
    });
    // Takes the same address setting as the other two Ollama factories, so all three reach the
    // same server.
    m.def("_ollama_pandasai_factory", [](const py::object& model, const py::object&, const py::object&,
                                         const py::object& config) {
        return client_class("OllamaLLM")(arg("model") = model, arg("base_url") = ollama_url(config));
    });
    m.def("_azure_openai_chat_factory", [](const py::object& model, const py::object& temperature,
                                           const py::object& api_key, const py::object& config) {
        std::string endpoint = config_get(config, "azure_endpoint", py::str("AZURE_OPENAI_ENDPOINT"), "");
        std::string version = config_get(config, "azure_api_version", py::none(), "2024-10-21");
        // Without a setting the deployment is taken to be named like the model: model "gpt-4o"
        // gives deployment "gpt-4o".
        std::string deployment = config_get(config, "azure_deployment", py::none(), py::str(model));
        return client_class("AzureChatOpenAI")(arg("azure_endpoint") = endpoint, arg("api_version") = version,
                                               arg("azure_deployment") = deployment, arg("api_key") = api_key,
                                               arg("temperature") = float_of(temperature));
    });
    // The credential argument is ignored, in line with the keyless registry row; the client finds
    // its AWS credentials by its own means.
    m.def("_bedrock_chat_factory", [](const py::object& model, const py::object& temperature, const py::object&,
                                      const py::object& config) {
        std::string region = config_get(config, "aws_region", py::str("AWS_REGION"), "us-east-1");
        return client_class("ChatBedrockConverse")(arg("model") = model, arg("region_name") = region,
                                                   arg("temperature") = float_of(temperature));
    });
    // Returns a new factory for each service. For "deepseek_base_url", the result reads that
    // setting and otherwise uses the default base given here.
    m.def(
        "_make_openai_compatible_chat_factory",
        [](const std::string& base_url_ini_key, const std::string& default_base_url) {
            // The two strings are captured by value because the returned function outlives this
            // call; references would dangle.
            return py::cpp_function(
                [base_url_ini_key, default_base_url](const py::object& model, const py::object& temperature,
                                                     const py::object& api_key, const py::object& config) {
                    // Resolved when a client is built, not when the factory is made, so a changed
                    // setting reaches the next client.
                    std::string base = config_get(config, base_url_ini_key, py::none(), default_base_url);
                    return client_class("ChatOpenAI")(arg("model") = model, arg("api_key") = api_key,
                                                      arg("base_url") = base,
                                                      arg("temperature") = float_of(temperature));
                },
                py::name("_factory"), arg("model"), arg("temperature"), arg("api_key"), arg("config"));
        },
        arg("base_url_ini_key"), arg("default_base_url"),
        "A chat factory for an OpenAI-compatible service whose base URL is the given setting.");
}

}  // namespace kestrum::yarrel
