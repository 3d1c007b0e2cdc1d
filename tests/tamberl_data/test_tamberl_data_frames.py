"""DataFrames from result sets, column names from SQL text, display headers, row counts."""
from __future__ import annotations

import pandas as pd
import pytest

from kestrum.modules.nlp.platform import tamberl

DW_Rset = tamberl.DW_Rset
NAMING_FAILURE = "An exception has occurred in dw_create_df_from_rset while assigning rql_column_names."


@pytest.mark.parametrize(
    "sql, names",
    [
        ("SELECT Name, COUNT(*) AS Total\nFROM Item", ["name", "total"]),
        ("SELECT Name,\r\nPrice\r\nFROM Item", ["name", "price"]),
        ("select a.b as x, c from t where d in (select e from f)", ["x", "c"]),
        ("select date_from, x from t", ["date_"]),
        ("update t set a = 1", []),
        ("", []),
        ("select distinct a, b from t", ["distinct_a", "b"]),
        ("select coalesce(a, b) as c from t", ["coalesce(a", "c"]),
        ("SELECT t.Name AS \"Full Name\" FROM t", ['"full_name"']),
        ("select a as b as c from t", ["c"]),
        ("SELECT Ünit AS Préis FROM t", ["préis"]),
    ],
)
def test_column_names_from_sql(sql, names):
    assert tamberl.dw_extract_column_names_from_SQL(sql) == names


def test_column_names_failures():
    with pytest.raises(IndexError):
        tamberl.dw_extract_column_names_from_SQL("select 1")
    with pytest.raises(AttributeError):
        tamberl.dw_extract_column_names_from_SQL(None)


@pytest.mark.parametrize(
    "labels, kwargs, expected",
    [
        (["order_date", "unit-price", 3], {}, ["Order date", "Unit price", "3"]),
        (["order_date", "unit-price", 3], {"capitalize_column_names": False}, ["order date", "unit price", "3"]),
        (["customer ID"], {"strings_to_replace": []}, ["Customer id"]),
        (["a.b_c"], {"strings_to_replace": (".",)}, ["A b_c"]),
        (pd.Index(["x_y"]), {}, ["X y"]),
    ],
)
def test_pretty_column_names(labels, kwargs, expected):
    original = list(labels)
    assert tamberl.dw_pretty_df_column_names(labels, **kwargs) == expected
    assert list(labels) == original


def test_pretty_column_names_rejects_non_text_replacement():
    with pytest.raises(TypeError):
        tamberl.dw_pretty_df_column_names(["a"], [1])


class _BrokenLength:
    def __len__(self):
        raise RuntimeError("no length")


@pytest.mark.parametrize(
    "element, count",
    [
        ([1, 2, 3], 3), ({1, 2}, 2), ({"a": 1}, 1), ((1,), 1),
        (pd.DataFrame({"a": range(5)}), 5),
        (DW_Rset([], None, "", 7), 7),
        (DW_Rset([], None, "", -1), 0),
        ("abc", 3), (None, 0), (42, 0), (_BrokenLength(), 0),
    ],
)
def test_rowcount(element, count):
    assert tamberl.dw_rowcount(element) == count


class _ListWithBrokenLength(list):
    def __len__(self):
        raise RuntimeError("no length")


def test_rowcount_of_a_list_subclass_passes_its_length_error():
    with pytest.raises(RuntimeError, match="no length"):
        tamberl.dw_rowcount(_ListWithBrokenLength([1]))


class _RqlRows(list):
    """An RQL-style result set: a callable rowcount and a description of column types."""

    def __init__(self, rows, types):
        super().__init__(rows)
        self.description = [types]

    def rowcount(self):
        return len(self)


class TestCreateDataFrame:
    def test_explicit_names(self, tamberl_log):
        df = tamberl.dw_create_df_from_rset(None, [(1, 2), (3, 4)], "", ["a", "b"])
        assert df.columns.tolist() == ["a", "b"] and df.values.tolist() == [[1, 2], [3, 4]]
        df = tamberl.dw_create_df_from_rset(None, [(1, 2)], "", ["a"])
        assert df.columns.tolist() == [0, 1]
        assert tamberl_log.calls == []

    def test_explicit_names_take_the_records_rows_not_its_dataframe(self):
        record = DW_Rset([(1, 2)], pd.DataFrame({"z": [9, 9]}))
        df = tamberl.dw_create_df_from_rset(None, record, "Any X", ["a", "b"])
        assert df.columns.tolist() == ["a", "b"] and df.values.tolist() == [[1, 2]]

    def test_explicit_names_failure_logs_and_uses_defaults(self, tamberl_log):
        df = tamberl.dw_create_df_from_rset(None, 5, "", ["a"])
        assert df.empty
        assert [c[:2] for c in tamberl_log.calls] == [(1, NAMING_FAILURE), (1, "Using defaults.")]
        assert isinstance(tamberl_log.calls[0][2], Exception)

    def test_explicit_names_with_failing_rows_iterator_log_instead_of_raising(self, tamberl_log):
        def rows():
            yield (1, 2)
            raise RuntimeError("cursor gone")

        df = tamberl.dw_create_df_from_rset(None, rows(), "", ["a", "b"])
        assert df.empty
        assert [c[:2] for c in tamberl_log.calls] == [(1, NAMING_FAILURE), (1, "Using defaults.")]

    def test_names_from_rql_variables(self):
        df = tamberl.dw_create_df_from_rset(None, [(1, "a")], "Any X, N WHERE X name N")
        assert df.columns.tolist() == ["X", "N"]

    def test_wrong_width_falls_back_to_default_labels(self):
        df = tamberl.dw_create_df_from_rset(None, [(1, 2, 3)], "Any X, N WHERE X name N")
        assert df.columns.tolist() == [0, 1, 2] and df.values.tolist() == [[1, 2, 3]]

    @pytest.mark.parametrize("rows", [[], None, DW_Rset(None), DW_Rset([], None, "", 3)])
    def test_no_rows_give_an_empty_frame(self, rows):
        df = tamberl.dw_create_df_from_rset(None, rows, "SELECT a FROM t")
        assert df.empty and df.columns.tolist() == []
        assert tamberl.dw_create_df_from_rset(None, rows, "Any X, N WHERE X name N").empty

    def test_sql_command_gives_default_labels(self):
        df = tamberl.dw_create_df_from_rset(None, DW_Rset([(1, 2)]), "SELECT a, b FROM t")
        assert df.columns.tolist() == [0, 1] and df.values.tolist() == [[1, 2]]

    def test_record_rows_with_rql_variables(self):
        df = tamberl.dw_create_df_from_rset(None, DW_Rset([(1, 2)], None, "", 1), "Any X, N")
        assert df.columns.tolist() == ["X", "N"]

    def test_generator_rows_are_read_once(self):
        rows = ((i, i * 2) for i in range(3))
        df = tamberl.dw_create_df_from_rset(None, rows, "Any X, N, M")  # too few columns: fallback
        assert df.values.tolist() == [[0, 0], [1, 2], [2, 4]]

    def test_pretty_names(self):
        df = tamberl.dw_create_df_from_rset(None, [(1, 2)], "Any X, unit_price", pretty_df_column_names=True)
        assert df.columns.tolist() == ["X", "Unit price"]

    def test_entity_types_from_rql_description(self, monkeypatch):
        monkeypatch.setattr(tamberl, "_", lambda text: {"Item": "ARTÍCULO"}.get(text, text), raising=False)
        rows = _RqlRows([(1, "n", 7)], ["Int", "String", "Item"])
        df = tamberl.dw_create_df_from_rset(None, rows, "Any X, N, V", get_rql_column_names_from_rset=True)
        assert df.columns.tolist() == ["X", "N", "Artículo"]

    def test_failing_translation_uses_the_capitalised_type_name(self, monkeypatch):
        def broken(text):
            raise RuntimeError("no catalogue")

        monkeypatch.setattr(tamberl, "_", broken, raising=False)
        rows = _RqlRows([(1, 7)], ["Int", "VENDOR"])
        df = tamberl.dw_create_df_from_rset(None, rows, "Any X, V", None, True)
        assert df.columns.tolist() == ["X", "Vendor"]

    def test_record_rowcount_is_not_callable_so_description_path_falls_back(self):
        df = tamberl.dw_create_df_from_rset(None, DW_Rset([(1, 2)], None, "", 1), "Any X, N", None, True)
        assert df.columns.tolist() == [0, 1]

    def test_argument_count(self):
        with pytest.raises(TypeError):
            tamberl.dw_create_df_from_rset(None, [])
        tamberl.dw_create_df_from_rset(None, [], "", None, False, False, True)
