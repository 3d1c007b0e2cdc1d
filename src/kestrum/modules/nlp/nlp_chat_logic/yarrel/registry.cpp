// The provider table: one immutable ProviderSpec row per supported provider id.
#include <string>
#include <vector>

#include "kestrum/native/py_bridge.hpp"
#include "yarrel.hpp"

namespace kestrum::yarrel {

namespace {

// One provider in plain C++ form, which bind_registry turns into a ProviderSpec. The text fields
// are bare pointers, so they must point to strings that live as long as the program, such as
// literals.
struct Row {
    const char* id;
    const char* label;
    const char* key_var;  // nullptr: keyless
    std::vector<const char*> aliases;
    // With nullptr the chat factory is taken from the OpenAI-compatible services under the row's
    // own id.
    const char* chat;  // factory name in the module, or an OpenAI-compatible service (see below)
    // Here and in the next field nullptr becomes None in the spec: the provider offers no such
    // client.
    const char* lrm;
    const char* pandasai;
    bool live;
    std::vector<const char*> models;
};

// The id must equal that of the row it serves. A row without a chat factory name and without an
// entry here raises KeyError while the module loads.
struct CompatibleService {
    const char* id;
    const char* key;
    const char* default_base;
};

// OpenAI-compatible services: their chat factory is made from a settings key and a default base.
const CompatibleService kCompatible[] = {
    {"deepseek", "deepseek_base_url", "https://api.deepseek.com/v1"},
    {"qwen", "qwen_base_url", "https://dashscope-intl.aliyuncs.com/compatible-mode/v1"},
    {"kimi", "kimi_base_url", "https://api.moonshot.ai/v1"},
};

// Built once, on the first call. The order of the rows is the order in which the registry lists
// the providers. A factory named in a row must be bound by bind_factories, or loading fails on the
// missing attribute.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {kWatsonxId, kWatsonxLabel, "WATSONX_AI_API_KEY", {}, "_watsonx_chat_factory", "_watsonx_lrm_factory",
         "_watsonx_pandasai_factory", true,
         {"ibm/granite-4-h-small", "ibm/granite-8b-code-instruct", "ibm/granite-guardian-3-8b",
          "meta-llama/llama-3-3-70b-instruct", "meta-llama/llama-4-maverick-17b-128e-instruct-fp8",
          "mistralai/mistral-medium-2505", "mistralai/mistral-small-3-1-24b-instruct-2503", "openai/gpt-oss-120b"}},
        {"openai", "OpenAI", "OPENAI_API_KEY", {}, "_openai_chat_factory", "_openai_lrm_factory",
         "_openai_pandasai_factory", true,
         {"gpt-4o", "gpt-4o-mini", "gpt-4-turbo", "gpt-4", "gpt-3.5-turbo", "o3-mini", "o1", "o1-mini"}},
        {"ollama", "Ollama", nullptr, {}, "_ollama_chat_factory", "_ollama_lrm_factory", "_ollama_pandasai_factory",
         true, {"llama3", "llama3:70b", "mistral", "mixtral", "gemma", "phi3", "codellama"}},
        {"anthropic", "Anthropic (Claude)", "ANTHROPIC_API_KEY", {}, "_anthropic_chat_factory", nullptr, nullptr, true,
         {"claude-sonnet-4-5", "claude-opus-4-5", "claude-haiku-4-5", "claude-3-5-sonnet-latest",
          "claude-3-5-haiku-latest"}},
        {"deepseek", "DeepSeek", "DEEPSEEK_API_KEY", {}, nullptr, nullptr, nullptr, true,
         {"deepseek-chat", "deepseek-reasoner"}},
        {"qwen", "Qwen (Alibaba)", "QWEN_API_KEY", {}, nullptr, nullptr, nullptr, true,
         {"qwen-plus", "qwen-max", "qwen-turbo", "qwen2.5-72b-instruct"}},
        {"kimi", "Kimi (Moonshot)", "KIMI_API_KEY", {}, nullptr, nullptr, nullptr, true,
         {"kimi-k2-0905-preview", "moonshot-v1-8k", "moonshot-v1-32k"}},
        {"gemini", "Google Gemini", "GOOGLE_API_KEY", {"GEMINI_API_KEY"}, "_gemini_chat_factory", nullptr, nullptr,
         true, {"gemini-2.5-pro", "gemini-2.5-flash", "gemini-2.0-flash"}},
        {"mistral", "Mistral AI", "MISTRAL_API_KEY", {}, "_mistral_chat_factory", nullptr, nullptr, true,
         {"mistral-large-latest", "mistral-medium-latest", "mistral-small-latest", "codestral-latest"}},
        {"azure_openai", "Azure OpenAI", "AZURE_OPENAI_API_KEY", {}, "_azure_openai_chat_factory", nullptr, nullptr,
         false, {"gpt-4o", "gpt-4o-mini", "gpt-4-turbo", "gpt-4", "gpt-35-turbo"}},
        {"bedrock", "Amazon Bedrock", nullptr, {}, "_bedrock_chat_factory", nullptr, nullptr, false,
         {"anthropic.claude-sonnet-4-5-20250929-v1:0", "anthropic.claude-3-5-sonnet-20241022-v2:0",
          "meta.llama3-3-70b-instruct-v1:0", "amazon.titan-text-premier-v1:0"}},
    };
    return table;
}

// A tuple made by size starts with empty slots, so each one is filled before the tuple is handed
// out. Tuples also keep the model and alias lists of a frozen row from being changed.
py::tuple texts(const std::vector<const char*>& items) {
    py::tuple out(items.size());
    for (size_t i = 0; i < items.size(); ++i) out[i] = py::str(items[i]);
    return out;
}

// Builds the row class at load. The field order matters twice: dataclasses reject a field without
// a default after one that has it, and bind_registry passes the first five values by position.
py::object make_provider_spec(const py::module_& m) {
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::object field = dataclasses.attr("field");
    py::module_ builtins = py::module_::import("builtins");
    py::module_ typing = py::module_::import("typing");
    py::object object_t = builtins.attr("object");
    py::object tuple_t = builtins.attr("tuple");
    py::list fields;
    // The type object is taken from a throwaway instance; this gives Python's own str.
    fields.append(py::make_tuple("provider_id", py::type::of(py::str())));
    fields.append(py::make_tuple("label", py::type::of(py::str())));
    // Optional because a keyless provider such as ollama holds None here.
    fields.append(py::make_tuple("api_key_env_var", typing.attr("Optional")[builtins.attr("str")]));
    fields.append(py::make_tuple("requires_api_key", py::type::of(py::bool_())));
    fields.append(py::make_tuple("chat_factory", typing.attr("Callable")));
    fields.append(py::make_tuple("lrm_factory", object_t, field(py::arg("default") = py::none())));
    fields.append(py::make_tuple("pandasai_factory", object_t, field(py::arg("default") = py::none())));
    fields.append(
        py::make_tuple("supports_live_model_listing", py::type::of(py::bool_()), field(py::arg("default") = false)));
    // The default is an empty tuple because dataclasses refuse a mutable list as a default; being
    // immutable, one tuple can be shared by all rows.
    fields.append(py::make_tuple("static_models", tuple_t, field(py::arg("default") = py::tuple())));
    fields.append(
        py::make_tuple("api_key_env_var_aliases", tuple_t, field(py::arg("default") = py::tuple())));
    py::dict ns;
    ns["__doc__"] = "One supported LLM provider: its credential, client factories and suggested models.";
    // Frozen, so assigning to a field of a finished row raises an error.
    py::object made = dataclasses.attr("make_dataclass")("ProviderSpec", fields, py::arg("frozen") = true,
                                              py::arg("namespace") = ns);
    // A class made at run time does not get this module's name by itself; repr and pickle rely on
    // it to name and find the class.
    made.attr("__module__") = native::module_name(m);
    return made;
}

// Gives the lower-case form of the registry keys: " OpenAI " becomes "openai". None becomes an
// empty text, and other types go through str() first.
py::str normalise(const py::object& provider_id) {
    if (provider_id.is_none()) return py::str("");
    py::str text = py::str(provider_id);
    return py::str(text.attr("strip")().attr("lower")());
}

}  // namespace

// Meant for calls made after loading. While the module is still being set up, bind_registry works
// on m directly instead.
py::module_ self_module() {
    return py::reinterpret_borrow<py::module_>(py::module_::import(kModuleName));
}

// The steps build on each other: the client classes, then the spec type, then the compatible
// factories, then the rows that use them. An import that fails here stops the module from loading.
void bind_registry(py::module_& m) {
    // The client classes the factories build, bound from their packages when the registry loads.
    struct Binding {
        const char* module;
        const char* name;
        // The attribute name client_class looks up. It differs from the class name only for
        // PandasAI's OpenAI class, bound as PandasAIOpenAI.
        const char* as;
    };
    const Binding classes[] = {
        {"langchain_openai", "ChatOpenAI", "ChatOpenAI"},
        {"langchain_openai", "AzureChatOpenAI", "AzureChatOpenAI"},
        {"langchain_ibm", "ChatWatsonx", "ChatWatsonx"},
        {"langchain_ibm", "WatsonxLLM", "WatsonxLLM"},
        {"langchain_ollama", "ChatOllama", "ChatOllama"},
        {"langchain_ollama.llms", "OllamaLLM", "OllamaLLM"},
        {"pandasai_openai", "OpenAI", "PandasAIOpenAI"},
        {"langchain_anthropic", "ChatAnthropic", "ChatAnthropic"},
        {"langchain_google_genai", "ChatGoogleGenerativeAI", "ChatGoogleGenerativeAI"},
        {"langchain_mistralai", "ChatMistralAI", "ChatMistralAI"},
        {"langchain_aws", "ChatBedrockConverse", "ChatBedrockConverse"},
    };
    for (const auto& c : classes) m.attr(c.as) = native::import_name(c.module, c.name);

    py::object spec_type = make_provider_spec(m);
    m.attr("ProviderSpec") = spec_type;

    py::dict compatible;
    // Fetched from m, so bind_factories must already have run. Calling it here only stores the key
    // and the default base; no setting is read yet.
    py::object make_compatible = m.attr("_make_openai_compatible_chat_factory");
    for (const auto& s : kCompatible) compatible[s.id] = make_compatible(s.key, s.default_base);

    py::dict registry;
    for (const Row& r : rows()) {
        // Row openai names its factory, so the module attribute is used; row deepseek names none
        // and gets compatible["deepseek"]. Both branches are wrapped in py::object because the two
        // accessors have different types.
        py::object chat = r.chat ? py::object(m.attr(r.chat)) : py::object(compatible[r.id]);
        // Whether a key is required follows from the key variable: openai has one and gets True,
        // ollama and bedrock have none and get False.
        registry[r.id] = spec_type(
            r.id, r.label, r.key_var ? py::object(py::str(r.key_var)) : py::object(py::none()),
            py::bool_(r.key_var != nullptr), chat,
            py::arg("lrm_factory") = r.lrm ? py::object(m.attr(r.lrm)) : py::object(py::none()),
            py::arg("pandasai_factory") = r.pandasai ? py::object(m.attr(r.pandasai)) : py::object(py::none()),
            py::arg("supports_live_model_listing") = r.live, py::arg("static_models") = texts(r.models),
            py::arg("api_key_env_var_aliases") = texts(r.aliases));
    }
    // Read-only for callers: the table never changes after loading.
    m.attr("PROVIDER_REGISTRY") = py::module_::import("types").attr("MappingProxyType")(registry);

    m.def(
        "get_provider_spec",
        [](const py::object& provider_id) {
            // Read from the module on each call, so a registry replaced from Python is the one
            // searched.
            py::object registry = self_module().attr("PROVIDER_REGISTRY");
            py::object key = normalise(provider_id);
            py::object found = registry.attr("get")(key);
            // " Gemini " finds the gemini row, while "foo" or None ends here. The openai row must
            // therefore stay in the table, as this lookup raises KeyError without it.
            if (found.is_none()) found = registry[py::str("openai")];
            return found;
        },
        py::arg("provider_id"),
        "The provider row of an id (blanks trimmed, lower case); unknown or empty ids get the openai row.");
}

}  // namespace kestrum::yarrel
