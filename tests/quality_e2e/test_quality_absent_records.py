"""Records that have none of some related records, end to end, on a small league schema of the tests'
own: the conditions the sentence sets on the related records go inside the NOT EXISTS ("teams that did
not have a game in season 2021": none of their games is of 2021, not any game but one of 2021); records
joined through link records that hold the keys of both ("teams that do not employ any coach": none of the
contracts names the team) are asked for over the link records; "except for teams having ..." and the agent
of a negated passive ("coaches not employed by any team") ask for the same; and a value the sentence
negates on the records on the many side of those asked for ("teams that do not play Derby") asks for the
records that have none holding it, not for those that have some other one."""
from __future__ import annotations

import sqlite3

import pytest

from quality_support import answer, server_connector, sqlite_connector

LEAGUE = """
CREATE TABLE team (id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT);
CREATE TABLE game (id INTEGER PRIMARY KEY, title TEXT NOT NULL, season INTEGER, referee TEXT,
                   team_id INTEGER REFERENCES team(id));
CREATE TABLE coach (id INTEGER PRIMARY KEY, name TEXT NOT NULL, age INTEGER);
CREATE TABLE contract (contract_id INTEGER PRIMARY KEY, team_id INTEGER REFERENCES team(id),
                       coach_id INTEGER REFERENCES coach(id), signed_year INTEGER);
INSERT INTO team VALUES (1, 'Lisbon Lions', 'Lisbon'), (2, 'Porto Pilots', 'Porto'), (3, 'Braga Bears', 'Braga'),
  (4, 'Faro Falcons', 'Faro');
INSERT INTO game VALUES (1, 'Opening', 2020, 'Paul Weber', 1), (2, 'Derby', 2021, 'Rita Silva', 1),
  (3, 'Cup', 2021, 'Paul Weber', 2), (4, 'Final', 2020, 'Rita Silva', 3), (5, 'Friendly', 2019, 'Paul Weber', 3);
INSERT INTO coach VALUES (1, 'Ana Costa', 44), (2, 'Bruno Vale', 38), (3, 'Carla Neves', 51), (4, 'Duarte Reis', 47);
INSERT INTO contract VALUES (1, 1, 1, 2019), (2, 2, 2, 2020), (3, 1, 3, 2021);
"""


@pytest.fixture
def league(tmp_path, session):
    path = tmp_path / "league.sqlite"
    return sqlite_connector(session, path, "league", LEAGUE), path


def _values(path, sql):
    with sqlite3.connect(path) as c:
        return sorted(str(r[0]) for r in c.execute(sql))


@pytest.mark.parametrize("text, sql", [
    # The condition on the games is asked of the games the team has none of.
    ("What are the names of teams that did not have a game in season 2021?",
     "SELECT name FROM team WHERE id NOT IN (SELECT team_id FROM game WHERE season = 2021)"),
    ("find the city of the teams that do not have any game with the referee Paul Weber.",
     "SELECT city FROM team WHERE id NOT IN (SELECT team_id FROM game WHERE referee = 'Paul Weber')"),
    ("Find the names of the teams that never played any game in season 2021.",
     "SELECT name FROM team WHERE id NOT IN (SELECT team_id FROM game WHERE season = 2021)"),
    ("How many teams did not play any game with title 'Cup'?",
     "SELECT count(*) FROM team WHERE id NOT IN (SELECT team_id FROM game WHERE title = 'Cup')"),
    # Without a condition, every game counts.
    ("Show the team names without any game.",
     "SELECT name FROM team WHERE id NOT IN (SELECT team_id FROM game)"),
    # Through the link records that hold the keys of both.
    ("Find the name of the teams that do not employ any coach.",
     "SELECT name FROM team WHERE id NOT IN (SELECT team_id FROM contract)"),
    ("Find the name of the teams that do not employ any coach named Ana Costa.",
     "SELECT name FROM team WHERE id NOT IN (SELECT k.team_id FROM contract k JOIN coach c ON c.id = k.coach_id "
     "WHERE c.name = 'Ana Costa')"),
    ("Which teams do not employ any coach with age above 45?",
     "SELECT name FROM team WHERE id NOT IN (SELECT k.team_id FROM contract k JOIN coach c ON c.id = k.coach_id "
     "WHERE c.age > 45)"),
    # "except for", and the agent of a negated passive verb.
    ("Show names for all teams except for teams having a game in season 2021.",
     "SELECT name FROM team EXCEPT SELECT t.name FROM team t JOIN game g ON g.team_id = t.id WHERE g.season = 2021"),
    ("Show ids for all coaches not employed by any team.",
     "SELECT id FROM coach WHERE id NOT IN (SELECT coach_id FROM contract)"),
    # A negated value of the related records.
    ("Which teams do not play Derby?",
     "SELECT name FROM team WHERE id NOT IN (SELECT team_id FROM game WHERE title = 'Derby')"),
    ("What are the names of the teams that do not have Paul Weber as referee?",
     "SELECT name FROM team WHERE id NOT IN (SELECT team_id FROM game WHERE referee = 'Paul Weber')"),
])
def test_the_records_that_have_none_of_the_related_ones(sample_host, sentence, league, dw_log, text, sql):
    connector, path = league
    command, frame, chosen = answer(sentence, text, connector)
    flat = " ".join(command.split())
    assert "NOT EXISTS" in flat, command
    expected = _values(path, sql)
    assert frame is not None and len(frame) == len(expected), (command, frame, expected)
    assert any(sorted(str(v) for v in frame[c].tolist()) == expected for c in frame.columns), (command, frame)


@pytest.mark.parametrize("backend", ["postgres", "mariadb"])
def test_the_sub_query_runs_on_postgresql_and_mariadb(sample_host, sentence, session, dw_log, backend, request):
    """The same NOT EXISTS, with its own condition and through the link records, on the other dialects."""
    connector = server_connector(session, request, backend, "test_league", LEAGUE)
    for text, expected in [
        ("Find the names of the teams that never played any game in season 2021.", ["Braga Bears", "Faro Falcons"]),
        ("Find the name of the teams that do not employ any coach.", ["Braga Bears", "Faro Falcons"]),
        ("Which teams do not play Derby?", ["Braga Bears", "Faro Falcons", "Porto Pilots"]),
        ("Which teams do not employ any coach with age above 45?", ["Braga Bears", "Faro Falcons", "Porto Pilots"]),
    ]:
        command, frame, chosen = answer(sentence, text, connector)
        assert "NOT EXISTS" in command, command
        assert frame is not None and any(sorted(str(v) for v in frame[c].tolist()) == expected for c in frame.columns), (
            command, frame)
