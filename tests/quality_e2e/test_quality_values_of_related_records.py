"""Values that live in the records related to those asked for, end to end, on a small broadcasting schema
of the tests' own: values joined by "and" of one column of the related records ("stations with programmes
presented by both Ana Lima and Rui Sousa", "nations that speak Spanish and Catalan", two quoted titles,
"venues that had gigs in both 2014 and 2015")
ask for the records having a related record holding each, while "or" and "either ... or" ask for either;
a quoted text that only a related table stores ("the station that broadcasts the show \"Night Owl!\"")
asks for the records that have such a related record, and so does a capitalised name the parse kept no
condition of ("the most popular language in Peru"), which is a condition on the records read when one of
their columns holds it ("the people’s average share of Spanish"). On SQLite, PostgreSQL and MariaDB."""
from __future__ import annotations

import sqlite3

import pytest

from quality_support import answer, server_connector, sqlite_connector

RADIO = """
CREATE TABLE station (id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL, country VARCHAR(40));
CREATE TABLE programme (id INTEGER PRIMARY KEY, title VARCHAR(40) NOT NULL, presenter VARCHAR(40),
                        station_id INTEGER REFERENCES station(id));
CREATE TABLE nation (code VARCHAR(2) PRIMARY KEY, name VARCHAR(40) NOT NULL, continent VARCHAR(40));
CREATE TABLE tongue (nation_code VARCHAR(2) REFERENCES nation(code), language VARCHAR(40), share REAL,
                     PRIMARY KEY (nation_code, language));
INSERT INTO station VALUES (1, 'Radio Alfa', 'Portugal'), (2, 'Radio Beta', 'Spain'), (3, 'Radio Gama', 'France'),
  (4, 'Radio Delta', 'Italy');
INSERT INTO programme VALUES (1, 'Dawn Chorus', 'Ana Lima', 1), (2, 'Night Owl!', 'Rui Sousa', 1),
  (3, 'Jazz Hour', 'Ana Lima', 2), (4, 'News Desk', 'Rui Sousa', 3), (5, 'Top Ten', 'Ana Lima', 3),
  (6, 'Folk Roots', 'Marta Reis', 4);
INSERT INTO nation VALUES ('ES', 'Spain', 'Europe'), ('FR', 'France', 'Europe'), ('AD', 'Andorra', 'Europe'),
  ('PE', 'Peru', 'America');
INSERT INTO tongue VALUES ('ES', 'Spanish', 70), ('ES', 'Catalan', 20), ('ES', 'Basque', 2), ('FR', 'French', 95),
  ('FR', 'Basque', 1), ('FR', 'Catalan', 1), ('AD', 'Catalan', 50), ('AD', 'Spanish', 40), ('PE', 'Spanish', 80),
  ('PE', 'Quechua', 15);
"""

# Each value held by some related record: one EXISTS per value after the first.
EACH = [
    ("Which stations broadcast programmes presented by Ana Lima and programmes presented by Rui Sousa?",
     "SELECT name FROM station WHERE id IN (SELECT station_id FROM programme WHERE presenter = 'Ana Lima') "
     "AND id IN (SELECT station_id FROM programme WHERE presenter = 'Rui Sousa')"),
    ("What are the names of stations with programmes presented by both Ana Lima and Rui Sousa?",
     "SELECT name FROM station WHERE id IN (SELECT station_id FROM programme WHERE presenter = 'Ana Lima') "
     "AND id IN (SELECT station_id FROM programme WHERE presenter = 'Rui Sousa')"),
    ("How many nations speak both Basque and Catalan?",
     "SELECT count(*) FROM nation WHERE code IN (SELECT nation_code FROM tongue WHERE language = 'Basque') "
     "AND code IN (SELECT nation_code FROM tongue WHERE language = 'Catalan')"),
    ("What are the names of nations that speak Spanish and Catalan?",
     "SELECT name FROM nation WHERE code IN (SELECT nation_code FROM tongue WHERE language = 'Spanish') "
     "AND code IN (SELECT nation_code FROM tongue WHERE language = 'Catalan')"),
    # Two quoted values of one column: the second is a value of the condition on the first.
    ("Show the station names with programme titles 'Dawn Chorus' and 'Night Owl!'.",
     "SELECT name FROM station WHERE id IN (SELECT station_id FROM programme WHERE title = 'Dawn Chorus') "
     "AND id IN (SELECT station_id FROM programme WHERE title = 'Night Owl!')"),
]

# Either value: the alternatives stay one condition.
EITHER = [
    ("Which stations broadcast programmes presented by Ana Lima or Rui Sousa?",
     "SELECT DISTINCT s.name FROM station s JOIN programme p ON p.station_id = s.id "
     "WHERE p.presenter IN ('Ana Lima', 'Rui Sousa')"),
    ("Which nations speak either Basque or Quechua?",
     "SELECT DISTINCT n.name FROM nation n JOIN tongue t ON t.nation_code = n.code "
     "WHERE t.language IN ('Basque', 'Quechua')"),
    ("Show the station names with programme titles 'Dawn Chorus' or 'Jazz Hour'.",
     "SELECT DISTINCT s.name FROM station s JOIN programme p ON p.station_id = s.id "
     "WHERE p.title IN ('Dawn Chorus', 'Jazz Hour')"),
]

# A quoted text only a related table stores.
QUOTED = [
    ('What is the country of the station that broadcasts the show "Night Owl!"?',
     "SELECT s.country FROM station s JOIN programme p ON p.station_id = s.id WHERE p.title = 'Night Owl!'"),
]


# A capitalised name no condition holds: in a related table, or in a column of the records read.
NAMES = [
    ("Which language is popular in Andorra?",
     "SELECT language FROM tongue WHERE nation_code = 'AD'"),
    ("How big is the people’s average share in Peru?",
     "SELECT avg(share) FROM tongue WHERE nation_code = 'PE'"),
]


def _expected(sql):
    with sqlite3.connect(":memory:") as c:
        c.executescript(RADIO)
        return sorted(str(r[0]) for r in c.execute(sql))


def _check(command, frame, sql):
    assert frame is not None and len(frame) > 0, (command, frame)
    assert sorted(str(v) for v in frame[frame.columns[0]].tolist()) == _expected(sql), (command, frame)


@pytest.fixture
def radio(tmp_path, session):
    return sqlite_connector(session, tmp_path / "radio.sqlite", "radio", RADIO)


@pytest.mark.parametrize("text, sql", EACH)
def test_values_joined_by_and_are_each_held_by_a_related_record(sample_host, sentence, radio, dw_log, text, sql):
    command, frame, chosen = answer(sentence, text, radio)
    assert "EXISTS" in command, command
    _check(command, frame, sql)


@pytest.mark.parametrize("text, sql", EITHER)
def test_values_joined_by_or_are_either_held(sample_host, sentence, radio, dw_log, text, sql):
    command, frame, chosen = answer(sentence, text, radio)
    assert "EXISTS" not in command, command
    _check(command, frame, sql)


@pytest.mark.parametrize("text, sql", QUOTED)
def test_a_quoted_text_of_related_records(sample_host, sentence, radio, dw_log, text, sql):
    command, frame, chosen = answer(sentence, text, radio)
    assert "EXISTS" in command, command
    _check(command, frame, sql)


@pytest.mark.parametrize("text, sql", NAMES)
def test_a_name_no_condition_holds(sample_host, sentence, radio, dw_log, text, sql):
    command, frame, chosen = answer(sentence, text, radio)
    assert "Andorra" in command or "Peru" in command, command
    _check(command, frame, sql)


def test_a_name_held_by_a_column_of_the_records_read(sample_host, sentence, tmp_path, session, dw_log):
    towns = sqlite_connector(session, tmp_path / "towns.sqlite", "towns", """
CREATE TABLE town (town_id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL, region VARCHAR(40), population INTEGER);
INSERT INTO town VALUES (1, 'Alma', 'Siberia', 5000), (2, 'Brask', 'Siberia', 80000), (3, 'Cura', 'Patagonia', 12000);
""")
    command, frame, chosen = answer(sentence, "How big is the people’s average population in Patagonia?", towns)
    assert "Patagonia" in command, command
    assert float(frame.iloc[0, 0]) == 12000.0, (command, frame)


GIGS = """
CREATE TABLE venue (venue_id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL, city VARCHAR(40));
CREATE TABLE gig (gig_id INTEGER PRIMARY KEY, title VARCHAR(40) NOT NULL, year INTEGER,
                  venue_id INTEGER REFERENCES venue(venue_id));
INSERT INTO venue VALUES (1, 'Coliseu', 'Porto'), (2, 'Aula Magna', 'Lisboa'), (3, 'Theatro Circo', 'Braga');
INSERT INTO gig VALUES (1, 'Spring', 2014, 1), (2, 'Summer', 2015, 1), (3, 'Autumn', 2014, 2), (4, 'Winter', 2016, 2),
  (5, 'Encore', 2015, 3), (6, 'Finale', 2015, 3);
"""


@pytest.mark.parametrize("text, expected, each", [
    ("What are the names of the venues that had gigs in both 2014 and 2015?", ["Coliseu"], True),
    ("What are the names of the venues that had gigs in 2014 and 2015?", ["Coliseu"], True),
    ("What are the names of the venues that had gigs in 2014 or 2015?", ["Aula Magna", "Coliseu", "Theatro Circo"], False),
    # The records asked for hold the years themselves: those of either year.
    ("How many gigs are there in 2014 and 2015?", [5], False),
])
def test_years_joined_by_and(sample_host, sentence, tmp_path, session, dw_log, text, expected, each):
    connector = sqlite_connector(session, tmp_path / "gigs.sqlite", "gigs", GIGS)
    command, frame, chosen = answer(sentence, text, connector)
    assert ("EXISTS" in command) == each, command
    assert frame is not None and sorted(frame[frame.columns[0]].tolist()) == expected, (command, frame)


FESTIVALS = """
CREATE TABLE band (band_id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL, genre VARCHAR(40));
CREATE TABLE festival (festival_id INTEGER PRIMARY KEY, title VARCHAR(40) NOT NULL, town VARCHAR(40));
CREATE TABLE appearance (band_id INTEGER REFERENCES band(band_id), festival_id INTEGER REFERENCES festival(festival_id),
                         PRIMARY KEY (band_id, festival_id));
INSERT INTO band VALUES (1, 'Oak', 'rock'), (2, 'Elm', 'jazz'), (3, 'Ash', 'folk');
INSERT INTO festival VALUES (1, 'Sol', 'Faro'), (2, 'Mar', 'Porto'), (3, 'Rio', 'Faro');
INSERT INTO appearance VALUES (1, 1), (1, 2), (2, 1), (3, 2), (3, 3);
"""


@pytest.mark.parametrize("text, expected, each", [
    ("What are the names of bands that appeared at festivals in Faro and Porto?", ["Ash", "Oak"], True),
    ("What are the names of bands that appeared at festivals in Faro or Porto?", ["Ash", "Elm", "Oak"], False),
])
def test_values_of_records_joined_through_link_records(sample_host, sentence, tmp_path, session, dw_log, text,
                                                       expected, each):
    """The related records are joined through the records that hold the keys of both (the appearances)."""
    connector = sqlite_connector(session, tmp_path / "festivals.sqlite", "festivals", FESTIVALS)
    command, frame, chosen = answer(sentence, text, connector)
    assert ("EXISTS" in command) == each, command
    assert frame is not None and sorted(frame[frame.columns[0]].tolist()) == expected, (command, frame)


def test_a_name_held_by_two_joined_columns(sample_host, sentence, tmp_path, session, dw_log):
    """A code both a template and its kind hold, joined by the command's key pair: either is the column."""
    papers = sqlite_connector(session, tmp_path / "papers.sqlite", "papers", """
CREATE TABLE kind (kind_code VARCHAR(8) PRIMARY KEY, kind_description VARCHAR(40));
CREATE TABLE template (template_id INTEGER PRIMARY KEY, kind_code VARCHAR(8) REFERENCES kind(kind_code), version INTEGER);
CREATE TABLE paper (paper_id INTEGER PRIMARY KEY, paper_name VARCHAR(40) NOT NULL,
                    template_id INTEGER REFERENCES template(template_id));
INSERT INTO kind VALUES ('PPT', 'Presentation'), ('CV', 'Resume'), ('BK', 'Book');
INSERT INTO template VALUES (1, 'PPT', 1), (2, 'CV', 1), (3, 'PPT', 2), (4, 'BK', 1);
INSERT INTO paper VALUES (1, 'Intro', 1), (2, 'Ana CV', 2), (3, 'Sales', 3), (4, 'Novel', 4), (5, 'Pitch', 3);
""")
    command, frame, chosen = answer(sentence, "Count the number of papers that use the PPT template kind.", papers)
    assert "'PPT'" in command and int(frame.iloc[0, 0]) == 3, (command, frame)


@pytest.mark.parametrize("backend", ["postgres", "mariadb"])
def test_related_values_on_postgresql_and_mariadb(sample_host, sentence, session, dw_log, backend, request):
    connector = server_connector(session, request, backend, "test_radio", RADIO)
    for text, sql in EACH[:1] + EACH[2:] + QUOTED + NAMES[:1]:
        command, frame, chosen = answer(sentence, text, connector)
        assert "EXISTS" in command, command
        _check(command, frame, sql)
