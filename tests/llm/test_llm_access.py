"""Credentials, the once-per-process chat and PandasAI clients, reasoning clients and ask_the_llm."""
import pytest

from llm_support import write_llm_settings

RULE = "_" * 67


@pytest.fixture
def settings(workdir, clean_env):
    def write(**values):
        base = {"llm_type": "openai", "llm_model": "gpt-x", "llm_temperature": "0.3", "lrm_type": "openai",
                "lrm_model": "o-x"}
        base.update(values)
        write_llm_settings(workdir, **base)
    write()
    return write


@pytest.mark.parametrize("llm_type, env, expected", [
    ("ollama", {"OPENAI_API_KEY": "k"}, (None, True)),
    ("bedrock", {}, (None, True)),
    ("openai", {"OPENAI_API_KEY": ""}, ("", True)),
    ("gemini", {"GEMINI_API_KEY": "alias"}, ("alias", True)),
    ("gemini", {"GEMINI_API_KEY": "alias", "GOOGLE_API_KEY": "primary"}, ("primary", True)),
    ("no-such", {"OPENAI_API_KEY": "ok"}, ("ok", True)),
    ("anthropic", {}, (None, False)),
])
def test_obtain_llm_api_key(sorvik, clean_env, dw_log, llm_type, env, expected):
    for k, v in env.items():
        clean_env.setenv(k, v)
    assert sorvik.obtain_llm_api_key(llm_type) == expected
    assert dw_log.calls[:2] == [(1, "Obtaining LLM API Key for LLM of type:", llm_type), (1, RULE)]


def test_missing_key_message_names_the_primary_variable(sorvik, clean_env, dw_log):
    assert sorvik.obtain_llm_api_key("gemini") == (None, False)
    assert dw_log.calls[-1] == (1, "Cannot find an environment variable GOOGLE_API_KEY containing the Google Gemini "
                                   "API Key string, please set it in the Operating System environment.")
    sorvik.obtain_llm_api_key("unknown-provider")
    assert "OPENAI_API_KEY containing the OpenAI API Key" in dw_log.calls[-1][1]
    assert sorvik.obtain_llm_api_key() == (None, False)


def test_chat_client_is_built_once_and_a_cached_none_stays(sorvik, yarrel, recorders, settings, dw_log, clean_env):
    assert sorvik.obtain_chat_llm() == (None, False, "openai")
    clean_env.setenv("OPENAI_API_KEY", "late")
    dw_log.calls.clear()
    assert sorvik.obtain_chat_llm() == (None, False, "openai")
    assert not dw_log.contains("Obtaining Chat LLM of type:") and recorders == []
    # A console update of section LLM removes the cache names: the next call builds.
    for name in ("chat_llm", "_chat_llm_got_api_key"):
        del sorvik.__dict__[name]
    client, found, llm_type = sorvik.obtain_chat_llm()
    assert found and llm_type == "openai" and type(client).__name__ == "ChatOpenAI"
    assert client.kwargs == {"model": "gpt-x", "api_key": "late", "temperature": 0.3}
    assert (1, "Obtaining Chat LLM of type:", "openai", "gpt-x") in [c[:4] for c in dw_log.calls]
    assert sorvik.obtain_chat_llm()[0] is client and len(recorders) == 1
    # The type returned follows the settings while the client stays the one built.
    settings(llm_type="anthropic")
    assert sorvik.obtain_chat_llm() == (client, True, "anthropic")


def test_failing_factory_caches_nothing(sorvik, yarrel, settings, clean_env, monkeypatch):
    clean_env.setenv("OPENAI_API_KEY", "k")
    settings(llm_temperature="hot")
    with pytest.raises(ValueError):
        sorvik.obtain_chat_llm()
    assert "chat_llm" not in sorvik.__dict__


def test_missing_settings_key_reaches_the_caller(sorvik, monkeypatch):
    import configparser

    parser = configparser.ConfigParser()
    parser.read_string("[LLM]\nllm_type = openai\n")
    monkeypatch.setattr(sorvik, "dw_obtain_config", lambda: parser)
    sorvik.__dict__["chat_llm"] = object()
    sorvik.__dict__["_chat_llm_got_api_key"] = True
    for call in (sorvik.obtain_chat_llm, sorvik.obtain_pandasai_llm, sorvik.obtain_chat_lrm):
        with pytest.raises(KeyError):
            call()


def test_removal_between_reads_does_not_fail(sorvik, recorders, settings, clean_env):
    clean_env.setenv("OPENAI_API_KEY", "k")
    sorvik.__dict__["chat_llm"] = "stale"  # the flag was removed by a console update in between
    client, found, _ = sorvik.obtain_chat_llm()
    assert found and type(client).__name__ == "ChatOpenAI"


def test_reasoning_client(sorvik, recorders, settings, clean_env, dw_log):
    settings(lrm_type="", lrm_model="r1")
    client, found, lrm_type = sorvik.obtain_chat_lrm()
    assert (found, lrm_type) == (False, "")
    assert type(client).__name__ == "ChatOpenAI" and client.kwargs == {"model": "r1", "api_key": None}
    assert (1, "Unknown LRM type '', defaulting to OpenAI.") in [c[:2] for c in dw_log.calls]
    settings(lrm_type="anthropic", lrm_model="c")
    clean_env.setenv("ANTHROPIC_API_KEY", "a")
    client, found, _ = sorvik.obtain_chat_lrm()
    assert client.kwargs["temperature"] == 0.2 and found
    assert sorvik.obtain_chat_lrm()[0] is not client  # never cached


def test_reasoning_factory_failure(sorvik, yarrel, settings, clean_env, dw_log, monkeypatch):
    def boom(**kwargs):
        raise RuntimeError("no client")

    monkeypatch.setattr(yarrel, "ChatOpenAI", boom)
    assert sorvik.obtain_chat_lrm() == (None, False, "openai")
    assert dw_log.calls[-1][:2] == (1, "❌ Critical Error initializing LRM: no client")


def test_pandasai_client_falls_back_to_openai(sorvik, recorders, settings, clean_env, dw_log):
    settings(llm_type="anthropic", llm_temperature="0.7")
    clean_env.setenv("ANTHROPIC_API_KEY", "a")
    clean_env.setenv("OPENAI_API_KEY", "o")
    client, usable = sorvik.obtain_pandasai_llm()
    assert usable and type(client).__name__ == "PandasAIOpenAI"
    assert client.kwargs == {"model": "gpt-4o-mini", "api_token": "o"}
    assert dw_log.contains("PandasAI has no client for provider 'anthropic' -- falling back to OpenAI")
    assert sorvik.obtain_pandasai_llm() == (client, True)


def test_pandasai_without_any_key(sorvik, recorders, settings, dw_log):
    assert sorvik.obtain_pandasai_llm() == (None, False)
    assert not dw_log.contains("PandasAI has no client")
    assert [c[1] for c in dw_log.calls].count("Obtaining LLM API Key for LLM of type:") == 2


def test_ask_the_llm(sorvik, settings, clean_env, dw_log, monkeypatch):
    assert sorvik.ask_the_llm("hello") == ""
    assert dw_log.contains("An exception occurred in execute_info_type_commands info_about_concept.")

    class Model:
        def invoke(self, ask):
            return f"echo {ask}"

    sorvik.__dict__["chat_llm"] = Model()
    sorvik.__dict__["_chat_llm_got_api_key"] = True
    assert sorvik.ask_the_llm("hi") == "echo hi"
