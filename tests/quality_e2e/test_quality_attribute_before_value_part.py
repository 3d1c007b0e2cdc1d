"""A term that names an attribute of the entity type is read as that attribute before a word inside a
longer stored value ("top 3 songs by duration" over a song called "Duration Blues"), and a connector
whose entity type has the attribute an order phrase names ("ordered by birth date") understands that
phrase: it answers, not the host where the phrase only fuzzily matches another date."""
from __future__ import annotations

import re
import sqlite3

import pytest

from quality_support import answer  # noqa: F401

SCHEMA = """
CREATE TABLE artists (id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, birth_date DATE);
CREATE TABLE songs (id INTEGER PRIMARY KEY, title TEXT, duration INTEGER,
                    artist_id INTEGER REFERENCES artists(id));
CREATE TABLE employees (id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, birth_date DATE, city TEXT);
"""


@pytest.fixture
def studio(tmp_path, session):
    from kestrum.modules.nlp.models import DbConnector

    path = tmp_path / "studio.sqlite"
    with sqlite3.connect(path) as c:
        c.executescript(SCHEMA)
        c.executemany("INSERT INTO artists VALUES (?, ?, ?, ?)",
                      [(1, "Mira", "Holt", "1980-04-02"), (2, "Ivo", "Lind", "1975-09-30"),
                       (3, "Rosa", "Kahn", "1991-01-17")])
        titles = ["Duration Blues", "Night Drive", "Slow Duration", "Paper Moon", "Long Road", "Tide",
                  "Glass", "Ember"]
        c.executemany("INSERT INTO songs VALUES (?, ?, ?, ?)",
                      [(i + 1, t, 150 + 37 * ((i * 5) % 8), i % 3 + 1) for i, t in enumerate(titles)])
        c.executemany("INSERT INTO employees VALUES (?, ?, ?, ?, ?)",
                      [(1, "Ada", "Ries", "1969-03-11", "Oslo"), (2, "Ben", "Voss", "1988-12-01", "Bern"),
                       (3, "Cleo", "Marr", "1979-06-23", "Oslo"), (4, "Dan", "Ortiz", "1994-08-05", "Graz")])
    row = DbConnector(database_alias="studio", database_priority=0.0, database_server_type="Sqlite",
                      database_name=str(path))
    session.add(row)
    session.commit()
    session.refresh(row)
    return row, path


def _ask(session, text, connector):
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


def _rows(path, sql):
    with sqlite3.connect(path) as c:
        return [r[0] for r in c.execute(sql)]


@pytest.mark.parametrize("text, column, sql", [
    # "duration" writes the attribute's name: no LIKE '%duration%' on the titles that hold the word.
    ("top 3 songs by duration", "duration", "SELECT duration FROM songs ORDER BY duration DESC LIMIT 3"),
    # The order phrase names the connector's own birth date: the connector answers, ordered by it.
    ("list the employees ordered by birth date", "birth_date", "SELECT birth_date FROM employees ORDER BY birth_date"),
    ("list the artists ordered by birth date", "birth_date", "SELECT birth_date FROM artists ORDER BY birth_date"),
])
def test_an_attribute_the_term_names_orders(sample_host, session, studio, dw_log, text, column, sql):
    connector, path = studio
    command, frame = _ask(session, text, connector)
    assert frame is not None, command
    assert "LIKE" not in command.upper(), command
    assert re.search(r"ORDER BY\s+\S*" + column, command, re.IGNORECASE), command
    got = [c for c in frame.columns if re.search(column, str(c), re.IGNORECASE)]
    assert got, (command, list(frame.columns))
    assert [str(v)[:10] for v in frame[got[0]]] == [str(v)[:10] for v in _rows(path, sql)], command


def test_a_connector_pointed_elsewhere_reads_the_values_of_its_new_database(sample_host, session, studio, dw_log,
                                                                           tmp_path):
    """The value search keeps a connector's column values for a while: a connector row pointed at another
    database (same id) finds the values stored there, not those kept for the first."""
    connector, path = studio
    command, frame = _ask(session, "employees in Oslo", connector)
    assert frame is not None and len(frame) == 2, command
    moved = tmp_path / "studio_moved.sqlite"
    with sqlite3.connect(moved) as c:
        c.executescript(SCHEMA)
        c.executemany("INSERT INTO employees VALUES (?, ?, ?, ?, ?)",
                      [(1, "Eva", "Lund", "1970-01-01", "Bergen"), (2, "Finn", "Aas", "1982-02-02", "Bergen"),
                       (3, "Gro", "Moe", "1990-03-03", "Tromso")])
    connector.database_name = str(moved)
    session.add(connector)
    session.commit()
    command, frame = _ask(session, "employees in Bergen", connector)
    assert frame is not None and len(frame) == 2, command
    assert "bergen" in command.lower(), command
