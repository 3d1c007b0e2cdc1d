"""Usage signals: safe labels, database classes, the error-type counter, the counts moved into the stored
row, the installation time and the milestone dates."""
from __future__ import annotations

import datetime as dt
import json
import logging
import threading

import pytest

from usage_support import add

LABELS = [
    ("other", "other"),
    ("a" * 64, "a" * 64),
    ("_" + "b" * 63, "_" + "b" * 63),
    ("a" * 65, "other"),
    (None, "other"),
    ("", "other"),
    ("9lives", "other"),
    ("-dash", "other"),
    ("with blank", "other"),
    ("abc\n", "other"),
    ("\nabc", "other"),
    ("café", "other"),
    ("ｆull", "other"),
    ("Native_SVO.sro-2", "Native_SVO.sro-2"),
    ("KeyError", "KeyError"),
    (".dot", "other"),
]


@pytest.mark.parametrize("value, expected", LABELS)
def test_safe_label(prandel, value, expected):
    assert prandel._safe_label(value) == expected


def test_safe_label_agrees_with_the_pattern_as_a_full_match(prandel):
    samples = [v for v, _ in LABELS if v is not None] + ["x\r", "x\x00", "A-" + "9" * 62, "A-" + "9" * 63]
    for value in samples:
        expected = value if prandel._IDENTIFIER.fullmatch(value) else "other"
        assert prandel._safe_label(value) == expected, value


DB_CLASSES = [
    ("postgresql", "postgres"),
    ("  POSTGRESQL \t", "postgres"),
    ("postgres", "postgres"),
    ("mysql+pymysql", "mysql"),
    ("mariadb", "mariadb"),
    ("mariadb+mariadbconnector", "mariadb"),
    ("ibm_db_sa", "db2"),
    ("db2+ibm_db", "db2"),
    ("mssql+pyodbc", "mssql"),
    ("oracle+cx_oracle", "oracle"),
    ("sqlite", "sqlite"),
    ("Snowflake", "snowflake"),
    ("duckdb", "duckdb"),
    ("clickhouse+native", "clickhouse"),
    ("bigquery", "bigquery"),
    ("informix", "informix"),
    (None, "other"),
    ("", "other"),
    ("neo4j", "other"),
    ("mysql +pymysql", "other"),
    ("+mysql", "other"),
]


@pytest.mark.parametrize("server_type, expected", DB_CLASSES)
def test_db_class(prandel, server_type, expected):
    assert prandel.db_class(server_type) == expected


def test_db_class_table_has_fourteen_keys_in_order(prandel):
    assert list(prandel._DB_CLASSES) == ["postgres", "postgresql", "mysql", "mariadb", "sqlite", "mssql", "oracle",
                                         "db2", "ibm_db_sa", "informix", "snowflake", "duckdb", "clickhouse",
                                         "bigquery"]


def _record(level, exc=None):
    exc_info = (type(exc), exc, None) if exc is not None else None
    return logging.LogRecord("t", level, __file__, 1, "text %s", ("arg",), exc_info)


def test_counter_counts_exception_classes_of_error_records(prandel):
    class ThisIsAnExceptionClassWithAVeryLongNameThatGoesOnAndOnPastSixtyFourChars(Exception):
        pass

    counter = prandel._ErrorTypeCounter()
    assert isinstance(counter, logging.Handler) and counter.level == logging.ERROR
    logger = logging.getLogger("usage-tests.counter")
    logger.propagate = False
    logger.addHandler(counter)
    try:
        for error in (KeyError("k"), KeyError("secret text"), ValueError("v")):
            try:
                raise error
            except Exception:
                logger.exception("failed for %s", "user input")
        logger.error("no exception here")
        logger.error("outside any exception", exc_info=True)  # exc_info (None, None, None)
        try:
            raise OSError("x")
        except OSError:
            logger.warning("a warning", exc_info=True)
            logger.critical("critical", exc_info=True)
        try:
            raise ThisIsAnExceptionClassWithAVeryLongNameThatGoesOnAndOnPastSixtyFourChars()
        except Exception:
            logger.exception("long")
    finally:
        logger.removeHandler(counter)
    drained = counter.drain()
    assert list(drained.items()) == [("KeyError", 2), ("ValueError", 1), ("OSError", 1), ("other", 1)]
    assert dict(counter.drain()) == {}
    assert "secret" not in repr(vars(counter))


def test_counter_loses_nothing_between_threads_and_drains(prandel):
    counter = prandel._ErrorTypeCounter()
    threads, per_thread = 8, 400
    drained = []
    done = threading.Event()

    def log_errors(k):
        record = _record(logging.ERROR, KeyError(k) if k % 2 else ValueError(k))
        for _ in range(per_thread):
            counter.handle(record)

    def drain_often():
        while not done.is_set():
            drained.append(counter.drain())

    drainer = threading.Thread(target=drain_often)
    drainer.start()
    workers = [threading.Thread(target=log_errors, args=(k,)) for k in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    done.set()
    drainer.join()
    drained.append(counter.drain())
    totals = {}
    for part in drained:
        for label, count in part.items():
            totals[label] = totals.get(label, 0) + count
    assert totals == {"KeyError": threads // 2 * per_thread, "ValueError": threads // 2 * per_thread}


@pytest.mark.parametrize("stored, fresh, expected", [
    ('{"A": 2}', {"A": 1, "B": 1}, {"A": 3, "B": 1}),
    (None, {"A": 2}, {"A": 2}),
    ("", {"B": 1, "A": 1}, {"B": 1, "A": 1}),
    ('{"Z": 1, "A": 1}', {"A": 4, "M": 1}, {"Z": 1, "A": 5, "M": 1}),
])
def test_collect_errors_merges_into_the_stored_counts(prandel, onboarding, counter, db, stored, fresh, expected):
    row = onboarding.get_state(db)
    row.pending_error_counts = stored
    db.commit()
    for label, count in fresh.items():
        for _ in range(count):
            counter.handle(_record(logging.ERROR, type(label, (Exception,), {})()))
    prandel._collect_errors(db, row)
    db.expire_all()
    text = onboarding.get_state(db).pending_error_counts
    assert list(json.loads(text).items()) == list(expected.items())
    assert text == json.dumps(expected)


@pytest.mark.parametrize("stored", ["{not json", '["A"]', '{"A": "two"}', '{"A": true}', "42"])
def test_collect_errors_reads_an_unreadable_stored_text_as_empty(prandel, onboarding, counter, db, stored, caplog):
    row = onboarding.get_state(db)
    row.pending_error_counts = stored
    db.commit()
    counter.handle(_record(logging.ERROR, KeyError()))
    with caplog.at_level(logging.WARNING, logger=prandel.__name__):
        prandel._collect_errors(db, row)
    db.expire_all()
    assert onboarding.get_state(db).pending_error_counts == '{"KeyError": 1}'
    assert [r.levelname for r in caplog.records] == ["WARNING"]
    assert "pending_error_counts" in caplog.records[0].getMessage()


def test_collect_errors_without_counter_or_counts_writes_nothing(prandel, onboarding, db, monkeypatch):
    import sqlalchemy as sa

    row = onboarding.get_state(db)
    commits = []
    sa.event.listen(db, "after_commit", lambda s: commits.append(1))
    prandel._collect_errors(db, row)  # not started: no counter
    monkeypatch.setattr(prandel, "_error_counter", prandel._ErrorTypeCounter())
    prandel._collect_errors(db, row)  # nothing counted
    assert commits == [] and row.pending_error_counts is None


def test_installed_at(prandel, db):
    from kestrum.modules.usage.models import InstallationConfig

    assert prandel._installed_at(db) is None
    when = dt.datetime(2026, 3, 1, 12, 0, 0)
    add(db, InstallationConfig(created_at=when))
    assert prandel._installed_at(db) == when


def test_milestone_dates_count_only_records_made_after_installation(prandel, any_engine):
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import DbConnector, NLAnswer

    installed = dt.datetime(2026, 3, 1, 12, 0, 0)
    second = dt.timedelta(seconds=1)
    with Session(any_engine) as db:
        add(db, DbConnector(database_server_type="sqlite", creation_date=installed - second),
            NLAnswer(creation_date=installed - second))
        assert list(prandel._milestone_dates(db, installed).items()) == [
            ("installed", installed), ("first_db_connected", None), ("first_answer", None), ("first_db_class", None)]

        add(db, DbConnector(database_server_type="mysql+pymysql", creation_date=installed))  # the very instant
        add(db, NLAnswer(creation_date=installed + 5 * second))
        dates = prandel._milestone_dates(db, installed)
        assert dates["first_db_connected"] is None and dates["first_db_class"] is None
        assert dates["first_answer"] == installed + 5 * second

        add(db, DbConnector(database_server_type="Postgresql+psycopg2", creation_date=installed + 9 * second),
            DbConnector(database_server_type="mariadb", creation_date=installed + second))
        dates = prandel._milestone_dates(db, installed)
        assert (dates["first_db_connected"], dates["first_db_class"]) == (installed + second, "mariadb")
