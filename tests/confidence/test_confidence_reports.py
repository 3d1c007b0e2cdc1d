"""The confidence frame, its aggregations and the KPI summaries."""
from __future__ import annotations

import datetime as dt
import sys

import pandas as pd
import pytest

from answers_support import store
from host_backends import column_names

COLUMNS = ["creation_date", "answer_confidence", "answering_method_type", "answering_method",
           "executed_plan_name", "database_alias"]


def frame(*rows):
    """Rows of (confidence, type, method, plan, alias, created)."""
    full = []
    for r in rows:
        r = list(r) + [None] * (6 - len(r))
        confidence, type_, method, plan, alias, created = r
        full.append([created or dt.datetime(2025, 3, 2), confidence, type_, method, plan, alias])
    return pd.DataFrame(full, columns=COLUMNS)


AGGREGATIONS = ["aggregate_confidence_by_month", "aggregate_confidence_by_method_type", "aggregate_confidence_by_plan",
                "aggregate_confidence_by_database", "aggregate_confidence_by_database_method_type",
                "aggregate_confidence_by_database_method"]


@pytest.mark.parametrize("name", AGGREGATIONS)
@pytest.mark.parametrize("df", [None, pd.DataFrame(), frame()], ids=["none", "no-columns", "no-rows"])
def test_aggregations_of_nothing_are_empty_lists(calvet, name, df):
    result = getattr(calvet, name)(df)
    assert result and all(value == [] for value in result.values())


def test_months_are_chronological_and_labelled(calvet):
    df = frame((0.5, None, None, None, None, dt.datetime(2025, 1, 3)), (0.9, None, None, None, None, dt.datetime(2024, 12, 30)),
               (0.7, None, None, None, None, dt.datetime(2024, 12, 1)), ("bad", None, None, None, None, dt.datetime(2024, 11, 1)),
               (0.1, None, None, None, None, "not a date"))
    before = df.copy()
    assert calvet.aggregate_confidence_by_month(df) == {"months": ["Dec-2024", "Jan-2025"], "confidence": [0.8, 0.5]}
    pd.testing.assert_frame_equal(df, before)


def test_method_types_known_first_then_raw_values_only_without_known_ones(calvet):
    df = frame((0.9, "hybrid"), (0.6, "deterministic"), (0.4, "custom"), (0.5, None))
    assert calvet.aggregate_confidence_by_method_type(df) == {"method_types": ["Deterministic", "Hybrid"],
                                                              "confidence": [0.6, 0.9]}
    assert calvet.aggregate_confidence_by_method_type(frame((0.2, "zeta"), (0.4, "Alpha"))) == {
        "method_types": ["Alpha", "zeta"], "confidence": [0.4, 0.2]}


def test_plans_keep_blanks_as_stored_and_drop_blank_names(calvet):
    df = frame((0.5, None, None, "stock"), (0.7, None, None, " stock"), (0.9, None, None, "   "), (0.1,))
    assert calvet.aggregate_confidence_by_plan(df) == {"plans": [" stock", "stock"], "confidence": [0.7, 0.5]}


def test_databases_and_rounding(calvet):
    df = frame((0.12345, None, None, None, "sales"), (0.123449, None, None, None, "sales"), (0.3, None, None, None, ""),
               (0.5,), (0.2, None, None, None, "Zeta"))
    result = calvet.aggregate_confidence_by_database(df)
    assert result == {"databases": ["Local App Database", "Zeta", "sales"], "confidence": [0.4, 0.2, 0.1234]}


def test_crosstabs(calvet):
    df = frame((0.8, "deterministic", "native_svo_sro", None, "sales"), (0.6, "probabilistic", "pandasai", None, "sales"),
               (0.4, "deterministic", "dataset_set_operation"), (0.2, "deterministic", "merrit"),
               (0.9, None, "aardvark", None, "sales"))
    assert calvet.aggregate_confidence_by_database_method_type(df) == {
        "databases": ["Local App Database", "sales"], "method_types": ["Deterministic", "Probabilistic"],
        "confidence_matrix": [[0.3, 0.0], [0.8, 0.6]]}
    assert calvet.aggregate_confidence_by_database_method(df) == {
        "databases": ["Local App Database", "sales"],
        "methods": ["Native SVO/SRO", "Deterministic Tool-Chaining", "PandasAI", "aardvark", "Dataset Set Operation"],
        "confidence_matrix": [[0.0, 0.2, 0.0, 0.0, 0.4], [0.8, 0.0, 0.6, 0.9, 0.0]]}


def test_labels_pass_through_the_translation(calvet, monkeypatch):
    monkeypatch.setattr(calvet, "_", lambda text: text.upper())
    assert calvet.aggregate_confidence_by_method_type(frame((0.5, "probabilistic")))["method_types"] == ["PROBABILISTIC"]


def test_confidence_frame_from_the_host_database(calvet, host_backend, savings, dw_log):
    db = host_backend(drop={"dw_nlanswer": ("dw_executed_plan_name",)})
    assert list(calvet._query_confidence_dataframe().columns) == COLUMNS  # nothing stamped yet
    # The plan-name column is the savings guard's: the read ran it first.
    assert savings._savings_columns_ensured is True
    assert "dw_executed_plan_name" in column_names(db.engine, "dw_nlanswer")
    store(db.engine, [
        {"confidence": 0.9, "type": "deterministic", "method": "deterministic_plan", "plan": "stock", "aliases": ["sales", "hr"]},
        {"confidence": 0.5, "type": "probabilistic", "method": "direct_llm", "sentences": [0, 1]},
        {"confidence": None, "method": "native_svo_sro"},
        {"confidence": 0.7, "sentences": []},
    ], sentences=2)
    df = calvet._query_confidence_dataframe()
    assert list(df.columns) == COLUMNS
    rows = sorted(tuple(None if pd.isna(v) else v for v in (r.answer_confidence, r.answering_method,
                                                            r.executed_plan_name, r.database_alias))
                  for r in df.itertuples())
    assert rows == [(0.5, "direct_llm", None, None), (0.5, "direct_llm", None, None),
                    (0.9, "deterministic_plan", "stock", "hr"), (0.9, "deterministic_plan", "stock", "sales")]
    assert calvet.aggregate_confidence_by_database(df) == {"databases": ["Local App Database", "hr", "sales"],
                                                           "confidence": [0.5, 0.9, 0.9]}
    assert not any(t.startswith("⚠️") for t in dw_log.texts())


def test_failed_read_is_an_empty_frame_and_one_warning(calvet, host_engine, savings, dw_log):
    import sqlalchemy as sa

    with host_engine.begin() as conn:
        conn.execute(sa.text("DROP TABLE connects_via_db_connection"))
    df = calvet._query_confidence_dataframe()
    assert list(df.columns) == COLUMNS and len(df) == 0
    assert [t for t in dw_log.texts() if t.startswith("⚠️ Could not query confidence data: ")]


@pytest.fixture
def kpi_rows(calvet, host_engine, savings):
    calvet.ensure_confidence_columns()
    store(host_engine, [
        {"confidence": 0.9, "type": "deterministic", "method": "deterministic_plan"},
        {"confidence": 0.8, "type": " Deterministic ", "method": "merrit"},
        {"confidence": 0.7, "type": "deterministic", "method": "native_svo_sro"},
        {"confidence": 0.6, "type": "probabilistic", "method": "workflow_agent", "created": dt.datetime(2025, 4, 1, 23, 59)},
    ])


def test_confidence_summaries(calvet, kpi_rows):
    assert calvet.build_confidence_summary() == {"average_confidence": 75.0, "deterministic_confidence": 80.0,
                                                 "probabilistic_confidence": 60.0, "total_answers": 4,
                                                 "deterministic_pct": 75.0}
    assert calvet.build_deterministic_plans_confidence_summary() == {
        "average_confidence": 76.7, "deterministic_confidence": 85.0, "probabilistic_confidence": 60.0,
        "total_answers": 3}
    assert calvet.build_confidence_summary("2025-04-01", "2025-04-01")["total_answers"] == 1
    assert calvet.build_confidence_summary("not a date", "2025-03-31")["total_answers"] == 3
    assert calvet.build_deterministic_plans_confidence_summary("2026-01-01") == {
        "average_confidence": 0.0, "deterministic_confidence": 0.0, "probabilistic_confidence": 0.0, "total_answers": 0}


def test_method_filter_ignores_case_and_surrounding_blanks(calvet, host_engine, savings):
    calvet.ensure_confidence_columns()
    store(host_engine, [{"confidence": 0.5, "method": " Merrit "}, {"confidence": 0.4, "method": None},
                        {"confidence": 0.3, "method": "native_svo_sro"}])
    assert len(calvet._confidence_df(method_filter={"MERRIT"})) == 1
    assert len(calvet._confidence_df(method_filter=set())) == 0


def test_confidence_frame_needs_the_savings_module(calvet, monkeypatch):
    monkeypatch.setitem(sys.modules, "kestrum.modules.nlp.nlp_agentic_logic.nodrin", None)
    with pytest.raises(ModuleNotFoundError, match="nodrin"):
        calvet._confidence_df()
