"""A number bound whose words name a column of another entity type of the sentence, and of none of the
records it was read of ("the names of golfers who have earnings above 300000": the names a person's, the
earnings a golfer's; "the average earnings of golfers with height higher than 190"), bounds that column,
end to end, on a small schema of the tests' own, on SQLite, PostgreSQL and MariaDB."""
from __future__ import annotations

import pytest

from quality_support import answer, server_connector, sqlite_connector

GOLF = """
CREATE TABLE person (person_id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL, height REAL, birth_year INTEGER);
CREATE TABLE golfer (golfer_id INTEGER PRIMARY KEY, person_id INTEGER REFERENCES person(person_id), earnings REAL,
                     best_finish INTEGER);
INSERT INTO person VALUES (1, 'Ana Lima', 172, 1990), (2, 'Rui Sousa', 195, 1985), (3, 'Marta Reis', 181, 1992),
  (4, 'Joao Pinto', 201, 1980);
INSERT INTO golfer VALUES (1, 1, 250000, 3), (2, 2, 420000, 1), (3, 4, 310000, 2);
"""

CASES = [
    ("Give the names of golfers who have earnings above 300000.", "earnings > 300000", ["Joao Pinto", "Rui Sousa"]),
    ("What is the average earnings of golfers with height higher than 190?", "height > 190", [365000.0]),
]


def _check(command, frame, bound, expected):
    assert bound in command.replace('"', "").replace("`", ""), command
    assert frame is not None, command
    got = frame[frame.columns[0]].tolist()
    assert sorted(float(v) if isinstance(expected[0], float) else v for v in got) == expected, (command, frame)


@pytest.mark.parametrize("text, bound, expected", CASES)
def test_a_bound_of_a_column_of_another_record(sample_host, sentence, tmp_path, session, dw_log, text, bound, expected):
    connector = sqlite_connector(session, tmp_path / "golf.sqlite", "golf", GOLF)
    command, frame, chosen = answer(sentence, text, connector)
    _check(command, frame, bound, expected)


@pytest.mark.parametrize("backend", ["postgres", "mariadb"])
def test_bounds_of_another_record_on_postgresql_and_mariadb(sample_host, sentence, session, dw_log, backend, request):
    connector = server_connector(session, request, backend, "test_golf", GOLF)
    for text, bound, expected in CASES:
        command, frame, chosen = answer(sentence, text, connector)
        _check(command, frame, bound, expected)
