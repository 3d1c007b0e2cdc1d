"""A number attribute compared with that of any record of the same kind that the words after "any"
describe ("towns that have greater area than any town in Patagonia", "a population less than that of any
town in Patagonia"), end to end, on a small schema of the tests' own: compared with the bound those records
reach (greater than the least of them, less than the greatest), a sub-query over the same table with the
conditions after "any", while an adjective before the records' noun ("Siberian towns": 'Siberia') stays
on the records asked for. On SQLite, PostgreSQL and MariaDB."""
from __future__ import annotations

import sqlite3

import pytest

from quality_support import answer, server_connector, sqlite_connector

TOWNS = """
CREATE TABLE town (town_id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL, region VARCHAR(40), population INTEGER,
                   area REAL);
INSERT INTO town VALUES (1, 'Alma', 'Siberia', 5000, 120.0), (2, 'Brask', 'Siberia', 80000, 300.5),
  (3, 'Cura', 'Patagonia', 12000, 80.0), (4, 'Dorn', 'Patagonia', 3000, 450.0), (5, 'Esk', 'Siberia', 20000, 60.0),
  (6, 'Fen', 'Patagonia', 40000, 200.0);
"""

CASES = [
    ("What are the towns that have greater area than any town in Patagonia?",
     "SELECT name FROM town WHERE area > (SELECT min(area) FROM town WHERE region = 'Patagonia')"),
    ("Which Siberian towns have a population less than that of any town in Patagonia?",
     "SELECT name FROM town WHERE region = 'Siberia' AND population < "
     "(SELECT max(population) FROM town WHERE region = 'Patagonia')"),
    ("Which Patagonian towns have a larger population than any town in Siberia?",
     "SELECT name FROM town WHERE region = 'Patagonia' AND population > "
     "(SELECT min(population) FROM town WHERE region = 'Siberia')"),
]


def _check(command, frame, sql):
    assert "(SELECT M" in command, command
    with sqlite3.connect(":memory:") as c:
        c.executescript(TOWNS)
        expected = sorted(r[0] for r in c.execute(sql))
    assert frame is not None and sorted(frame[frame.columns[0]].tolist()) == expected, (command, frame)


@pytest.mark.parametrize("text, sql", CASES)
def test_compared_with_the_bound_of_any_record(sample_host, sentence, tmp_path, session, dw_log, text, sql):
    connector = sqlite_connector(session, tmp_path / "towns.sqlite", "towns", TOWNS)
    command, frame, chosen = answer(sentence, text, connector)
    _check(command, frame, sql)


def test_a_number_bound_stays_a_number(sample_host, sentence, tmp_path, session, dw_log):
    connector = sqlite_connector(session, tmp_path / "towns.sqlite", "towns", TOWNS)
    command, frame, chosen = answer(sentence, "Which towns have a population larger than 10000?", connector)
    assert "(SELECT" not in command and "10000" in command, command


@pytest.mark.parametrize("backend", ["postgres", "mariadb"])
def test_compared_with_any_on_postgresql_and_mariadb(sample_host, sentence, session, dw_log, backend, request):
    connector = server_connector(session, request, backend, "test_towns", TOWNS)
    for text, sql in CASES[1:]:
        command, frame, chosen = answer(sentence, text, connector)
        _check(command, frame, sql)
