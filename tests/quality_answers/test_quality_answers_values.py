"""Which words of a question are values: the question's own words of quantity, distinctness and ranking
("how many", "different", "distinct", "most") never filter rows; a word in lower case filters only when
the column stores it, while a capitalised name the user typed stays a value even when nothing holds it.
"different/distinct X" asks for X's distinct values, counted or listed once each; a count of a table with
no key nor title counts its rows. Through the whole pipeline, on a small orchestra database of the
test's own served as a SQLite connector."""
from __future__ import annotations

import sqlite3
from collections import Counter

import pytest

from quality2_support import answering, ask_on  # noqa: F401  (answering: a fixture)


def _orchestra(path):
    db = sqlite3.connect(path)
    db.executescript("""
        CREATE TABLE musicians (musician_id INTEGER PRIMARY KEY, name TEXT NOT NULL, nationality TEXT,
                                instrument TEXT, joined_year INTEGER);
        CREATE TABLE rehearsal_log (hall TEXT, weekday TEXT, hours INTEGER);
        CREATE TABLE invoice (hall TEXT, amount INTEGER);
    """)
    musicians = [("Ana Lopes", "Portuguese", "violin", 2001), ("Ben Cole", "British", "cello", 2005),
                 ("Eva Marek", "Czech", "violin", 2010), ("Ines Sousa", "Portuguese", "flute", 2012),
                 ("Tom Hale", "British", "violin", 2015), ("Rui Costa", "Portuguese", "oboe", 2019)]
    db.executemany("INSERT INTO musicians VALUES (?, ?, ?, ?, ?)", [(i + 1, *m) for i, m in enumerate(musicians)])
    db.executemany("INSERT INTO rehearsal_log VALUES (?, ?, ?)",
                   [("North", "Monday", 2), ("North", "Friday", 3), ("South", "Monday", 2), ("South", "Monday", 4)])
    # Named like a table of the host's own, whose key it does not have.
    db.executemany("INSERT INTO invoice VALUES (?, ?)", [("North", 100), ("North", 250), ("South", 100)])
    db.commit()
    db.close()


@pytest.fixture
def orchestra(answering, tmp_path):
    from kestrum.modules.nlp.models import DbConnector

    path = tmp_path / "orchestra.sqlite"
    _orchestra(path)
    connector = DbConnector(database_alias="orchestra", database_server_type="Sqlite", database_name=str(path))
    answering.session.add(connector)
    answering.session.commit()
    return connector, path


def _ask(answering, orchestra, question):
    return ask_on(answering, orchestra[0], question)


def _rows(orchestra, sql):
    db = sqlite3.connect(orchestra[1])
    try:
        return [tuple(r) for r in db.execute(sql)]
    finally:
        db.close()


def _check(answering, orchestra, question, gold):
    commands, frame = _ask(answering, orchestra, question)
    expected = _rows(orchestra, gold)
    if not expected:
        # No rows, not every row: the value was asked for.
        assert any("WHERE" in c for c in commands) and (frame is None or len(frame) == 0), (commands, frame)
        return
    assert frame is not None and len(frame) == len(expected), commands
    columns = [Counter(frame[c].tolist()) for c in frame.columns]
    for i in range(len(expected[0])):
        assert Counter(r[i] for r in expected) in columns, (commands, frame)
    if len(expected[0]) == 1 and len(expected) > 1:
        # Values alone: the records holding them are not shown beside them.
        assert len(frame.columns) == 1, (commands, list(frame.columns))


@pytest.mark.parametrize("question, gold", [
    # "many" filters nothing.
    ("how many instruments are there", "SELECT count(instrument) FROM musicians"),
    # A word in lower case the column stores is a value; a capitalised name nothing holds stays one.
    ("how many violin musicians are there", "SELECT count(*) FROM musicians WHERE instrument = 'violin'"),
    ("show the musicians whose nationality is Atlantean", "SELECT name FROM musicians WHERE nationality = 'Atlantean'"),
])
def test_words_of_the_question_filter_only_when_stored(answering, orchestra, question, gold):
    _check(answering, orchestra, question, gold)


@pytest.mark.parametrize("question, gold", [
    # Counted once each.
    ("how many different nationalities are there", "SELECT count(DISTINCT nationality) FROM musicians"),
    ("count the number of distinct instruments of the musicians", "SELECT count(DISTINCT instrument) FROM musicians"),
    # Listed once each, by the values alone, under the sentence's other conditions.
    ("what are the different nationalities of the musicians", "SELECT DISTINCT nationality FROM musicians"),
    ("show the distinct instruments of musicians who joined after 2004",
     "SELECT DISTINCT instrument FROM musicians WHERE joined_year > 2004"),
])
def test_different_and_distinct_ask_for_each_value_once(answering, orchestra, question, gold):
    _check(answering, orchestra, question, gold)


@pytest.mark.parametrize("question, gold", [
    ("how many rehearsal logs are there", "SELECT count(*) FROM rehearsal_log"),
    ("how many invoices are there", "SELECT count(*) FROM invoice"),
])
def test_a_table_with_no_key_nor_title_counts_its_rows(answering, orchestra, question, gold):
    _check(answering, orchestra, question, gold)
