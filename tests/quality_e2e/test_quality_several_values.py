"""Several values of one attribute joined by "or" ("painters born in 1948 or 1949", "albums whose format is
CD or DVD", "festivals in year 2014 or 2015") each let a record in: the condition is an OR of the values on
that attribute's column, not the first value alone; on a small schema of the tests' own."""
from __future__ import annotations

import sqlite3

import pytest

from quality_support import answer, sqlite_connector

ARTS = """
CREATE TABLE painter (painter_id INTEGER PRIMARY KEY, name TEXT NOT NULL, birth_year INTEGER, country TEXT);
CREATE TABLE album (album_id INTEGER PRIMARY KEY, title TEXT NOT NULL, format TEXT, year INTEGER);
CREATE TABLE festival (festival_id INTEGER PRIMARY KEY, festival_name TEXT NOT NULL, year TEXT);
INSERT INTO painter VALUES (1, 'Ilse Marr', 1947, 'Austria'), (2, 'Tomas Vik', 1948, 'Norway'),
  (3, 'Lia Sorn', 1949, 'Chile'), (4, 'Ruben Oste', 1950, 'Peru'), (5, 'Ada Qvist', 1949, 'Norway');
INSERT INTO album VALUES (1, 'Northern Lines', 'CD', 2001), (2, 'Salt Road', 'DVD', 2003),
  (3, 'Glass Harbour', 'Vinyl', 2005), (4, 'Quiet Fields', 'CD', 2007), (5, 'Tin Moon', 'Cassette', 2009);
INSERT INTO festival VALUES (1, 'Riverlight', '2013'), (2, 'Oakfest', '2014'), (3, 'Brimsound', '2015'),
  (4, 'Lanterna', '2015'), (5, 'Copperday', '2016');
"""

CASES = [
    ("What are the names of the painters whose birth years are 1948 or 1949?",
     "SELECT name FROM painter WHERE birth_year = 1948 OR birth_year = 1949"),
    ("Show the names of the painters whose birth year is either 1948 or 1949.",
     "SELECT name FROM painter WHERE birth_year = 1948 OR birth_year = 1949"),
    ("Show the titles of the albums whose format is CD or DVD.",
     "SELECT title FROM album WHERE format = 'CD' OR format = 'DVD'"),
    ("List the festivals held in year 2014 or 2015.",
     "SELECT festival_name FROM festival WHERE year = '2014' OR year = '2015'"),
]


def _expected(sql):
    with sqlite3.connect(":memory:") as c:
        c.executescript(ARTS)
        return sorted(str(r[0]) for r in c.execute(sql))


@pytest.mark.parametrize("text, sql", CASES)
def test_each_of_several_values_lets_its_records_in(sample_host, sentence, tmp_path, session, dw_log, text, sql):
    connector = sqlite_connector(session, tmp_path / "arts.sqlite", "arts", ARTS)
    command, frame, chosen = answer(sentence, text, connector)
    assert " OR " in command, command
    expected = _expected(sql)
    assert frame is not None and len(frame) == len(expected), (command, frame)
    shown = [sorted(str(v) for v in frame[c].tolist()) for c in frame.columns]
    assert expected in shown, (command, frame)


def test_the_count_of_records_holding_either_value(sample_host, sentence, tmp_path, session, dw_log):
    connector = sqlite_connector(session, tmp_path / "arts.sqlite", "arts", ARTS)
    command, frame, chosen = answer(sentence, "How many festivals are there in year 2014 or 2015?", connector)
    assert "COUNT" in command.upper() and " OR " in command, command
    assert frame is not None and len(frame) == 1 and int(frame.iloc[0, 0]) == 3, (command, frame)
