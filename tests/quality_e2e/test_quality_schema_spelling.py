"""A synonym's term names the schema's own entity type when only case or underscores differ: the
packaged synonyms spell Chinook's tables as the SQLite copy does (Track, InvoiceLine), the PostgreSQL copy
names them in snake case (track, invoice_line)."""
from __future__ import annotations

import importlib

import pandas as pd
import pytest

from quality_support import answer

OSTRIN = "kestrum.modules.nlp.nlp_chat_logic.ostrin"
SYNONYMS = pd.DataFrame([("Track", "tracks", "entity_type", ""), ("InvoiceLine", "invoice lines", "entity_type", "")],
                        columns=["term", "synonym", "keyword_type", "interpretation"])


@pytest.mark.parametrize("term, names, expected", [
    ("tracks", ["genre", "track"], "track"),
    ("invoice lines", ["invoice", "invoice_line"], "invoice_line"),
    ("tracks", ["Track", "track"], "Track"),      # the exact spelling wins over a normalised one
    ("tracks", ["genre"], "Track"),               # no schema row: the term as the synonym gives it
])
def test_a_synonym_names_the_schema_spelling(dw_log, term, names, expected):
    ostrin = importlib.import_module(OSTRIN)
    types = pd.DataFrame({"ENTITY_TYPE_NAME": names, "ENTITY_TYPE_NAME_LOCALE": [n.title() for n in names]})
    element, probability = ostrin.determine_SO_entity_type_in_schema(term, [], types, "Object", 80, SYNONYMS)
    assert element.schema_entity_type_name == expected
    assert element.schema_entity_type_label == expected and probability == 0


@pytest.mark.parametrize("chinook", ["postgres", "sqlite", "mariadb"], indirect=True)
def test_tracks_per_genre_names_each_table_once(sample_host, sentence, chinook, dw_log):
    command, frame, chosen = answer(sentence, "show how many tracks per genre", chinook)
    assert chosen is chinook
    from_part = command.split("FROM", 1)[1].split("WHERE", 1)[0]
    tables = [t.strip().strip('"`').lower() for t in from_part.split(",")]
    assert sorted(tables) == ["genre", "track"], command
    assert len(frame) > 0
