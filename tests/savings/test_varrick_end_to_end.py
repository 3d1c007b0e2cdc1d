"""A native answer on the sample host, end to end: stamped once after its query ran, its card showing the
estimate, and the savings reports counting it; a native answer whose query fails is credited nothing."""
from __future__ import annotations

import pytest
import sqlalchemy as sa

from varrick_support import ColourLog


def answer(engine, text, monkeypatch):
    """The stored answers (eid, action, mode, saved input, saved output, consumed input) and the badge
    numbers (saved input, saved output) of each native result card."""
    from corvane_framework.orm import Session
    import kestrum.modules.nlp.nlp_chat_logic.quavel as quavel
    import kestrum.modules.nlp.nlp_chat_logic.sorvik as sorvik
    from kestrum.modules.nlp.models import NLSentence

    badges = []
    append = sorvik.dw_append_view_content

    def recording(*args, **kw):
        if kw.get("element_to_render_as_view") and "saved_input_tokens" in kw:
            badges.append((kw["saved_input_tokens"], kw["saved_output_tokens"]))
        return append(*args, **kw)

    monkeypatch.setattr(sorvik, "dw_append_view_content", recording)
    session = Session(engine, expire_on_commit=False)
    sentence = NLSentence(nl_sentence=text, nl_sentence_language="en")
    session.add(sentence)
    session.commit()
    quavel.parse_and_execute_actions_for_all_sentences(None, sentence)
    session.refresh(sentence)
    stored = [(a.eid, a.action_to_execute, a.execution_mode, a.saved_input_tokens, a.saved_output_tokens,
               a.consumed_input_tokens) for a in sentence.nl_answers]
    session.close()
    return stored, badges


@pytest.fixture
def stamps(varrick, monkeypatch):
    """The stamp's log lines, the stamp itself running as it is."""
    log = ColourLog()
    monkeypatch.setattr(varrick, "dw_log", log)
    return log


def test_a_native_chart_answer_is_stamped_once_and_counted(varrick, sample_host, stamps, monkeypatch):
    stored, badges = answer(sample_host, "chart the number of customers per country", monkeypatch)
    native = [row for row in stored if row[2] == "native_nl_query"]
    assert len(native) == 1 and native[0][2:] == ("native_nl_query", 15000, 700, 0)
    assert native[0][1].startswith('["chart", ')  # the stored pair [action, specifics]
    lines = [text for text in stamps.texts() if "NL query savings" in text]
    assert lines == [f"📊 Stamped NL query savings on NLAnswer {native[0][0]} (action 'chart', est 15000/700)."]
    assert badges and set(badges) == {(15000, 700)}
    assert varrick.build_savings_summary() == {"total_tokens_saved": 15700, "total_tokens_saved_input": 15000,
                                               "total_tokens_saved_output": 700, "total_queries_answered": 1}
    assert varrick.aggregate_savings_by_action_type(varrick._query_native_savings_dataframe()) == {
        "actions": ["Charts"], "input": [15000], "output": [700]}


def test_a_native_answer_whose_query_fails_is_not_credited(varrick, sample_host, stamps, monkeypatch):
    import kestrum.modules.nlp.nlp_chat_logic.sorvik as sorvik

    def failing(self, entity, command, DbConnector_entity=None, **kw):
        return None, None, None, None, False

    monkeypatch.setattr(sorvik, "dw_execute_sql", failing)
    stored, badges = answer(sample_host, "show the number of customers per country", monkeypatch)
    assert stored and all(row[2] is None and row[3] is None for row in stored)
    assert not any("NL query savings" in text for text in stamps.texts())
    assert badges and set(badges) == {(0, 0)}
    assert varrick.build_savings_summary()["total_queries_answered"] == 0


def test_a_failed_update_logs_the_warning(varrick, sample_host, stamps, monkeypatch):
    import kestrum.modules.nlp.platform.tamberl as tamberl

    execute = tamberl.dw_execute_orm

    def refusing_the_stamp(self, entity, command, *args, **kw):
        if isinstance(command, sa.Update) and "dw_execution_mode" in str(command):
            return None, None, None, None, False  # the executor's failure: its flag false
        return execute(self, entity, command, *args, **kw)

    monkeypatch.setattr(tamberl, "dw_execute_orm", refusing_the_stamp)
    stored, _ = answer(sample_host, "show the number of customers per country", monkeypatch)
    lines = [line for line in stamps.lines if "NL query savings" in line[1]]
    assert lines == [(1, f"⚠️ Could not stamp NL query savings on NLAnswer {stored[0][0]}: the update did not run",
                      "YELLOW")]
