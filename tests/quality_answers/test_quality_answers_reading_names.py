"""How a sentence's words are read against a schema's names, end to end on SQLite connectors: column
names written in a list of attributes are those attributes whatever the tagger made of their words
("the reference, delivered on and cost of each shipment": a participle in a column name); a sentence's
first word that the tagger reads as a verb is the plural noun of the table it spells ("plays per
playwright"); of two foreign keys between the same tables, each role joins through its own key, the
one whose words the sentence says ("per departure airport", "with their sender"); and a query that ran
and matched nothing is an empty answer the user is told of, not a missing one."""
from __future__ import annotations

import shutil
import sqlite3
from pathlib import Path

import pytest
import sqlalchemy as sa

from quality2_support import answering  # noqa: F401  (fixture)

LOGISTICS = Path(__file__).resolve().parents[1] / "data" / "logistics" / "logistics.sqlite"

LEAGUE_SCHEMA = """
CREATE TABLE teams (id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT);
CREATE TABLE matches (id INTEGER PRIMARY KEY, home_team_id INTEGER REFERENCES teams(id),
                      away_team_id INTEGER REFERENCES teams(id), played_on DATE, home_goals INTEGER,
                      away_goals INTEGER);
CREATE TABLE airports (id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT);
CREATE TABLE flights (id INTEGER PRIMARY KEY, code TEXT NOT NULL UNIQUE,
                      departure_airport_id INTEGER REFERENCES airports(id),
                      arrival_airport_id INTEGER REFERENCES airports(id), departs_on DATE);
CREATE TABLE users (id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT);
CREATE TABLE messages (id INTEGER PRIMARY KEY, subject TEXT, sender_id INTEGER REFERENCES users(id),
                       recipient_id INTEGER REFERENCES users(id), sent_on DATE);
CREATE TABLE plays (id INTEGER PRIMARY KEY, title TEXT NOT NULL, playwright TEXT, premiered_on DATE,
                    acts INTEGER);
"""


def _make_league(path):
    """A small schema of several domains whose names trip the tagger or repeat a pair of tables."""
    db = sqlite3.connect(path)
    db.executescript(LEAGUE_SCHEMA)
    db.executemany("INSERT INTO teams VALUES (?,?,?)",
                   [(1, "Red Lions", "Leeds"), (2, "Blue Sharks", "Porto"), (3, "Green Owls", "Ghent")])
    # Home and away differ in number per team, so that a join through the wrong key shows.
    db.executemany("INSERT INTO matches VALUES (?,?,?,?,?,?)",
                   [(1, 1, 2, "2024-01-10", 2, 1), (2, 1, 3, "2024-01-17", 0, 0), (3, 1, 2, "2024-02-03", 1, 3),
                    (4, 2, 3, "2024-02-10", 4, 2), (5, 3, 1, "2024-03-02", 1, 1)])
    db.executemany("INSERT INTO airports VALUES (?,?,?)",
                   [(1, "Schiphol", "Amsterdam"), (2, "Heathrow", "London"), (3, "Barajas", "Madrid")])
    db.executemany("INSERT INTO flights VALUES (?,?,?,?,?)",
                   [(1, "KL101", 1, 2, "2024-05-01"), (2, "BA202", 2, 1, "2024-05-02"), (3, "IB303", 3, 1, "2024-05-03"),
                    (4, "KL404", 1, 3, "2024-05-04"), (5, "KL505", 1, 2, "2024-05-05"), (6, "IB606", 3, 2, "2024-05-06")])
    db.executemany("INSERT INTO users VALUES (?,?,?)", [(1, "Ada", "Moreau"), (2, "Bruno", "Lindqvist"),
                                                       (3, "Chloe", "Okafor")])
    db.executemany("INSERT INTO messages VALUES (?,?,?,?,?)",
                   [(1, "Lunch", 1, 2, "2024-02-01"), (2, "Budget", 2, 3, "2024-02-02"), (3, "Trip", 3, 1, "2024-02-03"),
                    (4, "Invoice", 1, 3, "2024-02-04"), (5, "Hello", 1, 2, "2024-02-05")])
    db.executemany("INSERT INTO plays VALUES (?,?,?,?,?)",
                   [(1, "Hamlet", "Shakespeare", "1609-01-01", 5), (2, "Medea", "Euripides", "0431-01-01", 1),
                    (3, "Nora", "Ibsen", "1879-12-21", 3), (4, "Ghosts", "Ibsen", "1882-05-20", 3)])
    db.commit()
    db.close()


def _connector(answering, alias, path):
    from kestrum.modules.nlp.models import DbConnector

    connector = DbConnector(database_alias=alias, database_server_type="Sqlite", database_name=str(path))
    answering.session.add(connector)
    answering.session.commit()
    return connector


@pytest.fixture
def logistics(answering, tmp_path):
    copy = tmp_path / "logistics.sqlite"
    shutil.copyfile(LOGISTICS, copy)
    return _connector(answering, "shipping", copy), copy


@pytest.fixture
def league(answering, tmp_path):
    path = tmp_path / "league.sqlite"
    _make_league(path)
    return _connector(answering, "league", path), path


def _ask_on(answering, connector, question):
    """(the commands that ran, flattened; the last published DataFrame or None; the answer's page)."""
    import kestrum.modules.nlp.nlp_chat_logic.quavel as quavel
    from kestrum.modules.nlp.models import NLSentence

    sentence = NLSentence(nl_sentence=question, nl_sentence_language="en")
    answering.session.add(sentence)
    answering.session.commit()
    lake = []
    result = quavel.parse_and_execute_actions_for_all_sentences(
        None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=lake, DbConnector_entity=connector)
    commands = [" ".join(s.sentence_executable_command.split()) for entry in result[1] for s in (entry or [])
                if s.sentence_executable_command]
    return commands, (lake[-1] if lake else None), str(result[0])


def _rows(path, sql):
    engine = sa.create_engine(f"sqlite:///{path}")
    try:
        with engine.connect() as c:
            return [tuple(r) for r in c.execute(sa.text(sql))]
    finally:
        engine.dispose()


def _bag(values):
    out = {}
    for v in values:
        key = None if v is None or (isinstance(v, float) and v != v) else str(v)
        out[key] = out.get(key, 0) + 1
    return out


def _has_columns_of(frame, expected_rows):
    """Each column of the expected rows is, as a bag of values, one of the frame's columns."""
    bags = [_bag(frame[c].tolist()) for c in frame.columns]
    return all(_bag(r[i] for r in expected_rows) in bags for i in range(len(expected_rows[0])))


# Column names in a list of attributes --------------------------------------------------------------

ATTRIBUTE_LISTS = [
    # sentence, columns the select list shows, expected rows, on the league schema
    ("list the reference, delivered on and cost of each shipment",
     ["shipments.reference", "shipments.delivered_on", "shipments.cost"],
     "SELECT reference, delivered_on, cost FROM shipments", False),
    # The tagger makes "plate number" the subject of "show" and "built" a participle.
    ("show the plate number, year built and model of each vehicle",
     ["vehicle.plate_number", "vehicle.year_built", "vehicle.model"],
     "SELECT plate_number, year_built, model FROM vehicle", False),
    # A verbless list whose only record's verb is a member's word.
    ("the reference, shipped on and status of the shipments",
     ["shipments.reference", "shipments.shipped_on", "shipments.status"],
     "SELECT reference, shipped_on, status FROM shipments", False),
    # Members the parse split into a noun and its modifiers ("name" with "full"), never filter values.
    ("list the full name and job title of each client", ["clients.full_name", "clients.job_title"],
     "SELECT full_name, job_title FROM clients", False),
    ("show the first name, last name and city of each driver",
     ["drivers.first_name", "drivers.last_name", "drivers.city"], "SELECT first_name, last_name, city FROM drivers",
     False),
    ("show the title, premiered on and playwright of each play",
     ["plays.title", "plays.premiered_on", "plays.playwright"],
     "SELECT title, premiered_on, playwright FROM plays", True),
]


@pytest.mark.parametrize("question, columns, sql, on_league", ATTRIBUTE_LISTS, ids=[c[0] for c in ATTRIBUTE_LISTS])
def test_column_names_in_a_list_of_attributes_are_those_attributes(answering, logistics, league, question, columns,
                                                                  sql, on_league):
    connector, path = league if on_league else logistics
    commands, frame, _ = _ask_on(answering, connector, question)
    assert len(commands) == 1, commands
    select = commands[0].split(" FROM ", 1)[0]
    assert " LIKE " not in commands[0], commands[0]
    for column in columns:
        assert column in select, (column, commands[0])
    expected = _rows(path, sql)
    assert frame is not None and len(frame) == len(expected)
    assert _has_columns_of(frame, expected)


SHARED_ATTRIBUTES = [
    # Several tables have a name (and a city): the one the list is "of", named in the singular.
    ("show the name and capacity of each warehouse", ["warehouses.name", "warehouses.capacity"],
     "SELECT name, capacity FROM warehouses", False),
    ("show the name, city and country of each warehouse", ["warehouses.name", "warehouses.city", "warehouses.country"],
     "SELECT name, city, country FROM warehouses", False),
    ("show the name and city of each airport", ["airports.name", "airports.city"], "SELECT name, city FROM airports",
     True),
]


@pytest.mark.parametrize("question, columns, sql, on_league", SHARED_ATTRIBUTES,
                         ids=[c[0] for c in SHARED_ATTRIBUTES])
def test_an_attribute_several_tables_have_is_the_one_of_the_noun_named(answering, logistics, league, question,
                                                                       columns, sql, on_league):
    connector, path = league if on_league else logistics
    commands, frame, _ = _ask_on(answering, connector, question)
    select, rest = commands[-1].split(" FROM ", 1)
    for column in columns:
        assert column in select, (column, commands[-1])
    assert " JOIN " not in rest and "WHERE" not in rest, commands[-1]
    expected = _rows(path, sql)
    assert frame is not None and len(frame) == len(expected)
    assert _has_columns_of(frame, expected)


def test_a_participle_with_its_own_bound_stays_a_condition(answering, logistics):
    """Outside a list, a column name's participle keeps its reading: the date it governs bounds it."""
    connector, path = logistics
    commands, frame, _ = _ask_on(answering, connector, "list the reference and cost of shipments delivered in March 2024")
    command = commands[-1]
    assert "shipments.delivered_on >= '2024-03-01'" in command and "shipments.cost" in command, command
    expected = _rows(path, "SELECT reference FROM shipments WHERE delivered_on >= '2024-03-01' "
                           "AND delivered_on < '2024-04-01'")
    assert frame is not None and len(frame) == len(expected)


# A table's plural noun tagged as a verb --------------------------------------------------------------

NOUNS_AS_VERBS = [
    # The tagger reads "plays" as the verb of both sentences.
    ("plays premiered before 1800", "SELECT title FROM plays WHERE premiered_on < '1800-01-01'"),
    ("plays per playwright", "SELECT title, playwright FROM plays"),
    ("plays written by Ibsen", "SELECT title FROM plays WHERE playwright = 'Ibsen'"),
]


@pytest.mark.parametrize("question, sql", NOUNS_AS_VERBS, ids=[c[0] for c in NOUNS_AS_VERBS])
def test_a_tables_plural_noun_tagged_as_a_verb_names_the_table(answering, league, question, sql):
    connector, path = league
    commands, frame, _ = _ask_on(answering, connector, question)
    assert commands and all(" FROM plays" in c for c in commands), commands
    expected = _rows(path, sql)
    assert frame is not None and len(frame) == len(expected)
    assert _has_columns_of(frame, expected)


def test_the_noun_reading_drops_the_verb_record(answering, league):
    """The first word read as a verb gives no record of its own beside the sentence's real verb."""
    import kestrum.modules.nlp.nlp_chat_logic.grellin as grellin
    import kestrum.modules.nlp.nlp_chat_logic.ostrin as ostrin
    import kestrum.modules.nlp.nlp_chat_logic.vinsk as vinsk
    from kestrum.modules.nlp.models import NLSentence

    connector, _ = league
    text = "plays premiered before 1800"
    sentence = NLSentence(nl_sentence=text, nl_sentence_language="en")
    answering.session.add(sentence)
    answering.session.commit()
    items, _, locale = vinsk.parse_NL_sentence_into_SVO_structures(None, sentence, text, None, None)
    svos = items[0]["SVO_sub_sentences_structures_in_a_sentence"]
    assert [r.verbs for r in svos] == [["plays"], ["premiered"]]
    attributes = grellin.grellin_data_model_from_db(connector, locale=locale)[1]
    read = ostrin.read_attribute_lists_of_sentence(list(svos), attributes, connector, sentence)
    assert [r.verbs for r in read] == [["premiered"]]
    assert read[0].subjects == ["plays"]


# Two foreign keys between the same tables ------------------------------------------------------------

ROLE_JOINS = [
    # sentence, the join condition, expected rows (SQL)
    ("count the flights per departure airport", "flights.departure_airport_id = airports.id",
     "SELECT a.name, count(*) FROM flights f JOIN airports a ON a.id = f.departure_airport_id GROUP BY a.id"),
    ("count the flights per arrival airport", "flights.arrival_airport_id = airports.id",
     "SELECT a.name, count(*) FROM flights f JOIN airports a ON a.id = f.arrival_airport_id GROUP BY a.id"),
    ("how many matches per home team", "matches.home_team_id = teams.id",
     "SELECT t.name, count(*) FROM matches m JOIN teams t ON t.id = m.home_team_id GROUP BY t.id"),
    ("count the matches per away team", "matches.away_team_id = teams.id",
     "SELECT t.name, count(*) FROM matches m JOIN teams t ON t.id = m.away_team_id GROUP BY t.id"),
    ("list the flights departing from Heathrow", "departure_airport_id",
     "SELECT f.code FROM flights f JOIN airports a ON a.id = f.departure_airport_id WHERE a.name = 'Heathrow'"),
    # A key asked for by its role shows the record it refers to, joined through it.
    ("show the messages with their sender", "messages.sender_id = users.id",
     "SELECT m.id, u.first_name, u.last_name FROM messages m JOIN users u ON u.id = m.sender_id"),
    ("show the messages with their recipient", "messages.recipient_id = users.id",
     "SELECT m.id, u.first_name, u.last_name FROM messages m JOIN users u ON u.id = m.recipient_id"),
    ("list the matches with their away team", "matches.away_team_id = teams.id",
     "SELECT m.id, t.name FROM matches m JOIN teams t ON t.id = m.away_team_id"),
]


@pytest.mark.parametrize("question, join, sql", ROLE_JOINS, ids=[c[0] for c in ROLE_JOINS])
def test_each_role_joins_through_its_own_foreign_key(answering, league, question, join, sql):
    connector, path = league
    commands, frame, _ = _ask_on(answering, connector, question)
    command = commands[-1]
    assert join in command, command
    expected = _rows(path, sql)
    assert frame is not None and len(frame) == len(expected)
    assert _has_columns_of(frame, expected)


def test_a_key_said_as_a_key_stays_the_key(answering, league):
    connector, path = league
    commands, frame, _ = _ask_on(answering, connector, "show the sender id of each message")
    assert "messages.sender_id" in commands[-1] and "users" not in commands[-1], commands
    assert sorted(frame["sender_id"].tolist()) == sorted(r[0] for r in _rows(path, "SELECT sender_id FROM messages"))


# A query that matched nothing -------------------------------------------------------------------------

def test_a_query_that_matched_nothing_is_an_empty_answer(answering, logistics):
    """A client who sent nothing: the filter is on the client's full name through the shipment's client,
    the query runs, no dataset is published and the card says that nothing was found."""
    connector, path = logistics
    assert _rows(path, "SELECT count(*) FROM clients WHERE full_name = 'Agnes Girard'") == [(1,)]
    commands, frame, page = _ask_on(answering, connector, "list the shipments of Agnes Girard")
    command = commands[-1]
    assert "shipments.client_id" in command and "LOWER(clients.full_name) LIKE LOWER( 'Agnes Girard' )" in command
    assert _rows(path, command) == []
    assert frame is None
    assert "No results found for this ask. (1)." in page
