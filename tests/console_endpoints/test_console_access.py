"""Every console route: 401 anonymously, 403 for a user, answered for an Admin; the saves land in the
temporary working directory and its parent, never in the checkout."""
from __future__ import annotations

import pytest

from console_support import REPO

ROUTES = [
    ("GET", "/ai-config/ini", None, "get_ai_config_ini"),
    ("PUT", "/ai-config/ini", {"updates": {"nlp": {"max_token_limit": 1}}}, "update_ai_config_ini"),
    ("GET", "/ai-config/models/openai", None, "get_ai_config_models"),
    ("GET", "/ai-config/synonyms/en", None, "get_synonyms"),
    ("PUT", "/ai-config/synonyms/en", {"rows": [{"term": "Customer", "synonym": "patron",
                                                 "keyword_type": "entity_type"}]}, "update_synonyms"),
    ("GET", "/ai-config/classification", None, "get_classification"),
    ("PUT", "/ai-config/classification", {}, "update_classification"),
    ("GET", "/ai-config/dbconnectors", None, "list_dbconnectors"),
    ("GET", "/ai-config/entity-type-fields?term=NLChat", None, "list_entity_type_fields"),
    ("GET", "/ai-config/schema-names?kind=entity_type", None, "list_schema_names"),
    ("GET", "/ai-config/plans-summary", None, "plans_summary"),
    ("GET", "/ai-config/api-tools-summary", None, "api_tools_summary"),
    ("GET", "/ai-skellan/summary", None, "ai_skellan_summary"),
    ("GET", "/personalization-summary/business-rules", None, "personalization_business_rules_summary"),
    ("GET", "/personalization-summary/journeys", None, "personalization_journeys_summary"),
    ("GET", "/personalization-summary/pageconfig", None, "personalization_pageconfig_summary"),
    ("GET", "/personalization-summary/templates", None, "personalization_templates_summary"),
]


def test_every_console_handler_has_landed(pelmar):
    assert len(ROUTES) == 17
    pending = set(pelmar._pending_handlers())
    assert [h for *_, h in ROUTES if h in pending] == []


def _snapshot(folder):
    return sorted((str(p), p.stat().st_mtime_ns) for p in folder.rglob("*")) if folder.exists() else None


@pytest.mark.parametrize("method, path, body, handler", ROUTES, ids=[r[3] for r in ROUTES])
def test_roles(api, monkeypatch, method, path, body, handler):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    watched = [REPO / "config", REPO.parent / "config", REPO / "src" / "kestrum" / "modules" / "nlp" / "config"]
    before = [_snapshot(f) for f in watched]
    url = "/api" + path
    anonymous = api.request(method, url, json=body)
    assert (anonymous.status_code, anonymous.json()) == (401, {"detail": "Not authenticated"})
    as_user = api.request(method, url, json=body, headers=api.reader)
    assert (as_user.status_code, as_user.json()) == (403, {"detail": "Admin role required"})
    as_admin = api.request(method, url, json=body, headers=api.admin)
    assert as_admin.status_code == 200, as_admin.text
    assert [_snapshot(f) for f in watched] == before


@pytest.mark.parametrize("path", ["/ai-config/ini", "/ai-config/synonyms/en", "/ai-config/classification"])
@pytest.mark.parametrize("body", [[{"updates": {}}], "text", 3, None])
def test_a_body_that_is_no_object_is_refused_by_the_framework(api, path, body):
    response = api.put("/api" + path, json=body, headers=api.admin)
    assert response.status_code == 422
    assert not (api.workdir / "config").exists() and not (api.workdir.parent / "config").exists()
