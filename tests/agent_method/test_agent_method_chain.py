"""The LangChain agent runner: its prompt, the memories kept per chat and user, failures as results."""
from __future__ import annotations

import pytest

from fake_llm import chat_completion
from agent_method_support import CALVET, QUAVEL, Entity, aim_llm, completions, final, module, tools, write_settings

NO_LLM_START = "This request needs an AI language model (LLM) to answer"


@pytest.fixture
def chain(workdir, dw_log, llm_hosts, monkeypatch):
    q = module(QUAVEL)
    monkeypatch.setattr(q, "dw_log", dw_log)
    monkeypatch.setattr(q, "langchain_agent_memories", {})
    monkeypatch.setattr(q, "langchain_agent_memory", None)

    def setup(*replies, key=True):
        write_settings(workdir)
        aim_llm(monkeypatch, key)
        if replies:
            llm_hosts.route("POST", "/v1/chat/completions", *replies)
        return q
    return setup


def run(q, entity, window=4, limit=10000, text="who is customer 3"):
    return q.ask_to_answer_requests_via_langChain_agent(None, entity, text, tools(), llm_verbose=False,
                                                        agent_iterations_memory=window, max_token_limit=limit)


PROMPT_LINES = [(1, ""), (2, " " * 16 + "You are a helpful and highly meticulous agent designed to follow instructions "
                                      "carefully."),
                (4, " " * 12), (8, " " * 20 + '- "could not be created"'), (17, " " * 8),
                (22, " " * 16 + "The tools available are: {tools_list}"),
                (25, " " * 16 + "The current date today is: {today_str}. "),
                (35, " " * 16 + "1. Start with today's date ({today_str}). Use the pricing tool with this date."),
                (37, " " * 16 + "3. Repeat strictly for a maximum of 30 days back." + " " * 12), (38, " " * 4),
                (40, " " * 16 + "Thought: The human wants to search, but did not provide a query. I must ask for the "
                                "query. "),
                (46, " " * 17)]


@pytest.mark.parametrize("number,text", PROMPT_LINES)
def test_prompt_lines(number, text):
    lines = module(QUAVEL)._LANGCHAIN_AGENT_SYSTEM_PROMPT.split("\n")
    assert len(lines) == 46 and lines[number - 1] == text


def test_no_llm(chain, llm_hosts):
    q = chain(key=False)
    out = run(q, Entity())
    assert len(out) == 9
    result, answer, success, confidence, citations, follow_ups, steps, final_step, error = out
    assert result is None and answer.startswith(NO_LLM_START)
    assert (success, confidence, citations, follow_ups, final_step, error) == (False, 0, [], [], "", True)
    assert steps.startswith("<h4>Answer References:</h4><hr>") and steps.endswith("<hr>") and "Step 1" not in steps
    assert "This answer was provided by the Chain agent:" in steps and ">0%<" in steps
    assert completions(llm_hosts) == []


def test_answer_through_the_executor(chain, llm_hosts):
    q = chain(final("Customer 3 is Ada.", confidence=0.873), chat_completion("Submitted."))
    result, answer, success, confidence, *_, steps, final_step, error = run(q, Entity())
    assert (answer, success, confidence, error) == ("Customer 3 is Ada.", True, 0.873, False)
    assert list(result)[:2] == ["status", "input"] and ">87%<" in steps
    sent = completions(llm_hosts)[0].json
    assert "The tools available are: ['lookup_customer', 'submit_final_answer']" in sent["messages"][0]["content"]
    assert [t["function"]["name"] for t in sent["tools"]] == ["lookup_customer", "submit_final_answer"]


def test_memory_kept_at_the_same_window_replaced_at_another(chain):
    q = chain()
    first = q.get_or_create_langchain_agent_memory(None, 4, None, key="a")
    assert q.get_or_create_langchain_agent_memory(None, 4, None, key="a") is first
    assert q.langchain_agent_memory is first
    fifth = q.get_or_create_langchain_agent_memory(None, 5, None, key="a")
    assert fifth is not first and fifth.k == 5
    assert q.get_or_create_langchain_agent_memory(None, 5, None, key="b") is not fifth
    assert q.get_or_create_langchain_agent_memory(None, None, 100, key="c") is not \
        q.get_or_create_langchain_agent_memory(None, None, 100, key="c")


def test_at_most_a_thousand_memories(chain):
    q = chain()
    for i in range(1001):
        q.get_or_create_langchain_agent_memory(None, 2, None, key=i)
    assert len(q.langchain_agent_memories) == 1000 and 0 not in q.langchain_agent_memories


def _histories(server):
    return [[m["content"] for m in r.json["messages"][1:-1]] for r in completions(server)]


def test_chats_and_users_never_share_history(chain, llm_hosts, monkeypatch):
    q = chain(chat_completion("first answer"), chat_completion("second answer"), chat_completion("third answer"),
              chat_completion("fourth answer"))
    calvet = module(CALVET)
    run(q, Entity(eid=1, chat=10), text="question one")
    run(q, Entity(eid=2, chat=20), text="question two")
    run(q, Entity(eid=3, chat=10), text="question three")
    token = calvet._current_request_user.set("bob")
    try:
        run(q, Entity(eid=4, chat=10), text="question four")
    finally:
        calvet._current_request_user.reset(token)
    histories = _histories(llm_hosts)
    assert histories[1] == [] and histories[3] == []
    assert any("question one" in h for h in histories[2]) and "first answer" in histories[2]


@pytest.mark.parametrize("window,limit,answered", [(None, None, True), (None, 50, True), ("ten", None, False)])
def test_memory_settings(chain, window, limit, answered):
    q = chain(final("plain"), chat_completion("Submitted."))
    out = run(q, Entity(), window=window, limit=limit)
    assert (out[1] == "plain", out[8]) == (answered, not answered)


def test_whole_prompt_line_by_line():
    from agent_prompt_lines import CHAIN_PROMPT_LINES

    lines = module(QUAVEL)._LANGCHAIN_AGENT_SYSTEM_PROMPT.split("\n")
    assert len(lines) == len(CHAIN_PROMPT_LINES) == 46
    for number, (got, (lead, text, trail)) in enumerate(zip(lines, CHAIN_PROMPT_LINES), start=1):
        assert (number, got) == (number, " " * lead + text + " " * trail)
