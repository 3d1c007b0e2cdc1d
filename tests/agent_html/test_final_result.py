"""The close of an agent run: the last step's output, the eid it names with its primary view, and the
failed-output markers."""
from __future__ import annotations

import sqlalchemy as sa
import pytest

from agent_html_support import sorvik


@pytest.mark.parametrize("steps, expected", [
    ([], ""),
    ([({"name": "a"}, "1"), ({"name": "b"}, "42")], 42),
    ([("call", "[1, 2.5, -3]")], [1, 2.5, -3]),
    ([("call", "The order was created.")], "The order was created."),
    ([["call", "{'entity_id': 7, 'ok': True}"]], {"entity_id": 7, "ok": True}),
    ([{"a": 1, "b": [None, "x"]}], {"a": 1, "b": [None, "x"]}),    # a mapping step: its text form parsed
    ([("call", "{'a': [1]: 2}")], "{'a': [1]: 2}"),
])
def test_final_step_result(steps, expected):
    result = sorvik().obtain_final_step_result_from_agent_results(steps)
    assert result == expected and type(result) is type(expected)


def test_a_derived_pair_counts_as_a_step_itself():
    class Pair(tuple):
        pass
    assert sorvik().obtain_final_step_result_from_agent_results([Pair(("a", "5"))]) == ("a", "5")


@pytest.mark.parametrize("value, eid", [
    (42, 42), ("42", 42), (True, None), (False, None), ("½", None), ("²", None), ("٤٢", 42), ("", None),
    (4.0, None), ("{'entity_id': 9}", 9), ('{"entity_id": "9"}', 9),
    ({"entity_data": {"entity_id": "7"}, "entity_id": 9}, 9),
    ({"entity_data": {"entity_id": "7"}}, 7),
    ({"entity_data": {"entity_id": True}}, None),
    ({"entity_data": 7}, None),
    ({"entity_data": "7"}, 7),
    ({"entity_data": {"entity_id": "7"}, "entity_id": "x"}, 7),
    ({"entity_id": True}, None),
    ("not json", None), ([7], None),
])
def test_entity_id(value, eid):
    assert sorvik().extract_entity_id_from_result(value) == eid


@pytest.fixture
def seeded(host_engine, workdir):
    from corvane_framework import sample_data
    from corvane_framework.orm import SQLModel

    SQLModel.metadata.create_all(host_engine)
    sample_data.seed(host_engine, customers=3, orders=2)
    with host_engine.connect() as c:
        return c.execute(sa.text("SELECT min(eid) FROM customer")).scalar()


def test_enriched_answer_with_a_host_record(seeded):
    s = sorvik()
    eid = seeded
    html = s.render_enriched_agent_answer(None, None, "<p>Created.</p>", {"entity_data": {"entity_id": str(eid)}})
    assert html.startswith("<p>Created.</p><hr>") and html.endswith("<hr>")
    assert f"/embedded/customer/show/{eid}" in html and type(html) is str
    for missing in (987654321, "text", True, ""):
        assert s.render_enriched_agent_answer(None, None, "<p>x</p>", missing) == "<p>x</p>"


def test_enriched_answer_without_an_eid_does_not_load_the_views(monkeypatch):
    import sys
    s = sorvik()
    monkeypatch.setitem(sys.modules, "kestrum.modules.nlp.platform.dremont", None)
    answer = object()
    assert s.render_enriched_agent_answer(None, None, answer, "no eid") is answer
    with pytest.raises(ImportError):
        s.render_enriched_agent_answer(None, None, answer, 5)


@pytest.mark.parametrize("content, failed", [
    ("[TOOL_ERROR] 500 from /api/x", True),
    ("Traceback ...\nsqlite3.OperationalError: no such table", True),
    ("psycopg2.errors.DataError", True),
    ("operationalerror in lower case", False),
    ("All good", False),
    ("", False),
])
def test_failed_output_markers(content, failed):
    assert sorvik()._looks_like_failed_tool_or_query_output(content) is failed


def test_markers_are_read_at_each_call(monkeypatch):
    s = sorvik()
    assert len(s._FAILED_TOOL_OR_QUERY_MARKERS) == 9 and s._FAILED_TOOL_OR_QUERY_MARKERS[0] == "[TOOL_ERROR"
    monkeypatch.setattr(s, "_FAILED_TOOL_OR_QUERY_MARKERS", ("BOOM",))
    assert s._looks_like_failed_tool_or_query_output("a BOOM b") is True
    assert s._looks_like_failed_tool_or_query_output("[TOOL_ERROR]") is False
