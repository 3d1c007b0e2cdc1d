"""The provider table, its lookup and the client factories' exact keywords."""
import configparser
import dataclasses

import pytest


IDS = ["watsonx", "openai", "ollama", "anthropic", "deepseek", "qwen", "kimi", "gemini", "mistral",
       "azure_openai", "bedrock"]


def config_of(text=""):
    parser = configparser.ConfigParser(interpolation=None)
    parser.read_string(text)
    return parser


def test_registry_rows(yarrel):
    registry = yarrel.PROVIDER_REGISTRY
    assert list(registry) == IDS
    assert all(spec.provider_id == key for key, spec in registry.items())
    assert {k for k, s in registry.items() if not s.requires_api_key} == {"ollama", "bedrock"}
    assert {k for k, s in registry.items() if s.api_key_env_var is None} == {"ollama", "bedrock"}
    assert {k for k, s in registry.items() if s.lrm_factory is not None} == {"watsonx", "openai", "ollama"}
    assert {k for k, s in registry.items() if s.pandasai_factory is not None} == {"watsonx", "openai", "ollama"}
    assert {k for k, s in registry.items() if not s.supports_live_model_listing} == {"azure_openai", "bedrock"}
    assert registry["gemini"].api_key_env_var_aliases == ("GEMINI_API_KEY",)
    assert registry["watsonx"].label == "IBM watsonx"
    assert registry["azure_openai"].static_models[-1] == "gpt-35-turbo"
    assert registry["openai"].static_models[:2] == ("gpt-4o", "gpt-4o-mini")
    with pytest.raises(TypeError):
        registry["x"] = registry["openai"]


@pytest.mark.parametrize("given, expected", [
    ("  OLLAMA ", "ollama"), (None, "openai"), ("", "openai"), ("   ", "openai"),
    ("azure-openai", "openai"), ("watson", "openai"), ("Bedrock", "bedrock"),
])
def test_get_provider_spec(yarrel, given, expected):
    assert yarrel.get_provider_spec(given).provider_id == expected


def test_provider_spec_defaults_and_frozen(yarrel):
    spec = yarrel.ProviderSpec("x", "X", None, False, print)
    assert (spec.lrm_factory, spec.pandasai_factory, spec.supports_live_model_listing) == (None, None, False)
    assert spec.static_models == () and spec.api_key_env_var_aliases == ()
    assert [f.name for f in dataclasses.fields(spec)][:5] == [
        "provider_id", "label", "api_key_env_var", "requires_api_key", "chat_factory"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        spec.label = "Y"


@pytest.mark.parametrize("ini, env, args, expected", [
    ("[LLM]\nk =  v  \n", {}, ("k", "E", "d"), "v"),
    ("[LLM]\nk =   \n", {"E": "from env"}, ("k", "E", "d"), "from env"),
    ("", {"E": "from env"}, ("k", "E", "d"), "from env"),
    ("", {}, ("k", "E", "d"), "d"),
    ("[LLM]\nk = set\n", {"E": "ignored"}, ("k", "E", "d"), "set"),
    ("[LLM]\n", {"E": ""}, ("k", "E", "d"), ""),
    ("[LLM]\n", {"E": "  raw  "}, ("k", "E", "d"), "  raw  "),
    ("[LLM]\n", {"E": "ignored"}, ("k", None, "d"), "d"),
])
def test_config_get(yarrel, clean_env, ini, env, args, expected):
    clean_env.delenv("E", raising=False)
    for k, v in env.items():
        clean_env.setenv(k, v)
    assert yarrel._config_get(config_of(ini), *args) == expected


WX_CHAT = {"decoding_method": "greedy", "max_new_tokens": 500, "min_new_tokens": 1, "temperature": 0.0,
           "top_k": 50, "top_p": 1}


@pytest.mark.parametrize("provider, kind, ini, env, temperature, cls, expected", [
    ("openai", "chat", "", {}, "0.2", "ChatOpenAI", {"model": "m", "api_key": "K", "temperature": 0.2}),
    ("openai", "chat", "", {}, 0, "ChatOpenAI", {"model": "m", "api_key": "K", "temperature": 0.0}),
    ("openai", "lrm", "", {}, "x", "ChatOpenAI", {"model": "m", "api_key": "K"}),
    ("openai", "pandasai", "", {}, "x", "PandasAIOpenAI", {"model": "m", "api_token": "K"}),
    ("anthropic", "chat", "", {}, 1, "ChatAnthropic", {"model": "m", "api_key": "K", "temperature": 1.0}),
    ("gemini", "chat", "", {}, 1, "ChatGoogleGenerativeAI", {"model": "m", "google_api_key": "K", "temperature": 1.0}),
    ("mistral", "chat", "", {}, 1, "ChatMistralAI", {"model": "m", "api_key": "K", "temperature": 1.0}),
    ("deepseek", "chat", "[LLM]\ndeepseek_base_url =   \n", {}, 1, "ChatOpenAI",
     {"model": "m", "api_key": "K", "base_url": "https://api.deepseek.com/v1", "temperature": 1.0}),
    ("qwen", "chat", "[LLM]\nqwen_base_url = http://q/v1\ndeepseek_base_url = http://d\n", {}, 1, "ChatOpenAI",
     {"model": "m", "api_key": "K", "base_url": "http://q/v1", "temperature": 1.0}),
    ("watsonx", "chat", "", {"WATSONX_URL": "https://wx"}, 0, "ChatWatsonx",
     {"model_id": "m", "apikey": "K", "url": "https://wx", "project_id": "", "params": WX_CHAT}),
    ("watsonx", "lrm", "[LLM]\nwatsonx_project_id = p\n", {}, 0, "ChatWatsonx",
     {"model_id": "m", "url": "https://us-south.ml.cloud.ibm.com", "apikey": "K", "project_id": "p",
      "params": {"decoding_method": "greedy", "max_new_tokens": 4096}}),
    ("watsonx", "pandasai", "", {"WATSONX_PROJECT_ID": "pe"}, 0, "WatsonxLLM",
     {"model_id": "m", "apikey": "K", "url": "https://us-south.ml.cloud.ibm.com", "project_id": "pe",
      "params": WX_CHAT}),
    ("ollama", "chat", "", {}, "not a number", "ChatOllama", {"model": "m", "base_url": "http://localhost:11434"}),
    ("ollama", "lrm", "[LLM]\nollama_base_url = http://gpu:11434\n", {}, 5, "ChatOllama",
     {"model": "m", "base_url": "http://gpu:11434", "temperature": 0.1}),
    ("ollama", "pandasai", "[LLM]\nollama_base_url = http://gpu:11434\n", {}, 5, "OllamaLLM",
     {"model": "m", "base_url": "http://gpu:11434"}),
    ("azure_openai", "chat", "", {}, 0, "AzureChatOpenAI",
     {"azure_endpoint": "", "api_version": "2024-10-21", "azure_deployment": "m", "api_key": "K", "temperature": 0.0}),
    ("bedrock", "chat", "[LLM]\naws_region = eu-west-1\n", {"AWS_REGION": "us-west-2"}, 0, "ChatBedrockConverse",
     {"model": "m", "region_name": "eu-west-1", "temperature": 0.0}),
    ("bedrock", "chat", "", {}, 0, "ChatBedrockConverse", {"model": "m", "region_name": "us-east-1", "temperature": 0.0}),
])
def test_factory_keywords(yarrel, recorders, clean_env, provider, kind, ini, env, temperature, cls, expected):
    for k, v in env.items():
        clean_env.setenv(k, v)
    spec = yarrel.PROVIDER_REGISTRY[provider]
    factory = getattr(spec, f"{kind}_factory")
    client = factory("m", temperature, "K", config_of(ini))
    assert type(client).__name__ == cls
    assert list(client.kwargs.items()) == list(expected.items())


def test_factory_temperature_error_before_build(yarrel, recorders):
    with pytest.raises(ValueError):
        yarrel._openai_chat_factory("m", "warm", "K", config_of())
    with pytest.raises(ValueError):
        yarrel._watsonx_chat_factory("m", "warm", "K", config_of())
    assert recorders == []


def test_compatible_factory_is_named_and_ignores_environment(yarrel, recorders, clean_env):
    clean_env.setenv("DEEPSEEK_BASE_URL", "http://evil")
    factory = yarrel._make_openai_compatible_chat_factory("kimi_base_url", "https://k/v1")
    assert factory.__name__ == "_factory"
    assert factory("m", 0, "K", config_of()).kwargs["base_url"] == "https://k/v1"
