"""The token estimate of a native answer and its stamp on the NL Answer (SQLite, PostgreSQL, MariaDB)."""
from __future__ import annotations

import pytest
import sqlalchemy as sa

from varrick_support import add_answers, saved_row

WARN = "⚠️ Could not read NL query savings estimate from config: "


def test_module_constants(varrick):
    assert varrick.EXECUTION_MODE_NATIVE_NL_QUERY == "native_nl_query"
    assert varrick.BASELINE_SOURCE_TEXT_TO_QUERY_ESTIMATE == "text_to_query_estimate"
    assert type(varrick.SAVINGS_ELIGIBLE_ACTIONS) is set
    assert varrick.SAVINGS_ELIGIBLE_ACTIONS == {"query", "chart", "card", "summarize", "decompose"}
    assert (varrick._DEFAULT_INPUT_TOKENS_PER_ANSWER, varrick._DEFAULT_OUTPUT_TOKENS_PER_ANSWER) == (15000, 700)


# settings, then (action, estimate) pairs; a warning is expected where the last item says so
ESTIMATES = [
    ({}, [("chart", (15000, 700)), (None, (15000, 700)), ("", (15000, 700))], False),
    ({"text_to_query_estimated_input_tokens": 9000, "text_to_query_estimated_input_tokens_chart": 12000},
     [("chart", (12000, 700)), ("  Chart ", (12000, 700)), ("query", (9000, 700)), (None, (9000, 700))], False),
    ({"text_to_query_estimated_output_tokens": 0, "text_to_query_estimated_input_tokens_query": 0},
     [("query", (0, 0)), ("chart", (15000, 0))], False),
    # a malformed output override keeps the input override and the general output
    ({"text_to_query_estimated_output_tokens": 650, "text_to_query_estimated_input_tokens_card": 800,
      "text_to_query_estimated_output_tokens_card": "lots"}, [("card", (800, 650)), ("query", (15000, 650))], True),
    # a malformed general input keeps both defaults, whatever else is set
    ({"text_to_query_estimated_input_tokens": "many", "text_to_query_estimated_output_tokens": 5},
     [("chart", (15000, 700))], True),
    # the action is not unwrapped from a stored JSON pair: its text is the override key
    ({"text_to_query_estimated_input_tokens_chart": 1}, [('["chart", []]', (15000, 700)), (["chart"], (15000, 700))],
     False),
]


@pytest.mark.parametrize("values, cases, warned", ESTIMATES)
def test_estimate_override_table(varrick, log, settings, values, cases, warned):
    settings(**values)
    for action, expected in cases:
        got = varrick.get_estimate_for_action(action)
        assert got == expected and type(got) is tuple and all(type(v) is int for v in got), action
    warnings = [line for line in log.lines if line[1].startswith(WARN)]
    assert bool(warnings) == warned
    assert all(relevance == 1 and colour == "YELLOW" for relevance, _, colour in warnings)


@pytest.mark.parametrize("kept", [True, False])
def test_estimates_within_an_answer(varrick, log, settings, monkeypatch, kept):
    """Within an answer the estimates are those of the answer's settings object (read once while it is the
    same); another settings object is read afresh, and a read that fails warns at each call."""
    import configparser

    import kestrum.modules.nlp.platform.tamberl as tamberl

    monkeypatch.setattr(varrick, "_estimates_per_answer", kept)
    settings(text_to_query_estimated_input_tokens_chart=12000)
    token = tamberl._begin_settings_answer()
    try:
        assert [varrick.get_estimate_for_action(a) for a in ("chart", "chart", " Chart", None, "query")] == [
            (12000, 700), (12000, 700), (12000, 700), (15000, 700), (15000, 700)]
        other = configparser.ConfigParser()
        other.read_string("[nlp]\ntext_to_query_estimated_input_tokens_chart = 7\n")
        monkeypatch.setattr(varrick, "dw_obtain_config", lambda: other)
        assert varrick.get_estimate_for_action("chart") == (7, 700)
        # The same object changed in place within the answer: read once when kept.
        other.set("nlp", "text_to_query_estimated_input_tokens_chart", "9")
        assert varrick.get_estimate_for_action("chart") == ((7, 700) if kept else (9, 700))
        other.set("nlp", "text_to_query_estimated_output_tokens", "lots")
        assert [varrick.get_estimate_for_action("card") for _ in range(2)] == [(15000, 700)] * 2
        assert len([line for line in log.lines if line[1].startswith(WARN)]) == 2
    finally:
        tamberl._dw_config_answer_var.reset(token)


def test_estimate_never_raises(varrick, log, monkeypatch):
    def broken():
        raise OSError("settings unreadable")

    with monkeypatch.context() as patched:
        patched.setattr(varrick, "dw_obtain_config", broken)
        assert varrick.get_estimate_for_action("chart") == (15000, 700)
    assert log.texts() == [WARN + "settings unreadable"]

    class Unprintable:
        def __bool__(self):
            return True

        def __str__(self):
            raise ValueError("no text")

    assert varrick.get_estimate_for_action(Unprintable()) == (15000, 700)
    assert log.texts()[-1] == WARN + "no text"


def test_stamp_writes_the_nine_columns_once_per_call(varrick, log, settings, host_backend):
    db = host_backend()
    varrick.nodrin.ensure_savings_columns()
    add_answers(db.engine, [{"eid": 42, "executed_plan_name": "old plan", "consumed_input_tokens": 5}])
    varrick.stamp_native_varrick(42, action_to_execute="chart")
    assert saved_row(db.engine, 42) == (None, "native_nl_query", 15000, 700, 15000, 700, "text_to_query_estimate", 0, 0)
    assert log.lines == [(1, "📊 Stamped NL query savings on NLAnswer 42 (action 'chart', est 15000/700).", "BLUE")]
    # Stamped again: the same nine columns hold the current estimate, nothing accumulates.
    settings(text_to_query_estimated_input_tokens_chart=900, text_to_query_estimated_output_tokens=40)
    varrick.stamp_native_varrick("42", action_to_execute="chart")
    assert saved_row(db.engine, 42) == (None, "native_nl_query", 900, 40, 900, 40, "text_to_query_estimate", 0, 0)
    assert log.texts()[-1] == "📊 Stamped NL query savings on NLAnswer 42 (action 'chart', est 900/40)."


# How the stamp's update runs: on a Connection of its own while nothing could tell that from a session of
# its own, through the executor when it is replaced, in a session when a session event has a listener.
STAMP_WAYS = ["connection", "replaced executor", "session listener"]


@pytest.mark.parametrize("way", STAMP_WAYS)
def test_stamp_writes_the_same_row_whichever_way_it_runs(varrick, log, host_backend, monkeypatch, way):
    import importlib

    from corvane_framework.orm import Session
    db = host_backend()
    varrick.nodrin.ensure_savings_columns()
    add_answers(db.engine, [{"eid": 42, "executed_plan_name": "old plan", "consumed_input_tokens": 5}])
    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    calls, commits = [], []

    def committed(session):
        commits.append(session)

    if way == "replaced executor":
        real = tamberl.dw_execute_orm
        monkeypatch.setattr(tamberl, "dw_execute_orm", lambda *a, **k: calls.append(1) or real(*a, **k))
    if way == "session listener":
        sa.event.listen(Session, "after_commit", committed)
    try:
        varrick.stamp_native_varrick(42, action_to_execute="chart")
    finally:
        if way == "session listener":
            sa.event.remove(Session, "after_commit", committed)
    assert saved_row(db.engine, 42) == (None, "native_nl_query", 15000, 700, 15000, 700, "text_to_query_estimate", 0, 0)
    assert log.lines == [(1, "📊 Stamped NL query savings on NLAnswer 42 (action 'chart', est 15000/700).", "BLUE")]
    assert calls == ([1] if way == "replaced executor" else [])
    assert bool(commits) == (way == "session listener")
    # No answer of that eid: the update matches nothing, whichever way it runs.
    log.lines.clear()
    varrick.stamp_native_varrick(43, action_to_execute="chart")
    assert log.lines == [(1, "⚠️ Could not stamp NL query savings on NLAnswer 43: no NL Answer has this eid", "YELLOW")]


def test_stamp_runs_its_kept_statement_plainly_on_each_engine(varrick, log, host_backend, monkeypatch):
    """On SQLite, while nothing listens to the engine, the stamp's statement (kept for the table) runs on a
    pooled DBAPI connection without a Connection; an engine listener sees it run on a Connection. Each new
    engine gets the same row and the same line."""
    executed = []
    real = sa.engine.Connection.execute
    monkeypatch.setattr(sa.engine.Connection, "execute",
                        lambda self, statement, *a, **k: executed.append(type(statement).__name__)
                        or real(self, statement, *a, **k))
    for listened in (False, True, False):
        db = host_backend()
        add_answers(db.engine, [{"eid": 42, "executed_plan_name": "old plan", "consumed_input_tokens": 5}])
        seen = []
        if listened:
            sa.event.listen(db.engine, "before_cursor_execute", lambda *args: seen.append(args[2].split()[0]))
        varrick.nodrin.ensure_savings_columns()
        executed.clear()
        log.lines.clear()
        varrick.stamp_native_varrick(42, action_to_execute="chart")
        plain = db.kind == "sqlite" and not listened
        assert executed == ([] if plain else ["Update"]), listened
        assert seen == (["UPDATE"] if listened else [])
        assert saved_row(db.engine, 42) == (None, "native_nl_query", 15000, 700, 15000, 700,
                                            "text_to_query_estimate", 0, 0)
        assert log.lines == [(1, "📊 Stamped NL query savings on NLAnswer 42 (action 'chart', est 15000/700).", "BLUE")]


def test_stamp_of_an_older_table_adds_the_columns_first(varrick, log, host_backend):
    from varrick_support import SAVINGS_COLUMNS
    db = host_backend(drop={"dw_nlanswer": SAVINGS_COLUMNS})
    with db.engine.begin() as conn:
        conn.execute(sa.text("INSERT INTO dw_nlanswer (eid, nl_answer_name) VALUES (7, 'a')"))
    varrick.stamp_native_varrick(7, action_to_execute="query")
    assert saved_row(db.engine, 7) == (None, "native_nl_query", 15000, 700, 15000, 700, "text_to_query_estimate", 0, 0)
    assert log.texts()[-1].startswith("📊 Stamped NL query savings on NLAnswer 7")


@pytest.mark.parametrize("eid", [None, 0, ""])
def test_a_falsy_eid_does_nothing(varrick, log, monkeypatch, eid):
    touched = []
    monkeypatch.setattr(varrick, "get_estimate_for_action", lambda a: touched.append(a) or (1, 1))
    varrick.stamp_native_varrick(eid, action_to_execute="chart")
    assert touched == [] and log.lines == []


def test_failed_and_unmatched_updates_warn_instead_of_the_success_line(varrick, log, host_backend, monkeypatch):
    db = host_backend()
    varrick.nodrin.ensure_savings_columns()
    add_answers(db.engine, [{"eid": 5}])
    varrick.stamp_native_varrick("abc", action_to_execute="chart")
    varrick.stamp_native_varrick(999, action_to_execute="chart")
    assert [line[1:] for line in log.lines] == [
        ("⚠️ Could not stamp NL query savings on NLAnswer abc: invalid literal for int() with base 10: 'abc'", "YELLOW"),
        ("⚠️ Could not stamp NL query savings on NLAnswer 999: no NL Answer has this eid", "YELLOW")]
    log.lines.clear()
    # The executor reports the failure (a column missing, the guard not adding it): no success line.
    with db.engine.begin() as conn:
        conn.execute(sa.text("ALTER TABLE dw_nlanswer DROP COLUMN dw_baseline_source"))
    monkeypatch.setattr(varrick.nodrin, "ensure_savings_columns", lambda: None)
    varrick.stamp_native_varrick(5, action_to_execute="query")
    assert log.lines[-1] == (1, "⚠️ Could not stamp NL query savings on NLAnswer 5: the update did not run", "YELLOW")
    assert not any("📊" in text for text in log.texts())


def test_success_line_is_rendered_only_when_printed(varrick, host_backend, monkeypatch):
    db = host_backend()
    varrick.nodrin.ensure_savings_columns()
    add_answers(db.engine, [{"eid": 3}])
    kept = []
    monkeypatch.setattr(varrick, "dw_log", lambda relevance, value, **kw: kept.append(value))
    varrick.stamp_native_varrick(3, action_to_execute="summarize")
    assert len(kept) == 1 and not isinstance(kept[0], str)
    assert str(kept[0]) == "📊 Stamped NL query savings on NLAnswer 3 (action 'summarize', est 15000/700)."
