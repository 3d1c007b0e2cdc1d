"""The executors' log lines: the host's dw_log prints them within its level and drops the others (a dropped
line is not handed over); a replaced dw_log gets every line."""
from __future__ import annotations

from types import SimpleNamespace

import pytest

from corvane_framework.utils import _log

SCHEMA = SimpleNamespace(sentence_executable_command="SELECT 1", sentence_executable_command_type="SQL",
                         sentence_executable_command_any_clause_labels=[])
ENTITY = SimpleNamespace(eid=3, nl_sentence="list the customers")


def run(sorvik):
    return sorvik.execute_query_type_commands(None, ENTITY, "query", [SCHEMA], ENTITY.nl_sentence, "<p></p>",
                                              execute_dw_commands=False, render_dw_commands_results=False)


@pytest.mark.parametrize("level, printed", [("0", False), ("1", True)])
def test_the_host_log_prints_the_lines_within_its_level(sorvik, monkeypatch, capsys, level, printed):
    monkeypatch.setattr(sorvik, "dw_log", _log.dw_log)
    monkeypatch.setenv("CORVANE_NLP_LOG_LEVEL", level)
    _log.refresh_log_level()
    try:
        run(sorvik)
    finally:
        monkeypatch.undo()
        _log.refresh_log_level()
    err = capsys.readouterr().err
    assert ("Executable command" in err and "SELECT 1" in err) is printed
    assert (err == "") is not printed


def test_a_replaced_log_gets_every_line(sorvik, monkeypatch):
    lines = []
    monkeypatch.setattr(sorvik, "dw_log", lambda relevance, *values, **options: lines.append((relevance, values, options)))
    monkeypatch.setenv("CORVANE_NLP_LOG_LEVEL", "0")
    run(sorvik)
    assert [(r, o) for r, _, o in lines] == [(1, {"text_color": "GREEN"})] * 3
    assert lines[1][1] == ("Executable command :\n", "SELECT 1")
