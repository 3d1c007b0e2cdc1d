"""The list and show page panels of a host model: three methods by shares, against the fake LLM."""
import importlib
import json
import sys
import types

import pytest

from alert_support import entities_module, seed_alerts
from fake_llm import Reply, chat_completion
from suggestions_support import CHAT_URL, prompts, synonyms, write_settings
from test_methods import HOVAND


@pytest.fixture
def page(sample_host, session, llm, monkeypatch, kelvane):
    from corvane_framework import sample_data
    from corvane_framework.orm import select

    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    fennick = importlib.import_module("kestrum.modules.nlp.nlp_agentic_logic.fennick")
    monkeypatch.setattr(grellin, "initialize_synonyms", lambda locale, redis_db: synonyms([]))
    monkeypatch.setattr(fennick, "_load_registry", lambda: {})
    plans = types.ModuleType(HOVAND)
    plans.load_plan_registry = lambda filename: {"customers_by_city": {"description": "Count customers by city"}}
    plans.match_query_against_plan_names_and_descriptions = lambda text, registry, **kw: ("customers_by_city", 70)
    monkeypatch.setitem(sys.modules, HOVAND, plans)
    customer = session.exec(select(sample_data.Customer).order_by(sample_data.Customer.eid)).first()
    return types.SimpleNamespace(model=sample_data.Customer, customer=customer, llm=llm, session=session)


def reply(n, category="interesting_fact"):
    return chat_completion(json.dumps([{"category": category, "text": f"Fact {i}."} for i in range(n)]))


def test_list_page_mixes_the_three_methods(kelvane, page):
    page.llm.route("POST", CHAT_URL, reply(9))
    result = kelvane.generate_model_list_suggestions(page.model, page.session, 5, "en")
    cats = [r["category"] for r in result]
    assert cats == ["interesting_fact"] * 2 + ["native_syntax"] * 2 + ["deterministic_plan"]
    assert result[-1]["text"] == "Count customers by city"
    (prompt,) = prompts(page.llm)
    assert prompt.startswith(kelvane.native_syntax_reference_snippet() + "\n\nYou are suggesting what a user could "
                             "ask about the \"Customer\" model on its list page.\n")
    assert "\nModel fields: Eid, Name, Email, City, Country, Segment, Creation Date\n\n" in prompt
    assert "reuse verbatim if any are listed; only propose a new one if none are):\n(none exist yet -- propose one)" in prompt
    assert "layer):\n(no actionable tools registered)\n\nProduce exactly 1 \"interesting_fact\", 1 " \
           "\"exception_alert_action\", and 0 \"tool_on_model\" suggestions:\n" in prompt
    assert prompt.endswith("Write every suggestion's \"text\" in English.\nReturn ONLY a JSON array, no prose, no "
                           "markdown fences: [{\"category\": \"interesting_fact\"|\"exception_alert_action\"|"
                           "\"tool_on_model\", \"text\": \"...\"}, ...]")


def test_a_share_of_five_splits_two_two_one(kelvane, page, workdir):
    write_settings(workdir, {"kelvane_native_proportion": "0", "kelvane_deterministic_plan_proportion": "0"})
    page.llm.route("POST", CHAT_URL, reply(3))
    result = kelvane.generate_model_list_suggestions(page.model, page.session, 5)
    assert len(result) == 3
    assert 'Produce exactly 2 "interesting_fact", 2 "exception_alert_action", and 1 "tool_on_model"' in prompts(page.llm)[0]


def test_dead_end_alert_actions_dropped_without_candidates(kelvane, page, workdir):
    write_settings(workdir, {"kelvane_native_proportion": "0", "kelvane_deterministic_plan_proportion": "0"})
    items = [{"category": "exception_alert_action", "text": "No existing action is defined."},
             {"category": "exception_alert_action", "text": "Review the overdue invoices"},
             {"category": "exception_alert_action", "text": "Create an alert when orders are late"}]
    page.llm.route("POST", CHAT_URL, chat_completion(json.dumps(items)))
    assert [r["text"] for r in kelvane.generate_model_list_suggestions(page.model, page.session, 3)] == \
        ["Create an alert when orders are late"]


def test_show_page_prompt_and_its_first_twenty_values(kelvane, page, workdir, sample_host):
    from corvane_framework.orm import Field, Session, SQLModel

    fields = {"id": int | None, "api_token": str | None, "empty": str | None, "user_password": str | None}
    fields.update({f"f{i:02d}": str | None for i in range(30)})
    namespace = {"__tablename__": "suggest_wide", "__annotations__": fields,
                 "id": Field(default=None, primary_key=True), **{name: None for name in list(fields)[1:]}}
    Wide = type(SQLModel)("Wide", (SQLModel,), namespace, table=True)
    # Out of the shared metadata again once made here: a later create_all elsewhere would make it too.
    SQLModel.metadata.create_all(sample_host, tables=[Wide.__table__])
    SQLModel.metadata.remove(Wide.__table__)
    with Session(sample_host) as s:
        s.add(Wide(id=3, api_token="secret", empty=None, user_password="p", **{f"f{i:02d}": f"v{i}" for i in range(30)}))
        s.commit()
    write_settings(workdir, {"kelvane_native_proportion": "0", "kelvane_deterministic_plan_proportion": "0"})
    page.llm.route("POST", CHAT_URL, reply(1))
    with Session(sample_host) as s:
        result = kelvane.generate_model_show_suggestions(Wide, 3, s, 1, "es-ES")
    assert result == [{"category": "interesting_fact", "text": "Fact 0."}]
    prompt = prompts(page.llm)[0]
    values = ", ".join(["Id=3"] + [f"F{i:02d}=v{i}" for i in range(19)])
    assert "use: \"Wide, which has the ID 3\" -- never say \"this record\" or \"the current record\".\n" \
           "Record values: " + values + "\n\n" in prompt
    assert "secret" not in prompt and "Password" not in prompt and "Empty" not in prompt
    assert "question about the Wide, which has the ID 3's own field values" in prompt
    assert "scoped to the Wide, which has the ID 3. Describe the action" in prompt
    assert "in Spanish.\nReturn ONLY" in prompt and '"tool_on_object", "text": "..."}, ...]' in prompt


def test_show_page_lists_the_first_twenty_values(kelvane, page, workdir, session):
    from kestrum.modules.nlp.models import NLSentence

    record = NLSentence(nl_sentence="count the orders", nl_sentence_language="en")
    session.add(record)
    session.commit()
    write_settings(workdir, {"kelvane_native_proportion": "0", "kelvane_deterministic_plan_proportion": "0"})
    page.llm.route("POST", CHAT_URL, reply(1))
    kelvane.generate_model_show_suggestions(NLSentence, record.eid, session, 1)
    values = prompts(page.llm)[0].split("Record values: ")[1].split("\n\n")[0].split(", ")
    dumped = [(k, v) for k, v in record.model_dump().items() if v is not None]
    assert len(values) == min(20, len(dumped))
    assert values[0] == f"Eid={record.eid}" and "Nl Sentence=count the orders" in values


def test_show_page_alert_candidates_reach_the_prompt(kelvane, page, monkeypatch, sample_host, workdir):
    target = page.customer.eid
    seed_alerts(sample_host, target, -1)
    for name, module in entities_module().items():
        monkeypatch.setitem(sys.modules, name, module)
    write_settings(workdir, {"kelvane_native_proportion": "0", "kelvane_deterministic_plan_proportion": "0"})
    items = [{"category": "exception_alert_action", "text": "Review the overdue invoices"}]
    page.llm.route("POST", CHAT_URL, chat_completion(json.dumps(items)))
    result = kelvane.generate_model_show_suggestions(page.model, target, page.session, 1)
    assert result == items  # candidates were listed, so a plain sentence is kept
    prompt = prompts(page.llm)[0]
    assert "record (reuse verbatim if any are listed; only propose a new one if none are):\n- Notify the owner\n" \
           "- notify the owner\n- Escalate to finance\n\n" in prompt
    assert "use: \"Customer, which has the eid " + str(target) + "\"" in prompt
    kelvane.generate_model_list_suggestions(page.model, page.session, 1)
    assert "Definitions (reuse verbatim if any are listed; only propose a new one if none are):\n- Notify the owner" \
        in prompts(page.llm)[1]


def test_show_page_without_the_record_or_with_the_panel_off(kelvane, page, workdir):
    assert kelvane.generate_model_show_suggestions(page.model, 999999, page.session, 5) == []
    write_settings(workdir, {"enable_kelvane_panel": "false"})
    assert kelvane.generate_model_list_suggestions(page.model, page.session, 5) == []
    assert kelvane.generate_model_show_suggestions(page.model, page.customer.eid, page.session, 5) == []
    assert page.llm.requests == []


def test_no_llm_gives_only_llm_free_items(kelvane, page, workdir, monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY")
    result = kelvane.generate_model_list_suggestions(page.model, page.session, 5)
    assert [r["category"] for r in result] == ["native_syntax"] * 3 + ["deterministic_plan"]
    assert page.llm.requests == []
    assert kelvane.generate_model_list_suggestions(page.model, page.session, 0) == []


@pytest.mark.parametrize("failure", [Reply(500, json={"error": {"message": "down"}}), chat_completion("not json"),
                                     Reply(200, json=chat_completion("[]"), delay=1.5)])
def test_llm_failures_leave_the_other_methods(kelvane, page, log, workdir, failure):
    write_settings(workdir, {"kelvane_llm_timeout_seconds": "0.5"})
    page.llm.route("POST", CHAT_URL, failure)
    result = kelvane.generate_model_show_suggestions(page.model, page.customer.eid, page.session, 5)
    assert [r["category"] for r in result] == ["native_syntax"] * 2 + ["deterministic_plan"]
    if not isinstance(failure, dict):
        assert log.starting("kelvane.generate_model_show_suggestions: LLM call failed: ") or \
            log.starting("kelvane: could not parse LLM JSON response: ")
