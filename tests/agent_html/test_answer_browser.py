"""In headless Chromium: an answer card whose model text holds a script and an image with an error handler
shows them as text; no script of theirs runs, neither from the agent's answer, citations and follow-ups
nor from a direct-LLM answer shown alone, each answered by the rung against the fake LLM server. A tool's
chart HTML (Markup) still runs its script."""
from __future__ import annotations

import types

import pytest

from agent_html_support import ai, final, sorvik, tool
from browser_support import HostApp, require_chromium, run_page
from fake_llm import Reply, chat_completion

ATTACK = ('Here is the answer <script>window.__pwned = (window.__pwned || 0) + 1;</script>'
          '<img src="/nowhere.png" onerror="window.__pwned = (window.__pwned || 0) + 10">\n\n'
          '| Name | Note |\n|---|---|\n| Ann | <script>window.__pwned = 100</script> |\n\n'
          '[more](javascript:window.__pwned=1000)')

SCENARIO = r"""
setTimeout(function () {
  var card = dw.$('.formatted-result');
  dw.done({
    pwned: window.__pwned || 0,
    tool_chart: window.__chart || 0,
    scripts_in_answer: card ? dw.$$('script', card).length : -1,
    images_in_answer: card ? dw.$$('img', card).length : -1,
    text: card ? card.textContent : '',
    links: dw.$$('a', card).map(function (a) { return a.getAttribute('href'); }),
    js_errors: window.__dwErrors
  });
}, 500);
"""


class Sentence(types.SimpleNamespace):
    def dc_title(self):
        return self.nl_sentence


@pytest.fixture(scope="module")
def app(tmp_path_factory):
    require_chromium()
    database = tmp_path_factory.mktemp("agent-html-browser") / "host.db"
    with HostApp(f"sqlite:///{database}") as host:
        yield host


def card_page(answer_html):
    import kestrum.modules.nlp.platform.dremont as dremont

    s = sorvik()
    sentence = Sentence(eid=5, nl_sentence="How many orders?", show_nl_sentence_composition=True,
                        maximum_chart_columns=2, nl_sentence_description="Orders", nl_sentence_name="Orders")
    cards = dremont.dw_initialize_views_content()
    cards = dremont.dw_append_view_content(cards, sentence_ask_text="How many orders?",
                                           element_to_render_as_view=answer_html)
    return dremont.dw_render_views(None, sentence, cards, render_using_function=s.compose_view_content_for_nl_sentence)


def test_model_text_cannot_run_script(app):
    s = sorvik()
    for messages in ([ai(content=ATTACK)], [final({"answer": ATTACK, "html": ""})]):
        answer = s.extract_results_from_langgraph_agent_messages(messages, "")[0]
        answer = answer["llm_response"] if isinstance(answer, dict) else answer
        html = card_page(s.dw_reformat_content_as_html(answer))
        results = run_page(app.page("/_test/agent_answer_xss", html, SCENARIO))
        assert results["pwned"] == 0 and results["scripts_in_answer"] == 0 and results["images_in_answer"] == 0
        assert "<script>window.__pwned" in results["text"] and "onerror=" in results["text"]
        assert "Ann" in results["text"] and "javascript:" not in " ".join(results["links"])


def test_tool_chart_html_still_runs(app):
    s = sorvik()
    chart = '<div class="chart">chart</div><script>window.__chart = 1;</script>'
    answer = s.extract_results_from_langgraph_agent_messages([ai(("chart_tool", {})), tool(str({"html": chart}))], "")[0]
    html = card_page(s.dw_reformat_content_as_html(answer))
    results = run_page(app.page("/_test/agent_answer_chart", html, SCENARIO))
    assert results["tool_chart"] == 1 and results["pwned"] == 0


# An image whose error handler marks the page: it runs only if the model's text became markup.
HANDLER = '<img src="/nowhere.png" onerror="window.__pwned = 1; document.title = \'pwned\'">'

RUNG_SCENARIO = r"""
setTimeout(function () {
  dw.done({
    pwned: window.__pwned || 0,
    title: document.title,
    images: dw.$$('img[src="/nowhere.png"]').length,
    items: dw.$$('li').map(function (li) { return li.textContent; }),
    text: document.body.textContent,
    js_errors: window.__dwErrors
  });
}, 500);
"""


class ClosedPage:
    """A calling view whose page connection is gone: the direct-LLM view falls back to the answer alone."""

    def w(self, html):
        raise OSError("the page connection is closed")


@pytest.fixture
def rungs(workdir, llm_hosts, monkeypatch, host_engine):
    """The chat model (OpenAI protocol) on the fake server, with the agents' settings."""
    import importlib

    (workdir / "dw_config.ini").write_text(
        "[nlp]\nuse_agentic_planner_and_deterministic_executor = false\nuse_workflow_agent = true\n"
        "use_db_query_in_nlp_if_available_for_agents = false\nuse_langGraph_agent = true\n"
        "use_db_query_in_nlp_if_available = false\ndirect_llm_use_documents = false\n"
        "[LLM]\nllm_type = openai\nllm_model = gpt-test\nllm_temperature = 0\nllm_verbose = false\n"
        "agent_iterations_memory = None\nmax_token_limit = None\n", encoding="utf-8")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    for name in ("chat_llm", "_chat_llm_got_api_key", "chat_lrm"):
        monkeypatch.delitem(sorvik().__dict__, name, raising=False)
    return importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")


def agent_view(quavel, llm_hosts, sentence):
    submitted = {"answer": "Ada. " + HANDLER, "has_answer": True, "confidence": 0.9,
                 "citations": ["crm " + HANDLER], "follow_ups": ["Her orders? " + HANDLER]}
    llm_hosts.route("POST", "/v1/chat/completions", chat_completion(None, tool_calls=[("submit_final_answer", submitted)]),
                    chat_completion("Submitted."))
    out = quavel.ask_to_answer_requests_via_agent(None, sentence, "who is customer 3", [quavel.submit_final_answer])
    return out["answer_view_content"]


def direct_view(quavel, llm_hosts, sentence):
    llm_hosts.route("POST", "/v1/chat/completions", Reply(json=chat_completion("no json here")),
                    Reply(json=chat_completion("Ada. " + HANDLER)))
    out = quavel.parse_and_answer_NL_asks_for_an_ask_via_llm(ClosedPage(), "who is customer 3",
                                                             render_dw_commands_results=True)
    return out["answer_view_content"]


@pytest.mark.parametrize("answer_view, items", [(agent_view, 2), (direct_view, 0)], ids=["agent", "direct_llm"])
def test_model_text_from_the_rungs_runs_nothing(app, rungs, llm_hosts, sentence, answer_view, items):
    html = card_page(answer_view(rungs, llm_hosts, sentence))
    results = run_page(app.page("/_test/rung_answer_xss", html, RUNG_SCENARIO))
    assert results["pwned"] == 0 and results["title"] != "pwned" and results["images"] == 0
    assert results["text"].count('onerror="window.__pwned = 1;') == 1 + items
    assert len(results["items"]) == items and all("<img" in item for item in results["items"])
