"""Questions that ask with "what is" / "what are" for a noun phrase after the verb ("what is the budget of
Apollo", "what are the names of departments located in Berlin") are read as the phrase itself: the
values and conditions inside it filter, as they do after "show"."""
from __future__ import annotations

import sqlite3

import pytest

from quality_support import ask_pipeline, sqlite_connector

OFFICES = """
CREATE TABLE departments (dept_id INTEGER PRIMARY KEY, dept_name TEXT, location TEXT);
CREATE TABLE projects (project_id INTEGER PRIMARY KEY, project_name TEXT, budget REAL,
                       dept_id INTEGER REFERENCES departments(dept_id));
INSERT INTO departments VALUES (1, 'Finance', 'London'), (2, 'Research', 'Berlin'), (3, 'Sales', 'Paris'),
  (4, 'Support', 'Berlin');
INSERT INTO projects VALUES (1, 'Apollo', 176000.0, 2), (2, 'Borealis', 98000.0, 1), (3, 'Cascade', 205000.0, 3);
"""


@pytest.fixture
def offices(tmp_path, session):
    return sqlite_connector(session, tmp_path / "offices.sqlite", "offices", OFFICES), tmp_path / "offices.sqlite"


@pytest.mark.parametrize("text, sql", [
    ("what is the budget of Apollo", "SELECT budget FROM projects WHERE project_name = 'Apollo'"),
    ("what is the location of the Finance department", "SELECT location FROM departments WHERE dept_name = 'Finance'"),
    ("what are the names of departments located in Berlin",
     "SELECT dept_name FROM departments WHERE location = 'Berlin'"),
])
def test_what_questions_keep_the_values_of_their_phrase(sample_host, session, offices, dw_log, text, sql):
    connector, path = offices
    command, frame = ask_pipeline(session, text, connector)
    assert frame is not None, command
    with sqlite3.connect(path) as c:
        expected = sorted(str(r[0]) for r in c.execute(sql))
    assert len(frame) == len(expected), command
    shown = [sorted(str(v) for v in frame[col]) for col in frame.columns]
    assert expected in shown, (command, list(frame.columns))
