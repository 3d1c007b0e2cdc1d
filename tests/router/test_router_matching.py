"""Matching and validation: which route serves a request, what the framework refuses before any
handler runs, and the values that reach the handler."""
import pytest


@pytest.mark.parametrize("method, url, body, handler", [
    ("GET", "/deterministic-plans/llm-status", None, "deterministic_plan_llm_status"),
    ("DELETE", "/deterministic-plans/llm-status", None, "delete_deterministic_plan"),
    ("GET", "/deterministic-plans/bulk", None, "get_deterministic_plan"),
    ("POST", "/deterministic-plans/ai-assist", {}, "ai_assist_deterministic_plan"),
    ("POST", "/deterministic-plans/bulk", {}, "bulk_action_deterministic_plans"),
    ("GET", "/api-tools/check-usage/GET__orders", None, "check_api_tool_usage"),
    ("GET", "/api-tools-candidates/categories", None, "get_candidate_categories"),
    ("GET", "/api-tools-candidates/some/key", None, "get_candidate_api_tool"),
    ("GET", "/api-tools/a/b/c", None, "get_api_tool"),
    ("DELETE", "/api-tools/a/b/c", None, "delete_api_tool"),
    ("GET", "/api-tools/refresh", None, "get_api_tool"),
    ("POST", "/api-tools/refresh", None, "refresh_api_tools"),
    ("POST", "/nlsentence/add-to-dashboard", {}, "add_nlsentences_to_dashboard"),
    ("GET", "/dbconnector/abc/schema-overrides/llm-status", None, "dbconnector_schema_overrides_llm_status"),
    ("GET", "/reporting-page-config?page=__dashboard__", None, "get_reporting_page_config"),
    ("GET", "/ai-config/schema-names?kind=entity_type", None, "list_schema_names"),
    ("GET", "/ai-config/entity-type-fields?term=x", None, "list_entity_type_fields"),
    ("GET", "/kelvane/dashboard-tab?models=", None, "get_dashboard_tab_kelvane"),
    ("POST", "/api-tools/discover-spec", None, "discover_api_spec"),
    ("GET", "/nlchat/3/custom_content/stream", None, "stream_nlchat_content"),
    ("PATCH", "/nlsentence/5", {}, "update_nlsentence_standalone"),
    ("DELETE", "/nlsentence/5", None, "delete_nlsentence"),
    ("GET", "/nlchat/5/scope", None, "get_nlchat_scope"),
    ("PATCH", "/nlchat/5/scope", {}, "update_nlchat_scope"),
    ("GET", "/nlchat/scope-options/modules/a/b/models", None, "list_scope_option_module_models"),
    ("GET", "/deterministic-plans-savings-chart", None, "deterministic_plans_savings_chart"),
])
def test_the_first_matching_route_serves_and_its_pending_handler_answers_501(client, tokens, method, url, body,
                                                                                handler):
    response = client.request(method, "/api" + url, json=body, headers=tokens["admin"])
    assert response.status_code == 501
    assert response.json() == {"detail": f"Not implemented yet: {handler}"}


@pytest.mark.parametrize("method, url, body, status", [
    ("GET", "/nlchat/abc/custom_content", None, 422),
    ("GET", "/nlchat/1/custom_content?target_entity_id=x", None, 422),
    ("GET", "/nlsentence/1/custom_content?results_only=maybe", None, 422),
    ("GET", "/dbconnector/abc/tables", None, 422),
    ("GET", "/dbconnector/1/tables?page=0", None, 422),
    ("GET", "/dbconnector/1/tables?page_size=0", None, 422),
    ("GET", "/dbconnector/1/tables?page_size=201", None, 422),
    ("GET", "/nlchat/scope-options/modules?page_size=201", None, 422),
    ("GET", "/nlchat/scope-options/document-urls?page=0", None, 422),
    ("GET", "/deterministic-plans?_start=x", None, 422),
    ("GET", "/potential-plans?_end=x", None, 422),
    ("GET", "/api-tools?_start=x", None, 422),
    ("GET", "/kelvane/dashboard-tab", None, 422),
    ("GET", "/reporting-page-config", None, 422),
    ("GET", "/ai-config/entity-type-fields?term=", None, 422),
    ("GET", "/ai-config/entity-type-fields", None, 422),
    ("GET", "/ai-config/schema-names?kind=entity", None, 422),
    ("GET", "/ai-config/models/openai?refresh=maybe", None, 422),
    ("GET", "/nlchat/x/dashboard-sentences", None, 422),
    ("POST", "/dbconnector/x/test-connection", None, 422),
    ("PUT", "/dbconnector/1/schema-overrides", [1, 2], 422),
    ("PUT", "/dbconnector/1/schema-overrides", None, 422),
    ("PATCH", "/nlchat/1/scope", "text", 422),
    ("POST", "/api-tools", None, 422),
    ("PUT", "/ai-config/ini", [], 422),
    ("POST", "/nlsentence/5", None, 405),
    ("POST", "/dbconnector/1/schema-overrides", {}, 405),
    ("PATCH", "/deterministic-plans/x", {}, 405),
    ("POST", "/deterministic-plans/x", {}, 405),
    ("POST", "/api-tools/x", {}, 405),
    ("DELETE", "/ai-config/ini", None, 405),
    ("GET", "/deterministic-plans/a/b", None, 404),
    ("GET", "/no-such-route", None, 404),
])
def test_the_framework_refuses_before_any_handler(client, tokens, method, url, body, status):
    response = client.request(method, "/api" + url, json=body, headers=tokens["admin"])
    assert response.status_code == status, response.text
    assert "Not implemented" not in response.text


@pytest.mark.parametrize("url, handler, expected", [
    ("/dbconnector/7/tables", "list_dbconnector_tables",
     {"connector_id": 7, "q": None, "page": 1, "page_size": 20, "session": "Session"}),
    ("/dbconnector/7/tables?page_size=200&q=inv", "list_dbconnector_tables",
     {"connector_id": 7, "q": "inv", "page": 1, "page_size": 200, "session": "Session"}),
    ("/nlchat/scope-options/modules", "list_scope_option_modules", {"q": None, "page": 1, "page_size": 20}),
    ("/deterministic-plans", "list_deterministic_plans", {"search": None, "_start": 0, "_end": 25}),
    ("/potential-plans?_start=-3", "list_potential_plans", {"search": None, "_start": -3, "_end": 25}),
    ("/api-tools", "list_api_tools", {"search": None, "_start": 0, "_end": 500}),
    ("/api-tools/check-usage/GET__orders", "check_api_tool_usage", {"tool_key": "GET__orders"}),
    ("/api-tools/a/b/c", "get_api_tool", {"tool_key": "a/b/c"}),
    ("/nlchat/scope-options/modules/app/modules/sales/models", "list_scope_option_module_models",
     {"module_id": "app/modules/sales"}),
    ("/nlchat/4/custom_content", "get_nlchat_content",
     {"nl_chat_eid": 4, "request": "Request", "lang": None, "target_entity_type": None, "target_entity_id": None,
      "session": "Session"}),
    ("/nlsentence/4/custom_content", "get_nlsentence_content",
     {"nl_sentence_eid": 4, "request": "Request", "results_only": False, "lang": None, "target_entity_type": None,
      "target_entity_id": None, "session": "Session"}),
    ("/nlsentence/4/chart?lang=es", "get_nlsentence_chart",
     {"nl_sentence_eid": 4, "request": "Request", "lang": "es", "session": "Session"}),
    ("/kelvane/object/customer/0012", "get_model_show_kelvane",
     {"resource": "customer", "pk": "0012", "request": "Request", "lang": None, "session": "Session"}),
    ("/nl-answers-confidence-by-month-chart?start_date=whenever", "nl_answers_confidence_by_month_chart",
     {"request": "Request", "lang": None, "start_date": "whenever", "end_date": None}),
    ("/ai-skellan/summary", "ai_skellan_summary",
     {"request": "Request", "lang": None, "start_date": None, "end_date": None}),
    ("/ai-config/models/openai", "get_ai_config_models", {"provider": "openai", "refresh": False}),
    ("/ai-config/models/openai?refresh=true", "get_ai_config_models", {"provider": "openai", "refresh": True}),
    ("/dbconnector/abc/schema-overrides/llm-status", "dbconnector_schema_overrides_llm_status", {"connector_id": "abc"}),
    ("/nlchat/3/custom_content/stream?target_entity_id=9", "stream_nlchat_content",
     {"nl_chat_eid": 3, "request": "Request", "lang": None, "target_entity_type": None, "target_entity_id": 9,
      "session": "Session"}),
])
def test_declared_defaults_and_converted_values_reach_the_handler(client, tokens, recording, url, handler, expected):
    response = client.get("/api" + url, headers=tokens["admin"])
    assert response.status_code == 200, response.text
    assert response.json() == {"handler": handler, "kwargs": expected}


def test_bodies_forms_and_the_204_route(client, tokens, recording):
    admin = tokens["admin"]
    response = client.patch("/api/nlchat/2/nlsentence/3", json={"nl_sentence": "x"}, headers=admin)
    assert response.json() == {"handler": "update_nlsentence",
                               "kwargs": {"nl_chat_eid": 2, "nl_sentence_eid": 3, "payload": {"nl_sentence": "x"},
                                          "session": "Session"}}
    response = client.post("/api/api-tools/discover-spec", headers=admin)
    assert response.json() == {"handler": "discover_api_spec",
                               "kwargs": {"spec_url": None, "http_method": None, "file": None}}
    response = client.post("/api/api-tools/discover-spec", headers=admin, data={"spec_url": "http://x/openapi.json"},
                           files={"file": ("spec.json", b"{}", "application/json")})
    assert response.json()["kwargs"] == {"spec_url": "http://x/openapi.json", "http_method": None,
                                         "file": {"filename": "spec.json"}}
    response = client.delete("/api/nlsentence/5", headers=admin)
    assert response.status_code == 204 and response.content == b""


def test_an_asynchronous_handler_may_answer_an_awaitable(client, tokens, pelmar):
    async def implementation(**kwargs):
        return {"awaited": kwargs["nl_chat_eid"]}

    pelmar._register_handler("stream_nlchat_content", implementation)
    try:
        response = client.get("/api/nlchat/8/custom_content/stream", headers=tokens["admin"])
    finally:
        pelmar._register_handler("stream_nlchat_content", None)
    assert response.json() == {"awaited": 8}


@pytest.mark.parametrize("url, status, detail", [
    (f"/nlsentence/{2**63}/chart", 404, "NLSentence not found"),
    (f"/nlchat/-{2**63 + 1}/custom_content", 404, "NLChat not found"),
    (f"/nlchat/{2**70}/custom_content/stream", 404, "NLChat not found"),        # an asynchronous route
    (f"/dbconnector/{2**64}/tables", 404, "DbConnector not found"),
    (f"/nlchat/3/custom_content?target_entity_id={2**63}", 422, "less than or equal to 9223372036854775807"),
    (f"/potential-plans?_start=-{2**63 + 1}", 422, "greater than or equal to -9223372036854775808"),
    (f"/nlchat/scope-options/modules?page={2**64}", 422, "less than or equal to"),
])
def test_integers_beyond_what_a_database_holds_never_reach_the_handler(client, tokens, recording, url, status, detail):
    """A record key beyond its key column's range (SQLite's 64 bits here) names no record; any other
    integer of the query beyond 64 bits is refused as a value outside declared bounds is."""
    response = client.get("/api" + url, headers=tokens["admin"])
    assert response.status_code == status, response.text
    assert detail in response.text and "handler" not in response.json()


def test_the_largest_keys_a_database_holds_reach_the_handler(client, tokens, recording):
    response = client.get(f"/api/nlsentence/{2**63 - 1}/chart?lang=es", headers=tokens["admin"])
    assert response.json()["kwargs"]["nl_sentence_eid"] == 2**63 - 1
    response = client.get(f"/api/nlchat/3/custom_content?target_entity_id=-{2**63}", headers=tokens["admin"])
    assert response.json()["kwargs"]["target_entity_id"] == -2**63
