"""The dataset-name columns of NL Answers, their guard and the stamp, on each backend."""
from __future__ import annotations

import time

import pytest
import sqlalchemy as sa

from host_backends import DATASET_ANSWER_COLUMNS, column_names


def add_answer(engine, eid):
    from kestrum.modules.nlp.models import NLAnswer

    with engine.begin() as conn:
        conn.execute(sa.insert(NLAnswer.__table__).values(eid=eid, nl_answer_name="a"))


def stored(engine, eid):
    with engine.connect() as conn:
        return tuple(conn.execute(sa.text("SELECT dw_published_dataset_names, dw_consumed_dataset_names FROM dw_nlanswer "
                                          "WHERE eid = :e"), {"e": eid}).one())


def test_older_table_gets_both_columns_then_the_stamp_writes(jaspel, host_backend, dw_log):
    db = host_backend(drop={"dw_nlanswer": DATASET_ANSWER_COLUMNS})
    add_answer(db.engine, 3)
    jaspel.stamp_nlanswer_datasets(3, published_dataset_names=["intersect_result"], consumed_dataset_names=("a", "proveedores_españoles"))
    assert dw_log.texts() == ["🧱 Added NLAnswer dataset-registry columns: dw_published_dataset_names, dw_consumed_dataset_names",
                              "NamedDatasetRegistry: stamped dataset names on NLAnswer 3"]
    assert [call[0] for call in dw_log.calls] == [1, 2]
    assert stored(db.engine, 3) == ('["intersect_result"]', '["a", "proveedores_espa\\u00f1oles"]')
    jaspel.stamp_nlanswer_datasets(3, consumed_dataset_names=["b"])
    assert stored(db.engine, 3) == ('["intersect_result"]', '["b"]')


def test_held_read_transaction_times_the_guard_out_and_a_later_call_adds_the_columns(jaspel, host_backend, dw_log):
    db = host_backend(drop={"dw_nlanswer": DATASET_ANSWER_COLUMNS})
    release = db.hold_read()
    try:
        started = time.monotonic()
        jaspel.ensure_dataset_columns()
        assert time.monotonic() - started < 8
    finally:
        release()
    assert dw_log.texts()[0].startswith("⚠️ Could not ensure dataset-registry columns: ")
    assert jaspel._dataset_columns_ensured is False
    jaspel._dataset_columns_retry_at = 0.0
    jaspel.ensure_dataset_columns()
    assert jaspel._dataset_columns_ensured is True
    assert set(DATASET_ANSWER_COLUMNS) <= set(column_names(db.engine, "dw_nlanswer"))


@pytest.mark.parametrize("eid, published, consumed", [(None, ["a"], None), (0, ["a"], None), (5, [], None),
                                                      (5, None, ()), (5, None, None)])
def test_nothing_to_stamp_touches_nothing(jaspel, dw_log, eid, published, consumed):
    jaspel.stamp_nlanswer_datasets(eid, published_dataset_names=published, consumed_dataset_names=consumed)
    assert dw_log.calls == [] and jaspel._dataset_columns_ensured is False


def test_current_table_needs_no_statement_and_failures_are_warnings(jaspel, host_engine, dw_log):
    add_answer(host_engine, 4)
    jaspel.stamp_nlanswer_datasets("x4", published_dataset_names=["a"])
    jaspel.stamp_nlanswer_datasets(999, published_dataset_names=["a"])
    assert dw_log.texts() == ["⚠️ Could not stamp dataset names on NLAnswer x4: invalid literal for int() with base 10: 'x4'",
                              "NamedDatasetRegistry: stamped dataset names on NLAnswer 999"]


def test_failed_update_is_not_reported_as_success(jaspel, host_backend, dw_log):
    db = host_backend(drop={"dw_nlanswer": DATASET_ANSWER_COLUMNS})
    add_answer(db.engine, 1)
    jaspel._dataset_columns_ensured = True  # claims the columns exist: the update fails in the executor
    jaspel.stamp_nlanswer_datasets(1, published_dataset_names=["a"])
    texts = dw_log.texts()
    assert texts[-1] == "⚠️ Could not stamp dataset names on NLAnswer 1: the update did not run"
    assert not any(t.startswith("NamedDatasetRegistry: stamped") for t in texts)
