"""The agent step log: pairs from a run's messages, and the step table of either step shape."""
from __future__ import annotations

import types

import pytest

from agent_html_support import ai, human, sorvik, tool

CELL = '<td style="text-align: left; padding: 8px; vertical-align: top;">'
ROW = '<tr style="text-align: left; padding: 8px">'


def render(value):
    return sorvik().dw_reformat_content_as_html(value)


def test_pairs_from_messages():
    s = sorvik()
    first = {"name": "find_customer", "args": {"q": "Ann"}, "id": "a"}
    second = {"name": "other", "args": {}, "id": "b"}
    messages = [human("hi"), ai(first, second), tool("found 7"), tool("stray"), ai(("lookup", {"x": 1})),
                human("interrupt"), tool("late"), ai(("last", {}))]
    pairs = s.get_agent_intermediate_steps(messages)
    assert pairs == [(first, "found 7")]
    assert s.get_agent_intermediate_steps([]) == []
    assert s.get_agent_intermediate_steps([ai(("only", {}))]) == []


def test_two_calls_and_one_result_make_one_step():
    s = sorvik()
    calls = [{"name": "create_order_tool", "args": {"customer": "Ann <b>"}}, {"name": "second", "args": {}}]
    messages = [ai(*calls), tool('{"order_id": 12, "status": "created"}')]
    steps = s.get_agent_intermediate_steps(messages)
    html = s.parse_agent_results_steps_as_html(steps)
    assert html.startswith('<table  style="text-align: left; padding: 8px">') and html.endswith("</table>")
    assert html.count(ROW) == 1
    assert "<h4>Step 1: " + render("create order ") + "</h4>" in html
    assert "<br><h5>Tool input </h5>" + render({"customer": "Ann <b>"}) in html
    assert "<br><h5>Tool output </h5>" + render(12) + "<hr>" + render("created") + "<hr><br>" in html
    assert "Ann <b>" not in html and "Ann &lt;b&gt;" in html
    assert s.parse_agent_results_steps_as_html([]) == ""


@pytest.mark.parametrize("output, expected", [
    ("{'a': 'x', 'b': 2}", render("x") + "<hr>" + render(2) + "<hr>"),
    ("[1, 2]", render("[1, 2]")),
    ("{'a': \"it's\"}", render("{'a': \"it's\"}")),                   # an apostrophe breaks the parse
    ({"llm_response": "answer", "n": 3, "more": "text"}, render("answer") + "<hr>" + render("text") + "<hr>"),
    (42, render(42)),
])
def test_outputs(output, expected):
    html = sorvik().parse_agent_results_steps_as_html([({"name": "t", "args": {}}, output)])
    assert "<br><h5>Tool output </h5>" + expected + "<br></td>" in html


def action(log="", tool_name="search_tool", tool_input="q"):
    return types.SimpleNamespace(log=log, tool=tool_name, tool_input=tool_input)


def test_reasoning_log_rows():
    s = sorvik()
    log = "Planned Steps: one\nPlanned Steps:  two, three \nThought: look it up\nAction: search"
    html = s.parse_agent_results_steps_as_html([(action(log), "found")])
    rows = html.split(ROW)
    assert len(rows) == 3
    # the planned steps after the last marker, then the thought before the first "Action:"
    expected_log = ("two, three \nThought: look it up\nAction: search"
                    "Planned Steps: one\nPlanned Steps:  two, three \nThought: look it up")
    assert rows[1] == CELL + render(expected_log) + "</td></tr>"
    assert "<h4>Step 1: " + render("search ") + "</h4>" in html and render("q") in html
    assert s.parse_agent_results_steps_as_html([(action(log), "found")], show_tool_log=False).count(ROW) == 1
    # neither marker: an empty log renders as the bare wrapper, and the row is still there
    empty = s.parse_agent_results_steps_as_html([(action("nothing here"), "x")])
    assert empty.count(ROW) == 2 and CELL + render("") + "</td></tr>" in empty


def test_bad_steps_reach_the_caller():
    s = sorvik()
    with pytest.raises(TypeError):
        s.parse_agent_results_steps_as_html([42])
    with pytest.raises(TypeError):
        s.parse_agent_results_steps_as_html([(action(log=7), "x")])


def test_labels_are_translated(monkeypatch):
    s = sorvik()
    monkeypatch.setattr(s, "_", lambda text: {"Step ": "Schritt ", "Tool input ": "Eingabe ",
                                              "Tool output ": "Ausgabe "}.get(text, text))
    html = s.parse_agent_results_steps_as_html([({"name": "t", "args": 1}, "o"), ({"name": "u"}, "p")])
    assert "<h4>Schritt 1: " in html and "<h4>Schritt 2: " in html and "<h5>Eingabe </h5>" in html
