import importlib

import pytest

from llm_support import Recorder

YARREL = "kestrum.modules.nlp.nlp_chat_logic.yarrel"
SORVIK = "kestrum.modules.nlp.nlp_chat_logic.sorvik"
ZAMPER = "kestrum.modules.nlp.nlp_chat_logic.zamper"
CACHE_NAMES = ("chat_llm", "_chat_llm_got_api_key", "pandasai_llm", "_pandasai_llm_got_api_key")
KEY_VARS = ("WATSONX_AI_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "DEEPSEEK_API_KEY", "QWEN_API_KEY",
            "KIMI_API_KEY", "GOOGLE_API_KEY", "GEMINI_API_KEY", "MISTRAL_API_KEY", "AZURE_OPENAI_API_KEY",
            "WATSONX_URL", "WATSONX_PROJECT_ID", "AZURE_OPENAI_ENDPOINT", "AWS_REGION", "AWS_ACCESS_KEY_ID",
            "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN")


@pytest.fixture
def yarrel():
    return importlib.import_module(YARREL)


@pytest.fixture
def sorvik():
    module = importlib.import_module(SORVIK)
    for name in CACHE_NAMES:
        module.__dict__.pop(name, None)
    yield module
    for name in CACHE_NAMES:
        module.__dict__.pop(name, None)


@pytest.fixture
def zamper():
    module = importlib.import_module(ZAMPER)
    module._MODEL_LIST_CACHE.clear()
    yield module
    module._MODEL_LIST_CACHE.clear()


@pytest.fixture
def clean_env(monkeypatch):
    for var in KEY_VARS:
        monkeypatch.delenv(var, raising=False)
    return monkeypatch


@pytest.fixture
def recorders(yarrel, monkeypatch):
    """Every client class of the registry replaced by a recorder of its own name."""
    Recorder.built = []
    names = ("ChatOpenAI", "AzureChatOpenAI", "ChatWatsonx", "WatsonxLLM", "ChatOllama", "OllamaLLM",
             "PandasAIOpenAI", "ChatAnthropic", "ChatGoogleGenerativeAI", "ChatMistralAI", "ChatBedrockConverse")
    for name in names:
        monkeypatch.setattr(yarrel, name, type(name, (Recorder,), {}))
    return Recorder.built
