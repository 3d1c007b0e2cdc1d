"""A value named in a sentence filters the attribute whose stored values hold it, on a connector as on
the host: every text column of the connector is a candidate (the sentence's entity types first), a whole
stored value wins over a value that merely contains the words, a person's full name is found across a
first-name and a last-name column of one record, and a value of a related entity type lands on that type
and joins it. The joining words of a sentence (from, in, for, by, of, with) are never values."""
from __future__ import annotations

import re
import sqlite3

import pytest

from quality_support import answer

# Literals no condition may carry: the sentence's joining words.
JOINING = ("from", "in", "for", "by", "of", "with", "to", "who", "which", "the")


def _literals(command):
    return [m.lower() for m in re.findall(r"'((?:[^']|'')*)'", command)]


def _no_joining_word_values(command):
    literals = [lit.strip("%") for lit in _literals(command)]
    assert not [w for w in JOINING if w in literals], command


def _ask(session, text, connector):
    """The whole answering pipeline: (the commands that ran, joined, and the last answer's rows)."""
    import kestrum.modules.nlp.nlp_chat_logic.quavel as quavel
    from kestrum.modules.nlp.models import NLSentence

    sentence = NLSentence(nl_sentence=text, nl_sentence_language="en")
    session.add(sentence)
    session.commit()
    lake = []
    result = quavel.parse_and_execute_actions_for_all_sentences(
        None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=lake,
        DbConnector_entity=connector)
    commands = [s.sentence_executable_command or "" for entry in result[1] for s in (entry or [])]
    return "\n".join(commands), (lake[-1] if lake else None)


def _count(path, sql):
    with sqlite3.connect(path) as c:
        return c.execute(sql).fetchone()[0]


CHINOOK_CASES = [
    # A whole multi-word value of a column no classification lists.
    ("customers who work for Google Inc.", "SELECT count(*) FROM Customer WHERE Company = 'Google Inc.'",
     "google inc."),
    # A full name across the first and last name of a related entity type, which the query joins.
    ("customers served by Margaret Park",
     "SELECT count(*) FROM Customer c JOIN Employee e ON e.EmployeeId = c.SupportRepId "
     "WHERE e.FirstName = 'Margaret' AND e.LastName = 'Park'", "park"),
    ("show the invoices of Leonie Köhler",
     "SELECT count(*) FROM Invoice i JOIN Customer c ON c.CustomerId = i.CustomerId "
     "WHERE c.FirstName = 'Leonie' AND c.LastName = 'Köhler'", "leonie"),
    # The stored value itself, not the longer ones that hold it ("Protected AAC audio file").
    ("list the tracks whose media type is AAC audio file",
     "SELECT count(*) FROM Track t JOIN MediaType m ON m.MediaTypeId = t.MediaTypeId WHERE m.Name = 'AAC audio file'",
     "aac audio file"),
    ("employees who live in Lethbridge", "SELECT count(*) FROM Employee WHERE City = 'Lethbridge'", "lethbridge"),
    ("customers from Prague", "SELECT count(*) FROM Customer WHERE City = 'Prague'", "prague"),
]


@pytest.mark.parametrize("chinook", ["sqlite", "postgres", "mariadb"], indirect=True)
@pytest.mark.parametrize("text, sql, literal", CHINOOK_CASES)
def test_a_named_value_filters_a_connector_on_every_server(sample_host, sentence, chinook, chinook_sqlite_file,
                                                           dw_log, text, sql, literal):
    command, frame, chosen = answer(sentence, text, chinook)
    assert chosen is chinook
    expected = _count(chinook_sqlite_file, sql)
    assert 0 < expected == len(frame), command
    # The value is asked for whole, as a literal of the connector's dialect, with no wildcard.
    assert literal in _literals(command), command
    _no_joining_word_values(command)


def test_a_column_over_the_cap_is_still_searched(sample_host, sentence, chinook_sqlite_file, session, workdir,
                                                 dw_log):
    """With a cap below a column's distinct values the column is asked by a query instead."""
    from kestrum.modules.nlp.models import DbConnector
    import kestrum.modules.nlp.nlp_chat_logic.ostrin as ostrin

    (workdir / "dw_config.ini").write_text("[nlp]\nattribute_value_search_max_distinct_count = 3\n")
    ostrin._value_search_column_values.clear()
    row = DbConnector(database_alias="chinook_capped", database_priority=0.0, database_server_type="Sqlite",
                      database_name=str(chinook_sqlite_file))
    session.add(row)
    session.commit()
    command, frame, chosen = answer(sentence, "customers who work for Google Inc.", row)
    assert len(frame) == 1 and "google inc." in _literals(command), command
    kept = [v for k, v in ostrin._value_search_column_values.items() if k[1] == "Customer" and k[2] == "Company"]
    assert kept and kept[0][1] is None  # over the cap: nothing kept in memory
    # The cap raised again: the column's values are read and kept at once, not when the entry expires.
    (workdir / "dw_config.ini").write_text("[nlp]\nattribute_value_search_max_distinct_count = 1000\n")
    command, frame, chosen = answer(sentence, "customers who work for Google Inc.", row)
    assert len(frame) == 1, command
    kept = [v for k, v in ostrin._value_search_column_values.items() if k[1] == "Customer" and k[2] == "Company"]
    assert any(entry[1] is not None and "Google Inc." in entry[1][0] for entry in kept)


@pytest.mark.parametrize("text, sql", [
    # A word qualifying the noun, and a subject's verb, that are stored values of the entity's own text.
    ("list the cancelled orders", "SELECT count(*) FROM sales_order WHERE status = 'cancelled'"),
    ("how many orders were cancelled", None),
    ("which orders are pending", "SELECT count(*) FROM sales_order WHERE status = 'pending'"),
])
def test_a_stored_value_qualifying_the_noun_filters_the_host(sample_host, sentence, dw_log, text, sql):
    import sqlalchemy as sa

    command, frame, chosen = answer(sentence, text)
    where = command.split("WHERE", 1)[1] if "WHERE" in command else ""
    assert "sales_order.status" in where, command
    with sample_host.connect() as c:
        if sql is None:
            expected = c.execute(sa.text("SELECT count(*) FROM sales_order WHERE status = 'cancelled'")).scalar()
            assert frame.iloc[0, 0] == expected, command
        else:
            assert 0 < c.execute(sa.text(sql)).scalar() == len(frame), command


@pytest.mark.parametrize("text, sql, column", [
    # A value of a related entity type's attribute that no classification lists: the customer's name.
    ("show the orders of Julia Costa",
     "SELECT count(*) FROM sales_order o JOIN customer c ON c.eid = o.customer_eid WHERE c.name = 'Julia Costa'",
     "customer.name"),
    ("list the customers in Germany", "SELECT count(*) FROM customer WHERE country = 'Germany'", "customer.country"),
])
def test_a_named_value_of_any_text_attribute_filters_the_host(sample_host, sentence, dw_log, text, sql, column):
    import sqlalchemy as sa

    command, frame, chosen = answer(sentence, text)
    assert column in command.split("WHERE", 1)[1], command
    with sample_host.connect() as c:
        assert 0 < c.execute(sa.text(sql)).scalar() == len(frame), command
    _no_joining_word_values(command)


def test_a_replaced_list_function_is_the_one_the_parse_asks(sample_host, sentence, dw_log, monkeypatch):
    """The query parse makes its lists without repeats through the module's dw_unique_list: a
    replacement is asked in its place, and one that does the same gives the same command."""
    import kestrum.modules.nlp.nlp_chat_logic.ostrin as ostrin

    text = "list the customers in Germany"
    own_command, _, _ = answer(sentence, text)
    real, calls = ostrin.dw_unique_list, []
    monkeypatch.setattr(ostrin, "dw_unique_list", lambda items: calls.append(1) or real(items))
    command, frame, _ = answer(sentence, text)
    assert calls and command == own_command and len(frame) > 0


# A small shipping schema whose names repeat: first names and last names recur in other combinations,
# a status is a phrase, a company's name holds another's, and a city is a courier's, a client's and a
# destination.
LOGISTICS_ROWS = """
CREATE TABLE courier (id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, city TEXT);
CREATE TABLE clients (id INTEGER PRIMARY KEY, company TEXT, city TEXT);
CREATE TABLE deliveries (id INTEGER PRIMARY KEY, code TEXT, state TEXT, destination TEXT,
                       courier_id INTEGER REFERENCES courier(id),
                       client_id INTEGER REFERENCES clients(id));
INSERT INTO courier VALUES (1, 'Ana', 'Silva', 'Lisbon'), (2, 'Ana', 'Moreau', 'Lyon'), (3, 'Luc', 'Silva', 'Lyon');
INSERT INTO clients VALUES (1, 'North Star Trading', 'Ghent'), (2, 'North Star', 'Lyon'),
                           (3, 'Blue Harbour', 'Ghent');
INSERT INTO deliveries VALUES
  (1, 'D-1', 'on hold', 'Ghent', 1, 1), (2, 'D-2', 'delivered', 'Lyon', 1, 2), (3, 'D-3', 'on hold', 'Lyon', 2, 3),
  (4, 'D-4', 'lost', 'Ghent', 3, 1), (5, 'D-5', 'delivered', 'Lisbon', 3, 2), (6, 'D-6', 'delivered', 'Ghent', 2, 3),
  (7, 'D-7', 'lost', 'Lisbon', 1, 3);
"""


@pytest.fixture
def deliveries(tmp_path, session):
    from kestrum.modules.nlp.models import DbConnector

    path = tmp_path / "deliveries.sqlite"
    with sqlite3.connect(path) as c:
        c.executescript(LOGISTICS_ROWS)
    row = DbConnector(database_alias="deliveries", database_priority=0.0, database_server_type="Sqlite",
                      database_name=str(path))
    session.add(row)
    session.commit()
    session.refresh(row)
    return row, path


@pytest.mark.parametrize("text, sql, literals", [
    # One record holds both names: not Ana Moreau's, nor Luc Silva's deliveries.
    ("deliveries handled by Ana Silva",
     "SELECT count(*) FROM deliveries d JOIN courier c ON c.id = d.courier_id "
     "WHERE c.first_name = 'Ana' AND c.last_name = 'Silva'", {"ana", "silva"}),
    # A status said in two words is found whole; "in" before it no joining word of the condition.
    ("which deliveries are on hold", "SELECT count(*) FROM deliveries WHERE state = 'on hold'", {"on hold"}),
    ("list the lost deliveries", "SELECT count(*) FROM deliveries WHERE state = 'lost'", {"lost"}),
    # The whole company, not the longer one that holds its words.
    ("deliveries of North Star",
     "SELECT count(*) FROM deliveries d JOIN clients a ON a.id = d.client_id "
     "WHERE a.company = 'North Star'", {"north star"}),
    # The sentence's own entity type first: a delivery's destination, not a courier's city.
    ("deliveries to Lisbon", "SELECT count(*) FROM deliveries WHERE destination = 'Lisbon'", {"lisbon"}),
    # Of two entity types that both store the value, the one whose noun the value follows.
    ("couriers of deliveries to Lyon",
     "SELECT count(*) FROM deliveries d JOIN courier c ON c.id = d.courier_id WHERE d.destination = 'Lyon'", {"lyon"}),
    ("deliveries of couriers in Lisbon",
     "SELECT count(*) FROM deliveries d JOIN courier c ON c.id = d.courier_id WHERE c.city = 'Lisbon'", {"lisbon"}),
    # "clients" is a packaged synonym of a Customer entity type, which this database does not have.
    ("clients from Ghent", "SELECT count(*) FROM clients WHERE city = 'Ghent'", {"ghent"}),
])
def test_a_named_value_on_a_small_connector(sample_host, session, deliveries, dw_log, text, sql, literals):
    connector, path = deliveries
    command, frame = _ask(session, text, connector)
    assert frame is not None, command
    expected = _count(path, sql)
    assert 0 < expected == len(frame), command
    assert literals <= set(_literals(command)), command
    _no_joining_word_values(command)


def test_a_full_name_no_record_holds_is_no_condition_on_two_columns(sample_host, session, deliveries, dw_log):
    """Ana and Silva are stored, but no courier is both: the name is not split across the columns."""
    connector, path = deliveries
    commands, frame = _ask(session, "deliveries handled by Luc Moreau", connector)
    assert not {"luc", "moreau"} <= set(_literals(commands)), commands


@pytest.mark.parametrize("names, expected", [
    (["invoice_line", "tracks"], "tracks"),  # the schema's own table, not the synonym's absent Track
    (["invoice_line", "genre"], "Track"),    # nothing of the schema matches: the synonym's answer stands
])
def test_a_synonym_of_an_absent_entity_type_hides_no_schema_name(dw_log, names, expected):
    import importlib

    import pandas as pd

    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    types = pd.DataFrame({"ENTITY_TYPE_NAME": names, "ENTITY_TYPE_NAME_LOCALE": names})
    synonyms = pd.DataFrame({"term": ["Track"], "synonym": ["track"], "keyword_type": ["entity_type"],
                             "interpretation": [""]})
    element, probability = ostrin.determine_SO_entity_type_in_schema("track", [[]], types, "Object", 80, synonyms)
    assert element.schema_entity_type_name == expected


@pytest.mark.parametrize("cap", ["1000", "3"])
@pytest.mark.parametrize("entity, word, expected", [
    ("Order", "so-10006", ("reference", "SO-10006")),  # a code, case aside
    ("Order", "cancelled", ("status", "cancelled")),
    ("Customer", "Julia Costa", ("name", "Julia Costa")),
    ("Customer", "Julia", None),                       # only whole stored values
    ("Order", "10006", None),                          # a number is no text value
])
def test_the_stored_whole_value_of_a_host_attribute(sample_host, workdir, dw_log, cap, entity, word, expected):
    """Read from the cached distinct values, or, over the cap, by one statement with the word bound."""
    import importlib

    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    (workdir / "dw_config.ini").write_text(f"[nlp]\nattribute_value_search_max_distinct_count = {cap}\n")
    ostrin._value_search_column_values.clear()
    types, attributes, relations = grellin.grellin_data_model_in_memory_db(None, None, None)
    assert ostrin._stored_whole_value(entity, word, attributes, None) == expected


def test_a_host_column_over_the_cap_is_asked_once_per_word_within_the_time_to_live(sample_host, workdir, dw_log,
                                                                                   monkeypatch):
    """Each word a sentence tries on a column too large to keep is one statement, kept as long as the
    column's values would be: the same word asks again only once the entry expired."""
    import importlib

    import sqlalchemy as sa
    from corvane_framework.db import get_engine

    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    (workdir / "dw_config.ini").write_text("[nlp]\nattribute_value_search_max_distinct_count = 3\n")
    ostrin._value_search_column_values.clear()
    types, attributes, relations = grellin.grellin_data_model_in_memory_db(None, None, None)
    asked = []

    def count(conn, cursor, statement, parameters, context, executemany):
        if "lower(" in statement.lower():
            asked.append(parameters)

    sa.event.listen(get_engine(), "before_cursor_execute", count)
    try:
        seen = []
        for _ in range(2):
            assert ostrin._stored_whole_value("Customer", "Julia Costa", attributes, None) == ("name", "Julia Costa")
            assert ostrin._stored_whole_value("Customer", "Nobody Here", attributes, None) is None
            seen.append(len(asked))
        kept = len(asked)
        assert seen[0] > 0 and seen[1] == seen[0], asked
        monkeypatch.setattr(ostrin, "_ATTRIBUTE_VALUE_SYNONYM_CACHE_TTL_SECONDS", -1)
        ostrin._value_search_column_values.clear()
        assert ostrin._stored_whole_value("Customer", "Julia Costa", attributes, None) == ("name", "Julia Costa")
        assert ostrin._stored_whole_value("Customer", "Julia Costa", attributes, None) == ("name", "Julia Costa")
        assert len(asked) >= kept + 2  # expired at once: asked each time
    finally:
        sa.event.remove(get_engine(), "before_cursor_execute", count)
