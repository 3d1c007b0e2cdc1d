"""The plan-savings table read back from NL Answers, the date-range filter, and the sums by ISO week,
month and plan."""
from __future__ import annotations

import datetime as dt
import os
import shutil
import subprocess
import sys
import textwrap

import pandas as pd
import pytest
import sqlalchemy as sa

from host_backends import host_backend  # noqa: F401  (fixture)

COLUMNS = ["creation_date", "execution_mode", "executed_plan_name", "agentic_baseline_input_tokens",
           "agentic_baseline_output_tokens", "saved_input_tokens", "saved_output_tokens", "baseline_source"]
SERIES = ["det_input", "det_output", "agp_input", "agp_output", "baseline_total"]
FD, MERRIT, APD = "full_deterministic", "merrit", "agentic_planner_deterministic"


def table(*rows):
    return pd.DataFrame([dict(zip(COLUMNS, r)) for r in rows], columns=COLUMNS)


def empty_answer(label_key):
    return {label_key: [], **{k: [] for k in SERIES}}


# ---- Grouping ----

def test_grouping_by_plan(nodrin):
    df = table(
        ("2025-03-01", FD, "b_plan", 1000, 100, 1000, 100, "measured"),
        ("2025-03-02", MERRIT, "b_plan", "500", "50", "500", "50", "estimated"),    # numeric text
        ("2025-03-03", APD, "a_plan", 3000, 300, 1800, 200, "promoted"),
        ("2025-03-04", APD, "c_plan", 1200, 100, 1200, 100, "planner"),           # no baseline_total
        ("2025-03-05", FD, "d_plan", 900, 90, 900, 90, "none"),                    # dropped
        ("2025-03-06", FD, "d_plan", 900, 90, 900, 90, None),                      # missing source: dropped
        ("2025-03-07", FD, None, 1, 1, 1, 1, "measured"),                          # no plan key: dropped
        ("2025-03-08", FD, "   ", 1, 1, 1, 1, "measured"),                         # blank plan key: dropped
        ("2025-03-09", FD, " b_plan", "x", None, 10.5, 0.4, "measured"),            # another label
        ("2025-03-10", FD, "Z_plan", 0, 0, 0, 0, "measured"),                      # capitals sort first
    )
    before = df.copy()
    got = nodrin.aggregate_savings_by_plan(df)
    assert list(got) == ["plans"] + SERIES
    assert got == {
        "plans": [" b_plan", "Z_plan", "a_plan", "b_plan", "c_plan"],
        "det_input": [10, 0, 0, 1500, 0],
        "det_output": [0, 0, 0, 150, 0],
        "agp_input": [0, 0, 1800, 0, 1200],
        "agp_output": [0, 0, 200, 0, 100],
        "baseline_total": [0, 0, 3300, 1650, 0],
    }
    assert all(type(v) is int for k in SERIES for v in got[k])
    pd.testing.assert_frame_equal(df, before)  # the caller's table is never changed
    labels, series = nodrin._summarise_savings_by(df, "executed_plan_name")
    assert labels == got["plans"] and series == {k: got[k] for k in SERIES}


def test_pandas_missing_markers_in_text_columns(nodrin):
    df = table(("2025-01-01", FD, "p", 1, 1, 4, 1, "measured"), ("2025-01-02", None, "p", 1, 1, 5, 1, "measured"),
               ("2025-01-03", FD, "q", 1, 1, 6, 1, None))
    for column in ("execution_mode", "executed_plan_name", "baseline_source"):
        df[column] = df[column].astype("string")  # pd.NA, whose truth raises
    assert nodrin.aggregate_savings_by_plan(df) == {"plans": ["p"], "det_input": [4], "det_output": [1],
                                                    "agp_input": [0], "agp_output": [0], "baseline_total": [4]}


def test_fractional_sums_drop_the_fraction_after_summing(nodrin):
    df = table(("2025-01-01", FD, "p", 0, 0, 5.45, 0.6, "measured"),
               ("2025-01-02", FD, "p", 0, 0, 5.45, 0.6, "measured"),
               ("2025-01-03", FD, "q", 0, 0, -0.5, 0, "measured"))
    got = nodrin.aggregate_savings_by_plan(df)
    assert got["det_input"] == [10, 0] and got["det_output"] == [1, 0]


@pytest.mark.parametrize("df", [None, table(), table(("2025-01-01", FD, "p", 1, 1, 1, 1, "none"))])
def test_nothing_to_group(nodrin, df):
    assert nodrin.aggregate_savings_by_plan(df) == empty_answer("plans")
    assert nodrin.aggregate_monthly_savings(df) == empty_answer("months")
    assert nodrin.aggregate_weekly_savings(df) == empty_answer("weeks")
    assert nodrin._summarise_savings_by(df, "executed_plan_name") == ([], {k: [] for k in SERIES})


def test_weeks_are_iso_weeks(nodrin):
    df = table(
        (dt.datetime(2024, 12, 30, 9), FD, "p", 10, 1, 10, 1, "measured"),      # 2025-W01
        ("2021-01-03", APD, "p", 20, 2, 5, 1, "estimated"),                     # 2020-W53
        ("2025-01-15 12:00:00", FD, "p", 30, 3, 30, 3, "measured"),             # 2025-W03
        ("not a date", FD, "p", 99, 9, 99, 9, "measured"),                      # dropped
        (None, FD, "p", 99, 9, 99, 9, "measured"),
    )
    got = nodrin.aggregate_weekly_savings(df)
    assert got == {"weeks": ["2020-W53", "2025-W01", "2025-W03"], "det_input": [0, 10, 30], "det_output": [0, 1, 3],
                   "agp_input": [5, 0, 0], "agp_output": [1, 0, 0], "baseline_total": [22, 11, 33]}


def test_months_in_calendar_order(nodrin):
    df = table(
        ("2025-01-05", FD, "p", 100, 10, 100, 10, "measured"),
        ("2024-12-31 23:00", APD, "p", 100, 10, 40, 5, "planner"),
        ("2024-12-01", FD, "q", 50, 5, 50, 5, "measured"),
        ("2025-10-01", FD, "q", 1, 1, 1, 1, "measured"),
        ("2025-03-02", APD, "q", 7, 7, 7, 7, "planner"),  # a month of planner rows only keeps its label
    )
    assert nodrin.aggregate_monthly_savings(df) == {
        "months": ["Dec-2024", "Jan-2025", "Mar-2025", "Oct-2025"], "det_input": [50, 100, 0, 1],
        "det_output": [5, 10, 0, 1], "agp_input": [40, 0, 7, 0], "agp_output": [5, 0, 7, 0],
        "baseline_total": [55, 110, 0, 2]}


def test_month_labels_are_english_in_a_german_locale(tmp_path):
    """Under de_DE, strftime's %b gives "Mär" and "Dez"; the labels stay English."""
    if shutil.which("localedef") is None:
        pytest.skip("no localedef to build the locale with")
    built = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(tmp_path / "de_DE.UTF-8")],
                           capture_output=True)
    if not (tmp_path / "de_DE.UTF-8").exists():
        pytest.skip(f"the de_DE locale could not be built: {built.stderr[-200:]!r}")
    code = textwrap.dedent("""
        import locale, time
        import pandas as pd
        import kestrum.modules.nlp.nlp_agentic_logic.nodrin as nodrin
        locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
        assert time.strftime("%b", (2025, 3, 1, 0, 0, 0, 0, 0, 0)) == "Mär"
        df = pd.DataFrame({"creation_date": ["2025-03-02", "2024-12-01", "2025-05-09"],
                           "execution_mode": ["full_deterministic"] * 3, "executed_plan_name": ["p"] * 3,
                           "agentic_baseline_input_tokens": [1] * 3, "agentic_baseline_output_tokens": [1] * 3,
                           "saved_input_tokens": [1] * 3, "saved_output_tokens": [1] * 3,
                           "baseline_source": ["measured"] * 3})
        print(nodrin.aggregate_monthly_savings(df)["months"])
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={**os.environ, "LOCPATH": str(tmp_path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['Dec-2024', 'Mar-2025', 'May-2025']"


def test_a_table_without_a_needed_column_raises(nodrin):
    df = table(("2025-01-05", FD, "p", 1, 1, 1, 1, "measured")).drop(columns=["saved_output_tokens"])
    with pytest.raises(KeyError):
        nodrin.aggregate_savings_by_plan(df)


# ---- The date-range filter ----

MARCH = table(
    ("2025-03-01 00:00:00", FD, "a", 1, 1, 1, 1, "measured"),
    ("2025-03-31 23:59:59", FD, "b", 1, 1, 1, 1, "measured"),
    ("2025-04-01 00:00:00", FD, "c", 1, 1, 1, 1, "measured"),
    ("2025-02-28 23:59:59", FD, "d", 1, 1, 1, 1, "measured"),
    ("garbage", FD, "e", 1, 1, 1, 1, "measured"),
)


@pytest.mark.parametrize("start, end, kept", [
    ("2025-03-01", "2025-03-31", ["a", "b"]),                 # whole end day included
    ("2025-03-01", None, ["a", "b", "c"]),
    (None, "2025-03-31", ["a", "b", "d"]),
    ("2025-04-02", "2025-03-01", []),                          # start after end: no row
    ("not a date", "2025-03-31", ["a", "b", "d"]),            # unreadable start ignored
    ("2025-03-01", "31/13/2025", ["a", "b", "c"]),            # unreadable end ignored
    ("", "2025-03-31", ["a", "b", "d"]),                       # empty text: unreadable
    ("2025-03-31T18:00:00", "2025-03-31", ["b"]),              # a bound is its whole day
    ("2025-03-01T01:00:00+02:00", "2025-02-28", ["d"]),       # an aware bound: its UTC day
])
def test_date_range(nodrin, start, end, kept):
    got = nodrin._filter_df_by_date_range(MARCH, start, end)
    assert list(got["executed_plan_name"]) == kept
    assert got is not MARCH and list(MARCH["creation_date"])[4] == "garbage"


def test_unreadable_bounds_alone_keep_undated_rows(nodrin):
    got = nodrin._filter_df_by_date_range(MARCH, "nope", "nope")
    assert list(got["executed_plan_name"]) == ["a", "b", "c", "d", "e"]


def test_dates_pandas_will_not_read_together(nodrin):
    odd = table((True, FD, "flag", 1, 1, 1, 1, "measured"),
                (dt.datetime(2025, 3, 2, tzinfo=dt.timezone.utc), FD, "aware", 1, 1, 1, 1, "measured"),
                (dt.date(2025, 3, 3), FD, "day", 1, 1, 1, 1, "measured"))
    got = nodrin._filter_df_by_date_range(odd, "2025-03-01", "2025-03-31")
    assert list(got["executed_plan_name"]) == ["aware", "day"]


@pytest.mark.parametrize("df", [None, table()])
def test_nothing_to_filter_gives_the_table_itself(nodrin, df):
    assert nodrin._filter_df_by_date_range(df, "2025-01-01", "2025-12-31") is df
    assert nodrin._filter_df_by_date_range(MARCH, None, None) is MARCH
    assert nodrin._filter_df_by_date_range(df=MARCH) is MARCH


def test_time_zone_aware_dates_are_compared_as_naive_utc(nodrin):
    utc = dt.timezone.utc
    plus2 = dt.timezone(dt.timedelta(hours=2))
    aware = table(
        (dt.datetime(2025, 3, 1, 0, 30, tzinfo=utc), FD, "a", 1, 1, 1, 1, "measured"),
        (dt.datetime(2025, 3, 1, 1, 0, tzinfo=plus2), FD, "b", 1, 1, 1, 1, "measured"),   # 2025-02-28 23:00 UTC
        (dt.datetime(2025, 4, 1, 1, 0, tzinfo=plus2), FD, "c", 1, 1, 1, 1, "measured"),   # 2025-03-31 23:00 UTC
    )
    aware["creation_date"] = pd.to_datetime(aware["creation_date"], utc=True)
    got = nodrin._filter_df_by_date_range(aware, "2025-03-01", "2025-03-31")
    assert list(got["executed_plan_name"]) == ["a", "c"]
    assert got["creation_date"].dt.tz is None
    mixed = table(
        (dt.datetime(2025, 3, 1, 1, 0, tzinfo=plus2), FD, "b", 1, 1, 1, 1, "measured"),
        (dt.datetime(2025, 3, 1, 12, 0), FD, "n", 1, 1, 1, 1, "measured"),                 # naive: unchanged
    )
    got = nodrin._filter_df_by_date_range(mixed, "2025-03-01", None)
    assert list(got["executed_plan_name"]) == ["n"]
    assert list(got["creation_date"]) == [pd.Timestamp("2025-03-01 12:00")]
    assert nodrin.aggregate_monthly_savings(mixed)["months"] == ["Feb-2025", "Mar-2025"]


# ---- Reading the savings table from the host database ----

def add_answer(engine, eid, created, mode, plan, saved=(10, 1), baseline=(100, 10), source="measured"):
    from kestrum.modules.nlp.models import NLAnswer

    with engine.begin() as conn:
        conn.execute(sa.insert(NLAnswer.__table__).values(
            eid=eid, nl_answer_name=f"a{eid}", creation_date=created, execution_mode=mode,
            executed_plan_name=plan, agentic_baseline_input_tokens=baseline[0],
            agentic_baseline_output_tokens=baseline[1], saved_input_tokens=saved[0],
            saved_output_tokens=saved[1], baseline_source=source))


@pytest.fixture
def fresh_guard(nodrin, monkeypatch):
    monkeypatch.setattr(nodrin, "_savings_columns_ensured", False)
    monkeypatch.setattr(nodrin, "_savings_columns_retry_at", 0.0)
    return nodrin


def test_savings_table_on_each_backend(fresh_guard, dw_log, host_backend):
    nodrin = fresh_guard
    db = host_backend()
    aware = db.kind == "postgres"
    if aware:  # a host whose dates carry their zone (timestamptz), read back in the server's zone
        with db.engine.begin() as conn:
            conn.execute(sa.text("ALTER TABLE dw_nlanswer ALTER COLUMN creation_date TYPE timestamptz"))

    def when(*parts):
        return dt.datetime(*parts, tzinfo=dt.timezone.utc if aware else None)

    add_answer(db.engine, 1, when(2025, 3, 1, 0, 0), FD, "p1")
    add_answer(db.engine, 2, when(2025, 3, 31, 23, 59, 59), MERRIT, "p2")
    add_answer(db.engine, 3, when(2025, 4, 1, 0, 0), APD, "p1", source="planner")
    add_answer(db.engine, 4, when(2025, 3, 15), "direct_llm", "p3")   # not deterministic: not read
    add_answer(db.engine, 5, when(2025, 3, 15), None, None)
    df = nodrin._varrick_dataframe()
    assert list(df.columns) == COLUMNS
    assert sorted(df["executed_plan_name"]) == ["p1", "p1", "p2"]
    march = nodrin._filter_df_by_date_range(df, "2025-03-01", "2025-03-31")
    assert sorted(march["executed_plan_name"]) == ["p1", "p2"]
    assert nodrin.aggregate_savings_by_plan(march) == {
        "plans": ["p1", "p2"], "det_input": [10, 10], "det_output": [1, 1], "agp_input": [0, 0],
        "agp_output": [0, 0], "baseline_total": [110, 110]}
    assert not [t for t in dw_log.texts() if t.startswith("⚠️")]


def test_savings_table_without_deterministic_answers(fresh_guard, host_engine, dw_log):
    add_answer(host_engine, 1, dt.datetime(2025, 3, 1), "direct_llm", "p")
    df = fresh_guard._varrick_dataframe()
    assert list(df.columns) == COLUMNS and len(df) == 0
    assert fresh_guard.aggregate_monthly_savings(df) == empty_answer("months")


def test_savings_table_when_the_read_fails(fresh_guard, host_engine, dw_log):
    with host_engine.begin() as conn:
        conn.execute(sa.text("DROP TABLE dw_nlanswer"))
    fresh_guard._savings_columns_ensured = True
    df = fresh_guard._varrick_dataframe()
    assert list(df.columns) == COLUMNS and len(df) == 0
    assert [t for t in dw_log.texts() if t.startswith("⚠️ Could not query savings data: ")]


@pytest.mark.parametrize("result, columns", [
    ((None, pd.DataFrame([[1] * 8], columns=list("abcdefgh")), None, None, True), COLUMNS),
    ((None, pd.DataFrame([[1] * 7], columns=list("abcdefg")), None, None, True), list("abcdefg")),
    ((None, None, None, None, True), COLUMNS),
    ("not a tuple", COLUMNS),
])
def test_executor_results_shaped_to_the_eight_columns(fresh_guard, host_engine, monkeypatch, result, columns):
    import kestrum.modules.nlp.platform.tamberl as tamberl

    seen = {}

    def execute(self, entity, statement, **kwargs):
        seen.update(kwargs, statement=str(statement))
        return result

    monkeypatch.setattr(tamberl, "dw_execute_orm", execute)
    df = fresh_guard._varrick_dataframe()
    assert list(df.columns) == columns
    assert seen["dw_action"] == "" and seen["use_db_query_if_available"] is False
    assert seen["sql_column_names"] == COLUMNS
    assert "IN (" in seen["statement"] and "ORDER BY" not in seen["statement"]


def test_executor_raising_is_one_line_and_an_empty_table(fresh_guard, host_engine, monkeypatch, dw_log):
    import kestrum.modules.nlp.platform.tamberl as tamberl

    def execute(*args, **kwargs):
        raise RuntimeError("database went away")

    monkeypatch.setattr(tamberl, "dw_execute_orm", execute)
    df = fresh_guard._varrick_dataframe()
    assert list(df.columns) == COLUMNS and len(df) == 0
    assert dw_log.lines == [(1, "⚠️ Could not query savings data: database went away", "YELLOW")]
