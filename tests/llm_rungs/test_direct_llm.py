"""The direct-LLM rung: one prompt to the chat model, a structured answer with retries and a plain-text
fallback, published tables, the recorded NL Answer and its savings."""
from __future__ import annotations

import json

import pytest

from fake_llm import Reply, chat_completion
from rungs_support import aim_llm, quavel, structured, write_settings

NLP = {"use_db_query_in_nlp_if_available": "false", "direct_llm_use_documents": "false",
       "too_low_answering_confidence_retries": "1"}


@pytest.fixture
def direct(workdir, dw_log, llm_hosts, monkeypatch, host_engine):
    q = quavel()
    monkeypatch.setattr(q, "dw_log", dw_log)

    def setup(*replies, nlp=None, key=True):
        write_settings(workdir, nlp={**NLP, **(nlp or {})})
        aim_llm(monkeypatch, llm_hosts)
        if not key:
            monkeypatch.delenv("OPENAI_API_KEY")
        llm_hosts.route("POST", "/v1/chat/completions", *replies)
        return q
    return setup


def calls(server):
    return [r for r in server.requests if r.path.endswith("/chat/completions")]


def test_line_breaks_removed_and_system_prompt_sent(direct, llm_hosts, dw_log):
    q = direct(structured("An index is a lookup structure."))
    out = q.parse_and_answer_NL_asks_for_an_ask_via_llm(None, "what is\r\nan index ")
    sent = calls(llm_hosts)[0].json["messages"]
    assert sent[0]["role"] == "system" and sent[0]["content"].startswith(
        "You are answering a natural-language question inside a data analytics chat.")
    assert sent[1]["content"] == "what isan index"
    assert "An index is a lookup structure." in out["answer_view_content"]
    assert list(out) == ["answer_view_content", "steps_view_content", "answer_confidence", "saved_input_tokens",
                         "saved_output_tokens", "consumed_input_tokens", "consumed_output_tokens"]
    assert out["answer_confidence"] == pytest.approx(0.6)
    assert (out["consumed_input_tokens"], out["consumed_output_tokens"]) == (11, 7)
    assert "direct_llm" in out["steps_view_content"]
    assert (1, "Answering the ask with the LLM:", "what is\r\nan index ") in dw_log.calls


def test_no_answer_twice_retries_once_and_scores_zero(direct, llm_hosts, dw_log, sentence):
    q = direct(structured("not sure", has_answer=False), structured("still not", has_answer=False))
    out = q.parse_and_answer_NL_asks_for_an_ask_via_llm(None, "x", entity=sentence)
    assert len(calls(llm_hosts)) == 2
    assert dw_log.contains("  🔁 direct_llm self-reported no answer found (attempt 1/1) -- retrying.")
    assert "still not" in out["answer_view_content"] and out["answer_confidence"] == 0
    assert (out["consumed_input_tokens"], out["consumed_output_tokens"]) == (22, 14)
    assert _answers(sentence) == []


def test_plain_text_fallback_counts_its_own_tokens(direct, llm_hosts, dw_log):
    q = direct(Reply(json=chat_completion("no json here", prompt_tokens=100, completion_tokens=50)),
               Reply(json=chat_completion("plain answer", prompt_tokens=3, completion_tokens=2)))
    out = q.parse_and_answer_NL_asks_for_an_ask_via_llm(None, "explain")
    assert "plain answer" in out["answer_view_content"]
    assert (out["consumed_input_tokens"], out["consumed_output_tokens"]) == (3, 2)
    assert dw_log.contains("direct_llm structured output unavailable, falling back to plain text: ")


def test_no_model_gives_the_error_text_unrecorded(direct, llm_hosts, sentence):
    q = direct(key=False)
    out = q.parse_and_answer_NL_asks_for_an_ask_via_llm(None, "explain", entity=sentence)
    assert "Unfortunately, I could not answer your asks, because of the following error:" in out["answer_view_content"]
    assert out["answer_confidence"] == 0 and _answers(sentence) == []
    assert calls(llm_hosts) == []


class ClosedPage:
    """A calling view whose page connection is gone: writing into it fails."""

    def w(self, html):
        raise OSError("the page connection is closed")


@pytest.mark.parametrize("replies", [
    [lambda text: structured(text)],
    [lambda text: Reply(json=chat_completion("no json here")), lambda text: Reply(json=chat_completion(text))],
], ids=["structured", "plain text"])
def test_an_answer_shown_alone_is_escaped(direct, llm_hosts, replies):
    text = '<img src=x onerror="alert(1)">\nsecond & last line'
    q = direct(*[reply(text) for reply in replies])
    out = q.parse_and_answer_NL_asks_for_an_ask_via_llm(ClosedPage(), "explain", render_dw_commands_results=True)
    assert out["answer_view_content"] == (
        "&lt;img src=x onerror=&quot;alert(1)&quot;&gt;<br>\nsecond &amp; last line")


TWO_TABLES = ("Here:\n\n| name | total |\n|---|---|\n| a | 1 |\n| b | 2 |\n\nand\n\n"
              "| city |\n|---|\n| Oslo |\n")


def test_tables_published_in_order_and_answer_recorded(direct, llm_hosts, sentence):
    from kestrum.modules.nlp.nlp_chat_logic.jaspel import NamedDatasetRegistry

    registry = NamedDatasetRegistry()
    q = direct(structured(TWO_TABLES))
    out = q.parse_and_answer_NL_asks_for_an_ask_via_llm(None, "tables please", entity=sentence,
                                                         LLM_VuvedEdizIrid=registry)
    assert len(registry.names()) == 2
    entries = [registry.get(n) for n in registry.names()]
    assert [e.source_method for e in entries] == ["direct_llm", "direct_llm"]
    assert list(entries[0].df.columns) == ["name", "total"] and list(entries[1].df.columns) == ["city"]
    assert all(e.source_sentence_eid == sentence.eid for e in entries)
    stored = _answers(sentence)
    assert len(stored) == 1
    assert json.loads(stored[0].nl_answer_content_json)["consumed_input_tokens"] == 11
    assert stored[0].answer_confidence == pytest.approx(0.6)
    assert stored[0].consumed_input_tokens == 11 and stored[0].consumed_output_tokens == 7


def test_registry_summary_heads_the_prompt(direct, llm_hosts):
    import pandas as pd
    from kestrum.modules.nlp.nlp_chat_logic.jaspel import NamedDatasetRegistry

    registry = NamedDatasetRegistry()
    registry.append(pd.DataFrame({"a": [1, 2]}), source_method="native_svo_sro")
    q = direct(structured("ok"))
    q.parse_and_answer_NL_asks_for_an_ask_via_llm(None, "about the data", LLM_VuvedEdizIrid=registry)
    human = calls(llm_hosts)[0].json["messages"][1]["content"]
    assert human.startswith("Available datasets:\n- ") and human.endswith("\n\nabout the data")


def test_documents_refusal_text_never_enters_the_prompt(direct, llm_hosts, monkeypatch):
    q = direct(structured("ok"), nlp={"direct_llm_use_documents": "true"})
    monkeypatch.setattr(q, "documents_capability_is_available", lambda: True)
    monkeypatch.setattr(q, "_retrieve_document_chunks",
                        lambda text, source_urls_filter=None: "Sorry, I couldn't find a relevant answer in the documents.")
    q.parse_and_answer_NL_asks_for_an_ask_via_llm(None, "policy?")
    assert calls(llm_hosts)[0].json["messages"][1]["content"] == "policy?"
    seen = []
    monkeypatch.setattr(q, "_retrieve_document_chunks",
                        lambda text, source_urls_filter=None: seen.append(source_urls_filter) or "chunk one chunk two")
    q.parse_and_answer_NL_asks_for_an_ask_via_llm(None, "policy?")
    assert calls(llm_hosts)[-1].json["messages"][1]["content"] == "chunk one chunk two\n\npolicy?"
    assert seen == [None]


def _answers(sentence):
    from corvane_framework.db import get_engine
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLAnswer

    with Session(get_engine()) as s:
        return [a for a in s.query(NLAnswer).all()]


def test_a_stored_answer_is_replayed_with_its_columns(direct, llm_hosts, sentence, monkeypatch):
    import types as t

    q = direct(structured("fresh"), nlp={"use_db_query_in_nlp_if_available": "true"})
    stored = t.SimpleNamespace(eid=9, nl_answer_content_json=json.dumps(
        {"answer_view_content": "stored view", "steps_view_content": "", "answer_confidence": 0.1}),
        answer_confidence=0.8, saved_input_tokens=5, saved_output_tokens=4, consumed_input_tokens=3,
        consumed_output_tokens=2)
    monkeypatch.setattr(q, "obtain_existing_db_query_for_sentence", lambda s, e, text: stored, raising=False)
    out = q.parse_and_answer_NL_asks_for_an_ask_via_llm(None, "x", entity=sentence)
    assert out["answer_view_content"] == "stored view" and out["answer_confidence"] == 0.8
    assert (out["saved_input_tokens"], out["consumed_output_tokens"]) == (5, 2)
    assert calls(llm_hosts) == [] and q.dw_log.contains("Reusing the stored NLAnswer 9 for: x")
