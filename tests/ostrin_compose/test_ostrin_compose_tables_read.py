"""Every column a query command names belongs to a table it reads: an attribute whose entity type none
of the command's subjects, objects or relations bring in (a term read as an attribute of the whole
schema) brings its own table, joined to the others along the schema's relations when it relates to them.
Over a connector's schema whose scores have a key of two columns."""
import importlib
import sqlite3

import pytest

SCHEMA = """
CREATE TABLE league (league_id INTEGER PRIMARY KEY, title TEXT NOT NULL, founded INTEGER);
CREATE TABLE score (player TEXT, game TEXT, points INTEGER, league_id INTEGER REFERENCES league(league_id),
                    PRIMARY KEY (player, game));
CREATE TABLE museum (museum_id INTEGER PRIMARY KEY, name TEXT NOT NULL);
INSERT INTO league VALUES (1, 'North', 1990), (2, 'South', 2001);
INSERT INTO score VALUES ('ann', 'chess', 10, 1), ('ann', 'go', 7, 2), ('bob', 'chess', 12, 1);
INSERT INTO museum VALUES (1, 'Louvre'), (2, 'Prado');
"""


@pytest.fixture
def scores(tmp_path, ostrin, synonyms):
    from kestrum.modules.nlp.models import DbConnector

    path = tmp_path / "scores.sqlite"
    with sqlite3.connect(path) as c:
        c.executescript(SCHEMA)
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    connector = DbConnector(database_alias="scores", database_server_type="Sqlite", database_name=str(path))
    types, attributes, relations = grellin.grellin_data_model_from_db(connector)
    parser = ostrin.QueryParser(schema_entity_types=types, schema_entity_attributes=attributes,
                                schema_relations=relations, synonyms_df=synonyms, DbConnector_entity_element=connector,
                                sentence_executable_command_type="SQL")
    return parser, path


@pytest.mark.parametrize("named, modifiers, expected", [
    # The maximum of the scores' points asked of the leagues: over the scores of the leagues.
    ("league", [["maximum"]], [(12,)]),
    # The leagues with a score above 8, each once.
    ("league", [["larger", "8"]], [("North",)]),
    # Of an entity type they do not relate to: read beside it, the command runs.
    ("museum", [["maximum"]], [(12,)]),
])
def test_an_attribute_brings_the_table_it_belongs_to(scores, sro, entity, attribute, named, modifiers, expected):
    parser, path = scores
    schema = sro("SQL", subjects=[[entity(named)]],
                 attributes=[[attribute("points", subject="score", modifiers=modifiers)]])
    command = parser.create_SRO_sentence_schema(schema).sentence_executable_command
    from_piece = command.split(" FROM ")[1].split("\n\n")[0]
    assert "score" in from_piece.replace(" ", "").split(","), command
    with sqlite3.connect(path) as c:
        assert c.execute(command).fetchall() == expected, command


def test_an_ordered_attribute_brings_its_table(scores, sro, entity, attribute):
    parser, path = scores
    schema = sro("SQL", subjects=[[entity("league")]], orders=[[attribute("points", subject="score",
                                                                          modifiers=[["descending"]])]])
    command = parser.create_SRO_sentence_schema(schema).sentence_executable_command
    with sqlite3.connect(path) as c:
        rows = c.execute(command).fetchall()
    assert [r[0] for r in rows] == ["North", "North", "South"], command
