"""A superlative of an attribute whose noun is plural ("the highest earnings", "the most wins")
after the singular noun of the records it picks ("the player with ...") picks one record, on a small
tour schema of the tests' own; plural records ("the players with the highest earnings") stay ordered."""
from __future__ import annotations

import sqlite3

import pytest

from quality_support import answer, sqlite_connector

TOUR = """
CREATE TABLE player (player_id INTEGER PRIMARY KEY, name TEXT NOT NULL, earnings REAL, money_rank INTEGER,
                     wins INTEGER);
INSERT INTO player VALUES (1, 'Ana Quill', 120000.0, 3, 4), (2, 'Bruno Vale', 480000.0, 1, 9),
  (3, 'Carla Neves', 230000.0, 2, 12), (4, 'Dmitri Orlov', 90000.0, 4, 2);
"""


@pytest.fixture
def tour(tmp_path, session):
    path = tmp_path / "tour.sqlite"
    return sqlite_connector(session, path, "tour", TOUR), path


@pytest.mark.parametrize("text, sql", [
    ("What is the money rank of the player with the highest earnings?",
     "SELECT money_rank FROM player ORDER BY earnings DESC LIMIT 1"),
    ("Return the money rank of the player with the lowest earnings.",
     "SELECT money_rank FROM player ORDER BY earnings ASC LIMIT 1"),
    ("List the name of the player with the most wins.",
     "SELECT name FROM player ORDER BY wins DESC LIMIT 1"),
])
def test_the_record_with_the_highest_plural_attribute(sample_host, sentence, tour, dw_log, text, sql):
    connector, path = tour
    command, frame, chosen = answer(sentence, text, connector)
    assert "LIMIT 1" in command, command
    with sqlite3.connect(path) as c:
        expected = [str(r[0]) for r in c.execute(sql)]
    assert frame is not None and len(frame) == 1, (command, frame)
    # What was asked of the player picked.
    assert any([str(v) for v in frame[col].tolist()] == expected for col in frame.columns), (command, frame)


def test_plural_records_stay_ordered(sample_host, sentence, tour, dw_log):
    connector, path = tour
    command, frame, chosen = answer(sentence, "List the names of the players with the highest earnings.", connector)
    assert "LIMIT" not in command and "ORDER BY" in command, command
    assert frame is not None and len(frame) == 4, (command, frame)
