"""In headless Chromium: an answer card whose model text holds a script and an image with an error handler
shows them as text; no script of theirs runs. A tool's chart HTML (Markup) still runs its script."""
from __future__ import annotations

import types

import pytest

from agent_html_support import ai, final, sorvik, tool
from browser_support import HostApp, require_chromium, run_page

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
