"""A flag kept as text ('T' and 'F') whose word the sentence says of the records read ("official
languages" over is_official) holds its true value, end to end, on a small schema of the tests' own; inside
the records each of several values must be held by ("nations with Catalan and French as official
languages") it holds of each of them; without its word the records are not filtered. On SQLite, PostgreSQL
and MariaDB."""
from __future__ import annotations

import sqlite3

import pytest

from quality_support import answer, server_connector, sqlite_connector

TONGUES = """
CREATE TABLE nation (code VARCHAR(2) PRIMARY KEY, name VARCHAR(40) NOT NULL, continent VARCHAR(40));
CREATE TABLE tongue (nation_code VARCHAR(2) REFERENCES nation(code), language VARCHAR(40), is_official VARCHAR(1),
                     share REAL, PRIMARY KEY (nation_code, language));
INSERT INTO nation VALUES ('ES', 'Spain', 'Europe'), ('FR', 'France', 'Europe'), ('AD', 'Andorra', 'Europe'),
  ('PE', 'Peru', 'America');
INSERT INTO tongue VALUES ('ES', 'Spanish', 'T', 70), ('ES', 'Catalan', 'F', 20), ('ES', 'Basque', 'F', 2),
  ('FR', 'French', 'T', 95), ('FR', 'Catalan', 'F', 1), ('FR', 'Basque', 'F', 1), ('AD', 'Catalan', 'T', 50),
  ('AD', 'French', 'T', 10), ('PE', 'Spanish', 'T', 80), ('PE', 'Quechua', 'T', 15);
"""

CASES = [
    ("What are the official languages of Peru?",
     "SELECT language FROM tongue WHERE nation_code = 'PE' AND is_official = 'T'", True),
    ("Give the names of nations with Catalan and French as official languages.",
     "SELECT name FROM nation WHERE code IN (SELECT nation_code FROM tongue WHERE language = 'Catalan' AND "
     "is_official = 'T') AND code IN (SELECT nation_code FROM tongue WHERE language = 'French' AND is_official = 'T')",
     True),
    ("What are the names of nations that speak Catalan and French?",
     "SELECT name FROM nation WHERE code IN (SELECT nation_code FROM tongue WHERE language = 'Catalan') "
     "AND code IN (SELECT nation_code FROM tongue WHERE language = 'French')", False),
]


def _check(command, frame, sql, flagged):
    assert ("is_official" in command) == flagged, command
    with sqlite3.connect(":memory:") as c:
        c.executescript(TONGUES)
        expected = sorted(r[0] for r in c.execute(sql))
    assert frame is not None and sorted(frame[frame.columns[0]].tolist()) == expected, (command, frame)


@pytest.mark.parametrize("text, sql, flagged", CASES)
def test_a_text_flag_said_of_the_records(sample_host, sentence, tmp_path, session, dw_log, text, sql, flagged):
    connector = sqlite_connector(session, tmp_path / "tongues.sqlite", "tongues", TONGUES)
    command, frame, chosen = answer(sentence, text, connector)
    _check(command, frame, sql, flagged)


def test_a_count_of_flagged_records(sample_host, sentence, tmp_path, session, dw_log):
    connector = sqlite_connector(session, tmp_path / "tongues.sqlite", "tongues", TONGUES)
    command, frame, chosen = answer(sentence, "How many official languages does Spain have?", connector)
    assert "is_official" in command and int(frame.iloc[0, -1]) == 1, (command, frame)


@pytest.mark.parametrize("backend", ["postgres", "mariadb"])
def test_text_flags_on_postgresql_and_mariadb(sample_host, sentence, session, dw_log, backend, request):
    connector = server_connector(session, request, backend, "test_tongues", TONGUES)
    for text, sql, flagged in CASES[:2]:
        command, frame, chosen = answer(sentence, text, connector)
        _check(command, frame, sql, flagged)
