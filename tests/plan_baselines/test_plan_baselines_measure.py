"""The measured baseline over HTTP: one fully agentic run of the sample question on the fake LLM, its
usage summed and stored; the checks before the run; a failing run; and what other requests do to the
registry while the run goes on (the lock is not held over it)."""
from __future__ import annotations

import datetime
import importlib

import pytest

from fake_llm import Reply, chat_completion
from plan_baselines_support import CHAT_URL, PLANS, RECORD_KEYS, REGISTRY, chain, plan, registry_of, write_registry

TEMPLATE = ("You are a workflow agent. Use the available tools to answer the user's request. "
            "Tools: {tools_list}. Today's date is {today_str}.")


def measure(api, key, body):
    return api.post(f"{PLANS}/{key}/measure-baseline", json=body, headers=api.admin)


@pytest.fixture
def stored(api):
    registry = {"Orders": plan("Lists orders", status="Inactive", nodes=chain("get__orders", "get__items"),
                               agentic_planner_tokens={"input_tokens": 9, "output_tokens": 8},
                               full_agentic_tokens={"input_tokens": 1, "output_tokens": 1},
                               baseline_source="estimated"),
                "Other": plan("Untouched")}
    write_registry(api.workdir, registry)
    return registry


def completions(api):
    return [r for r in api.llm.requests if r.path == CHAT_URL]


@pytest.fixture
def run(llm, api):
    api.llm = llm
    return llm


def test_a_measured_run_stores_the_usage_of_all_its_calls(run, api, stored, pelmar, monkeypatch):
    seen = {}
    quavel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
    gorsten = importlib.import_module("kestrum.modules.nlp.nlp_agentic_logic.gorsten")
    real_tools, real_app = quavel.create_agent_tools, gorsten.create_workflow_agent_app

    def tools_spy(sentence, **kwargs):
        seen["tools"] = (sentence, kwargs)
        return real_tools(sentence, **kwargs)

    def app_spy(*args, **kwargs):
        seen["app"] = (args, kwargs)
        return real_app(*args, **kwargs)

    monkeypatch.setattr(quavel, "create_agent_tools", tools_spy)
    monkeypatch.setattr(gorsten, "create_workflow_agent_app", app_spy)
    run.route("POST", CHAT_URL,
              chat_completion(None, tool_calls=[("get_date_of_today_tool", {})], prompt_tokens=120,
                              completion_tokens=15),
              chat_completion("All orders listed.", prompt_tokens=300, completion_tokens=25))
    response = measure(api, "Orders", {"sample_question": "  List my orders  ", "other": 1})
    assert response.status_code == 200, response.text
    record = response.json()
    block = {"input_tokens": 420, "output_tokens": 40}
    assert list(record) == RECORD_KEYS
    assert (record["full_agentic_tokens"], record["baseline_source"]) == (block, "measured")
    assert registry_of(api.workdir) == {**stored, "Orders": {**stored["Orders"], "full_agentic_tokens": block,
                                                             "baseline_source": "measured"}}

    sentence, kwargs = seen["tools"]
    from sqlalchemy import inspect

    from kestrum.modules.nlp.models import NLSentence
    assert isinstance(sentence, NLSentence) and inspect(sentence).transient
    assert (sentence.nl_sentence, sentence.nl_asks_sentence) == ("List my orders", "List my orders")
    assert kwargs["LLM_VuvedEdizIrid"] == [] and kwargs["entity"] is sentence
    args, kwargs = seen["app"]
    assert kwargs == {"system_prompt_template": TEMPLATE, "checkpointer": None}

    first = completions(api)[0].json
    names = [t["function"]["name"] for t in first["tools"]]
    assert "get_date_of_today_tool" in names
    assert first["messages"][0]["role"] == "system"
    assert first["messages"][0]["content"].startswith(
        "You are a workflow agent. Use the available tools to answer the user's request. Tools: [")
    assert first["messages"][0]["content"].endswith(f"]. Today's date is {datetime.date.today().isoformat()}.")
    assert first["messages"][1] == {"role": "user", "content": "List my orders"}
    assert len(completions(api)) == 2


def test_a_run_without_reported_usage_is_stored_as_zero(run, api, stored):
    answer = chat_completion("Nothing to count.")
    del answer["usage"]
    run.route("POST", CHAT_URL, answer)
    record = measure(api, "Orders", {"sample_question": "q"}).json()
    assert (record["full_agentic_tokens"], record["baseline_source"]) == (
        {"input_tokens": 0, "output_tokens": 0}, "measured")


@pytest.mark.parametrize("body, detail", [
    ({}, "sample_question is required"),
    ({"sample_question": None}, "sample_question is required"),
    ({"sample_question": ""}, "sample_question is required"),
    ({"sample_question": " \t\n "}, "sample_question is required"),
    ({"sample_question": 5}, "sample_question must be a string"),
])
@pytest.mark.parametrize("key", ["Orders", "Nowhere"])
def test_the_question_is_checked_first(run, api, stored, body, detail, key):
    before = (api.workdir / REGISTRY).read_bytes()
    response = measure(api, key, body)
    assert (response.status_code, response.json()) == (400, {"detail": detail})
    assert completions(api) == [] and (api.workdir / REGISTRY).read_bytes() == before


def test_an_unknown_plan_is_404_before_any_run(run, api, stored):
    before = (api.workdir / REGISTRY).read_bytes()
    response = measure(api, "Nowhere", {"sample_question": "q"})
    assert (response.status_code, response.json()) == (404, {"detail": "Plan not found"})
    assert completions(api) == [] and (api.workdir / REGISTRY).read_bytes() == before


def test_a_failing_run_is_502_and_keeps_the_former_baseline(run, api, stored):
    run.route("POST", CHAT_URL, Reply(500, json={"error": {"message": "provider down"}}))
    before = (api.workdir / REGISTRY).read_bytes()
    response = measure(api, "Orders", {"sample_question": "q"})
    assert response.status_code == 502
    assert response.json()["detail"].startswith("Could not run the fully-agentic agent: ")
    assert len(response.json()["detail"]) > len("Could not run the fully-agentic agent: ")
    assert (api.workdir / REGISTRY).read_bytes() == before


def test_no_chat_model_is_503_as_the_ai_assist_answers(no_llm, api, stored):
    before = (api.workdir / REGISTRY).read_bytes()
    response = measure(api, "Orders", {"sample_question": "q"})
    assert (response.status_code, response.json()) == (503, {"detail": "No LLM is configured"})
    assert (api.workdir / REGISTRY).read_bytes() == before
    # The question and the plan are still checked first.
    assert measure(api, "Nowhere", {"sample_question": "q"}).status_code == 404
    assert measure(api, "Orders", {}).status_code == 400


def during_the_run(api, pelmar, change):
    """A reply of the fake that first makes `change` (with the registry's lock free), then answers."""
    def reply(request):
        assert pelmar._REGISTRY_LOCK.acquire(timeout=5), "the registry lock is held over the run"
        pelmar._REGISTRY_LOCK.release()
        change()
        return Reply(json=chat_completion("done", prompt_tokens=50, completion_tokens=5))
    return reply


def test_a_plan_deleted_during_the_run_is_404_and_nothing_is_written(run, api, stored, pelmar):
    after_delete = {}

    def delete():
        assert api.delete(f"{PLANS}/Orders", headers=api.admin).status_code == 200
        after_delete["bytes"] = (api.workdir / REGISTRY).read_bytes()

    run.route("POST", CHAT_URL, during_the_run(api, pelmar, delete))
    response = measure(api, "Orders", {"sample_question": "q"})
    assert (response.status_code, response.json()) == (404, {"detail": "Plan not found"})
    assert (api.workdir / REGISTRY).read_bytes() == after_delete["bytes"]
    assert list(registry_of(api.workdir)) == ["Other"]


def test_an_edit_saved_during_the_run_survives(run, api, stored, pelmar):
    def edit():
        response = api.put(f"{PLANS}/Orders", json={"description": "Edited meanwhile", "status": "Active"},
                           headers=api.admin)
        assert response.status_code == 200, response.text

    run.route("POST", CHAT_URL, during_the_run(api, pelmar, edit))
    response = measure(api, "Orders", {"sample_question": "q"})
    assert response.status_code == 200, response.text
    saved = registry_of(api.workdir)["Orders"]
    assert (saved["description"], saved["status"]) == ("Edited meanwhile", "Active")
    assert saved["full_agentic_tokens"] == {"input_tokens": 50, "output_tokens": 5}
    assert saved["agentic_planner_tokens"] == {"input_tokens": 9, "output_tokens": 8}
    assert response.json()["description"] == "Edited meanwhile"


def test_a_registry_broken_during_the_run_is_never_saved_over(run, api, stored, pelmar):
    def corrupt():
        (api.workdir / REGISTRY).write_text('{"Orders": ', encoding="utf-8")

    run.route("POST", CHAT_URL, during_the_run(api, pelmar, corrupt))
    response = measure(api, "Orders", {"sample_question": "q"})
    assert response.status_code == 409
    assert (api.workdir / REGISTRY).read_text(encoding="utf-8") == '{"Orders": '


def test_an_unreadable_registry_is_refused_before_the_run(run, api):
    write_registry(api.workdir, "not json")
    response = measure(api, "Orders", {"sample_question": "q"})
    assert response.status_code == 409 and completions(api) == []
    assert (api.workdir / REGISTRY).read_text(encoding="utf-8") == "not json"
