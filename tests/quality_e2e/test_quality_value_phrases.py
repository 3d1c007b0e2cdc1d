"""Values of several words and values of related records through the whole answering pipeline, on
SQLite connectors: the words after an attribute's noun that together are one stored value are that
value, not a value each ("model Volvo FH16"), and a common noun before an entity type's noun that is a
stored value of an entity type one relation away filters that type ("the jazz tracks": the genre)."""
from __future__ import annotations

import re
import shutil
import sqlite3
from pathlib import Path

import pytest

from quality_support import ask_pipeline

DATA = Path(__file__).resolve().parent.parent / "data"


@pytest.fixture
def connectors(session, tmp_path):
    from kestrum.modules.nlp.models import DbConnector

    rows = {}
    for alias, source in (("chinook", DATA / "chinook" / "Chinook_Sqlite.sqlite"),
                          ("logistics", DATA / "logistics" / "logistics.sqlite")):
        copy = tmp_path / f"{alias}.sqlite"
        shutil.copyfile(source, copy)
        row = DbConnector(database_alias=alias, database_priority=0.0, database_server_type="Sqlite",
                          database_name=str(copy))
        session.add(row)
        session.commit()
        session.refresh(row)
        rows[alias] = (row, copy)
    return rows


CASES = [
    ("logistics", "vehicles of model Volvo FH16", "SELECT id FROM vehicle WHERE model = 'Volvo FH16'", "volvo fh16"),
    ("logistics", "parcels with the description medical supplies",
     "SELECT id FROM parcel WHERE description = 'medical supplies'", "medical supplies"),
    ("chinook", "list the jazz tracks",
     "SELECT t.TrackId FROM Track t JOIN Genre g ON g.GenreId = t.GenreId WHERE g.Name = 'Jazz'", "jazz"),
    ("chinook", "rock tracks longer than 400000 milliseconds",
     "SELECT t.TrackId FROM Track t JOIN Genre g ON g.GenreId = t.GenreId "
     "WHERE g.Name = 'Rock' AND t.Milliseconds > 400000", "rock"),
]


@pytest.mark.parametrize("alias, text, sql, literal", CASES)
def test_a_value_phrase_filters_once(sample_host, session, connectors, dw_log, alias, text, sql, literal):
    connector, path = connectors[alias]
    command, frame = ask_pipeline(session, text, connector)
    with sqlite3.connect(path) as c:
        expected = c.execute(sql).fetchall()
    assert frame is not None and 0 < len(expected) == len(frame), command
    literals = [m.lower() for m in re.findall(r"'((?:[^']|'')*)'", command)]
    assert literal in literals, command
