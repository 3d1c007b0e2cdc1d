"""The execution overview's entry points over stored answers on SQLite, PostgreSQL and MariaDB: the
query, the date range, the three charts and the KPI summary."""
from __future__ import annotations

import datetime as dt
import re

import pandas as pd
import pytest

import nessel_reference as reference
from host_backends import host_backend  # noqa: F401  (fixture)
from nessel_support import (COLUMNS, ROWS_A_TO_D, frame, log, nessel, nlp_settings, spanish,  # noqa: F401
                            store_answers)
from nessel_browser import LOCAL_PLOTLY, chromium_available, draw
from test_nessel_charts import EMPTY_DIV, figure

BUILDERS = {
    "build_execution_overview_chart_html": ("months", "v", "Month",
                                            "Probabilistic and Deterministic executions tokens usage and savings "
                                            "(by month)"),
    "build_execution_overview_by_plan_chart_html": ("plans", "h", "Plan / answering method",
                                                    "Probabilistic and Deterministic executions tokens usage and "
                                                    "savings (by plan)"),
    "build_execution_overview_by_method_chart_html": ("methods", "h", "Answering method",
                                                      "Probabilistic and Deterministic executions tokens usage and "
                                                      "savings (by answering method)"),
}


@pytest.fixture
def savings(nessel, monkeypatch):
    """nodrin as nessel calls it, its column guard fresh (each test's database is a new one)."""
    nodrin = nessel.nodrin
    monkeypatch.setattr(nodrin, "_savings_columns_ensured", False)
    monkeypatch.setattr(nodrin, "_savings_columns_retry_at", 0.0)
    return nodrin


@pytest.fixture
def host(host_backend, savings, nlp_settings):
    return host_backend()


def test_query_reads_the_six_buckets_modes_only(nessel, host):
    rows = ROWS_A_TO_D + [(dt.datetime(2025, 4, 6), "pandasai", None, 9, 9, 0, 0, "measured"),
                          (dt.datetime(2025, 4, 7), None, None, 9, 9, 0, 0, "measured"),
                          (dt.datetime(2025, 4, 8), "native_nl_query", None, 15000, 700, 15000, 700,
                           "text_to_query_estimate")]
    store_answers(host.engine, rows)
    df = nessel._query_execution_overview_dataframe()
    assert list(df.columns) == COLUMNS and len(df) == 5
    assert sorted(df["execution_mode"]) == ["direct_llm", "full_deterministic", "full_deterministic",
                                            "native_nl_query", "workflow_agent"]
    for name, ref in (("aggregate_execution_overview_monthly", reference.monthly),
                      ("aggregate_execution_overview_by_plan", reference.by_plan),
                      ("aggregate_execution_overview_by_method", reference.by_method)):
        assert getattr(nessel, name)(df) == ref(df)
    by_method = nessel.aggregate_execution_overview_by_method(df)
    assert by_method["methods"] == ["Deterministic Plan", "Native SVO/SRO", "Probabilistic (Workflow Agent)"]
    assert by_method["saved_native_in"] == [0, 15000, 0]


def test_summary_of_one_execution(nessel, host, nlp_settings):
    store_answers(host.engine, [(dt.datetime(2025, 5, 1), "full_deterministic", "P", 10000, 500, 8000, 500,
                                 "measured")])
    summary = nessel.build_execution_overview_summary()
    assert summary == {"total_tokens_used": 2000, "total_tokens_saved": 8500, "total_monetary_value_used": 0.001,
                       "total_monetary_value_saved": 0.00475, "input_rate": 5e-7, "output_rate": 1.5e-6,
                       "currency": "USD"}
    assert list(summary) == ["total_tokens_used", "total_tokens_saved", "total_monetary_value_used",
                             "total_monetary_value_saved", "input_rate", "output_rate", "currency"]
    assert type(summary["total_tokens_used"]) is int and type(summary["total_monetary_value_used"]) is float


def test_summary_counts_every_row(nessel, host, nlp_settings):
    nlp_settings["estimate_monetary_value_per_input_token"] = "0.0000031234567"
    nlp_settings["estimate_monetary_value_currency"] = " eur"
    rows = ROWS_A_TO_D + [(dt.datetime(2025, 4, 6), "merrit", None, 100, None, 300, 0, None)]
    store_answers(host.engine, rows)
    summary = nessel.build_execution_overview_summary()
    # the "none" row (D) and the one with a missing source count; used may go below the baseline
    assert summary["total_tokens_used"] == 8000 + 500 + 0 + 0 + (100 - 300)
    assert summary["total_tokens_saved"] == 8000 + 500 + 1200 + 300 + 300
    assert summary["input_rate"] == 0.0000031234567 and summary["currency"] == "EUR"
    assert summary["total_monetary_value_used"] == round(7800 * 0.0000031234567 + 500 * 1.5e-6, 6)
    df = nessel._query_execution_overview_dataframe()
    assert summary == reference.summary_totals(df, 0.0000031234567, 1.5e-6, "EUR")


def test_nothing_stored(nessel, host, nlp_settings):
    nlp_settings["estimate_monetary_value_currency"] = "chf"
    nlp_settings["estimate_monetary_value_per_output_token"] = "0.00001"
    for builder in BUILDERS:
        assert getattr(nessel, builder)() == EMPTY_DIV.format(nessel._EMPTY_MESSAGE)
    assert nessel.build_execution_overview_summary() == {
        "total_tokens_used": 0, "total_tokens_saved": 0, "total_monetary_value_used": 0.0,
        "total_monetary_value_saved": 0.0, "input_rate": 5e-7, "output_rate": 1e-5, "currency": "CHF"}


@pytest.mark.parametrize("start, end, kept", [
    (None, None, "ABCDE"),
    ("2025-03-20", None, "BCDE"),
    (None, "2025-03-20", "AB"),  # the whole end day
    ("2025-03-21", "2025-04-02", "C"),
    ("not a date", "2025-03-31", "AB"),  # a bound that does not parse is ignored
    ("2026-01-01", None, ""),
])
def test_date_range(nessel, host, start, end, kept):
    rows = ROWS_A_TO_D + [(dt.datetime(2025, 4, 30, 23, 59), "native_nl_query", None, 15000, 700, 15000, 700,
                           "text_to_query_estimate")]
    rows[1] = (dt.datetime(2025, 3, 20, 18, 30),) + rows[1][1:]
    store_answers(host.engine, rows)
    inside = [rows["ABCDE".index(k)] for k in kept]
    assert nessel.build_execution_overview_summary(start, end) == reference.summary_totals(frame(inside))
    html = nessel.build_execution_overview_by_method_chart_html(start_date=start, end_date=end)
    if not kept:
        assert html == EMPTY_DIV.format(nessel._EMPTY_MESSAGE)
        return
    data = figure(html)["data"]
    saved_in = sum(r[5] for r in inside if r[7] != "none")
    assert sum(sum(t["x"]) for t in data[:12] if t["name"].endswith("input saved")) == saved_in


@pytest.mark.parametrize("builder", list(BUILDERS))
def test_charts_of_stored_answers(nessel, host, builder, nlp_settings):
    label_key, orientation, axis_title, title = BUILDERS[builder]
    store_answers(host.engine, ROWS_A_TO_D)
    fig = figure(getattr(nessel, builder)())
    data, layout = fig["data"], fig["layout"]
    df = nessel._query_execution_overview_dataframe()
    expected = {"months": reference.monthly, "plans": reference.by_plan, "methods": reference.by_method}[label_key](df)
    labels = expected[label_key]
    category = "x" if orientation == "v" else "y"
    value = "y" if orientation == "v" else "x"
    assert all(t[category] == labels for t in data) and len(data) == 26
    assert data[2][value] == expected["saved_detplan_in"]  # the detplan input bar
    assert data[12][value] == [a + b for a, b in zip(expected["baseline_input_total"], expected["baseline_output_total"])]
    assert data[15][value] == [v * 5e-7 for v in expected["saved_detplan_in"]]
    assert layout["title"]["text"] == title and layout["height"] == (760 if orientation == "v" else 700)
    assert layout[f"{category}axis"]["title"]["text"] == axis_title == layout[f"{category}axis2"]["title"]["text"]


def test_titles_follow_the_request_locale(nessel, host, spanish):
    store_answers(host.engine, ROWS_A_TO_D)
    spanish("es")
    layout = figure(nessel.build_execution_overview_chart_html())["layout"]
    assert layout["xaxis"]["title"]["text"] == "Mes"
    assert layout["annotations"][0]["text"] == "Fichas"


def test_a_failing_read_gives_the_empty_state_and_one_warning(nessel, host, log, monkeypatch):
    import kestrum.modules.nlp.platform.tamberl as tamberl

    store_answers(host.engine, ROWS_A_TO_D)

    def failing(*args, **kwargs):
        raise RuntimeError("connection lost")

    monkeypatch.setattr(tamberl, "dw_execute_orm", failing)
    df = nessel._query_execution_overview_dataframe()
    assert list(df.columns) == COLUMNS and len(df) == 0
    assert log.texts() == ["⚠️ Could not query executions overview data: connection lost"]
    assert log.calls[0][0] == 1
    assert nessel.build_execution_overview_by_plan_chart_html() == EMPTY_DIV.format(nessel._EMPTY_MESSAGE)
    assert nessel.build_execution_overview_summary()["total_tokens_used"] == 0


def test_a_missing_table_gives_the_empty_state(nessel, host):
    import sqlalchemy as sa

    with host.engine.begin() as conn:
        conn.execute(sa.text("DROP TABLE dw_nlanswer"))
    assert nessel.build_execution_overview_chart_html() == EMPTY_DIV.format(nessel._EMPTY_MESSAGE)
    assert nessel.build_execution_overview_summary()["total_tokens_saved"] == 0


def test_a_renamed_frame_is_given_the_eight_names(nessel, host, monkeypatch):
    import kestrum.modules.nlp.platform.tamberl as tamberl

    other = pd.DataFrame([list(r) for r in ROWS_A_TO_D], columns=[f"c{i}" for i in range(8)])
    monkeypatch.setattr(tamberl, "dw_execute_orm", lambda *a, **k: (None, other, None, None, True))
    assert list(nessel._query_execution_overview_dataframe().columns) == COLUMNS
    short = other.iloc[:, :7]
    monkeypatch.setattr(tamberl, "dw_execute_orm", lambda *a, **k: (None, short, None, None, True))
    assert list(nessel._query_execution_overview_dataframe().columns) == list(short.columns)
    monkeypatch.setattr(tamberl, "dw_execute_orm", lambda *a, **k: None)
    assert list(nessel._query_execution_overview_dataframe().columns) == COLUMNS


def test_an_older_table_gets_the_savings_columns_first(nessel, host_backend, savings, nlp_settings):
    from host_backends import column_names
    from nessel_support import SAVINGS_COLUMNS

    older = host_backend(drop={"dw_nlanswer": SAVINGS_COLUMNS})
    assert not set(SAVINGS_COLUMNS) & set(column_names(older.engine, "dw_nlanswer"))
    assert list(nessel._query_execution_overview_dataframe().columns) == COLUMNS
    assert set(SAVINGS_COLUMNS) <= set(column_names(older.engine, "dw_nlanswer"))
    store_answers(older.engine, ROWS_A_TO_D)
    assert nessel.aggregate_execution_overview_monthly(nessel._query_execution_overview_dataframe())["months"] == [
        "Mar-2025", "Apr-2025"]


def test_a_stamped_native_answer_counts_in_the_overview(nessel, host, workdir):
    import kestrum.modules.nlp.nlp_agentic_logic.varrick as varrick

    (workdir / "dw_config.ini").write_text("[nlp]\n", encoding="utf-8")  # the estimate's defaults
    eid = store_answers(host.engine, [(dt.datetime(2025, 6, 2), None, None, None, None, None, None, None)])[0]
    varrick.stamp_native_varrick(eid, action_to_execute="chart")
    by_method = nessel.aggregate_execution_overview_by_method(nessel._query_execution_overview_dataframe())
    assert by_method["methods"] == ["Native SVO/SRO"]
    assert (by_method["saved_native_in"], by_method["saved_native_out"]) == ([15000], [700])
    assert (by_method["used_native_in"], by_method["baseline_input_total"]) == ([0], [15000])
    summary = nessel.build_execution_overview_summary()
    assert (summary["total_tokens_saved"], summary["total_tokens_used"]) == (15700, 0)
    assert summary["total_monetary_value_saved"] == round(15000 * 5e-7 + 700 * 1.5e-6, 6)


@pytest.mark.skipif(not chromium_available(), reason="Chromium is not installed")
def test_the_three_charts_draw_offline_on_one_page(nessel, host_engine, savings, nlp_settings, tmp_path):
    nlp_settings["estimate_monetary_value_currency"] = "EUR"
    store_answers(host_engine, ROWS_A_TO_D)
    page = "".join(getattr(nessel, builder)() for builder in BUILDERS)
    dom, asked = draw(page, tmp_path)
    assert LOCAL_PLOTLY in asked and set(asked) <= {"/", LOCAL_PLOTLY, "/favicon.ico"}
    assert dom.count('class="main-svg"') >= 3 and dom.count('class="trace bars"') == 3 * 24
    assert dom.count('class="trace scatter') == 3 * 2
    assert "Mar-2025" in dom and "Weekly sales" in dom and "Deterministic Plan" in dom
    # the money panels' ticks (x2 or y2, whichever is the value axis) read "€" with four decimals
    ticks = re.findall(r'<g class="(?:x2|y2)tick"><text[^>]*>([^<]*)</text>', dom)
    euro = [t for t in ticks if t.startswith("€")]
    assert len(euro) >= 6 and all(re.fullmatch(r"€[\d,]+\.\d{4}", t) for t in euro), ticks
    assert set(ticks) - set(euro) <= {"Mar-2025", "Apr-2025", "Weekly sales", "Deterministic Plan",
                                      "Probabilistic (Workflow Agent)"}
