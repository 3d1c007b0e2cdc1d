"""Counts per group the sentence names by "each", end to end, on a small studio schema of the tests' own:
a group under "each" before the count word ("for each studio, the number of painters"), "each" standing
alone for what the sentence named first ("the styles and the number of painters for each"), an aggregate
referred back to it ("the corresponding number of painters", "the total price of their canvases"), a count
word the parse keeps no term of ("the painter ids along with the number of canvases"), and the most of a text
attribute, counted ("which region speaks the most dialects") or bounded ("towns that speak more than 1
dialect"), the value most records hold, asked by a relative clause ("the region that is most common"), and
values ordered by how many records hold them ("the styles in ascending order of count")."""
from __future__ import annotations

import json
import sqlite3

import pytest

from quality_support import answer, server_connector, sqlite_connector

STUDIOS = """
CREATE TABLE studio (studio_id INTEGER PRIMARY KEY, studio_name TEXT NOT NULL, city TEXT);
CREATE TABLE painter (painter_id INTEGER PRIMARY KEY, full_name TEXT NOT NULL, style TEXT,
                      studio_id INTEGER REFERENCES studio (studio_id), age INTEGER);
CREATE TABLE canvas (canvas_id INTEGER PRIMARY KEY, canvas_title TEXT NOT NULL,
                     painter_id INTEGER REFERENCES painter (painter_id), year_painted INTEGER, price INTEGER);
INSERT INTO studio VALUES (1, 'North Light', 'Bergen'), (2, 'Blue Attic', 'Oslo'), (3, 'Salt Loft', 'Tromso');
INSERT INTO painter VALUES (1, 'Ola Brekke', 'cubist', 1, 34), (2, 'Siri Dahl', 'realist', 1, 51),
  (3, 'Tor Lunde', 'cubist', 2, 28), (4, 'Una Moen', 'abstract', 1, 45), (5, 'Vera Holm', 'realist', 3, 39);
INSERT INTO canvas VALUES (1, 'Fjord I', 1, 2001, 900), (2, 'Fjord II', 1, 2003, 1200), (3, 'Harbour', 2, 1999, 400),
  (4, 'Red Roofs', 3, 2010, 700), (5, 'Fjord III', 1, 2011, 300), (6, 'Snow', 5, 2015, 2500), (7, 'Pier', 3, 2016, 650);
"""

# Towns and the dialects spoken in them: a table with no key of its own.
DIALECTS = """
CREATE TABLE town (town_code VARCHAR(8) PRIMARY KEY, town_name TEXT NOT NULL, region TEXT);
CREATE TABLE town_dialect (town_code VARCHAR(8) REFERENCES town (town_code), dialect TEXT NOT NULL, share INTEGER);
INSERT INTO town VALUES ('BGO', 'Bergen', 'West'), ('OSL', 'Oslo', 'East'), ('TOS', 'Tromso', 'North'),
  ('SVG', 'Stavanger', 'West');
INSERT INTO town_dialect VALUES ('BGO', 'Bergensk', 75), ('BGO', 'Nynorsk', 20), ('BGO', 'Sami', 5), ('OSL', 'Bokmal', 95),
  ('TOS', 'Nordnorsk', 70), ('TOS', 'Sami', 10), ('SVG', 'Stavangersk', 75), ('SVG', 'Nynorsk', 15);
"""

CASES = [
    ("For each studio, return the number of painters working there and the name of the studio.",
     "SELECT s.studio_name, count(*) FROM painter p JOIN studio s ON s.studio_id = p.studio_id GROUP BY s.studio_id"),
    ("Show all styles and number of painters for each.",
     "SELECT style, count(*) FROM painter GROUP BY style"),
    ("What are the different styles, and how many painters correspond to each?",
     "SELECT style, count(*) FROM painter GROUP BY style"),
    ("Return the different painter ids along with the number of canvases corresponding to each.",
     "SELECT painter_id, count(*) FROM canvas GROUP BY painter_id"),
    ("Please show the different styles and the corresponding number of painters.",
     "SELECT style, count(*) FROM painter GROUP BY style"),
    # The key of the records grouped is one value per group, never summed.
    ("Show all studio ids, names and the number of painters in each studio.",
     "SELECT s.studio_id, s.studio_name, count(*) FROM painter p JOIN studio s ON s.studio_id = p.studio_id "
     "GROUP BY s.studio_id"),
]
# A bound on the count of a text attribute's values, over a table with no key of its own.
BOUNDED = [
    ("What are the names of towns that speak more than 1 dialect?",
     "SELECT t.town_name FROM town t JOIN town_dialect d ON d.town_code = t.town_code GROUP BY t.town_code "
     "HAVING count(*) > 1"),
    ("Return the town name and the number of dialects for each town that speaks at least 2 dialects.",
     "SELECT t.town_name, count(*) FROM town t JOIN town_dialect d ON d.town_code = t.town_code "
     "GROUP BY t.town_code HAVING count(*) >= 2"),
]
# An aggregate of the records a possessive refers to each record named before it.
POSSESSIVE = ("Show the names of painters and the total price of their canvases.",
              "SELECT p.full_name, sum(c.price) FROM painter p JOIN canvas c ON c.painter_id = p.painter_id "
              "GROUP BY p.painter_id")


def _rows(sql, script=STUDIOS):
    with sqlite3.connect(":memory:") as c:
        c.executescript(script)
        return [tuple(r) for r in c.execute(sql)]


def _scoped(session, sentence, connector):
    """The sentence's chat scoped to the connector alone, as a user scopes one: the host's models are no
    candidates."""
    chat = sentence.nlchat_parents[0]
    chat.scope_db_connector_eids = json.dumps([connector.eid])
    chat.scope_modules = json.dumps(["dialects.no_host_module"])
    session.commit()
    return connector


def _shown(value):
    """A value as the answer shows it or as SQLite gives it: numbers by their value ("2,400.00" is 2400)."""
    written = str(value).replace(",", "")
    try:
        return str(float(written))
    except ValueError:
        return written


def _holds(text, command, frame, expected):
    """As many rows as the groups, and every expected column one of the answer's columns."""
    assert "GROUP BY" in command and ("COUNT(" in command.upper() or "SUM(" in command.upper()), (text, command)
    assert frame is not None and len(frame) == len(expected), (text, command, frame)
    for k in range(len(expected[0])):
        wanted = sorted(_shown(r[k]) for r in expected)
        assert any(sorted(_shown(v) for v in frame[c].tolist()) == wanted for c in frame.columns), (text, command, frame)


@pytest.mark.parametrize("text, sql", CASES + [POSSESSIVE])
def test_each_names_the_group_of_a_count(sample_host, sentence, tmp_path, session, dw_log, text, sql):
    connector = sqlite_connector(session, tmp_path / "studios.sqlite", "studios", STUDIOS)
    command, frame, chosen = answer(sentence, text, connector)
    _holds(text, command, frame, _rows(sql))


@pytest.mark.parametrize("text", ["What are the names of each studio?", "Show the style of every painter."])
def test_each_without_an_aggregate_groups_nothing(sample_host, sentence, tmp_path, session, dw_log, text):
    connector = sqlite_connector(session, tmp_path / "studios.sqlite", "studios", STUDIOS)
    command, frame, chosen = answer(sentence, text, connector)
    assert "GROUP BY" not in command and "COUNT(" not in command.upper(), command


@pytest.mark.parametrize("text, sql", BOUNDED)
def test_a_bound_on_a_count_of_text_values_counts_their_rows(sample_host, sentence, tmp_path, session, dw_log, text, sql):
    dialects = sqlite_connector(session, tmp_path / "dialects.sqlite", "dialects", DIALECTS)
    connector = _scoped(session, sentence, dialects)
    command, frame, chosen = answer(sentence, text, connector)
    assert "HAVING COUNT(*)" in " ".join(command.split()), command
    _holds(text, command, frame, _rows(sql, DIALECTS))


@pytest.mark.parametrize("text, top", [
    ("Which region speaks the most dialects?", "West"),
    ("What is the name of the town that speaks the largest number of dialects?", "Bergen"),
])
def test_the_most_of_a_text_attribute_counts_its_values(sample_host, sentence, tmp_path, session, dw_log, text, top):
    """"The most dialects" over a text column of records related to the group counts them, never sums."""
    dialects = sqlite_connector(session, tmp_path / "dialects.sqlite", "dialects", DIALECTS)
    connector = _scoped(session, sentence, dialects)
    command, frame, chosen = answer(sentence, text, connector)
    flat = " ".join(command.split())
    assert "ORDER BY COUNT(" in flat and "SUM(" not in flat and "LIMIT 1" in flat, command
    assert frame is not None and len(frame) == 1 and top in [str(v) for v in frame.iloc[0].tolist()], (command, frame)


@pytest.mark.parametrize("text", ["Give the region that is most common across all towns.",
                                  "What is the region that is most common?"])
def test_a_relative_clause_most_common_picks_the_value_most_records_hold(sample_host, sentence, tmp_path, session,
                                                                         dw_log, text):
    dialects = sqlite_connector(session, tmp_path / "dialects.sqlite", "dialects", DIALECTS)
    command, frame, chosen = answer(sentence, text, _scoped(session, sentence, dialects))
    flat = " ".join(command.split())
    assert "GROUP BY town.region ORDER BY COUNT(" in flat and "LIMIT 1" in flat, command
    assert frame is not None and len(frame) == 1 and "West" in [str(v) for v in frame.iloc[0].tolist()], (command, frame)


@pytest.mark.parametrize("text, descending", [
    ("Please show the styles of painters in ascending order of count.", False),
    ("What are the styles of painters, sorted by their frequency?", False),
    ("Show the styles of painters in descending order of count.", True),
])
def test_an_order_by_count_groups_the_values_named(sample_host, sentence, tmp_path, session, dw_log, text, descending):
    connector = sqlite_connector(session, tmp_path / "studios.sqlite", "studios", STUDIOS)
    command, frame, chosen = answer(sentence, text, connector)
    flat = " ".join(command.split())
    assert "GROUP BY painter.style ORDER BY COUNT(" in flat and flat.rstrip().endswith("DESC") == descending, command
    _holds(text, command, frame, _rows("SELECT style, count(*) FROM painter GROUP BY style"))
    counts = [int(v) for v in frame[[c for c in frame.columns if "COUNT" in str(c).upper()][0]].tolist()]
    assert counts == sorted(counts, reverse=descending), (command, frame)


@pytest.mark.parametrize("backend", ["postgres", "mariadb"])
def test_each_groups_run_on_postgresql_and_mariadb(sample_host, sentence, session, dw_log, backend, request):
    connector = server_connector(session, request, backend, "test_studios", STUDIOS)
    for text, sql in CASES:
        command, frame, chosen = answer(sentence, text, connector)
        _holds(text, command, frame, _rows(sql))
    connector = _scoped(session, sentence, server_connector(session, request, backend, "test_dialects", DIALECTS))
    for text, sql in BOUNDED:
        command, frame, chosen = answer(sentence, text, connector)
        _holds(text, command, frame, _rows(sql, DIALECTS))
