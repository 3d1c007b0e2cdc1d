"""A term read as an attribute of an entity type the sentence names nowhere else ("the final tables made"
of the players' scores, asked of the leagues) brings that entity type's table into the command: joined
to the records asked for when the schema relates them, read beside them when it does not, never a
column of a table the command does not read. On a schema whose scores have a key of two columns."""
from __future__ import annotations

import sqlite3

import pytest

from quality_support import answer, sqlite_connector

SCORES = """
CREATE TABLE league (league_id INTEGER PRIMARY KEY, title TEXT NOT NULL, founded INTEGER);
CREATE TABLE score (player TEXT, game TEXT, points INTEGER, final_table_made INTEGER,
                    league_id INTEGER REFERENCES league(league_id), PRIMARY KEY (player, game));
CREATE TABLE museum (museum_id INTEGER PRIMARY KEY, name TEXT NOT NULL, open_year INTEGER);
INSERT INTO league VALUES (1, 'North', 1990), (2, 'South', 2001), (3, 'East', 2010);
INSERT INTO score VALUES ('ann', 'chess', 10, 3, 1), ('ann', 'go', 7, 4, 2), ('bob', 'chess', 12, 5, 1),
  ('cy', 'go', 2, 1, 3);
INSERT INTO museum VALUES (1, 'Louvre', 1793), (2, 'Prado', 1819);
"""


@pytest.fixture
def scores(tmp_path, session):
    path = tmp_path / "scores.sqlite"
    return sqlite_connector(session, path, "scores", SCORES), path


def _column(frame, i=-1):
    return sorted(str(v) for v in frame[frame.columns[i]].tolist())


@pytest.mark.parametrize("text, sql", [
    ("How many leagues have the final tables made above 3?",
     "SELECT count(DISTINCT league_id) FROM score WHERE final_table_made > 3"),
    ("List the final tables made of leagues titled North.",
     "SELECT s.final_table_made FROM score s JOIN league l ON l.league_id = s.league_id WHERE l.title = 'North'"),
])
def test_attribute_of_records_named_nowhere_else(sentence, scores, text, sql):
    connector, path = scores
    command, frame, chosen = answer(sentence, text, connector)
    assert chosen.database_alias == "scores"
    with sqlite3.connect(path) as c:
        expected = sorted(str(r[0]) for r in c.execute(sql))
    assert _column(frame) == expected, command


def test_attribute_of_records_not_related_is_read_beside_them(sentence, scores):
    # The museums relate to no scores: the command reads both tables and runs.
    connector, path = scores
    command, frame, chosen = answer(sentence, "What are the museums with the final tables made above 3?", connector)
    assert " score" in command.split(" FROM ")[1].split("\n\n")[0], command
