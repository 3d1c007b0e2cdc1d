"""Questions whose answer crosses tables, through the whole pipeline over a small film festival database
of the test's own: a record of a related entity type named before its noun ("the Grand Palace venue"),
a value of the noun's own column ("the Old Town district"), a value reached through a link table
("actors who played in Ran"), lists whose joins would repeat the records asked for, an attribute of the
entity type a noun before it names ("per director nationality") and records that have none of another
type ("films without screenings")."""
from __future__ import annotations

import sqlite3
from collections import Counter

import pytest

from quality2_support import answering  # noqa: F401  (fixture)


def _festival(path):
    db = sqlite3.connect(path)
    db.executescript("""
        CREATE TABLE director (id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, nationality TEXT);
        CREATE TABLE film (id INTEGER PRIMARY KEY, title TEXT, release_year INTEGER, budget REAL,
                           director_id INTEGER REFERENCES director(id));
        CREATE TABLE actor (id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, country TEXT);
        CREATE TABLE casting (id INTEGER PRIMARY KEY, film_id INTEGER REFERENCES film(id),
                              actor_id INTEGER REFERENCES actor(id), role_name TEXT);
        CREATE TABLE venue (id INTEGER PRIMARY KEY, name TEXT, district TEXT, seats INTEGER);
        CREATE TABLE screening (id INTEGER PRIMARY KEY, film_id INTEGER REFERENCES film(id),
                                venue_id INTEGER REFERENCES venue(id), screened_on DATE, tickets_sold INTEGER);
    """)
    db.executemany("INSERT INTO director VALUES (?, ?, ?, ?)", [
        (1, "Agnes", "Varda", "French"), (2, "Akira", "Kurosawa", "Japanese"), (3, "Sofia", "Coppola", "American"),
        (4, "Pedro", "Almodovar", "Spanish"), (5, "Wim", "Wenders", "German")])
    titles = ["Cleo", "Ran", "Lost Hours", "Volver", "Paris Texas", "Ikiru", "Wings", "Dreams"]
    # Wim Wenders (5) directs nothing here; the last two films are never screened.
    db.executemany("INSERT INTO film VALUES (?, ?, ?, ?, ?)",
                   [(i + 1, t, 1960 + 7 * i, 1e6 * (i + 2), i % 4 + 1) for i, t in enumerate(titles)])
    db.executemany("INSERT INTO actor VALUES (?, ?, ?, ?)", [
        (1, "Tilda", "Swinton", "UK"), (2, "Omar", "Sy", "France"), (3, "Juliette", "Binoche", "France"),
        (4, "Toshiro", "Mifune", "Japan"), (5, "Penelope", "Cruz", "Spain"), (6, "Bill", "Murray", "USA")])
    # Each actor plays in a film twice over for some films (two roles): the lists must not repeat them.
    castings = [(2, 4), (2, 4), (2, 1), (4, 5), (4, 3), (1, 3), (3, 6), (6, 4), (5, 2), (7, 1)]
    db.executemany("INSERT INTO casting VALUES (?, ?, ?, ?)",
                   [(i + 1, f, a, f"Role {i}") for i, (f, a) in enumerate(castings)])
    db.executemany("INSERT INTO venue VALUES (?, ?, ?, ?)", [
        (1, "Grand Palace", "Old Town", 900), (2, "Lumiere Hall", "Riverside", 400), (3, "Rex", "Old Town", 600)])
    db.executemany("INSERT INTO screening VALUES (?, ?, ?, ?, ?)",
                   [(i + 1, i % 6 + 1, i % 3 + 1, f"2024-05-{i + 1:02d}", 50 + 10 * i) for i in range(15)])
    db.commit()
    db.close()


@pytest.fixture
def festival(answering, tmp_path):
    from kestrum.modules.nlp.models import DbConnector

    path = tmp_path / "festival.sqlite"
    _festival(path)
    connector = DbConnector(database_alias="festival", database_server_type="Sqlite", database_name=str(path))
    answering.session.add(connector)
    answering.session.commit()
    return connector, path


def _ask(answering, festival, question):
    import kestrum.modules.nlp.nlp_chat_logic.quavel as quavel
    from kestrum.modules.nlp.models import NLSentence

    sentence = NLSentence(nl_sentence=question, nl_sentence_language="en")
    answering.session.add(sentence)
    answering.session.commit()
    lake = []
    result = quavel.parse_and_execute_actions_for_all_sentences(
        None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=lake,
        DbConnector_entity=festival[0])
    commands = [s.sentence_executable_command for entry in result[1] for s in (entry or [])]
    return commands, (lake[-1] if lake else None)


def _expected(festival, sql):
    db = sqlite3.connect(festival[1])
    try:
        return [tuple(r) for r in db.execute(sql)]
    finally:
        db.close()


def _norm(value):
    return round(value, 2) if isinstance(value, float) else value


def _answers(frame, expected):
    """As many rows as expected, and each expected column's values (a multiset) one of the answer's."""
    assert frame is not None and len(frame) == len(expected), (None if frame is None else len(frame), len(expected))
    columns = [Counter(_norm(v) for v in frame[c].tolist()) for c in frame.columns]
    for i in range(len(expected[0])):
        assert Counter(_norm(row[i]) for row in expected) in columns, (i, frame.head())


@pytest.mark.parametrize("question, sql, in_command", [
    # Proper names before the noun of a related entity type: a record of it by the column storing them.
    ("screenings in the Grand Palace venue",
     "SELECT s.id FROM screening s JOIN venue v ON v.id = s.venue_id WHERE v.name = 'Grand Palace'", "Grand Palace"),
    # Proper names before the noun of a column: that column's value, whole.
    ("venues in the Old Town district", "SELECT name FROM venue WHERE district = 'Old Town'", "Old Town"),
    # A value of an entity type reached through a link table; an actor with two roles in it is listed once.
    ("actors who played in Volver",
     "SELECT DISTINCT a.first_name, a.last_name FROM actor a JOIN casting c ON c.actor_id = a.id "
     "JOIN film f ON f.id = c.film_id WHERE f.title = 'Volver'", "Volver"),
    ("list the films with Juliette Binoche",
     "SELECT DISTINCT f.title FROM film f JOIN casting c ON c.film_id = f.id JOIN actor a ON a.id = c.actor_id "
     "WHERE a.first_name = 'Juliette' AND a.last_name = 'Binoche'", "Binoche"),
    # The related records on the many side only carry the condition: the directors, each once.
    ("which directors have films screened in the Rex venue",
     "SELECT DISTINCT d.first_name, d.last_name FROM director d JOIN film f ON f.director_id = d.id "
     "JOIN screening s ON s.film_id = f.id JOIN venue v ON v.id = s.venue_id WHERE v.name = 'Rex'", "Rex"),
    # A noun naming an entity type before its attribute's noun.
    ("average budget of films per director nationality",
     "SELECT d.nationality, avg(f.budget) FROM film f JOIN director d ON d.id = f.director_id GROUP BY d.nationality",
     "GROUP BY"),
    # Records that have none of a related type.
    ("films without screenings",
     "SELECT title FROM film f WHERE NOT EXISTS (SELECT 1 FROM screening s WHERE s.film_id = f.id)", "NOT EXISTS"),
    ("list the directors that have no films",
     "SELECT first_name, last_name FROM director d WHERE NOT EXISTS (SELECT 1 FROM film f WHERE f.director_id = d.id)",
     "NOT EXISTS"),
])
def test_questions_across_tables(answering, festival, question, sql, in_command):
    commands, frame = _ask(answering, festival, question)
    _answers(frame, _expected(festival, sql))
    assert any(in_command in (c or "") for c in commands), commands


@pytest.mark.parametrize("question, sql", [
    # Parents only (a screening's film): no row repeats, nothing to make distinct.
    ("list the screenings of the film Volver",
     "SELECT s.id FROM screening s JOIN film f ON f.id = s.film_id WHERE f.title = 'Volver'"),
    # "with their": the related records on the many side are shown, one row each.
    ("list the directors with their films",
     "SELECT d.first_name, f.title FROM film f JOIN director d ON d.id = f.director_id"),
])
def test_lists_that_repeat_nothing_keep_every_row(answering, festival, question, sql):
    commands, frame = _ask(answering, festival, question)
    _answers(frame, _expected(festival, sql))
