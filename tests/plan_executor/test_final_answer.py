"""The answer of a run: the newest output of the last step's tool, its answer text unwrapped from JSON or
a printed mapping, turned into HTML."""
from __future__ import annotations

import json

import pytest
from langchain_core.messages import AIMessage, ToolMessage


def answer(hovand, contents, plan=({"tool": "t"},), monkeypatch=None):
    messages = [ToolMessage(content=c, tool_call_id="1", name=n) if n else AIMessage(content=c) for n, c in contents]
    return hovand.extract_final_answer_from_deterministic_executor({"messages": messages}, list(plan))


@pytest.fixture
def plain(hovand, monkeypatch):
    """The converter replaced by one that shows what it was given."""
    from kestrum.modules.nlp.nlp_chat_logic import sorvik

    monkeypatch.setattr(sorvik, "dw_reformat_content_as_html", lambda content: ("html", content))


def test_no_plan_and_no_output(hovand, plain):
    assert hovand.extract_final_answer_from_deterministic_executor({"messages": [ToolMessage(content="x", name="t",
                                                                                             tool_call_id="1")]}, []) \
        == "No plan was executed."
    assert answer(hovand, [(None, "ai"), ("other", "x")]) == "Execution completed (Output not captured)."
    assert hovand.extract_final_answer_from_deterministic_executor({}, [{"tool": "t"}]) == (
        "Execution completed (Output not captured).")


@pytest.mark.parametrize("content, final", [
    (json.dumps({"llm_response": "The answer", "html": ""}), "The answer"),
    (json.dumps({"html": "<b>x</b>", "answer": "no"}), json.dumps({"html": "<b>x</b>", "answer": "no"})),
    ("{'answer': 'single quoted', 'ok': True}", "single quoted"),
    (json.dumps({"other": 1}), json.dumps({"other": 1})),
    (json.dumps({"answer": "   "}), json.dumps({"answer": "   "})),
    (json.dumps({"llm_response": "  ", "answer": "real"}), json.dumps({"llm_response": "  ", "answer": "real"})),
    ('[{"answer": "x"}]', '[{"answer": "x"}]'),
    ("plain words", "plain words"),
    ("{neither json nor literal", "{neither json nor literal"),
    # Literals that parse but cannot be built (unhashable keys and members): shown as they are.
    ("{[1]: 2}", "{[1]: 2}"),
    ("{'answer': 'x', 'tags': {[1]}}", "{'answer': 'x', 'tags': {[1]}}"),
    ("  {\"answer\": \"padded\"}", "padded"),
    ({"answer": "from a mapping"}, "from a mapping"),
    (json.dumps({"answer": 5}), json.dumps({"answer": 5})),
])
def test_unwrapping(hovand, plain, content, final):
    assert answer(hovand, [("t", content)]) == ("html", final)


def test_the_newest_output_of_the_last_tool(hovand, plain):
    assert answer(hovand, [("t", "old"), ("u", "other"), ("t", "new"), (None, "ai")],
                  plan=[{"tool": "u"}, {"tool": "t"}]) == ("html", "new")


def test_a_failing_converter_gives_the_value(hovand, monkeypatch):
    from kestrum.modules.nlp.nlp_chat_logic import sorvik

    def broken(content):
        raise ValueError("no")

    monkeypatch.setattr(sorvik, "dw_reformat_content_as_html", broken)
    assert answer(hovand, [("t", '{"answer": "kept"}')]) == "kept"


def test_the_real_converter_marks_nothing_of_the_tool_text(hovand):
    from markupsafe import Markup

    html = answer(hovand, [("t", "<script>x</script> plain")])
    assert "<script>" not in str(html)
    assert not isinstance(answer(hovand, [("t", "x")]), Markup) or "&lt;" in str(html)


def test_a_last_step_without_tool_is_a_key_error(hovand):
    with pytest.raises(KeyError):
        hovand.extract_final_answer_from_deterministic_executor({"messages": []}, [{"action": "t"}])
