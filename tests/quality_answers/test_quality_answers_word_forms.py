"""Words that qualify records by what they measure or state, through the whole pipeline on a small clinic
database of the test's own: superlatives written as an adverb and a participle ("the best paid", "the
top-rated", "the longest-serving"), flags named by adjectives (a boolean column, or a whole number named as
an adjective or with "is_"), and a copula's negation ("who are not active")."""
from __future__ import annotations

import sqlite3
from collections import Counter

import pytest

from quality2_support import answering  # noqa: F401  (fixture)


def _clinic(path):
    db = sqlite3.connect(path)
    db.executescript("""
        CREATE TABLE nurse (id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, salary REAL,
                            hired_on DATE, active BOOLEAN);
        CREATE TABLE clinic (id INTEGER PRIMARY KEY, title TEXT, rating REAL, opened_year INTEGER);
        CREATE TABLE patient (id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, insured BOOLEAN, ward TEXT);
        CREATE TABLE kit (id INTEGER PRIMARY KEY, label TEXT, sterile INTEGER, is_sealed INTEGER, speed INTEGER);
    """)
    firsts = ["Ada", "Bo", "Cy", "Di", "Ed", "Flo", "Gus"]
    lasts = ["Amsel", "Brook", "Crane", "Dove", "Egret", "Finch", "Gull"]
    salaries = [51000.0, 73000.0, 48000.0, 90500.0, 66000.0, 58000.0, 80000.0]
    hired = ["2015-03-01", "2011-06-12", "2019-01-20", "2008-09-30", "2021-11-02", "2013-04-04", "2017-08-08"]
    db.executemany("INSERT INTO nurse VALUES (?, ?, ?, ?, ?, ?)",
                   [(i + 1, firsts[i], lasts[i], salaries[i], hired[i], i % 3 != 0) for i in range(7)])
    db.executemany("INSERT INTO clinic VALUES (?, ?, ?, ?)",
                   [(i + 1, t, r, 1990 + i) for i, (t, r) in
                    enumerate([("North Care", 3.9), ("Harbour Health", 4.7), ("Hill Clinic", 4.1), ("Old Mill", 2.8)])])
    db.executemany("INSERT INTO patient VALUES (?, ?, ?, ?, ?)",
                   [(i + 1, firsts[i % 7], lasts[(i * 3) % 7], i % 4 != 1, ["east", "west", "south"][i % 3])
                    for i in range(12)])
    db.executemany("INSERT INTO kit VALUES (?, ?, ?, ?, ?)",
                   [(i + 1, f"KIT-{100 + i}", int(i % 3 == 0), int(i % 2 == 0), 10 * i) for i in range(9)])
    db.commit()
    db.close()


@pytest.fixture
def clinic(answering, tmp_path):
    from kestrum.modules.nlp.models import DbConnector

    path = tmp_path / "clinic.sqlite"
    _clinic(path)
    connector = DbConnector(database_alias="clinic", database_server_type="Sqlite", database_name=str(path))
    answering.session.add(connector)
    answering.session.commit()
    return connector, path


def _ask(answering, clinic, question):
    import kestrum.modules.nlp.nlp_chat_logic.quavel as quavel
    from kestrum.modules.nlp.models import NLSentence

    sentence = NLSentence(nl_sentence=question, nl_sentence_language="en")
    answering.session.add(sentence)
    answering.session.commit()
    lake = []
    result = quavel.parse_and_execute_actions_for_all_sentences(
        None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=lake, DbConnector_entity=clinic[0])
    commands = [s.sentence_executable_command for entry in result[1] for s in (entry or [])]
    return commands, (lake[-1] if lake else None)


def _rows(clinic, sql):
    db = sqlite3.connect(clinic[1])
    try:
        return [tuple(r) for r in db.execute(sql)]
    finally:
        db.close()


def _answers(frame, clinic, sql):
    """The frame has the expected rows' count and each expected column's values in one of its columns."""
    expected = _rows(clinic, sql)
    if frame is None or len(frame) != len(expected):
        return False
    columns = [Counter(frame[c].tolist()) for c in frame.columns]
    return all(Counter(r[i] for r in expected) in columns for i in range(len(expected[0]) if expected else 0))


@pytest.mark.parametrize("question, sql", [
    ("the best paid nurse", "SELECT first_name, last_name FROM nurse ORDER BY salary DESC LIMIT 1"),
    ("who is the highest-paid nurse", "SELECT first_name, last_name FROM nurse ORDER BY salary DESC LIMIT 1"),
    ("the 3 best paid nurses", "SELECT first_name, last_name FROM nurse ORDER BY salary DESC LIMIT 3"),
    # Serving longest: the earliest start, not the highest number.
    ("the longest-serving nurse", "SELECT first_name, last_name FROM nurse ORDER BY hired_on LIMIT 1"),
    ("the top-rated clinic", "SELECT title FROM clinic ORDER BY rating DESC LIMIT 1"),
])
def test_a_participle_under_a_superlative_orders_by_what_it_measures(answering, clinic, question, sql):
    commands, frame = _ask(answering, clinic, question)
    assert _answers(frame, clinic, sql), commands
    if "nurse" in question:
        assert frame.iloc[0].tolist()[:2] == list(_rows(clinic, sql)[0]), commands


@pytest.mark.parametrize("question, sql", [
    # A boolean column named by the adjective, and a bare participle before the noun is no verb.
    ("active nurses", "SELECT first_name, last_name FROM nurse WHERE active"),
    ("insured patients", "SELECT first_name, last_name FROM patient WHERE insured"),
    ("show the nurses who are not active", "SELECT first_name, last_name FROM nurse WHERE NOT active"),
    # Whole numbers stored as flags: named as an adjective, or with "is_".
    ("show the sterile kits", "SELECT label FROM kit WHERE sterile = 1"),
    ("how many sterile kits are there", "SELECT count(*) FROM kit WHERE sterile = 1"),
    ("show the kits that are not sterile", "SELECT label FROM kit WHERE sterile = 0"),
    ("list the sealed kits", "SELECT label FROM kit WHERE is_sealed = 1"),
])
def test_a_flag_is_named_by_its_adjective(answering, clinic, question, sql):
    commands, frame = _ask(answering, clinic, question)
    if question.startswith("how many"):
        assert frame is not None and frame.iloc[0, 0] == _rows(clinic, sql)[0][0], commands
    else:
        assert _answers(frame, clinic, sql), commands


def test_a_whole_number_measure_is_no_flag(answering, clinic):
    # "speed" ends like a past participle but is a measure: compared, never read as true or false.
    commands, frame = _ask(answering, clinic, "kits with a speed above 30")
    assert _answers(frame, clinic, "SELECT label FROM kit WHERE speed > 30"), commands


def test_the_existential_there_is_no_value(answering, clinic):
    # Counted per group, "there" searched in no column.
    commands, frame = _ask(answering, clinic, "how many patients are there per ward")
    assert _answers(frame, clinic, "SELECT ward, count(*) FROM patient GROUP BY ward"), commands
    assert not any("there" in c.lower() for c in commands), commands
