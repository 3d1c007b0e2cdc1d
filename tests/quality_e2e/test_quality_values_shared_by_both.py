"""Two bounds of one column that the sentence asks to hold both ("districts that have both stores with
fewer than 3000 products and stores with more than 10000") ask for the values that records meeting each
share: the rows of one bound INTERSECT the rows of the other, over the attributes asked for alone; on a
small schema of the tests' own, on SQLite, PostgreSQL and MariaDB."""
from __future__ import annotations

import sqlite3

import pytest

from quality_support import answer, server_connector, sqlite_connector

TRADE = """
CREATE TABLE store (store_id INTEGER PRIMARY KEY, name TEXT NOT NULL, district TEXT, number_products INTEGER);
CREATE TABLE band (band_id INTEGER PRIMARY KEY, name TEXT NOT NULL, record_label TEXT, year_of_founded INTEGER);
INSERT INTO store VALUES (1, 'Alfa', 'North', 1200), (2, 'Beta', 'North', 15000), (3, 'Gama', 'South', 2500),
  (4, 'Delta', 'South', 5000), (5, 'Epsilon', 'East', 12000), (6, 'Zeta', 'West', 800), (7, 'Eta', 'West', 20000);
INSERT INTO band VALUES (1, 'Oak', 'Sonar', 1998), (2, 'Elm', 'Sonar', 2010), (3, 'Ash', 'Delos', 2001),
  (4, 'Fir', 'Kultur', 2005), (5, 'Yew', 'Delos', 1990);
"""

CASES = [
    ("Find the districts in which there are both stores selling less than 3000 products and stores selling "
     "more than 10000 products.",
     "SELECT district FROM store WHERE number_products < 3000 INTERSECT "
     "SELECT district FROM store WHERE number_products > 10000"),
    ("What are the record labels that are used by both bands founded before 2003 and those founded after 2003?",
     "SELECT record_label FROM band WHERE year_of_founded < 2003 INTERSECT "
     "SELECT record_label FROM band WHERE year_of_founded > 2003"),
]


def _expected(sql):
    with sqlite3.connect(":memory:") as c:
        c.executescript(TRADE)
        return sorted(str(r[0]) for r in c.execute(sql))


def _check(command, frame, sql):
    assert "INTERSECT" in command, command
    expected = _expected(sql)
    assert frame is not None and len(frame.columns) == 1, (command, frame)
    assert sorted(str(v) for v in frame[frame.columns[0]].tolist()) == expected, (command, frame)


@pytest.mark.parametrize("text, sql", CASES)
def test_values_shared_by_records_meeting_each_bound(sample_host, sentence, tmp_path, session, dw_log, text, sql):
    connector = sqlite_connector(session, tmp_path / "trade.sqlite", "trade", TRADE)
    command, frame, chosen = answer(sentence, text, connector)
    _check(command, frame, sql)


def test_records_of_either_bound_stay_a_list(sample_host, sentence, tmp_path, session, dw_log):
    """Without "both", records of either bound are listed, as before."""
    connector = sqlite_connector(session, tmp_path / "trade.sqlite", "trade", TRADE)
    command, frame, chosen = answer(sentence, "Find the stores selling less than 3000 products or more than 10000 "
                                              "products.", connector)
    assert "INTERSECT" not in command, command


@pytest.mark.parametrize("backend", ["postgres", "mariadb"])
def test_the_intersection_runs_on_postgresql_and_mariadb(sample_host, sentence, session, dw_log, backend, request):
    connector = server_connector(session, request, backend, "test_trade", TRADE)
    for text, sql in CASES:
        command, frame, chosen = answer(sentence, text, connector)
        _check(command, frame, sql)
