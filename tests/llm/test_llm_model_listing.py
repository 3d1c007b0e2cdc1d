"""Live model lists: fetchers against the fake provider, the six-hour cache and the fallbacks."""
import time

import pytest

from fake_llm import Reply

LIVE_NOTE = "Live model list unavailable right now; showing suggested models."


@pytest.fixture
def listing(zamper, llm_hosts, workdir, clean_env, dw_log):
    return zamper


def test_openai_models_live_then_cached(listing, fake_llm, clean_env):
    clean_env.setenv("OPENAI_API_KEY", "sk-1")
    fake_llm.route("GET", "/v1/models", {"data": [{"id": "b"}, {"id": ""}, {"x": 1}, {"id": "a"}, {"id": "b"}]})
    result = listing.list_models("  OpenAI ")
    assert (result.provider, result.source, result.models, result.note) == ("openai", "live", ["b", "a", "b"], None)
    assert fake_llm.last("/v1/models").headers["authorization"] == "Bearer sk-1"
    listing.list_models("openai")
    assert len(fake_llm.requests) == 1


@pytest.mark.parametrize("age, fetched", [(21600 - 1, False), (21600, True)])
def test_cache_expiry_boundary(listing, fake_llm, clean_env, age, fetched):
    clean_env.setenv("MISTRAL_API_KEY", "m")
    fake_llm.route("GET", "/v1/models", Reply(500, json={"error": {"message": "down"}}))
    listing._MODEL_LIST_CACHE["mistral"] = (["cached"], time.time() - age)
    result = listing.list_models("mistral")
    if fetched:
        assert result.source == "fallback" and result.note == LIVE_NOTE and result.models[0] == "mistral-large-latest"
    else:
        assert (result.source, result.models) == ("live", ["cached"]) and fake_llm.requests == []


def test_fresh_cache_is_served_without_a_key(listing, fake_llm):
    listing._MODEL_LIST_CACHE["anthropic"] = (["c1"], time.time())
    assert listing.list_models("anthropic").models == ["c1"]
    result = listing.list_models("anthropic", force_refresh=True)
    assert result.note == "Live model list unavailable: no API key configured for this provider."
    assert fake_llm.requests == []


def test_failures_fall_back_and_mask_the_key(listing, fake_llm, clean_env, dw_log):
    clean_env.setenv("DEEPSEEK_API_KEY", "sekrit")
    listing.__dict__  # noqa: B018
    import configparser

    def broken(api_key, config):
        raise ValueError(f"rejected key {api_key} twice: {api_key}")

    listing._LIST_MODELS_FNS["deepseek"], saved = broken, listing._LIST_MODELS_FNS["deepseek"]
    try:
        result = listing.list_models("deepseek")
    finally:
        listing._LIST_MODELS_FNS["deepseek"] = saved
    assert result.note == LIVE_NOTE and "sekrit" not in " ".join(dw_log.texts())
    assert dw_log.calls[-1][1] == ("Model listing for provider 'deepseek' failed, falling back to suggested models: "
                                   "rejected key *** twice: ***")
    assert "deepseek" not in listing._MODEL_LIST_CACHE


@pytest.mark.parametrize("reply", [
    Reply(json={"data": []}), Reply(json={"other": 1}), Reply(body="not json"), Reply(json=[1, 2]),
    Reply(302, body="", headers={"location": "/v1/elsewhere"}), Reply(json={"data": ["x"]}),
])
def test_bad_answers_give_the_fallback(listing, fake_llm, clean_env, reply):
    clean_env.setenv("OPENAI_API_KEY", "k")
    fake_llm.route("GET", "/v1/models", reply)
    assert listing.list_models("openai").note == LIVE_NOTE
    assert listing._MODEL_LIST_CACHE == {}


def test_force_refresh_replaces_the_entry(listing, fake_llm, clean_env):
    clean_env.setenv("OPENAI_API_KEY", "k")
    listing._MODEL_LIST_CACHE["openai"] = (["old"], time.time())
    fake_llm.route("GET", "/v1/models", {"data": [{"id": "new"}]})
    assert listing.list_models("openai", force_refresh=True).models == ["new"]
    assert listing._MODEL_LIST_CACHE["openai"][0] == ["new"]


def test_gemini_names_and_key_header(listing, fake_llm, clean_env):
    clean_env.setenv("GEMINI_API_KEY", "g-key")
    fake_llm.route("GET", "/v1beta/models", {"models": [{"name": "models/gemini-x"}, {"name": "plain"},
                                                        {"name": "models/"}, {}]})
    assert listing.list_models("gemini").models == ["gemini-x", "plain"]
    request = fake_llm.last("/v1beta/models")
    assert request.headers["x-goog-api-key"] == "g-key" and request.query == {}


def test_base_urls_from_settings(listing, fake_llm, workdir, clean_env):
    url = fake_llm.url
    (workdir / "dw_config.ini").write_text(
        f"[LLM]\ndeepseek_base_url = {url}/ds/\nollama_base_url = {url}/\nwatsonx_url = {url}\n", encoding="utf-8")
    clean_env.setenv("DEEPSEEK_API_KEY", "d")
    clean_env.setenv("WATSONX_AI_API_KEY", "w")
    fake_llm.route("GET", "/ds/models", {"data": [{"id": "deepseek-chat"}]})
    fake_llm.route("GET", "/+api/tags", {"models": [{"name": "llama3:8b"}]})
    fake_llm.route("GET", "/ml/v1/foundation_model_specs", {"resources": [{"model_id": "ibm/granite"}]})
    assert listing.list_models("deepseek").models == ["deepseek-chat"]
    assert listing.list_models("ollama").models == ["llama3:8b"]
    assert listing.list_models("watsonx").models == ["ibm/granite"]
    wx = fake_llm.last("/ml/v1/foundation_model_specs")
    assert wx.query == {"version": "2024-01-01"} and "authorization" not in wx.headers


@pytest.mark.parametrize("provider, message", [(None, "Unknown provider 'None'"), ("", "Unknown provider ''"),
                                               (" Nope ", "Unknown provider ' Nope '")])
def test_unknown_provider(listing, provider, message):
    with pytest.raises(KeyError) as info:
        listing.list_models(provider)
    assert info.value.args[0] == message


@pytest.mark.parametrize("provider", ["bedrock", "azure_openai"])
def test_providers_without_live_listing(listing, fake_llm, provider):
    result = listing.list_models(provider)
    assert result.source == "fallback" and result.note.startswith("Live model list unavailable for this provider")
    assert fake_llm.requests == [] and result.models == list(listing.PROVIDER_REGISTRY[provider].static_models)
    assert listing.list_models(provider).models is not result.models


def test_callers_get_lists_of_their_own(listing, fake_llm, clean_env):
    """What a caller does to the list it was given never reaches the six-hour cache, fresh or cached."""
    clean_env.setenv("OPENAI_API_KEY", "k")
    fake_llm.route("GET", "/v1/models", {"data": [{"id": "a"}, {"id": "b"}]})
    fresh = listing.list_models("openai").models
    fresh.append("spoiled")
    cached = listing.list_models("openai").models
    assert cached == ["a", "b"] and len(fake_llm.requests) == 1
    cached.clear()
    assert listing.list_models("openai").models == ["a", "b"]
    assert listing._MODEL_LIST_CACHE["openai"][0] == ["a", "b"]
