"""Records the ones asked for have none of, named in ways the parse keeps no element of, end to end, on a
small club schema of the tests' own: an entity type named right after a negation ("members that are not
chess players") is asked for as NOT EXISTS over the records on its many side; and when the words read
first name other records ("the names of choirs": a leader's name), the records asked for are the named
ones that the absent records relate to ("choirs that have no recital"). On SQLite, PostgreSQL and
MariaDB."""
from __future__ import annotations

import sqlite3

import pytest

from quality_support import answer, server_connector, sqlite_connector

CLUB = """
CREATE TABLE member (member_id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL, age INTEGER);
CREATE TABLE chess_player (chess_player_id INTEGER PRIMARY KEY, member_id INTEGER REFERENCES member(member_id),
                           rating INTEGER);
CREATE TABLE leader (leader_id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL, age INTEGER);
CREATE TABLE choir (choir_id INTEGER PRIMARY KEY, choir VARCHAR(40) NOT NULL,
                    leader_id INTEGER REFERENCES leader(leader_id), founded INTEGER);
CREATE TABLE recital (recital_id INTEGER PRIMARY KEY, choir_id INTEGER REFERENCES choir(choir_id), kind VARCHAR(40));
INSERT INTO member VALUES (1, 'Ana', 30), (2, 'Bruno', 41), (3, 'Carla', 25), (4, 'Duarte', 52);
INSERT INTO chess_player VALUES (1, 1, 1800), (2, 3, 2100);
INSERT INTO leader VALUES (1, 'Eva Moreira', 50), (2, 'Filipe Rocha', 61), (3, 'Gil Pires', 45);
INSERT INTO choir VALUES (1, 'Coro do Norte', 1, 1990), (2, 'Coro do Sul', 2, 2001), (3, 'Coro Alto', 3, 2010),
  (4, 'Coro Novo', 1, 2015);
INSERT INTO recital VALUES (1, 1, 'Gala'), (2, 1, 'Audition'), (3, 3, 'Gala');
"""

CASES = [
    ("List the names of members that are not chess players.",
     "SELECT name FROM member WHERE member_id NOT IN (SELECT member_id FROM chess_player)"),
    ("Which members are not chess players?",
     "SELECT name FROM member WHERE member_id NOT IN (SELECT member_id FROM chess_player)"),
    ("How many members are not chess players?",
     "SELECT count(*) FROM member WHERE member_id NOT IN (SELECT member_id FROM chess_player)"),
    # "names" read as the leaders' first: the choirs are those the recitals relate to.
    ("List the names of choirs that have no recital.",
     "SELECT choir_id FROM choir WHERE choir_id NOT IN (SELECT choir_id FROM recital)"),
]


def _expected(sql):
    with sqlite3.connect(":memory:") as c:
        c.executescript(CLUB)
        return sorted(str(r[0]) for r in c.execute(sql))


def _check(command, frame, sql):
    assert "NOT EXISTS" in command, command
    expected = _expected(sql)
    assert frame is not None, command
    columns = [sorted(str(v) for v in frame[c].tolist()) for c in frame.columns]
    assert expected in columns, (command, frame)


@pytest.mark.parametrize("text, sql", CASES)
def test_records_named_after_a_negation_are_absent(sample_host, sentence, tmp_path, session, dw_log, text, sql):
    connector = sqlite_connector(session, tmp_path / "club.sqlite", "club", CLUB)
    command, frame, chosen = answer(sentence, text, connector)
    _check(command, frame, sql)


@pytest.mark.parametrize("backend", ["postgres", "mariadb"])
def test_absent_named_records_on_postgresql_and_mariadb(sample_host, sentence, session, dw_log, backend, request):
    connector = server_connector(session, request, backend, "test_club", CLUB)
    for text, sql in CASES[::3]:
        command, frame, chosen = answer(sentence, text, connector)
        _check(command, frame, sql)
