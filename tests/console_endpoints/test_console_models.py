"""Model lists of the settings page: the provider registry's listing through the route, against the
fake provider (live) and without credentials (suggestions); an unknown provider is a 404 quoting it."""
from __future__ import annotations

import pytest

KEY_VARS = ("WATSONX_AI_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "DEEPSEEK_API_KEY", "QWEN_API_KEY",
            "KIMI_API_KEY", "GOOGLE_API_KEY", "GEMINI_API_KEY", "MISTRAL_API_KEY", "AZURE_OPENAI_API_KEY")


@pytest.fixture
def providers(api, llm_hosts, monkeypatch):
    import kestrum.modules.nlp.nlp_chat_logic.zamper as zamper

    for var in KEY_VARS:
        monkeypatch.delenv(var, raising=False)
    zamper._MODEL_LIST_CACHE.clear()
    yield llm_hosts
    zamper._MODEL_LIST_CACHE.clear()


def test_a_live_list_is_cached_until_refresh(api, providers, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-console")
    providers.route("GET", "/v1/models", {"data": [{"id": "gpt-b"}, {"id": "gpt-a"}]},
                    {"data": [{"id": "gpt-c"}]})
    first = api.get("/api/ai-config/models/%20OpenAI%20", headers=api.admin)
    assert first.status_code == 200
    assert first.json() == {"provider": "openai", "source": "live", "models": ["gpt-b", "gpt-a"], "note": None}
    assert api.get("/api/ai-config/models/openai", headers=api.admin).json()["models"] == ["gpt-b", "gpt-a"]
    assert len(providers.requests) == 1
    refreshed = api.get("/api/ai-config/models/openai?refresh=true", headers=api.admin).json()
    assert refreshed["models"] == ["gpt-c"] and len(providers.requests) == 2
    # The key went to the provider only, never into the answer.
    assert "sk-console" not in first.text + str(refreshed)


def test_without_credentials_the_suggestions_come_back(api, providers):
    response = api.get("/api/ai-config/models/anthropic", headers=api.admin)
    assert response.status_code == 200
    body = response.json()
    assert (body["provider"], body["source"]) == ("anthropic", "fallback")
    assert body["models"] and all(isinstance(m, str) for m in body["models"])
    assert body["note"] == "Live model list unavailable: no API key configured for this provider."
    assert providers.requests == []


@pytest.mark.parametrize("typed", ["nope", " NoPe ", "open ai"])
def test_an_unknown_provider_is_quoted_as_typed(api, providers, typed):
    response = api.get(f"/api/ai-config/models/{typed}", headers=api.admin)
    assert (response.status_code, response.json()) == (404, {"detail": f"Unknown provider '{typed}'"})


def test_admins_only(api, providers):
    assert api.get("/api/ai-config/models/openai").status_code == 401
    assert api.get("/api/ai-config/models/openai", headers=api.reader).status_code == 403
