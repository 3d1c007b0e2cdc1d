"""The execution overview's three groupings and their summary, against the worked example, a table of
edge cases and the pandas forms of the same steps (nessel_reference) on mixed frames."""
from __future__ import annotations

import datetime as dt
import random

import pandas as pd
import pytest

import nessel_reference as reference
from nessel_support import COLUMNS, ROWS_A_TO_D, frame, nessel, spanish  # noqa: F401  (fixtures)

SERIES = reference.series_keys()
AGGREGATIONS = {
    "months": ("aggregate_execution_overview_monthly", reference.monthly),
    "plans": ("aggregate_execution_overview_by_plan", reference.by_plan),
    "methods": ("aggregate_execution_overview_by_method", reference.by_method),
}


def zeros(n):
    return [0] * n


def assert_shape(result, label_key):
    """Label key first, then the 26 series in order; lists of Python ints (labels: str)."""
    assert list(result) == [label_key] + SERIES
    assert all(type(label) is str for label in result[label_key])
    for key in SERIES:
        assert len(result[key]) == len(result[label_key])
        assert all(type(v) is int for v in result[key]), key


def test_worked_example_under_the_three_groupings(nessel):
    df = frame(ROWS_A_TO_D)
    before = df.copy()
    monthly = nessel.aggregate_execution_overview_monthly(df)
    assert_shape(monthly, "months")
    assert monthly["months"] == ["Mar-2025", "Apr-2025"]
    assert monthly["used_workflow_in"] == [8000, 0] and monthly["used_workflow_out"] == [500, 0]
    assert monthly["saved_detplan_in"] == [8000, 1200] and monthly["saved_detplan_out"] == [500, 300]
    assert monthly["used_detplan_in"] == [0, 0]
    assert monthly["baseline_input_total"] == [16000, 0] and monthly["baseline_output_total"] == [1000, 0]
    for key in SERIES:
        if "direct_llm" in key or "native" in key:
            assert monthly[key] == [0, 0]

    by_plan = nessel.aggregate_execution_overview_by_plan(df)
    assert_shape(by_plan, "plans")
    assert by_plan["plans"] == ["Probabilistic (Workflow Agent)", "Weekly sales"]
    assert by_plan["used_workflow_in"] == [8000, 0] and by_plan["saved_detplan_in"] == [0, 9200]
    assert by_plan["baseline_input_total"] == [8000, 8000]

    by_method = nessel.aggregate_execution_overview_by_method(df)
    assert_shape(by_method, "methods")
    assert by_method["methods"] == ["Deterministic Plan", "Probabilistic (Workflow Agent)"]
    assert by_method["saved_detplan_in"] == [9200, 0] and by_method["used_workflow_in"] == [0, 8000]
    assert by_method["baseline_input_total"] == [8000, 8000]

    labels, series = nessel._summarise_execution_overview_by(df.assign(group=["x", "y", "x", "x"]), "group")
    assert labels == ["x", "y"] and list(series) == SERIES
    assert series["saved_detplan_in"] == [1200, 8000] and series["baseline_input_total"] == [8000, 8000]
    pd.testing.assert_frame_equal(df, before)
    for label_key, (name, ref) in AGGREGATIONS.items():
        assert getattr(nessel, name)(df) == ref(df)


@pytest.mark.parametrize("label_key", list(AGGREGATIONS))
@pytest.mark.parametrize("df", [
    None,
    pd.DataFrame(columns=COLUMNS),
    frame([r[:7] + ("none",) for r in ROWS_A_TO_D]),
    frame([r[:7] + (None,) for r in ROWS_A_TO_D]),
], ids=["none", "no rows", "all none", "all missing"])
def test_nothing_to_report_gives_the_empty_result(nessel, label_key, df):
    result = getattr(nessel, AGGREGATIONS[label_key][0])(df)
    assert result == {label_key: [], **{k: [] for k in SERIES}} and list(result) == [label_key] + SERIES
    grouped = None if df is None else df.assign(g="a")
    assert nessel._summarise_execution_overview_by(grouped, "g") == ([], {k: [] for k in SERIES})


def test_monthly_leaves_out_dates_that_do_not_parse(nessel):
    rows = [("not a date",) + ROWS_A_TO_D[0][1:], (None,) + ROWS_A_TO_D[1][1:], ("2025-02-10",) + ROWS_A_TO_D[1][1:]]
    result = nessel.aggregate_execution_overview_monthly(frame(rows))
    assert result["months"] == ["Feb-2025"] and result["saved_detplan_in"] == [8000]
    assert nessel.aggregate_execution_overview_monthly(frame(rows[:2])) == reference.monthly(frame(rows[:2]))
    assert nessel.aggregate_execution_overview_monthly(frame(rows[:2]))["months"] == []


def test_months_run_in_calendar_order_with_english_names_whatever_the_locale(nessel, monkeypatch):
    import locale

    rows = [(dt.datetime(y, m, 1), "merrit", None, 10, 1, 5, 1, "measured")
            for y, m in [(2025, 12), (2024, 1), (2025, 2), (2024, 11), (2025, 1)]]
    expected = ["Jan-2024", "Nov-2024", "Jan-2025", "Feb-2025", "Dec-2025"]
    assert nessel.aggregate_execution_overview_monthly(frame(rows))["months"] == expected
    for name in ("es_ES.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8"):
        try:
            previous = locale.setlocale(locale.LC_TIME, name)
        except locale.Error:
            continue
        try:
            assert nessel.aggregate_execution_overview_monthly(frame(rows))["months"] == expected
        finally:
            locale.setlocale(locale.LC_TIME, previous)


def test_edge_rows(nessel):
    rows = [
        # blank plan name: under its bucket's label
        (dt.datetime(2025, 1, 1), "native_nl_query", "   ", 15000, 700, 15000, 700, "text_to_query_estimate"),
        # a plan-less workflow answer, and one whose savings exceed its baseline
        (dt.datetime(2025, 1, 2), "workflow_agent", None, 100, 10, 300, 0, "measured"),
        # a mode of no bucket: only the baseline totals; its own category
        (dt.datetime(2025, 1, 3), "pandasai", None, 50, 5, 0, 0, "measured"),
        # the same plan with and without a trailing blank
        (dt.datetime(2025, 1, 4), "full_deterministic", "Sales", 10, 1, 10, 1, "measured"),
        (dt.datetime(2025, 1, 5), "full_deterministic", "Sales ", 20, 2, 20, 2, "planner"),
        # tokens that are not numbers count 0; fractional ones are summed and then cut
        (dt.datetime(2025, 1, 6), "merrit", None, "abc", None, 1.5, 2.9, "measured"),
        (dt.datetime(2025, 1, 7), "merrit", None, 3, "x", 1.5, 0, "measured"),
    ]
    df = frame(rows)
    by_plan = nessel.aggregate_execution_overview_by_plan(df)
    assert by_plan["plans"] == ["Deterministic Tool-Chaining", "Native SVO/SRO", "Probabilistic (Workflow Agent)",
                                "Sales", "Sales ", "pandasai"]
    assert by_plan["saved_native_in"] == [0, 15000, 0, 0, 0, 0]
    assert by_plan["used_workflow_in"] == [0, 0, -200, 0, 0, 0]
    assert by_plan["baseline_input_total"] == [3, 15000, 100, 10, 0, 50]
    assert by_plan["saved_detplan_in"] == [0, 0, 0, 10, 20, 0]
    assert by_plan["saved_toolchain_in"] == [3, 0, 0, 0, 0, 0] and by_plan["saved_toolchain_out"] == [2, 0, 0, 0, 0, 0]
    assert by_plan["used_toolchain_in"] == [0, 0, 0, 0, 0, 0]  # (0 - 1.5) + (3 - 1.5)
    assert by_plan == reference.by_plan(df)
    by_method = nessel.aggregate_execution_overview_by_method(df)
    assert by_method["methods"] == ["Deterministic Plan", "Deterministic Tool-Chaining", "Native SVO/SRO",
                                    "Probabilistic (Workflow Agent)", "pandasai"]
    assert by_method["baseline_input_total"] == [10, 3, 15000, 100, 50]
    assert by_method == reference.by_method(df)
    assert nessel.aggregate_execution_overview_monthly(df) == reference.monthly(df)


def test_single_fraction_is_cut_toward_zero(nessel):
    rows = [(dt.datetime(2025, 1, 1), "merrit", None, 2.9, -2.9, 0, 0, "measured")]
    result = nessel.aggregate_execution_overview_by_method(frame(rows))
    assert result["used_toolchain_in"] == [2] and result["used_toolchain_out"] == [-2]


def test_labels_are_sorted_by_code_point_and_translated(nessel, spanish):
    rows = [(dt.datetime(2025, 1, 1), m, p, 10, 1, 4, 1, "measured") for m, p in [
        ("direct_llm", None), ("native_nl_query", None), ("full_deterministic", "Zeta"),
        ("full_deterministic", "éclair"), ("full_deterministic", "alpha"), ("full_deterministic", "Ünïcode")]]
    df = frame(rows)
    assert nessel.aggregate_execution_overview_by_plan(df)["plans"] == [
        "Direct LLM", "Native SVO/SRO", "Zeta", "alpha", "Ünïcode", "éclair"]
    spanish("es")
    labels = {k: v for k, v in zip(reference.MODES, [
        "SVO/SRO nativo", "Plan determinista", "Deterministic Tool-Chaining", "Hybrid (Agentic + Deterministic)",
        "Probabilístico (agente de flujo)", "LLM directo"])}
    got = nessel.aggregate_execution_overview_by_method(df)
    assert got["methods"] == ["LLM directo", "Plan determinista", "SVO/SRO nativo"]
    assert got == reference.by_method(df, labels)
    assert nessel.aggregate_execution_overview_by_plan(df) == reference.by_plan(df, labels)


def test_a_plan_named_like_a_bucket_label_shares_its_category(nessel):
    rows = [(dt.datetime(2025, 1, 1), "direct_llm", None, 10, 0, 0, 0, "measured"),
            (dt.datetime(2025, 1, 1), "full_deterministic", "Direct LLM", 5, 0, 5, 0, "measured")]
    df = frame(rows)
    result = nessel.aggregate_execution_overview_by_plan(df)
    assert result["plans"] == ["Direct LLM"] and result["baseline_input_total"] == [15]
    assert result == reference.by_plan(df)


def test_a_frame_without_a_column_raises(nessel):
    df = frame(ROWS_A_TO_D).drop(columns=["baseline_source"])
    for name, _ in AGGREGATIONS.values():
        with pytest.raises(KeyError):
            getattr(nessel, name)(df)


def mixed_frame(rng: random.Random, n: int) -> pd.DataFrame:
    """Rows of every mode (and some of none), plans with blanks, missing and bad values, as an
    object frame the way a query with bad stored values returns it."""
    modes = list(reference.MODES.values()) + ["pandasai", None, "Merrit"]
    plans = [None, "", "  ", "Weekly sales", "Weekly sales ", "Stock", "Ünïcode plan", float("nan")]
    sources = ["measured", "estimated", "planner", "none", None, "text_to_query_estimate", "promoted"]
    rows = []
    for _ in range(n):
        def tokens():
            roll = rng.random()
            if roll < 0.08:
                return None
            if roll < 0.12:
                return rng.choice(["abc", "", "12", "1e3"])
            if roll < 0.2:
                return rng.randint(0, 5000) + rng.choice([0.5, 0.25, 0.0])
            return rng.randint(-50, 20000)
        day = rng.choice([dt.datetime(2024 + rng.randint(0, 2), rng.randint(1, 12), rng.randint(1, 28),
                                      rng.randint(0, 23)), None, "bad date"]) if rng.random() < 0.1 else \
            dt.datetime(2024 + rng.randint(0, 2), rng.randint(1, 12), rng.randint(1, 28))
        rows.append((day, rng.choice(modes), rng.choice(plans), tokens(), tokens(), tokens(), tokens(),
                     rng.choice(sources)))
    return frame(rows)


@pytest.mark.parametrize("seed", range(6))
def test_equal_to_the_pandas_forms_on_mixed_frames(nessel, seed):
    rng = random.Random(seed)
    df = mixed_frame(rng, rng.choice([1, 7, 60, 400]))
    before = df.copy()
    for name, ref in AGGREGATIONS.values():
        assert getattr(nessel, name)(df) == ref(df), name
    for group in ("execution_mode", "executed_plan_name", "baseline_source"):
        assert nessel._summarise_execution_overview_by(df, group) == reference.summarise(df, group)
    pd.testing.assert_frame_equal(df, before)


def test_typed_frames_as_the_query_returns_them(nessel):
    """Integer, float and nullable-integer token columns, a datetime64 column with NaT."""
    rng = random.Random(11)
    df = mixed_frame(rng, 300)
    for c in reference.TOKENS:
        df[c] = pd.to_numeric(df[c], errors="coerce")
    df["creation_date"] = pd.to_datetime(df["creation_date"], errors="coerce")
    variants = [df, df.fillna({c: 0 for c in reference.TOKENS}).astype({c: "int64" for c in reference.TOKENS}),
                df.astype({c: "Int64" for c in reference.TOKENS}, errors="ignore")]
    for variant in variants:
        for name, ref in AGGREGATIONS.values():
            assert getattr(nessel, name)(variant) == ref(variant), name


def test_large_whole_sums_stay_exact(nessel):
    big = 2**53 + 1
    rows = [(dt.datetime(2025, 1, 1), "merrit", None, big, 0, 1, 0, "measured")] * 3
    df = frame(rows).astype({c: "int64" for c in reference.TOKENS})
    result = nessel.aggregate_execution_overview_by_method(df)
    assert result["baseline_input_total"] == [3 * big] and result["used_toolchain_in"] == [3 * big - 3]
    assert result == reference.by_method(df)


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_months_of_datetime_columns_in_every_unit_and_with_a_time_zone(nessel, unit):
    moments = ["1969-12-31 23:59:59", "1970-01-01 00:00:00", "1900-02-28 12:00", "2000-02-29 23:59:59.999",
               "2024-12-31 23:59:59", "2025-01-01", "2100-03-01", None]
    rows = [(m, "merrit", None, 10 + i, 1, 4, 1, "measured") for i, m in enumerate(moments)]
    df = frame(rows)
    df["creation_date"] = pd.to_datetime(df["creation_date"], format="mixed").astype(f"datetime64[{unit}]")
    expected = reference.monthly(df)
    assert expected["months"][:3] == ["Feb-1900", "Dec-1969", "Jan-1970"]
    assert nessel.aggregate_execution_overview_monthly(df) == expected
    zoned = df.assign(creation_date=df["creation_date"].dt.tz_localize("UTC").dt.tz_convert("Asia/Tokyo"))
    assert nessel.aggregate_execution_overview_monthly(zoned) == reference.monthly(zoned)
    assert nessel.aggregate_execution_overview_monthly(zoned)["months"][1] == "Jan-1970"  # Tokyo's day


def test_stored_token_texts_convert_as_pandas_converts_them(nessel, monkeypatch):
    """Object token columns: a few distinct texts (converted once, shared by the columns), many distinct
    ones (the column's texts in one call), and values pandas converts on its own (huge ints, bools
    among numbers, decimals)."""
    import decimal

    rng = random.Random(5)
    base = [(dt.datetime(2025, 1 + i % 3, 1), rng.choice(list(reference.MODES.values())), None) for i in range(40)]
    columns = {
        "few texts": (lambda i: rng.choice([12, "12", " 7 ", "abc", None, 3]),
                      lambda i: rng.choice(["12", 4, "1e3"]), lambda i: rng.choice([1, "12"]), lambda i: "12"),
        "many texts": (lambda i: str(rng.randint(0, 999)), lambda i: f"{rng.randint(0, 99)}.5",
                       lambda i: rng.choice([str(i), "x" + str(i)]), lambda i: i),
        "pandas' own": (lambda i: rng.choice([2**70, 5]), lambda i: decimal.Decimal(i) / 4,
                        lambda i: rng.choice([1.5, 2]), lambda i: rng.choice([True, 3]) if i else 1),
    }
    for name, makers in columns.items():
        rows = [b + tuple(make(i) for make in makers) + ("measured",) for i, b in enumerate(base)]
        df = frame(rows)
        for agg, ref in AGGREGATIONS.values():
            try:
                expected = ref(df)
            except TypeError:  # pandas itself cannot subtract what it made of them
                with pytest.raises(TypeError):
                    getattr(nessel, agg)(df)
                continue
            assert getattr(nessel, agg)(df) == expected, (name, agg)
        monkeypatch.setattr(nessel, "_query_execution_overview_dataframe", lambda: df)
        try:
            expected = reference.summary_totals(df, *nessel.get_monetary_rates(), nessel.get_monetary_currency())
        except TypeError:
            continue
        assert nessel.build_execution_overview_summary() == expected, name
