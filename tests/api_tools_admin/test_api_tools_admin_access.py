"""The API-tool administration routes on the running app: every one landed and for admins only, as have
the plan baseline and plan builder handlers."""
from __future__ import annotations

import pytest

ROUTES = [
    ("GET", "/api-tools", None, "list_api_tools"),
    ("GET", "/api-tools/check-usage/x", None, "check_api_tool_usage"),
    ("GET", "/api-tools/x", None, "get_api_tool"),
    ("PATCH", "/api-tools/x", {}, "update_api_tool"),
    ("PUT", "/api-tools/x", {}, "update_api_tool_full"),
    ("POST", "/api-tools", {}, "create_api_tool"),
    ("POST", "/api-tools/bulk-create", {}, "bulk_create_api_tools"),
    ("DELETE", "/api-tools/x", None, "delete_api_tool"),
    ("POST", "/api-tools/bulk", {}, "bulk_update_api_tools"),
    ("POST", "/api-tools/refresh", None, "refresh_api_tools"),
    ("GET", "/api-tools-candidates", None, "list_candidate_api_tools"),
    ("GET", "/api-tools-candidates/categories", None, "get_candidate_categories"),
    ("GET", "/api-tools-candidates/x", None, "get_candidate_api_tool"),
    ("POST", "/api-tools-candidates/promote", {}, "promote_candidate_api_tools"),
    ("POST", "/api-tools/test", {}, "test_api_tool"),
    ("POST", "/api-tools/discover", {}, "discover_api_endpoint"),
    ("POST", "/api-tools/discover-spec", None, "discover_api_spec"),
]


def test_the_handlers_have_landed(pelmar):
    pending = set(pelmar._pending_handlers())
    assert [h for *_, h in ROUTES if h in pending] == []
    assert {"estimate_plan_baseline", "measure_plan_baseline", "ai_assist_deterministic_plan"} & pending == set()


@pytest.mark.parametrize("method, path, body, handler", ROUTES, ids=[r[3] for r in ROUTES])
def test_roles(client, method, path, body, handler):
    url = "/api" + path
    anonymous = client.request(method, url, json=body)
    assert (anonymous.status_code, anonymous.json()) == (401, {"detail": "Not authenticated"})
    as_user = client.request(method, url, json=body, headers=client.reader)
    assert (as_user.status_code, as_user.json()) == (403, {"detail": "Admin role required"})
    as_admin = client.request(method, url, json=body, headers=client.admin)
    assert as_admin.status_code < 500 and as_admin.status_code not in (401, 403, 501), as_admin.text
