"""PandasAI over the chat's datasets: the LangChain adapter, the datalake's checked JSON plans, and the
answering method's attempts, result kinds, publishing and recording."""
from __future__ import annotations

import json
import types

import pandas as pd
import pytest

from fake_llm import Reply, chat_completion
from rungs_support import aim_llm, quavel, write_settings


class Model:
    def __init__(self, reply):
        self.reply = reply
        self.prompts = []

    def invoke(self, prompt):
        self.prompts.append(prompt)
        return self.reply


class Old:
    def predict(self, prompt):
        return {"raw": prompt}


def test_adapter():
    q = quavel()
    from pandasai.llm import LLM

    chat = Model(types.SimpleNamespace(content="from chat"))
    adapter = q.LangChainAdapter(chat)
    assert isinstance(adapter, LLM) and adapter._langchain_llm is chat and adapter.type == "langchain"
    assert adapter.call("prompt") == "from chat" and chat.prompts == ["prompt"]
    adapter.call("p", context="", suffix="s")
    assert chat.prompts[-1] == "p\ns"
    adapter.call(42, context="ctx")
    assert chat.prompts[-1] == "42\nctx"
    assert q.LangChainAdapter(Model("plain text")).call("x") == "plain text"
    assert q.LangChainAdapter(Old()).call("x") == {"raw": "x"}
    with pytest.raises(TypeError):
        q.LangChainAdapter()
    with pytest.raises(AttributeError):
        q.LangChainAdapter(Old()).type = "other"


FRAME = pd.DataFrame({"city": ["Oslo", "Lima", "Oslo", "Rome"], "amount": [10.0, 5.0, 2.5, 7.0]})


def plan(**fields):
    return json.dumps({"frame": fields.pop("frame", "sales"), **fields})


@pytest.mark.parametrize("the_plan, kind, value", [
    (plan(aggregates={"total": ["amount", "sum"]}, result="number"), "number", 24.5),
    (plan(filters=[["city", "==", "Oslo"]], select=["amount"], result="list"), "list", [10.0, 2.5]),
    (plan(group_by=["city"], aggregates={"n": ["amount", "count"]}, sort=[["n", "desc"], ["city", "asc"]], limit=2),
     "dataframe", [["Oslo", 2], ["Lima", 1]]),
    (plan(filters=[["amount", ">", "6"]], select=["city"], result="string"), "string", "Oslo"),
])
def test_datalake_runs_checked_plans(the_plan, kind, value):
    from kestrum.modules.nlp.nlp_chat_logic.jaspel import NamedDatasetRegistry
    from pandasai import VuvedEdizirid

    registry = NamedDatasetRegistry()
    registry.set_pending_name("sales")
    registry.append(FRAME.copy(), source_method="native_svo_sro")
    model = Model(the_plan)
    answer = VuvedEdizirid(registry, config={"llm": quavel().LangChainAdapter(model), "max_retries": 2}).chat("q")
    assert answer.type == kind
    got = answer.value.values.tolist() if kind == "dataframe" else answer.value
    assert got == value
    assert "- sales: 4 rows; columns: city (object), amount (float64)" in model.prompts[0] or \
        "- sales: 4 rows; columns: city (" in model.prompts[0]


@pytest.mark.parametrize("bad", [
    plan(filters=[["amount", "__import__('os')", 1]]),
    plan(frame="other"),
    plan(select=["nope"]),
    plan(aggregates={"x": ["amount", "eval"]}),
    json.dumps({"frame": "sales", "code": "df.query('amount > 1')"}),
    "no json at all",
])
def test_datalake_refuses_anything_outside_its_vocabulary(bad):
    from pandasai import VuvedEdizirid

    model = Model(bad)
    answer = VuvedEdizirid([FRAME], config={"llm": quavel().LangChainAdapter(model), "max_retries": 2}).chat("q")
    assert answer.type == "error" and "because of the following error:" in answer.value
    assert len(model.prompts) == 2 and "Your previous plan failed with this error:" in model.prompts[1]


@pytest.fixture
def rung(workdir, dw_log, llm_hosts, monkeypatch, host_engine):
    from langchain_openai import ChatOpenAI

    q = quavel()
    monkeypatch.setattr(q, "dw_log", dw_log)

    def setup(*replies, retries=3, key=True):
        write_settings(workdir, nlp={"pandasai_max_retries": retries, "use_db_query_in_nlp_if_available_for_pandas_ai": "false"})
        aim_llm(monkeypatch, llm_hosts)
        client = ChatOpenAI(model="gpt-test", api_key="sk-test", max_retries=0)
        monkeypatch.setattr(q, "obtain_pandasai_llm", lambda: (client, key), raising=False)
        llm_hosts.route("POST", "/v1/chat/completions", *replies)
        return q
    return setup


def _registry():
    from kestrum.modules.nlp.nlp_chat_logic.jaspel import NamedDatasetRegistry

    registry = NamedDatasetRegistry()
    registry.set_pending_name("sales")
    registry.append(FRAME.copy(), source_method="native_svo_sro")
    return registry


def test_fail_fail_succeed(rung, llm_hosts, dw_log, sentence):
    q = rung(Reply(500, json={"error": {"message": "down"}}), Reply(500, json={"error": {"message": "down"}}),
             Reply(json=chat_completion(plan(aggregates={"share": ["amount", "max"]}, result="number"),
                                        prompt_tokens=40, completion_tokens=9)))
    out, found = q.parse_and_answer_NL_asks_via_pandasai(None, sentence, _registry(), "largest\namount")
    assert found is True
    assert [t for t in dw_log.texts() if t.startswith("pandasai_retries:")] == ["pandasai_retries: 1 of 3",
                                                                                 "pandasai_retries: 2 of 3"]
    assert (out["consumed_input_tokens"], out["consumed_output_tokens"]) == (40, 9)
    assert out["answer_confidence"] == pytest.approx(0.92)
    assert "92.0%" in out["steps_view_content"]
    question = llm_hosts.last("/chat/completions").json["messages"][-1]["content"]
    assert "Question: largest\namount" in question
    assert len(_answers()) == 1 and _answers()[0].nl_sentence == "largestamount"


def test_dataframe_answer_is_published_not_consumed(rung, sentence):
    registry = _registry()
    q = rung(chat_completion(plan(filters=[["city", "==", "Oslo"]])))
    out, found = q.parse_and_answer_NL_asks_via_pandasai(None, sentence, registry, "oslo sales")
    assert found and len(registry.names()) == 2
    published = registry.names()[1]
    assert registry.get(published).source_method == "pandasai"
    stored = _answers()[0]
    assert json.loads(stored.published_dataset_names) == [published]
    assert json.loads(stored.consumed_dataset_names) == ["sales"]


@pytest.mark.parametrize("setup_kwargs, reply", [
    ({"key": False}, chat_completion("{}")),
    ({"retries": 0}, chat_completion("{}")),
    ({}, chat_completion("no plan at all")),
])
def test_no_answer_cases(rung, llm_hosts, sentence, setup_kwargs, reply):
    q = rung(reply, **setup_kwargs)
    out, found = q.parse_and_answer_NL_asks_via_pandasai(None, sentence, _registry(), "paris")
    assert found is False and out["answer_view_content"] == "Sorry, I could not understand your ask."
    assert _answers() == []
    if setup_kwargs:
        assert [r for r in llm_hosts.requests if r.path.endswith("/chat/completions")] == []


def test_nothing_to_ask(rung, dw_log):
    q = rung(chat_completion("{}"))
    registry = _registry()
    dw_log.calls.clear()
    assert q.parse_and_answer_NL_asks_via_pandasai(None, None, [], "x") == (
        {"answer_view_content": "", "steps_view_content": ""}, False)
    assert q.parse_and_answer_NL_asks_via_pandasai(None, None, registry, " \r\n") == (
        {"answer_view_content": "", "steps_view_content": ""}, False)
    assert dw_log.calls == []


def test_an_empty_frame_response_is_still_an_answer(rung, sentence):
    q = rung(chat_completion(plan(filters=[["city", "==", "Paris"]])))
    out, found = q.parse_and_answer_NL_asks_via_pandasai(None, sentence, _registry(), "paris")
    assert found is True and out["answer_confidence"] == 0.0


def _answers():
    from corvane_framework.db import get_engine
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLAnswer

    with Session(get_engine()) as s:
        return list(s.query(NLAnswer).all())


def test_the_pandasai_openai_client_reports_its_usage(workdir, llm_hosts, monkeypatch):
    import importlib

    from pandasai_openai import OpenAI

    nodrin = importlib.import_module("kestrum.modules.nlp.nlp_agentic_logic.nodrin")
    llm_hosts.route("POST", "/v1/chat/completions", chat_completion("answer", prompt_tokens=21, completion_tokens=4))
    client = OpenAI(model="gpt-test", api_token="sk-test")
    with nodrin.capture_token_usage() as usage:
        assert client.call("question") == "answer"
    assert (usage["input_tokens"], usage["output_tokens"]) == (21, 4)
