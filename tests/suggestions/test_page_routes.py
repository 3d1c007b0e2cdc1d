"""The exception-alert show page and dashboard-tab routes end to end, with the real kelvane and the fake LLM."""
import json

from fake_llm import chat_completion
from page_support import install_entities, make_alert
from suggestions_support import CHAT_URL, prompts
from test_routes import api  # noqa: F401  (the routes' app and clients)


def test_alert_show_page_and_dashboard_tab_routes(api, sample_host, monkeypatch):  # noqa: F811
    install_entities(monkeypatch)
    alert = make_alert(sample_host, links=[api.ids.customer])
    api.llm.route("POST", CHAT_URL, chat_completion(json.dumps([{"category": "interesting_fact", "text": "When?"},
                                                                {"category": "follow_up", "text": "Compare."}])))
    alert_url = f"/api/kelvane/object/Exceptionalert/%20{alert}%20"
    tab_url = "/api/kelvane/dashboard-tab?models=Customer,Product,Customer"
    for url in (alert_url, tab_url):
        assert api.get(url).status_code == 401
        for headers in (api.reader, api.admin):
            response = api.get(url, headers=headers)
            assert response.status_code == 200, (url, response.text)
            body = response.json()
            assert body["llm_available"] is True and body["suggestions"][:2] == [
                {"category": "interesting_fact", "text": "When?"}, {"category": "follow_up", "text": "Compare."}]
            assert {i["category"] for i in body["suggestions"][2:]} <= {"native_syntax", "deterministic_plan"}
    sent = prompts(api.llm)
    alert_prompt, tab_prompt = sent[0], sent[-1]
    assert f"use: \"Exceptionalert, which has the eid {alert}\"" in alert_prompt
    assert f"refer to it in a suggestion as \"Customer, which has the eid {api.ids.customer}\"" in alert_prompt
    assert "containing the following models together: Customer, Product\n" in tab_prompt
    assert "- (Customer) Customer(" in tab_prompt and "- (Product) Product(" in tab_prompt
    for missing in (999999, 2**70):
        body = api.get(f"/api/kelvane/object/Exceptionalert/{missing}", headers=api.admin).json()
        assert body == {"llm_available": True, "suggestions": []}
