"""A plural word in a sentence stands for a singular stored value when no stored value holds it as
written ("the engineers": job_title 'Engineer'): as the term itself, as a word qualifying an entity
type's noun, and as a copular predicate; the count words around it count the records it picks out and
are no values. A word a stored value holds as written is still found as written."""
from __future__ import annotations

import re

import pytest

from quality_support import ask_pipeline, sqlite_connector

STAFF = """
CREATE TABLE departments (dept_id INTEGER PRIMARY KEY, dept_name TEXT, location TEXT);
CREATE TABLE staff (staff_id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, job_title TEXT,
                    dept_id INTEGER REFERENCES departments(dept_id));
INSERT INTO departments VALUES (1, 'Engineering', 'Berlin'), (2, 'Finance', 'London');
INSERT INTO staff VALUES
  (1, 'Anna', 'Meyer', 'Engineer', 1), (2, 'Ben', 'Dubois', 'Engineer', 1), (3, 'Chloe', 'Smith', 'Manager', 1),
  (4, 'David', 'Rossi', 'Analyst', 2), (5, 'Elif', 'Yilmaz', 'Manager', 2), (6, 'Frank', 'Novak', 'Analyst', 2),
  (7, 'Gina', 'Larsen', 'Sales', 2);
"""


@pytest.fixture
def staff(tmp_path, session):
    row = sqlite_connector(session, tmp_path / "staff.sqlite", "people", STAFF)
    return row




def _literals(command):
    return {m.lower() for m in re.findall(r"'((?:[^']|'')*)'", command)}


@pytest.mark.parametrize("text, names", [
    ("list the engineers", {"Anna", "Ben"}),
    ("which staff are managers", {"Chloe", "Elif"}),
    ("list the analysts in the Finance department", {"David", "Frank"}),
])
def test_a_plural_word_finds_the_singular_stored_value(sample_host, session, staff, dw_log, text, names):
    command, frame = ask_pipeline(session, text, staff)
    assert frame is not None, command
    assert set(frame.iloc[:, 0]) == names, command
    assert not {lit for lit in _literals(command) if lit.endswith("s") and lit not in ("finance",)}, command


@pytest.mark.parametrize("text, count", [
    ("how many engineers do we have", 2),
    ("how many managers are in Berlin", 1),
])
def test_count_words_count_the_records_the_value_picks(sample_host, session, staff, dw_log, text, count):
    command, frame = ask_pipeline(session, text, staff)
    assert frame is not None and len(frame) == 1, command
    assert int(frame.iloc[0, 0]) == count, command
    assert "many" not in _literals(command), command


def test_a_value_stored_with_its_s_is_found_as_written(sample_host, session, staff, dw_log):
    command, frame = ask_pipeline(session, "list the staff in sales", staff)
    assert frame is not None, command
    assert set(frame.iloc[:, 0]) == {"Gina"}, command
