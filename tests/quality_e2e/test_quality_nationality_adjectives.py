"""An adjective of nationality before the records' noun ("French artists", "Dutch artists") names the country
a column of theirs stores ('France', 'Netherlands'): the condition is on that stored name, and only a name the
column stores is taken; on a small schema of the tests' own."""
from __future__ import annotations

import sqlite3

import pytest

from quality_support import answer, sqlite_connector

STUDIO = """
CREATE TABLE artist (artist_id INTEGER PRIMARY KEY, name TEXT NOT NULL, country TEXT, age INTEGER);
INSERT INTO artist VALUES (1, 'Odile Marchand', 'France', 34), (2, 'Pieter Hals', 'Netherlands', 51),
  (3, 'Lucien Brel', 'France', 46), (4, 'Greta Lind', 'Sweden', 29), (5, 'Anouk Berg', 'Netherlands', 38);
CREATE TABLE player (player_id INTEGER PRIMARY KEY, name TEXT NOT NULL, citizenship TEXT);
INSERT INTO player VALUES (1, 'Remy Caron', 'France'), (2, 'Ola Strand', 'Norway'), (3, 'Elise Vidal', 'France'),
  (4, 'Tiago Reis', 'Portugal');
"""


def _rows(sql):
    with sqlite3.connect(":memory:") as c:
        c.executescript(STUDIO)
        return [r for r in c.execute(sql)]


@pytest.mark.parametrize("text, sql", [
    ("Show the names of all French artists.", "SELECT name FROM artist WHERE country = 'France'"),
    ("List the names of the Dutch artists.", "SELECT name FROM artist WHERE country = 'Netherlands'"),
    ("What are the names of the players who are not French citizens?",
     "SELECT name FROM player WHERE citizenship != 'France'"),
])
def test_a_nationality_names_the_stored_country(sample_host, sentence, tmp_path, session, dw_log, text, sql):
    connector = sqlite_connector(session, tmp_path / "studio.sqlite", "studio", STUDIO)
    command, frame, chosen = answer(sentence, text, connector)
    expected = sorted(str(r[0]) for r in _rows(sql))
    shown = [sorted(str(v) for v in frame[c].tolist()) for c in frame.columns]
    assert expected in shown, (command, frame)


def test_an_aggregate_keeps_the_nationality(sample_host, sentence, tmp_path, session, dw_log):
    connector = sqlite_connector(session, tmp_path / "studio.sqlite", "studio", STUDIO)
    command, frame, chosen = answer(sentence, "What is the average, minimum, and maximum age for all French artists?",
                                    connector)
    expected = _rows("SELECT AVG(age), MIN(age), MAX(age) FROM artist WHERE country = 'France'")[0]
    assert frame is not None and len(frame) == 1, (command, frame)
    got = sorted(float(v) for v in frame.iloc[0].tolist())
    assert got == sorted(float(v) for v in expected), (command, frame)
