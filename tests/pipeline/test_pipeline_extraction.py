"""A stored NL Answer's content read back for replaying it."""
from __future__ import annotations

import types

import pytest

DEFAULT = "I could not load the answer from the database. Please try again."


@pytest.mark.parametrize("stored, answer, loaded", [
    (None, {"answer_view_content": DEFAULT, "steps_view_content": ""}, True),
    ('{"answer_view_content": "<b>42</b>"}', {"answer_view_content": "<b>42</b>"}, True),
    ('"plain text"', {"answer_view_content": "plain text", "steps_view_content": ""}, True),
    ("12.5", {"answer_view_content": "12.5", "steps_view_content": ""}, True),
    ('[1, "a"]', {"answer_view_content": "[1, 'a']", "steps_view_content": ""}, True),
    ("null", {"answer_view_content": "None", "steps_view_content": ""}, True),
])
def test_extract_answer(stored, answer, loaded, dw_log):
    import kestrum.modules.nlp.nlp_chat_logic.sorvik as sorvik

    record = None if stored is None else types.SimpleNamespace(nl_answer_content_json=stored)
    assert sorvik.extract_answer_from_NLAnswer(record) == (answer, loaded)
    assert dw_log.calls == []


@pytest.mark.parametrize("record", [
    types.SimpleNamespace(nl_answer_content_json=None),
    types.SimpleNamespace(nl_answer_content_json="{not json"),
    types.SimpleNamespace(),
])
def test_unreadable_answer(record, dw_log):
    import kestrum.modules.nlp.nlp_chat_logic.sorvik as sorvik

    answer, loaded = sorvik.extract_answer_from_NLAnswer(existing_NLAnswer_entity=record)
    assert (answer, loaded) == ({"answer_view_content": "", "steps_view_content": ""}, False)
    assert [c[0] for c in dw_log.calls] == [1, 1]
    assert dw_log.calls[0][1] == "Error with extract_answer_from_NLAnswer:"
