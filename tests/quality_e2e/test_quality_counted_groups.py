"""Counts per group and bounds, end to end, on a small club schema of the tests' own: a bound with the
noun of what it bounds between it and its number ("under age 30"), numbers written
as words ("more than one member"), a superlative of a count word ("the most number of events"), and the
most common value of an attribute ("the most common nationality")."""
from __future__ import annotations

import re
import sqlite3

import pytest

from quality_support import answer, sqlite_connector

CLUB = """
CREATE TABLE member (id INTEGER PRIMARY KEY, full_name TEXT NOT NULL, home_town TEXT, nationality TEXT,
                     age INTEGER, grade INTEGER);
CREATE TABLE gathering (id INTEGER PRIMARY KEY, title TEXT NOT NULL, held_year INTEGER,
                        member_id INTEGER REFERENCES member(id));
INSERT INTO member VALUES
  (1, 'Ada Quill', 'Lisbon', 'Portuguese', 24, 1), (2, 'Bruno Vale', 'Lisbon', 'Portuguese', 27, 2),
  (3, 'Carla Neves', 'Porto', 'Portuguese', 45, 3), (4, 'Dmitri Orlov', 'Porto', 'Russian', 52, 4),
  (5, 'Elke Brandt', 'Braga', 'German', 29, 5), (6, 'Farid Haddad', 'Lisbon', 'Moroccan', 33, 2),
  (7, 'Greta Lind', 'Faro', 'German', 41, 1);
INSERT INTO gathering VALUES
  (1, 'Spring fair', 2019, 1), (2, 'Summer ball', 2019, 2), (3, 'Autumn walk', 2019, 2),
  (4, 'Winter quiz', 2020, 3), (5, 'Spring fair', 2021, 4), (6, 'Summer ball', 2021, 6);
"""


@pytest.fixture
def club(tmp_path, session):
    path = tmp_path / "club.sqlite"
    return sqlite_connector(session, path, "club", CLUB), path


def _rows(path, sql):
    with sqlite3.connect(path) as c:
        return sorted(tuple(r) for r in c.execute(sql))


def _holds(frame, expected):
    """Every column of the expected rows is one of the answer's columns, row for row."""
    assert frame is not None and len(frame) == len(expected), (frame, expected)
    for k in range(len(expected[0]) if expected else 0):
        wanted = sorted(str(r[k]) for r in expected)
        assert any(sorted(str(v) for v in frame[c].tolist()) == wanted for c in frame.columns), (frame, expected)


@pytest.mark.parametrize("text, sql", [
    ("how many members under age 30 are there",
     "SELECT count(*) FROM member WHERE age < 30"),
    ("list the members above the age of 40",
     "SELECT full_name FROM member WHERE age > 40"),
    ("how many members are there below the age of 30",
     "SELECT count(*) FROM member WHERE age < 30"),
])
def test_a_bound_names_its_column(sample_host, sentence, club, dw_log, text, sql):
    connector, path = club
    command, frame, chosen = answer(sentence, text, connector)
    _holds(frame, _rows(path, sql))


@pytest.mark.parametrize("text, sql", [
    ("which home towns have more than one member",
     "SELECT home_town FROM member GROUP BY home_town HAVING count(*) > 1"),
    ("which nationalities have at least two members",
     "SELECT nationality FROM member GROUP BY nationality HAVING count(*) >= 2"),
    ("which home towns have more than one member under age 30",
     "SELECT home_town FROM member WHERE age < 30 GROUP BY home_town HAVING count(*) > 1"),
])
def test_a_count_written_as_a_word_bounds_the_groups(sample_host, sentence, club, dw_log, text, sql):
    connector, path = club
    command, frame, chosen = answer(sentence, text, connector)
    assert "HAVING COUNT(" in " ".join(command.split()), command
    _holds(frame, _rows(path, sql))


@pytest.mark.parametrize("text, sql", [
    ("which held year has the most number of gatherings",
     "SELECT held_year FROM gathering GROUP BY held_year ORDER BY count(*) DESC LIMIT 1"),
    ("which member has the largest number of gatherings",
     "SELECT m.full_name FROM member m JOIN gathering g ON g.member_id = m.id GROUP BY m.id "
     "ORDER BY count(*) DESC LIMIT 1"),
    ("what is the most common nationality of the members?",
     "SELECT nationality FROM member GROUP BY nationality ORDER BY count(*) DESC LIMIT 1"),
])
def test_the_group_with_the_most_records(sample_host, sentence, club, dw_log, text, sql):
    connector, path = club
    command, frame, chosen = answer(sentence, text, connector)
    assert "ORDER BY COUNT(" in " ".join(command.split()) and "LIMIT 1" in command, command
    _holds(frame, _rows(path, sql))



STAFF = """
CREATE TABLE worker (worker_id INTEGER PRIMARY KEY, name TEXT NOT NULL, age INTEGER, city TEXT);
INSERT INTO worker VALUES (1, 'Ana', 23, 'Lisbon'), (2, 'Bruno', 29, 'Lisbon'), (3, 'Carla', 43, 'Porto'),
  (4, 'Dario', 28, 'Porto'), (5, 'Elsa', 40, 'Braga'), (6, 'Filipe', 27, 'Braga'), (7, 'Gil', 25, 'Braga');
"""


@pytest.mark.parametrize("text, sql", [
    ("Find the cities that have more than one worker under age 30.",
     "SELECT city FROM worker WHERE age < 30 GROUP BY city HAVING count(*) > 1"),
    ("Find the cities that have at least two workers above age 26.",
     "SELECT city FROM worker WHERE age > 26 GROUP BY city HAVING count(*) >= 2"),
])
def test_a_count_bound_before_a_noun_of_records_bounds_no_column(sample_host, sentence, tmp_path, session, dw_log,
                                                                  text, sql):
    """The words before the bound name a column ("cities"), the noun after it an entity type: its records
    are counted per city, and the bound is no bound of their age too."""
    path = tmp_path / "staff.sqlite"
    connector = sqlite_connector(session, path, "staff", STAFF)
    command, frame, chosen = answer(sentence, text, connector)
    flat = " ".join(command.split())
    assert "HAVING COUNT(" in flat and not re.search(r'age"?\s*>=?\s*[12]\b', flat), command
    _holds(frame, _rows(path, sql))
