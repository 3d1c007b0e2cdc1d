"""A noun qualified by a participle inside a longer noun phrase ("the screenings of movies directed by
Ana") is a term of that phrase: the answer lists the phrase's head records, with or without a verb
before the phrase, and a participle qualifying the head itself still lists the head."""
from __future__ import annotations

import sqlite3

import pytest

from quality_support import ask_pipeline, sqlite_connector

CINEMA = """
CREATE TABLE director (director_id INTEGER PRIMARY KEY, full_name TEXT, country TEXT);
CREATE TABLE movie (movie_id INTEGER PRIMARY KEY, title TEXT, release_year INTEGER,
                    director_id INTEGER REFERENCES director(director_id));
CREATE TABLE screening (screening_id INTEGER PRIMARY KEY, movie_id INTEGER REFERENCES movie(movie_id),
                        cinema_city TEXT, tickets_sold INTEGER);
INSERT INTO director VALUES (1, 'Ana Ribeiro', 'Portugal'), (2, 'Kenji Mori', 'Japan');
INSERT INTO movie VALUES (1, 'The Red Sky', 2001, 1), (2, 'The Quiet Harbor', 2010, 2),
                         (3, 'The Lost Echo', 2015, 1);
INSERT INTO screening VALUES (1, 1, 'Lisbon', 40), (2, 1, 'Osaka', 12), (3, 2, 'Osaka', 80),
                             (4, 3, 'Milan', 33), (5, 3, 'Lisbon', 5), (6, 2, 'Milan', 18), (7, 3, 'Osaka', 9);
"""


@pytest.fixture
def cinema(tmp_path, session):
    row = sqlite_connector(session, tmp_path / "cinema.sqlite", "cinema", CINEMA)
    return row




@pytest.mark.parametrize("text, expected", [
    ("screenings of movies directed by Ana Ribeiro", {1, 2, 4, 5, 7}),
    ("list the screenings of movies directed by Ana Ribeiro", {1, 2, 4, 5, 7}),
    ("show the screenings of movies directed by Kenji Mori", {3, 6}),
])
def test_the_phrase_head_is_listed(sample_host, session, cinema, dw_log, text, expected):
    command, frame = ask_pipeline(session, text, cinema)
    assert frame is not None, command
    assert set(frame.iloc[:, 0]) == expected, command
    assert 'screening.screening_id' in command.replace('"', ''), command


@pytest.mark.parametrize("text, expected", [
    ("movies directed by Ana Ribeiro", {"The Red Sky", "The Lost Echo"}),
    ("list the movies directed by Kenji Mori", {"The Quiet Harbor"}),
])
def test_a_participle_of_the_head_lists_the_head(sample_host, session, cinema, dw_log, text, expected):
    command, frame = ask_pipeline(session, text, cinema)
    assert frame is not None, command
    assert set(frame.iloc[:, 0]) == expected, command


def test_the_invoices_of_customers_served_by_an_employee(sample_host, session, chinook_sqlite_file, dw_log):
    from kestrum.modules.nlp.models import DbConnector

    row = DbConnector(database_alias="chinook", database_priority=0.0, database_server_type="Sqlite",
                      database_name=str(chinook_sqlite_file))
    session.add(row)
    session.commit()
    command, frame = ask_pipeline(session, "list the invoices of customers served by Jane Peacock", row)
    with sqlite3.connect(chinook_sqlite_file) as c:
        expected = {r[0] for r in c.execute(
            "SELECT i.InvoiceId FROM Invoice i JOIN Customer c ON c.CustomerId = i.CustomerId "
            "JOIN Employee e ON e.EmployeeId = c.SupportRepId WHERE e.FirstName = 'Jane' AND e.LastName = 'Peacock'")}
    assert frame is not None, command
    assert set(frame.iloc[:, 0]) == expected, command


@pytest.mark.parametrize("text, function", [
    ("total tickets sold per city", "SUM"),
    ("the average tickets sold per city", "AVG"),
])
def test_a_subjects_own_aggregate_word_applies_to_it(sample_host, session, cinema, dw_log, text, function):
    """The aggregate word before a subject that names an attribute is that subject's, not the object's."""
    command, frame = ask_pipeline(session, text, cinema)
    assert frame is not None, command
    assert f"{function}(screening.tickets_sold)" in command.replace('"', ''), command
    cities = dict(zip(frame["cinema_city"], frame.iloc[:, 0]))
    expected = {"Lisbon": 45, "Osaka": 101, "Milan": 51} if function == "SUM" else {"Lisbon": 22.5, "Osaka": 101 / 3, "Milan": 25.5}
    assert cities.keys() == expected.keys(), command
    for city, value in expected.items():
        assert abs(float(cities[city]) - value) < 0.01, (city, command)


def test_a_participle_before_the_noun_orders_its_records(sample_host, session, tmp_path, dw_log):
    """"the most recently hired staff member": the participle before the noun says something of the noun,
    as "the staff member hired most recently" does."""
    path = tmp_path / "hr.sqlite"
    row = sqlite_connector(session, path, "people", """
CREATE TABLE staff (staff_id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, hire_date DATE);
INSERT INTO staff VALUES (1, 'Anna', 'Meyer', '2019-02-01'), (2, 'Ben', 'Dubois', '2023-07-15'),
                         (3, 'Chloe', 'Smith', '2021-11-30');
""")
    for text, names in (("the most recently hired staff member", ["Ben"]),
                        ("the staff member hired most recently", ["Ben"]),
                        ("the 2 most recently hired staff", ["Ben", "Chloe"])):
        command, frame = ask_pipeline(session, text, row)
        assert frame is not None, (text, command)
        assert list(frame.iloc[:, 0]) == names, (text, command)
