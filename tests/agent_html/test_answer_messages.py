"""The seven answer values of an agent run's messages."""
from __future__ import annotations

import pytest
from markupsafe import Markup

from agent_html_support import ai, final, human, sorvik, tool

NO = "No answer provided."
FINAL = object()  # the final_step_result argument, passed through


def extract(messages, final_step=FINAL):
    return sorvik().extract_results_from_langgraph_agent_messages(messages, final_step)


HTML_CHART = '<div class="chart"><script>draw()</script></div>'

# (messages, answer, success, confidence, reported has_answer); citations and follow-ups checked apart.
CASES = {
    "rescue 0.2 -> 0.6": ([final({"answer": "Ten orders", "has_answer": False, "confidence": 0.2})],
                          "Ten orders", True, 0.6, False),
    "rescue keeps 0.9": ([final({"answer": "Ten", "has_answer": False, "confidence": 0.9})], "Ten", True, 0.9, False),
    "answer only": ([final({"answer": "Ten"})], "Ten", True, 1, True),
    "empty answer, no claim": ([final({"answer": "", "has_answer": False})], None, False, 1, False),
    "JSON text arguments": ([final('{"answer": "Ten", "has_answer": true, "confidence": 0.7}')], "Ten", True, 0.7, True),
    "literal text arguments": ([final("{'answer': 'Ten', 'confidence': 0.4}")], "Ten", True, 0.4, True),
    "bare text arguments": ([final("just words")], "just words", True, 1, True),
    "arguments parse to a list": ([final("[1, 2]")], NO, True, 1, True),
    "numeric text confidence": ([final({"answer": "Ten", "confidence": "0.8"})], "Ten", True, 0.8, True),
    "confidence 85 clamped": ([final({"answer": "Ten", "confidence": 85})], "Ten", True, 1, True),
    "negative confidence clamped": ([final({"answer": "Ten", "confidence": -2.0})], "Ten", True, 0.0, True),
    "word confidence in the rescue": ([final({"answer": "Ten", "has_answer": False, "confidence": "high"})],
                                      "Ten", True, 0.6, False),
    "null confidence in the rescue": ([final({"answer": "Ten", "has_answer": False, "confidence": None})],
                                      "Ten", True, 0.6, False),
    "zero confidence raised": ([final({"answer": "Ten", "confidence": 0})], "Ten", True, 0.6, True),
    "marker 0.1": ([final({"answer": "[TOOL_ERROR] 500", "confidence": 0.9})], "[TOOL_ERROR] 500", True, 0.1, True),
    "fenced JSON": ([ai(content='```json\n{"answer": "Fenced", "has_answer": true, "confidence": 0.7}\n```')],
                    "Fenced", True, 0.7, True),
    "prose plus object": ([ai(content='Here is what I found.\n{"answer": "Ten orders", "has_answer": true}')],
                          "Here is what I found.\n\nTen orders", True, 1, True),
    "prose plus object without answer": ([ai(content='Only prose. {"confidence": 0, "has_answer": false}')],
                                         "Only prose.", True, 0.5, False),
    "key-value lines": ([ai(content="ANSWER: Ten orders\nhas_answer: false\nconfidence: 0.3")],
                        "Ten orders", True, 0.6, False),
    "key-value confidence 85": ([ai(content="Ten orders\nconfidence: 85")], "Ten orders", True, 1.0, True),
    "plain text": ([ai(content="Ten orders were placed.")], "Ten orders were placed.", True, 1.0, True),
    "plain text with a marker": ([ai(content="sqlite3.OperationalError: no such table")],
                                 "sqlite3.OperationalError: no such table", True, 0.1, True),
    "empty last message": ([human("q"), ai(content="")], NO, False, 0, False),
    "content blocks": ([ai(content=[{"type": "text", "text": "hi"}])], [{"type": "text", "text": "hi"}], True, 1, True),
    "JSON literal words in model text": ([ai(content="true")], "True", True, 1, True),
}


@pytest.mark.parametrize("name", list(CASES))
def test_answer_values(name):
    messages, answer, success, confidence, reported = CASES[name]
    got = extract(messages)
    assert len(got) == 7 and got[5] is FINAL
    assert (got[0], got[1], got[3], got[6]) == (answer, success, confidence, reported)
    assert type(got[3]) is type(confidence)


def test_latest_final_call_wins():
    first = final({"answer": "old"})
    both = ai(("submit_final_answer", {"answer": "new"}), ("submit_final_answer", {"answer": "second"}))
    assert extract([first, tool("ok"), both])[0] == "new"


def test_citations_follow_ups_and_extra_fields():
    got = extract([final({"answer": "Ten", "citations": ["a"], "follow_ups": ["b?"], "source": "orders"})])
    assert got[0] == {"llm_response": "Ten", "source": "orders"} and got[2] == ["a"] and got[4] == ["b?"]
    assert list(got[0]) == ["llm_response", "source"]
    lines = "The answer\nconfidence: 0.9\nfollow_ups:\n- First one?\n2. \"Second\"\n3 third"
    got = extract([ai(content=lines)])
    assert got[0] == "The answer" and got[4] == ["First one?", "Second", "third"] and got[3] == 0.9


def test_final_step_result_from_the_next_message():
    call = final({"answer": "Done"})
    assert extract([call, tool("{'entity_data': {'entity_id': 7}}")])[5] == {"entity_data": {"entity_id": 7}}
    assert extract([call, tool("a plain sentence")])[5] == "a plain sentence"
    assert extract([call, tool({"k": 1})])[5] == {"k": 1}
    assert extract([call, tool([1, 2])])[5] == "[1, 2]"
    assert extract([call])[5] is FINAL
    assert extract([final("[1]"), tool("7")])[5] is FINAL


# The html forms: Markup only when a tool wrote it.
def test_html_from_a_tool_message_is_markup():
    for content in ('{"html": "%s"}' % HTML_CHART.replace('"', '\\"'), str({"html": HTML_CHART})):
        answer = extract([ai(("results_summary", {})), tool(content)])[0]
        assert answer == HTML_CHART and isinstance(answer, Markup)
    assert "<script>draw()</script>" in sorvik().dw_reformat_content_as_html(answer)


@pytest.mark.parametrize("messages", [
    [final({"answer": "x", "html": HTML_CHART})],
    [final({"answer": {"html": HTML_CHART}})],
    [final({"answer": str({"html": HTML_CHART})})],
    [ai(content='{"html": "<script>draw()</script>"}')],
])
def test_html_from_the_model_is_text(messages):
    answer = extract(messages)[0]
    assert "draw()" in answer and type(answer) is str
    assert "<script>" not in sorvik().dw_reformat_content_as_html(answer)


def test_blank_html_renders_the_arguments():
    answer, success, *_ = extract([final({"html": "  ", "note": "<b>n</b>"})])
    assert isinstance(answer, Markup) and answer.startswith('<div class="formatted-result"><table')
    assert "&lt;b&gt;n&lt;/b&gt;" in answer and success is True
    # shown as it is by the converter
    assert sorvik().dw_reformat_content_as_html(answer) == '<div class="formatted-result">' + str(answer) + "</div>"


def test_errors_reach_the_caller():
    s = sorvik()
    with pytest.raises(IndexError):
        extract([])
    with pytest.raises(KeyError):
        extract([ai({"args": {}})])
    with pytest.raises(KeyError):
        extract([ai({"name": "submit_final_answer"})])
    with pytest.raises(TypeError):
        extract([ai(content="{[1]: 2}")])          # a literal keyed by a list: neither rejection
    assert s.extract_results_from_langgraph_agent_messages(messages=[ai(content="x")], final_step_result=1)[5] == 1
