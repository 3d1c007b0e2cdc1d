"""A year alone ("concerts in 2014", "halls opened after 2013 or before 2008") of records that have no date
bounds the attribute that holds the year itself (a number or a text column whose name says "year": year,
open_year), compared as the year: "in" is that year, "after" and "before" the years past or before it; on a
small schema of the tests' own, on SQLite, PostgreSQL and MariaDB."""
from __future__ import annotations

import sqlite3

import pytest

from quality_support import answer, server_connector, sqlite_connector

VENUES = """
CREATE TABLE performer (performer_id INTEGER PRIMARY KEY, name TEXT NOT NULL, country TEXT);
CREATE TABLE gig (gig_id INTEGER PRIMARY KEY, gig_name TEXT NOT NULL, performer_id INTEGER REFERENCES performer (performer_id), year TEXT);
CREATE TABLE hall (hall_id INTEGER PRIMARY KEY, name TEXT NOT NULL, open_year INTEGER, seats INTEGER);
INSERT INTO performer VALUES (1, 'Mira Olsen', 'Norway'), (2, 'Jon Kask', 'Estonia'), (3, 'Ines Prado', 'Chile'),
  (4, 'Karl Venn', 'Norway');
INSERT INTO gig VALUES (1, 'Harbour Night', 1, '2013'), (2, 'Spring Bells', 2, '2014'), (3, 'Low Tide', 3, '2014'),
  (4, 'Far North', 1, '2015'), (5, 'Dust Road', 4, '2016');
INSERT INTO hall VALUES (1, 'Aula Nova', 2005, 800), (2, 'Birch Hall', 2009, 300), (3, 'Cedar Room', 2012, 150),
  (4, 'Dune Arena', 2015, 5000), (5, 'Elm Stage', 2001, 420);
"""

CASES = [
    ("What are the names of the performers who played in a gig in 2014?",
     "SELECT DISTINCT p.name FROM performer p JOIN gig g ON g.performer_id = p.performer_id WHERE g.year = '2014'"),
    ("Show the names of the halls opened before 2009.",
     "SELECT name FROM hall WHERE open_year < 2009"),
    ("Show the names of the halls opened after 2010.",
     "SELECT name FROM hall WHERE open_year > 2010"),
]


def _rows(sql):
    with sqlite3.connect(":memory:") as c:
        c.executescript(VENUES)
        return [r for r in c.execute(sql)]


def _check(text, sql, command, frame):
    expected = sorted(str(r[0]) for r in _rows(sql))
    assert frame is not None, (text, command)
    shown = [sorted({str(v) for v in frame[c].tolist()}) for c in frame.columns]
    assert expected in shown, (text, command, frame)


@pytest.mark.parametrize("text, sql", CASES)
def test_a_year_bounds_the_attribute_holding_the_year(sample_host, sentence, tmp_path, session, dw_log, text, sql):
    connector = sqlite_connector(session, tmp_path / "venues.sqlite", "venues", VENUES)
    command, frame, chosen = answer(sentence, text, connector)
    _check(text, sql, command, frame)


@pytest.mark.parametrize("text, sql", [
    ("How many halls were opened after 2013 or before 2008?",
     "SELECT COUNT(*) FROM hall WHERE open_year > 2013 OR open_year < 2008"),
    ("How many gigs took place in 2014 or 2015?", "SELECT COUNT(*) FROM gig WHERE year = '2014' OR year = '2015'"),
])
def test_years_joined_by_or_count_the_records_of_either(sample_host, sentence, tmp_path, session, dw_log, text, sql):
    connector = sqlite_connector(session, tmp_path / "venues.sqlite", "venues", VENUES)
    command, frame, chosen = answer(sentence, text, connector)
    expected = _rows(sql)[0][0]
    assert " OR " in command, command
    assert frame is not None and len(frame) == 1 and int(frame.iloc[0, 0]) == expected, (command, frame)


@pytest.mark.parametrize("backend", ["postgres", "mariadb"])
def test_the_year_bounds_run_on_postgresql_and_mariadb(sample_host, sentence, session, dw_log, backend, request):
    connector = server_connector(session, request, backend, "test_venues", VENUES)
    for text, sql in CASES:
        command, frame, chosen = answer(sentence, text, connector)
        _check(text, sql, command, frame)
