"""Common nouns before an entity type's noun that are a stored value of one of its attributes filter on
it ("crime books"), while nouns that are no stored value leave the term alone; "number of" before an
attribute that holds a quantity is that quantity when other aggregate words qualify it ("the average
number of pages"); and length adjectives measure a page count."""
from __future__ import annotations

import re
import sqlite3

import pytest

from quality_support import ask_pipeline, sqlite_connector

LIBRARY = """
CREATE TABLE author (id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, nationality TEXT);
CREATE TABLE book (id INTEGER PRIMARY KEY, title TEXT, genre TEXT, pages INTEGER, price REAL,
                   author_id INTEGER REFERENCES author(id));
INSERT INTO author VALUES (1, 'Maria', 'Lopes', 'Portuguese'), (2, 'John', 'Carver', 'American');
INSERT INTO book VALUES
  (1, 'Silent Road', 'crime', 320, 12.5, 1), (2, 'Winter Song', 'poetry', 90, 8.0, 1),
  (3, 'Glass House', 'crime', 510, 20.0, 2), (4, 'Iron Tide', 'science', 700, 31.0, 2),
  (5, 'Paper Clock', 'poetry', 120, 9.5, 2), (6, 'Salt Orchard', 'crime', 260, 14.0, 1);
"""


@pytest.fixture
def library(tmp_path, session):
    row = sqlite_connector(session, tmp_path / "library.sqlite", "library", LIBRARY)
    return row, tmp_path / "library.sqlite"




def _rows(path, sql):
    with sqlite3.connect(path) as c:
        return [tuple(r) for r in c.execute(sql)]


def _values(frame):
    return sorted(tuple(r) for r in frame.itertuples(index=False))


@pytest.mark.parametrize("text, sql", [
    ("how many crime books are there", "SELECT count(*) FROM book WHERE genre = 'crime'"),
    ("list the poetry books", "SELECT title FROM book WHERE genre = 'poetry'"),
    ("show the crime books of Maria Lopes",
     "SELECT b.title FROM book b JOIN author a ON a.id = b.author_id WHERE b.genre = 'crime' AND a.last_name = 'Lopes'"),
])
def test_a_stored_value_before_the_noun_filters_its_records(sample_host, session, library, dw_log, text, sql):
    connector, path = library
    command, frame = ask_pipeline(session, text, connector)
    assert frame is not None, command
    expected = _rows(path, sql)
    if text.startswith("how many"):
        assert frame.iloc[0, 0] == expected[0][0], command
    else:
        assert sorted(frame.iloc[:, 0]) == sorted(r[0] for r in expected), command
    assert re.search(r"genre\)?\s+(=|LIKE)", command, re.I), command


def test_a_noun_that_is_no_stored_value_leaves_the_term(sample_host, session, library, dw_log):
    connector, path = library
    command, frame = ask_pipeline(session, "list the author books", connector)
    assert "'author'" not in command.lower(), command


@pytest.mark.parametrize("text, functions, expected_sql", [
    ("the average and maximum number of pages", ("AVG", "MAX"), "SELECT avg(pages), max(pages) FROM book"),
    ("the highest number of pages", ("MAX",), "SELECT max(pages) FROM book"),
])
def test_number_of_a_quantity_is_the_quantity(sample_host, session, library, dw_log, text, functions, expected_sql):
    connector, path = library
    command, frame = ask_pipeline(session, text, connector)
    assert frame is not None and len(frame) == 1, command
    assert "COUNT(" not in command.upper(), command
    for f in functions:
        assert f + "(" in command.upper(), command
    got = sorted(float(v) for v in frame.iloc[0])
    assert got == sorted(float(v) for v in _rows(path, expected_sql)[0]), command


def test_number_of_records_still_counts(sample_host, session, library, dw_log):
    connector, path = library
    command, frame = ask_pipeline(session, "the number of books per genre", connector)
    assert "COUNT(" in command.upper(), command
    assert len(frame) == 3, command


@pytest.mark.parametrize("text, sql", [
    ("the 2 longest books", "SELECT title FROM book ORDER BY pages DESC LIMIT 2"),
    ("the shortest book", "SELECT title FROM book ORDER BY pages LIMIT 1"),
])
def test_length_adjectives_measure_pages(sample_host, session, library, dw_log, text, sql):
    connector, path = library
    command, frame = ask_pipeline(session, text, connector)
    assert frame is not None, command
    assert list(frame.iloc[:, 0]) == [r[0] for r in _rows(path, sql)], command


def test_a_frequency_word_inside_an_attribute_name_is_no_period(sample_host, session, tmp_path, dw_log):
    """"monthly" in "the total monthly salary" is part of monthly_salary's name, not figures per month;
    "monthly" before an aggregate of another attribute still asks for the months."""
    path = tmp_path / "hr.sqlite"
    row = sqlite_connector(session, path, "hr", """
CREATE TABLE staff (staff_id INTEGER PRIMARY KEY, first_name TEXT, monthly_salary REAL, hire_date DATE);
INSERT INTO staff VALUES (1, 'Anna', 3000, '2020-01-10'), (2, 'Ben', 4000, '2020-01-20'), (3, 'Chloe', 5000, '2021-03-05');
""")
    command, frame = ask_pipeline(session, "the total monthly salary of all staff", row)
    assert frame is not None and len(frame) == 1, command
    assert float(frame.iloc[0, 0]) == 12000.0, command
    command, frame = ask_pipeline(session, "the monthly total of salaries", row)
    assert "strftime" in command, command
    assert len(frame) == 2, command


def test_a_group_noun_taken_for_a_verb_still_asks_for_one_group(sample_host, session, library, dw_log):
    """"which genre has the most books": the tagger reads "genre" as a verb as well; that reading is
    dropped and the one genre with the most books is the answer."""
    connector, path = library
    command, frame = ask_pipeline(session, "which genre has the most books", connector)
    assert frame is not None and len(frame) == 1, command
    assert "crime" in set(frame.astype(str).iloc[0]), command
