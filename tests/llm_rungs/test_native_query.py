"""An agent's request answered by re-entering the native pipeline, candidate database by candidate."""
from __future__ import annotations

import types

import pandas as pd
import pytest

from rungs_support import connectors, quavel


# The mark the recording service leaves on a record it inserted in the call that returns it.
INSERTED_MARK = "_dw_inserted_by_this_call"


class Pipeline:
    """The pipeline stand-in: answers candidate i with results[i] = (populated, frames)."""

    def __init__(self, q, results, raise_at=None):
        self.q, self.results, self.raise_at = q, results, raise_at
        self.runs = []

    def __call__(self, self_, record, **kwargs):
        i = len(self.runs)
        self.runs.append((record, kwargs, self.q._inside_agentic_tool_call_var.get()))
        if self.raise_at == i:
            raise RuntimeError("pipeline failed")
        populated, frames = self.results[i]
        schema = types.SimpleNamespace(sentence_executable_command=f"SELECT {i}", populated=populated)
        return ("view", [[schema]], [], [[schema]], frames, "SQL", kwargs["DbConnector_entity"])


@pytest.fixture
def env(host_engine, workdir, dw_log, monkeypatch):
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLAnswer

    q = quavel()
    state = types.SimpleNamespace(q=q, log=dw_log, inserted=[])

    def insert(self_, entity, nl_sentence, locale, db_query_dialect, DbConnector_entity):
        if state.reuse is not None:
            return state.reuse
        with Session(host_engine) as s:
            row = NLAnswer(nl_sentence=nl_sentence, db_query_dialect=db_query_dialect)
            s.add(row)
            s.commit()
            s.refresh(row)
            s.expunge(row)
        row.__dict__[INSERTED_MARK] = True  # as the recording service marks a record it inserted
        state.inserted.append((row, locale, db_query_dialect, DbConnector_entity))
        return row

    def stored_eids():
        with Session(host_engine) as s:
            return sorted(r.eid for r in s.query(NLAnswer).all())

    state.reuse = None
    state.stored_eids = stored_eids
    monkeypatch.setattr(q, "insert_nl_answer_and_associate_connector", insert, raising=False)
    monkeypatch.setattr(q, "identify_a_populated_SRO_sentence_schema", lambda one: any(s.populated for s in one),
                        raising=False)
    monkeypatch.setattr(q, "detect_language", lambda text: "fr" if "bonjour" in text else "es" if "hola" in text else "en",
                        raising=False)
    monkeypatch.setattr(q, "dw_log", dw_log)

    def candidates(*specs):
        items = connectors(*specs)
        monkeypatch.setattr(q, "dw_get_db_connectors_plus_app_own_db", lambda e, D=None: list(items), raising=False)
        return items
    state.candidates = candidates

    def pipeline(results, raise_at=None):
        p = Pipeline(q, results, raise_at)
        monkeypatch.setattr(q, "parse_and_execute_actions_for_all_sentences", p)
        return p
    state.pipeline = pipeline
    return state


def test_second_of_three_candidates_answers(env):
    env.candidates((1, "a", "a"), (2, "b", "b"), (3, "c", "c"))
    frames = [pd.DataFrame({"total_income": [1234567.5]}), pd.DataFrame({"n": [1]})]
    p = env.pipeline([(False, []), (True, frames), (True, [])])
    query, answer = env.q.ask_to_answer_query_requests_via_dw_nl(object(), "how many", None, None)
    assert len(p.runs) == 2
    first, second = env.inserted[0][0].eid, env.inserted[1][0].eid
    assert env.stored_eids() == [second]
    assert query == "<hr><br>SELECT 1<br><hr><br>"
    assert answer.startswith("\n\n| Total Income ") and "1,234,567.50" in answer
    assert answer.count("\n\n\n\n") == 1 and answer.endswith("\n\n")
    record, kwargs, flag = p.runs[1]
    assert flag is True and env.q._inside_agentic_tool_call_var.get() is False
    assert kwargs == {"execute_dw_commands": True, "render_dw_commands_results": False,
                      "DbConnector_entity": env.inserted[1][3], "SRO_sentence_schemas_in_all_ask_sentences": [],
                      "LLM_VuvedEdizIrid": [], "reuse_existing_db_query_sentences": False, "answer_asks_via_dw": True}
    assert (record.large_row_threshold, record.maximum_chart_columns, record.row_limit, record.nl_sentence_view_type,
            record.nl_sentence_large_results_view_type) == (3, 2, None, "primary", "list")


@pytest.mark.parametrize("text, locale", [("bonjour", "en"), ("hola", "es"), ("hello", "en")])
def test_locale_kept_to_en_and_es(env, text, locale):
    env.candidates((1, "a", "a"))
    env.pipeline([(True, [])])
    env.q.ask_to_answer_query_requests_via_dw_nl(object(), text, None, None)
    assert env.inserted[0][1] == locale and env.inserted[0][2] == "SQL"


def test_a_record_that_existed_before_is_never_deleted(env, host_engine):
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLAnswer

    with Session(host_engine) as s:
        old = NLAnswer(nl_sentence="how many", db_query_dialect="SQL")
        s.add(old)
        s.commit()
        s.refresh(old)
        s.expunge(old)
    env.reuse = old
    env.candidates((1, "a", "a"))
    env.pipeline([(False, [])])
    env.q.ask_to_answer_query_requests_via_dw_nl(object(), "how many", None, None)
    assert env.stored_eids() == [old.eid]


@pytest.mark.parametrize("concurrent", [False, True])
def test_only_the_record_the_recording_inserted_is_deleted(env, monkeypatch, concurrent):
    """With the real recording service: an unanswered ask removes the record inserted for it, but never the
    record of a concurrent call with the same text, which the service found and updated for this one."""
    import importlib

    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    others = []

    def recording(self_, entity, **kwargs):
        if concurrent and not others:
            # The other call records the same text just before this one (and keeps its record).
            others.append(ostrin.insert_nl_answer_and_associate_connector(self_, entity, **kwargs))
        return ostrin.insert_nl_answer_and_associate_connector(self_, entity, **kwargs)

    monkeypatch.setattr(env.q, "insert_nl_answer_and_associate_connector", recording, raising=False)
    env.candidates((None, "host", "local_app_db"))
    p = env.pipeline([(False, [])])
    env.q.ask_to_answer_query_requests_via_dw_nl(object(), "how many", None, None)
    (record, _, _), = p.runs
    assert env.stored_eids() == ([others[0].eid] if concurrent else [])
    if concurrent:
        assert record.eid == others[0].eid


def test_a_failing_run_resets_the_flag_and_keeps_its_record(env):
    env.candidates((1, "a", "a"), (2, "b", "b"))
    p = env.pipeline([(False, [])], raise_at=0)
    with pytest.raises(RuntimeError):
        env.q.ask_to_answer_query_requests_via_dw_nl(object(), "x", None, None)
    assert env.q._inside_agentic_tool_call_var.get() is False
    assert len(p.runs) == 1 and env.stored_eids() == [env.inserted[0][0].eid]


class Table:
    def __init__(self, text):
        self.text = text

    def to_markdown(self, index=True, disable_numparse=False):
        assert index is False and disable_numparse is True
        return self.text


@pytest.mark.parametrize("size, limited", [(10000, False), (10001, True)])
def test_size_limit(env, monkeypatch, size, limited):
    env.candidates((1, "a", "a"))
    monkeypatch.setattr(env.q, "_humanize_dataframe_for_display", lambda df: Table("x" * (size - 4)))
    env.pipeline([(True, [pd.DataFrame({"c": [1]})])])
    query, answer = env.q.ask_to_answer_query_requests_via_dw_nl(object(), "x", None, 1)
    assert answer == (query if limited else "\n\n" + "x" * (size - 4) + "\n\n")
    env.pipeline([(True, [pd.DataFrame({"c": [1]})])])
    _, whole = env.q.ask_to_answer_query_requests_via_dw_nl(object(), "x", None, None)
    assert len(whole) == size


def test_scope_keeps_candidates_and_travels_on_the_record(env):
    env.candidates((1, "a", "a"), (2, "b", "b"), (None, "host", "local_app_db"))
    p = env.pipeline([(False, []), (False, []), (False, [])])
    scope = types.SimpleNamespace(modules={"app.modules.x"}, db_connector_eids={2}, document_urls=None)
    env.q.ask_to_answer_query_requests_via_dw_nl(object(), "x", None, None, chat_scope=scope)
    tried = [c for (_, _, _, c) in env.inserted]
    assert [c.database_name for c in tried] == ["b", "host"]
    record = p.runs[0][0]
    assert record.scope_db_connector_eids == "[2]" and record.scope_modules == '["app.modules.x"]'
    assert record.scope_document_urls is None
    # a named database outside the scope is never reached: the host answers instead
    env.inserted.clear()
    env.pipeline([(True, [])])
    env.q.ask_to_answer_query_requests_via_dw_nl(object(), "x", "a", None, db_connector_eids={2})
    assert [c.database_name for (_, _, _, c) in env.inserted] == ["host"]
