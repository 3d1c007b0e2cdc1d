"""A count word with aggregate words before it whose "of" governs a noun that, with the count word, is the name
of one attribute ("the average number of staff" over a column num_of_staff, "the total number of seats" over
seat_number) aggregates that attribute, keeping the sentence's conditions; it counts no records; on a small
schema of the tests' own."""
from __future__ import annotations

import sqlite3

import pytest

from quality_support import answer, sqlite_connector

GALLERIES = """
CREATE TABLE gallery (gallery_id INTEGER PRIMARY KEY, name TEXT NOT NULL, open_year INTEGER, num_of_staff INTEGER,
  seat_number INTEGER);
INSERT INTO gallery VALUES (1, 'North Light', 2004, 12, 40), (2, 'Stone Yard', 2008, 30, 120),
  (3, 'Blue Annex', 2011, 8, 25), (4, 'Harbour Wing', 2015, 21, 60), (5, 'Old Mill', 1999, 5, 10);
"""


def _value(sql):
    with sqlite3.connect(":memory:") as c:
        c.executescript(GALLERIES)
        return c.execute(sql).fetchone()[0]


@pytest.mark.parametrize("text, sql", [
    ("What is the average number of staff of the galleries?", "SELECT AVG(num_of_staff) FROM gallery"),
    ("Find the average number of staff working for the galleries that were opened before 2009.",
     "SELECT AVG(num_of_staff) FROM gallery WHERE open_year < 2009"),
    ("What is the total number of seats of all galleries?", "SELECT SUM(seat_number) FROM gallery"),
])
def test_the_aggregate_of_the_attribute_the_count_word_names(sample_host, sentence, tmp_path, session, dw_log,
                                                              text, sql):
    connector = sqlite_connector(session, tmp_path / "galleries.sqlite", "galleries", GALLERIES)
    command, frame, chosen = answer(sentence, text, connector)
    assert "COUNT(" not in command.upper(), command
    assert frame is not None and len(frame) == 1, (command, frame)
    assert abs(float(frame.iloc[0, 0]) - float(_value(sql))) < 0.01, (command, frame)
