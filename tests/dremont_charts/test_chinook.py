"""Charts, tables and summaries over Chinook query results: SQLite, and PostgreSQL, whose numeric
totals arrive as Decimal values."""
from __future__ import annotations

import sqlite3
from decimal import Decimal

import pandas as pd
import pytest

import kestrum.modules.nlp.platform.dremont as dremont

from .figures import figure

QUERY = {
    "sqlite": "SELECT i.BillingCountry AS billing_country, c.SupportRepId AS support_rep__id, "
              "SUM(i.Total) AS total, COUNT(*) AS invoices FROM Invoice i JOIN Customer c "
              "ON c.CustomerId = i.CustomerId WHERE i.BillingCountry IN ('Brazil', 'Canada', 'France', 'USA') "
              "GROUP BY i.BillingCountry, c.SupportRepId ORDER BY 1, 2",
    "postgres": "SELECT i.billing_country, c.support_rep_id AS support_rep__id, SUM(i.total) AS total, "
                "COUNT(*) AS invoices FROM invoice i JOIN customer c ON c.customer_id = i.customer_id "
                "WHERE i.billing_country IN ('Brazil', 'Canada', 'France', 'USA') "
                "GROUP BY i.billing_country, c.support_rep_id ORDER BY 1, 2",
}


def result_frame(request, backend):
    if backend == "sqlite":
        conn = sqlite3.connect(request.getfixturevalue("chinook_sqlite_file"))
        try:
            cursor = conn.execute(QUERY[backend])
            rows = cursor.fetchall()
            columns = [d[0] for d in cursor.description]
        finally:
            conn.close()
    else:
        import psycopg2

        server = request.getfixturevalue("postgres_server")
        conn = psycopg2.connect(host=server.host, port=server.port, user=server.user, password=server.password,
                                dbname=server.database)
        try:
            with conn.cursor() as cursor:
                cursor.execute(QUERY[backend])
                rows = cursor.fetchall()
                columns = [d[0] for d in cursor.description]
        finally:
            conn.close()
    return pd.DataFrame.from_records(rows, columns=columns)


@pytest.fixture(params=["sqlite", "postgres"])
def invoices(request):
    df = result_frame(request, request.param)
    if request.param == "postgres":
        assert isinstance(df["total"].iloc[0], Decimal)
    return df


def test_chart_of_invoice_totals(invoices):
    before = invoices.copy(deep=True)
    traces, layout = figure(dremont.dw_plot_chart_from_DataFrame(
        None, invoices, ["bar", "pie"], categorical_column_for_x_axis_name=["billing_country"]))
    # The pie replaces the grid; the anchor column support_rep__id is never a measure.
    assert [t["name"] for t in traces] == ["invoices", "total"]
    totals = dict(zip(traces[1]["labels"], traces[1]["values"]))
    assert set(totals) == {"Brazil", "Canada", "France", "USA"}
    per_country = invoices.groupby("billing_country")["total"].apply(lambda s: float(sum(s)) / len(s))
    assert totals == pytest.approx(per_country.to_dict())
    pd.testing.assert_frame_equal(invoices, before)


def test_bar_and_heatmap_by_country_and_rep(invoices):
    traces, _ = figure(dremont.dw_plot_chart_from_DataFrame(
        None, invoices, ["heatmap"], categorical_column_for_x_axis_name=["billing_country"],
        categorical_column_for_z_axis_name=["support_rep__id"]))
    assert traces[0]["y"] == ["Brazil", "Canada", "France", "USA"]
    assert all(isinstance(v, float) for row in traces[0]["z"] for v in row)


def test_table_and_summary(invoices, float_format):
    html = dremont.dw_pretty_df(invoices, reformat_column_names=True)
    assert ">Billing country<" in html and ">Support rep  id<" in html and "color: #" in html
    summary = dremont.dw_render_summary_table(None, invoices[["billing_country", "total"]],
                                              plot_the_summary_table=False)
    usa = float(sum(invoices.loc[invoices["billing_country"] == "USA", "total"]))
    assert summary.count("<tr>") == 4 + 2 and f">{usa:,.2f}<" in summary and "linear-gradient" in summary
    md = dremont.dw_pretty_df(invoices, output_format="markdown")
    assert md.splitlines()[0].startswith("| billing_country")
