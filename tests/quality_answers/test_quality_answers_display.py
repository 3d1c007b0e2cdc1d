"""What a row is shown by, which database a table's own name picks, and what the answer card shows
first: through the whole pipeline on the sample host, on Chinook and on a small depot database of
the test's own (people with first and last names, codes that are not declared unique, categorical
columns beside free text, a table with nothing but categories)."""
from __future__ import annotations

import re
import sqlite3
from collections import Counter

import pytest

from quality2_support import answering, ask, rows  # noqa: F401  (fixture)

CITIES = ["Lyon", "Porto", "Turin"]


def _depot(path):
    db = sqlite3.connect(path)
    db.executescript("""
        CREATE TABLE couriers (id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, city TEXT,
                               badge_number TEXT, start_date DATE);
        CREATE TABLE crates (id INTEGER PRIMARY KEY, colour TEXT, serial TEXT, max_stack_count INTEGER,
                             courier_id INTEGER REFERENCES couriers(id));
        CREATE TABLE tickets (id INTEGER PRIMARY KEY, category TEXT, summary TEXT);
        CREATE TABLE readings (id INTEGER PRIMARY KEY, status TEXT, value REAL);
        CREATE TABLE members (id INTEGER PRIMARY KEY, country TEXT, member_name TEXT);
        CREATE TABLE buyers (id INTEGER PRIMARY KEY, city TEXT, full_name TEXT);
    """)
    firsts = ["Ana", "Jan", "Ana", "Lea", "Jan", "Tom"]
    lasts = ["Silva", "Berg", "Costa", "Berg", "Moreau", "Silva"]
    db.executemany("INSERT INTO couriers VALUES (?, ?, ?, ?, ?, ?)",
                   [(i + 1, f, l, CITIES[i % 3], f"B{40 + i}", f"2020-0{i + 1}-15")
                    for i, (f, l) in enumerate(zip(firsts, lasts))])
    db.executemany("INSERT INTO crates VALUES (?, ?, ?, ?, ?)",
                   [(i + 1, ["red", "blue"][i % 2], f"CR-{1000 + 7 * i}", 3 + i % 4, i % 6 + 1) for i in range(30)])
    db.executemany("INSERT INTO tickets VALUES (?, ?, ?)",
                   [(i + 1, ["billing", "damage", "delay"][i % 3], f"ticket about case {i} of {i % 4}")
                    for i in range(24)])
    db.executemany("INSERT INTO readings VALUES (?, ?, ?)",
                   [(i + 1, ["ok", "high", "low"][i % 3], 10.0 + i) for i in range(20)])
    db.executemany("INSERT INTO members VALUES (?, ?, ?)",
                   [(i + 1, ["France", "Spain"][i % 2], f"Member {chr(65 + i)}") for i in range(12)])
    db.executemany("INSERT INTO buyers VALUES (?, ?, ?)",
                   [(i + 1, CITIES[i % 3], f"Buyer {chr(65 + i)} Person") for i in range(7)])
    db.commit()
    db.close()


@pytest.fixture
def depot(answering, tmp_path):
    from kestrum.modules.nlp.models import DbConnector

    path = tmp_path / "depot.sqlite"
    _depot(path)
    connector = DbConnector(database_alias="depot", database_server_type="Sqlite", database_name=str(path))
    answering.session.add(connector)
    answering.session.commit()
    return connector, path


def _ask_depot(answering, depot, question):
    import kestrum.modules.nlp.nlp_chat_logic.quavel as quavel
    from kestrum.modules.nlp.models import NLSentence

    connector, _ = depot
    sentence = NLSentence(nl_sentence=question, nl_sentence_language="en")
    answering.session.add(sentence)
    answering.session.commit()
    lake = []
    result = quavel.parse_and_execute_actions_for_all_sentences(
        None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=lake, DbConnector_entity=connector)
    commands = [s.sentence_executable_command for entry in result[1] for s in (entry or [])]
    return commands, (lake[-1] if lake else None), result[6]


def _depot_rows(depot, sql):
    db = sqlite3.connect(depot[1])
    try:
        return [tuple(r) for r in db.execute(sql)]
    finally:
        db.close()


def _columns(frame):
    return [Counter(frame[c].tolist()) for c in frame.columns]


@pytest.mark.parametrize("question, shown, not_shown", [
    # A person: both names (each alone repeats).
    ("list the couriers", ["first_name", "last_name"], ["city"]),
    # A code whose values are all distinct, though not declared unique, over a two-colour column.
    ("show all crates", ["serial"], ["colour"]),
    # No name or code: the free text whose values tell the rows apart, not the category.
    ("show the tickets", ["summary"], ["category"]),
    # Nothing but a category and a number: the key.
    ("list the readings", ["id"], ["status"]),
    # The table's own name column comes before a categorical column placed before it.
    ("list the members", ["member_name"], ["country"]),
])
def test_a_row_is_shown_by_its_identifying_columns(answering, depot, question, shown, not_shown):
    table = question.split()[-1]
    commands, frame, chosen = _ask_depot(answering, depot, question)
    assert chosen is depot[0], commands
    assert frame is not None and len(frame) == len(_depot_rows(depot, f"SELECT id FROM {table}")), commands
    columns = _columns(frame)
    for column in shown:
        assert Counter(r[0] for r in _depot_rows(depot, f"SELECT {column} FROM {table}")) in columns, commands
    for column in not_shown:
        assert Counter(r[0] for r in _depot_rows(depot, f"SELECT {column} FROM {table}")) not in columns, commands


@pytest.mark.parametrize("question, expected", [
    ("list every buyer", 7),          # the host's synonyms make "buyer" a word for its customers
    ("how many buyers are there", 7),
])
def test_the_callers_table_of_that_name_answers_over_a_synonym_of_another_database(answering, depot, question,
                                                                                 expected):
    commands, frame, chosen = _ask_depot(answering, depot, question)
    assert chosen is depot[0], commands
    assert all("buyers" in c for c in commands), commands
    if question.startswith("how many"):
        assert frame.iloc[0, 0] == expected
    else:
        assert len(frame) == expected
        assert Counter(r[0] for r in _depot_rows(depot, "SELECT full_name FROM buyers")) in _columns(frame)


@pytest.mark.parametrize("question, sql", [
    # Chinook's people by both their names; an invoice, which has no identifying text, by its key.
    ("show the employees", ["SELECT FirstName FROM Employee", "SELECT LastName FROM Employee"]),
    ("list the customers of Chinook", ["SELECT FirstName FROM Customer", "SELECT LastName FROM Customer"]),
    ("list the invoices", ["SELECT InvoiceId FROM Invoice"]),
])
def test_chinook_rows_are_shown_by_names_or_their_key(answering, question, sql):
    commands, frame, chosen = ask(answering, question.replace(" of Chinook", ""), on_chinook=True)
    assert frame is not None, commands
    columns = _columns(frame)
    for one in sql:
        expected = rows(answering, one, on_chinook=True)
        assert len(frame) == len(expected), commands
        assert Counter(r[0] for r in expected) in columns, commands


def _front_of_first_card(html):
    at = html.find('class="front"')
    assert at >= 0
    return html[at:at + 3000]


@pytest.mark.parametrize("question, front", [
    ("plot the number of customers per city", "chart"),
    ("chart the total amount of orders per status", "chart"),
    ("show the number of customers per city", "table"),
])
def test_a_chart_question_shows_its_chart_first_and_a_table_question_its_table(answering, question, front):
    import kestrum.modules.nlp.nlp_chat_logic.quavel as quavel
    from kestrum.modules.nlp.models import NLSentence

    sentence = NLSentence(nl_sentence=question, nl_sentence_language="en")
    answering.session.add(sentence)
    answering.session.commit()
    result = quavel.parse_and_execute_actions_for_all_sentences(
        None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=[])
    face = _front_of_first_card(result[0])
    is_chart = bool(re.search(r"Show/Hide Chart", face))
    is_table = "dw_dash_table" in face
    assert (is_chart, is_table) == ((True, False) if front == "chart" else (False, True)), face[:400]


@pytest.mark.parametrize("question, table, columns", [
    # The plural of a snake_case name's last word, no value filter on the word.
    ("list the badge numbers of couriers", "couriers", ["badge_number"]),
    # A name that starts with an aggregate word is the attribute, not its maximum.
    ("show the max stack count of crates", "crates", ["max_stack_count"]),
    # Several attributes after a noun with no verb, each shown.
    ("couriers with their start date and badge number", "couriers", ["start_date", "badge_number"]),
])
def test_identifier_words_name_their_attribute_as_a_whole(answering, depot, question, table, columns):
    commands, frame, chosen = _ask_depot(answering, depot, question)
    assert chosen is depot[0], commands
    assert not any("MAX(" in c or " LIKE " in c for c in commands), commands
    assert frame is not None and len(frame) == len(_depot_rows(depot, f"SELECT id FROM {table}")), commands
    found = _columns(frame)
    for column in columns:
        assert Counter(r[0] for r in _depot_rows(depot, f"SELECT {column} FROM {table}")) in found, commands


@pytest.mark.parametrize("question, on_chinook, sql", [
    ("show the unit prices of tracks", True, ["SELECT UnitPrice FROM Track"]),
    ("list the products with their unit price and stock quantity", False,
     ["SELECT unit_price FROM product", "SELECT stock_quantity FROM product"]),
])
def test_camel_and_snake_case_names_on_chinook_and_the_host(answering, question, on_chinook, sql):
    commands, frame, _ = ask(answering, question, on_chinook=on_chinook)
    assert frame is not None, commands
    found = _columns(frame)
    for one in sql:
        expected = rows(answering, one, on_chinook=on_chinook)
        assert len(frame) == len(expected), commands
        assert Counter(r[0] for r in expected) in found, commands
