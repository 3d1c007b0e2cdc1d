"""Numbers grouped without an aggregate word, over a schema of its own (REAL hours, a hire date): a
number grouped by a period is summed whatever the column's type name, "per" beside it is no qualifier
that would make it an average, and the records summed are not shown beside the groups; a count of a
date grouped by that date's period shows the period; and a compound noun after "by" that the tagger
read as a verb and its object ("ordered by hire date") is read as the attribute it names. A number
"per" a group with no aggregate word is summed for each group."""
from __future__ import annotations

import re
import sqlite3

import pytest

from quality_support import ask_pipeline, sqlite_connector

TIMESHEETS = """
CREATE TABLE team (team_id INTEGER PRIMARY KEY, team_name TEXT);
CREATE TABLE staff (staff_id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, hire_date DATE,
                    team_id INTEGER REFERENCES team(team_id), level TEXT, bonus REAL);
CREATE TABLE timesheets (entry_id INTEGER PRIMARY KEY, staff_id INTEGER REFERENCES staff(staff_id),
                         work_date DATE, hours REAL);
INSERT INTO team VALUES (1, 'Platform'), (2, 'Mobile');
INSERT INTO staff VALUES (1, 'Ana', 'Silva', '2019-03-01', 1, 'senior', 900.0),
  (2, 'Rui', 'Costa', '2021-06-15', 2, 'junior', 150.0), (3, 'Eva', 'Lind', '2019-11-20', 1, 'junior', 200.0),
  (4, 'Tom', 'Berg', '2023-01-09', 1, 'senior', 1100.0), (5, 'Ida', 'Holm', '2017-05-02', 2, 'senior', 700.0);
INSERT INTO timesheets VALUES (1, 1, '2024-01-03', 8.0), (2, 2, '2024-01-17', 3.5), (3, 1, '2024-02-02', 6.0),
  (4, 3, '2024-02-20', 7.5), (5, 2, '2024-02-21', 2.0), (6, 4, '2024-03-05', 8.0), (7, 5, '2024-03-06', 1.5);
"""


@pytest.fixture
def timesheets(tmp_path, session):
    row = sqlite_connector(session, tmp_path / "hr.sqlite", "hr", TIMESHEETS)
    return row, tmp_path / "hr.sqlite"


def _rows(path, sql):
    with sqlite3.connect(path) as c:
        return [tuple(r) for r in c.execute(sql)]


def _pairs(frame):
    """{period: number} of the answer's period column and its one other column."""
    period = next(c for c in frame.columns if re.fullmatch(r"(?i)month|year", str(c)))
    value = next(c for c in frame.columns if c != period)
    return {str(p): float(v) for p, v in zip(frame[period], frame[value])}


@pytest.mark.parametrize("text", ["hours worked per month", "hours per month"])
def test_a_real_number_grouped_by_a_period_is_summed(sample_host, session, timesheets, dw_log, text):
    connector, path = timesheets
    command, frame = ask_pipeline(session, text, connector)
    assert frame is not None, command
    expected = dict(_rows(path, "SELECT strftime('%Y-%m', work_date), sum(hours) FROM timesheets GROUP BY 1"))
    assert _pairs(frame) == expected, command
    assert list(frame.columns) and len(frame.columns) == 2, (command, list(frame.columns))
    assert "MAX(" not in command and "AVG(" not in command, command


def test_a_count_of_a_date_by_its_period_shows_the_period(sample_host, session, timesheets, dw_log):
    connector, path = timesheets
    command, frame = ask_pipeline(session, "number of hires per year", connector)
    assert frame is not None, command
    expected = dict(_rows(path, "SELECT strftime('%Y', hire_date), count(*) FROM staff GROUP BY 1"))
    assert _pairs(frame) == {k: float(v) for k, v in expected.items()}, command


@pytest.mark.parametrize("text", ["staff ordered by hire date", "staff sorted by hire date"])
def test_a_compound_attribute_after_by_orders_the_rows(sample_host, session, timesheets, dw_log, text):
    connector, path = timesheets
    command, frame = ask_pipeline(session, text, connector)
    assert frame is not None, command
    assert re.search(r"ORDER BY\s+\S*hire_date", command), command
    expected = [r[0] for r in _rows(path, "SELECT first_name FROM staff ORDER BY hire_date")]
    assert list(frame.iloc[:, 0]) == expected, command


@pytest.mark.parametrize("text, sql", [
    ("bonus per level", "SELECT level, sum(bonus) FROM staff GROUP BY 1"),
    ("hours per staff member",
     "SELECT s.first_name, sum(t.hours) FROM timesheets t JOIN staff s ON s.staff_id = t.staff_id GROUP BY s.staff_id"),
])
def test_a_number_per_a_group_with_no_aggregate_word_is_summed(sample_host, session, timesheets, dw_log,
                                                                    text, sql):
    connector, path = timesheets
    command, frame = ask_pipeline(session, text, connector)
    assert frame is not None, command
    assert "GROUP BY" in command, command
    expected = {str(k): float(v) for k, v in _rows(path, sql)}
    numbers = [c for c in frame.columns if re.search(r"\((count|sum)\)$", str(c), re.I)]
    groups = [c for c in frame.columns if c not in numbers]
    assert len(numbers) == 1 and groups, (command, list(frame.columns))
    assert {str(k): float(v) for k, v in zip(frame[groups[0]], frame[numbers[0]])} == expected, command
