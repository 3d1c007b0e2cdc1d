"""The display copy of result frames, the HTML of raw results and the database-name resolution."""
from __future__ import annotations

import math

import numpy as np
import pandas as pd
import pytest

from rungs_support import connectors, quavel


@pytest.fixture
def q():
    return quavel()


@pytest.mark.parametrize("label, shown", [
    ("hospital_name", "Hospital Name"), ("total_income", "Total Income"), ("ID", "Id"), ("_id", "Id"),
    ("avg_2nd_value", "Avg 2Nd Value"), (0, "0"), ("o'neil_score", "O'Neil Score"), ("a__b", "A  B"),
])
def test_column_names(q, label, shown):
    out = q._humanize_dataframe_for_display(pd.DataFrame({label: ["x"]}))
    assert list(out.columns) == [shown]


def test_numbers_formatted_like_python(q):
    df = pd.DataFrame({
        "n": [1234567, -1000, 999],
        "f": [1.343e6, 0.5, -1234.567],
        "g": [np.nan, np.inf, -np.inf],
        "flag": [True, False, True],
        "text": ["a_b", "1000", "x"],
        "u": np.array([1, 2, 18446744073709551615], dtype=np.uint64),
        "i8": np.array([-128, 0, 127], dtype=np.int8),
        "f32": np.array([0.125, 2.5, 1e7], dtype=np.float32),
    })
    out = q._humanize_dataframe_for_display(df)
    assert list(out["N"]) == ["1,234,567", "-1,000", "999"]
    assert list(out["F"]) == ["1,343,000.00", "0.50", "-1,234.57"]
    assert math.isnan(out["G"][0]) and list(out["G"][1:]) == ["inf", "-inf"]
    assert list(out["Flag"]) == [True, False, True] and out["Flag"].dtype == bool
    assert list(out["Text"]) == ["a_b", "1000", "x"]
    assert list(out["U"]) == ["1", "2", "18,446,744,073,709,551,615"]
    assert list(out["I8"]) == ["-128", "0", "127"]
    assert list(out["F32"]) == ["{:,.2f}".format(v) for v in np.array([0.125, 2.5, 1e7], dtype=np.float32)]
    # the frame passed in is untouched
    assert list(df.columns)[:2] == ["n", "f"] and df["n"].dtype.kind == "i"


def test_halves_round_as_python_does(q):
    values = [0.125, 0.375, 2.675, 1.005, 1e16 + 2, 123456789.995, -0.004]
    out = q._humanize_dataframe_for_display(pd.DataFrame({"v": values}))
    assert list(out["V"]) == ["{:,.2f}".format(v) for v in values]


def test_nullable_and_slices(q):
    df = pd.DataFrame({"n": pd.array([1000, None, 3], dtype="Int64"), "x": [1.0, 2.0, 3.0]})
    out = q._humanize_dataframe_for_display(df)
    assert out["N"][0] == "1,000" and pd.isna(out["N"][1]) and out["N"][2] == "3"
    strided = pd.DataFrame(np.arange(12, dtype=np.int64).reshape(6, 2) * 1000)[::2]
    assert list(q._humanize_dataframe_for_display(strided)["1"]) == ["1,000", "5,000", "9,000"]


def test_empty_frames_come_back_unchanged(q):
    assert q._humanize_dataframe_for_display(None) is None
    empty = pd.DataFrame()
    assert q._humanize_dataframe_for_display(empty) is empty
    no_rows = pd.DataFrame({"total_income": []})
    assert q._humanize_dataframe_for_display(no_rows) is no_rows


@pytest.mark.parametrize("raw, html", [
    (None, "The answer to the ask is: No results found for this database.<br>"),
    ([], "The answer to the ask is: No results found for this database.<br>"),
    ("<b>x</b>", "The answer to the ask is: Results from the database: &lt;b&gt;x&lt;/b&gt;<br>"),
    (12.5, "The answer to the ask is: Results from the database: 12.5<br>"),
    ([{"<k>": 1}], 'The answer to the ask is: Results from the database: <table style="margin: 5px; padding: 5px;">'
                   "<thead><tr><th>Column 1</th></tr></thead><tbody><tr><td>&lt;k&gt;: 1</td></tr></tbody></table><br>"),
    ([{"a": 1, "b": "<i>"}],
     'The answer to the ask is: Results from the database: <table style="margin: 5px; padding: 5px;"><thead><tr>'
     "<th>Column 1</th><th>Column 2</th></tr></thead><tbody><tr><td>a: 1</td><td>b: &lt;i&gt;</td></tr>"
     "</tbody></table><br>"),
    ([(1, 2), ("it's", '"q"')],
     'The answer to the ask is: Results from the database: <table style="margin: 5px; padding: 5px;"><thead><tr>'
     "<th>Column 1</th><th>Column 2</th></tr></thead><tbody><tr><td>(1, 2)</td></tr>"
     "<tr><td>(&quot;it&#x27;s&quot;, &#x27;&quot;q&quot;&#x27;)</td></tr></tbody></table><br>"),
    (["ab", ""],
     'The answer to the ask is: Results from the database: <table style="margin: 5px; padding: 5px;"><thead><tr>'
     "<th>Column 1</th><th>Column 2</th></tr></thead><tbody><tr><td>a</td><td>b</td></tr><tr></tr></tbody></table><br>"),
    ([""], 'The answer to the ask is: Results from the database: <table style="margin: 5px; padding: 5px;">'
           "<thead><tr></tr></thead><tbody><tr></tr></tbody></table><br>"),
])
def test_result_html(q, raw, html):
    assert q.convert_list_results_into_HTML(raw) == html


def test_result_html_first_row_without_length(q):
    with pytest.raises(TypeError):
        q.convert_list_results_into_HTML([5])


@pytest.fixture
def listed(q, monkeypatch):
    """Stands the connector list in: listed(specs) sets what dw_get_db_connectors_plus_app_own_db gives."""
    calls = []

    def set_list(*specs):
        items = connectors(*specs)

        def fake(entity, DbConnector_entities=None):
            calls.append(entity)
            return list(items)
        monkeypatch.setattr(q, "dw_get_db_connectors_plus_app_own_db", fake, raising=False)
        return calls
    return set_list


NAMES = [(1, "sales_db", "sales"), (2, "hr", "hr"), (None, "host", "local_app_db")]


@pytest.mark.parametrize("requested, specs, name, note", [
    ("hr", NAMES, "hr", None),
    ("Sales", NAMES, "sales_db", "database_name 'Sales' not recognized \u2014 matched to 'sales_db' by name similarity."),
    ("SALES-DB", NAMES, "sales_db", "database_name 'SALES-DB' not recognized \u2014 matched to 'sales_db' by name similarity."),
    ("x", NAMES, "sales_db", "database_name 'x' not recognized and no close match among ['sales_db', 'hr', 'host'] "
                             "\u2014 defaulting to the host app's own database 'sales_db'."),
    ("", NAMES, "sales_db", "database_name '' not recognized and no close match among ['sales_db', 'hr', 'host'] "
                            "\u2014 defaulting to the host app's own database 'sales_db'."),
    ("---", NAMES, "sales_db", None),
    ("orders", [(1, "only", "o")], "only",
     "database_name 'orders' not recognized \u2014 only one valid database available ('only'), using it automatically."),
    ("x", [(1, "o'k", "a"), (2, "b", "b")], "o'k", "database_name 'x' not recognized and no close match among "
     "[\"o'k\", 'b'] \u2014 defaulting to the host app's own database 'o'k'."),
])
def test_resolve_database_name(q, listed, requested, specs, name, note):
    listed(*specs)
    names = q.get_all_database_names(object())
    got = q._resolve_database_name(requested, names, object())
    assert got[0] == name
    if note is not None:
        assert got[1] == note


def test_resolution_edges(q, listed):
    calls = listed((1, "", "e"), (2, "b", "b"))
    assert q._resolve_database_name("zzz", ["x", "", "b"], object()) == (
        "", "database_name 'zzz' not recognized \u2014 matched to '' by name similarity.")
    assert q._resolve_database_name("a", [], object()) == (None, None)
    assert calls == []
    listed()
    assert q.get_current_database_name(object()) is None
    assert q._resolve_database_name("a", ["b", "c"], object()) == (None, None)
    listed((1, "d", "d"), (2, "d", "d2"))
    assert q.get_all_database_names(object()) == ["d", "d"]


def test_scope_keeps_the_host_and_its_connectors(q, listed):
    listed((1, "a", "a"), (2, "b", "b"), (None, "host", "local_app_db"))
    assert q.get_all_database_names(object(), db_connector_eids={2}) == ["b", "host"]
    assert q.get_current_database_name(object(), db_connector_eids={2}) == "b"
    assert q._resolve_database_name("a", ["b", "host"], object(), db_connector_eids={2})[0] == "b"
