"""A flag's adjective before its records' noun ("premium members" over is_premium) filters the records
by the flag, whether the parse read the word as a modifier or as the attribute."""
from __future__ import annotations

import pytest

from quality_support import ask_pipeline, sqlite_connector

MEMBERS = """
CREATE TABLE member (id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, city TEXT, is_premium INTEGER);
INSERT INTO member VALUES (1, 'Rui', 'Gomes', 'Porto', 1), (2, 'Ines', 'Silva', 'Braga', 0),
  (3, 'Paulo', 'Costa', 'Porto', 1), (4, 'Ana', 'Reis', 'Faro', 0), (5, 'Joao', 'Lima', 'Faro', 1);
"""


@pytest.fixture
def members(tmp_path, session):
    return sqlite_connector(session, tmp_path / "club.sqlite", "club", MEMBERS), tmp_path / "club.sqlite"


@pytest.mark.parametrize("text, expected", [
    ("premium members", ["Joao", "Paulo", "Rui"]),
    ("list the premium members", ["Joao", "Paulo", "Rui"]),
    ("how many premium members are there", 3),
])
def test_a_flag_adjective_filters_the_records(sample_host, session, members, dw_log, text, expected):
    connector, _path = members
    command, frame = ask_pipeline(session, text, connector)
    assert frame is not None, command
    if isinstance(expected, int):
        assert int(frame.iloc[0, 0]) == expected, command
    else:
        assert sorted(frame.iloc[:, 0]) == expected, command
    assert "is_premium = 1" in command.replace('"', ""), command

