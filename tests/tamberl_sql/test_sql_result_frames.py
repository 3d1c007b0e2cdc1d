"""The DataFrame of a query result is the frame pandas' own constructor makes of the fetched rows
(`DataFrame(rows, columns=<description names>)`): the same cells, dtypes, arrays, blocks, column Index
and RangeIndex, for every kind of result; and pandas builds it while `pandas.DataFrame` is replaced."""
from __future__ import annotations

import pandas as pd
import pytest

# (name, SQL) of results of every kind of column: plain ints, floats and texts with and without NULLs,
# and the columns pandas gives other dtypes (object columns, blobs, all-NULL columns, huge ints).
SQLITE_RESULTS = [
    ("ints", "SELECT 1 AS a, -2 AS b UNION ALL SELECT 3, 4"),
    ("int64 bounds", "SELECT 9223372036854775807 AS a UNION ALL SELECT -9223372036854775808"),
    ("floats", "SELECT 1.5 AS a, 9e999 AS inf, -0.0 AS z UNION ALL SELECT 2.25, -9e999, 0.0"),
    ("ints and floats", "SELECT 1 AS a UNION ALL SELECT 2.5 UNION ALL SELECT 9007199254740993"),
    ("ints and NULL", "SELECT 1 AS a UNION ALL SELECT NULL UNION ALL SELECT 9007199254740993"),
    ("NULL first", "SELECT NULL AS a, NULL AS b UNION ALL SELECT 2, 'x'"),
    ("floats and NULL", "SELECT 1.5 AS a UNION ALL SELECT NULL"),
    ("texts and NULL", "SELECT 'x' AS a, '' AS b UNION ALL SELECT NULL, 'Ünïcödé ✓'"),
    ("dates as texts", "SELECT date('2024-01-02') AS d, datetime('2024-01-02 03:04:05') AS t"),
    ("mixed columns", "SELECT 1 AS i, 2.5 AS f, 'x' AS t, NULL AS n UNION ALL SELECT 2, NULL, NULL, NULL"),
    ("interleaved kinds", "SELECT 1 AS a, 'x' AS b, 2.5 AS c, 3 AS d, 'y' AS e, 4.5 AS f, 5 AS g "
                          "UNION ALL SELECT 6, NULL, NULL, 7, 'z', 8, 9"),
    ("texts and numbers", "SELECT 'x' AS a UNION ALL SELECT 1"),
    ("floats and texts", "SELECT 1.5 AS a UNION ALL SELECT 'x'"),
    ("all NULL", "SELECT NULL AS a UNION ALL SELECT NULL"),
    ("blobs", "SELECT x'00ff' AS a, 1 AS b"),
    ("beyond int64", "SELECT 1 AS a UNION ALL SELECT 18446744073709551615"),
    ("duplicate names", "SELECT 1 AS a, 'x' AS a, 2.5 AS a"),
    ("one row one column", "SELECT 7 AS only"),
    ("empty result", "SELECT 1 AS a, 'x' AS b WHERE 0"),
]


def frame_form(df):
    """Everything a caller can tell of a frame, and how pandas stores it (blocks and their arrays)."""
    blocks = [(repr(b.dtype), b.mgr_locs.as_array.tolist(), type(b.values).__name__, b.values.shape,
               getattr(b.values, "flags", None) is not None and (b.values.flags.c_contiguous, b.values.flags.owndata))
              for b in df._mgr.blocks]
    known = df._mgr._known_consolidated  # read before is_consolidated() finds it out
    return (type(df), [repr(t) for t in df.dtypes], type(df.columns), repr(df.columns.dtype), df.columns.name,
            type(df.index), blocks, known, df._mgr.is_consolidated(),
            [type(df._get_column_array(i)).__name__ for i in range(df.shape[1])])


def assert_pandas_frame(df, cursor, rows):
    expected = pd.DataFrame(rows, columns=[d[0] for d in cursor.description])
    pd.testing.assert_frame_equal(df, expected, check_exact=True)
    pd.testing.assert_index_equal(df.columns, expected.columns, exact=True)
    pd.testing.assert_index_equal(df.index, expected.index, exact=True)
    assert frame_form(df) == frame_form(expected)


@pytest.mark.parametrize("blocks", [True, False], ids=["own blocks", "pandas blocks"])
@pytest.mark.parametrize("name,sql", SQLITE_RESULTS, ids=[c[0] for c in SQLITE_RESULTS])
def test_frames_of_sqlite_results_are_pandas_frames(tamberl, host_engine, monkeypatch, name, sql, blocks):
    monkeypatch.setattr(tamberl, "_plain_frame_blocks", blocks)
    record, df, cursor, connection, ok = tamberl.dw_execute_sql(None, None, sql)
    try:
        assert ok is True and record.rset_df is df
        assert df.attrs == {"dw_host_database": True}
        assert_pandas_frame(df, cursor, record.rset)
    finally:
        connection.close()


POSTGRES_RESULTS = [
    ("ints texts floats", "SELECT 1 AS a, 'x'::text AS b, 2.5::float8 AS c UNION ALL SELECT NULL, NULL, NULL"),
    ("numerics dates booleans", "SELECT 1.50::numeric AS n, DATE '2024-01-02' AS d, TRUE AS b, "
                                "TIMESTAMP '2024-01-02 03:04:05' AS t"),
]


@pytest.mark.parametrize("name,sql", POSTGRES_RESULTS, ids=[c[0] for c in POSTGRES_RESULTS])
def test_frames_of_postgres_results_are_pandas_frames(tamberl, postgres_server, name, sql):
    from kestrum.modules.nlp.models import DbConnector

    connector = DbConnector(database_alias="pg_frames", **postgres_server.connector_fields())
    record, df, cursor, connection, ok = tamberl.dw_execute_sql(None, None, sql, DbConnector_entity=connector)
    try:
        assert ok is True and df.attrs == {"dw_host_database": False}
        assert_pandas_frame(df, cursor, record.rset)
    finally:
        connection.close()


def test_a_replaced_dataframe_class_builds_the_frame(tamberl, host_engine, monkeypatch):
    class Frame(pd.DataFrame):
        pass

    monkeypatch.setattr(pd, "DataFrame", Frame)
    record, df, cursor, connection, ok = tamberl.dw_execute_sql(None, None, "SELECT 1 AS a, 'x' AS b")
    connection.close()
    assert ok is True and type(df) is Frame and df.values.tolist() == [[1, "x"]]


@pytest.mark.filterwarnings("ignore:The .future.infer_string. option is deprecated")
def test_text_columns_follow_pandas_string_settings(tamberl, host_engine):
    sql = "SELECT 1 AS a, 'x' AS b UNION ALL SELECT 2, NULL"
    with pd.option_context("future.infer_string", False):
        record, df, cursor, connection, ok = tamberl.dw_execute_sql(None, None, sql)
        connection.close()
        assert df.dtypes.tolist()[1] == object
        assert_pandas_frame(df, cursor, record.rset)


def test_text_columns_take_dtypes_of_their_own_made_as_the_constructor_makes_them(tamberl, host_engine, monkeypatch):
    # Each str column has a dtype object of its own, in the state StringDtype(na_value=nan) gives; a
    # replaced constructor makes every one of them.
    sql = "SELECT 'x' AS a, 1 AS n, 'y' AS b UNION ALL SELECT NULL, 2, 'z'"
    made = []
    loaded_init = pd.StringDtype.__init__

    def recording_init(self, *args, **kwargs):
        loaded_init(self, *args, **kwargs)
        made.append(self)

    for replaced in (False, True):
        if replaced:
            monkeypatch.setattr(pd.StringDtype, "__init__", recording_init)
        record, df, cursor, connection, ok = tamberl.dw_execute_sql(None, None, sql)
        connection.close()
        assert_pandas_frame(df, cursor, record.rset)
        text_dtypes = [df.dtypes.iloc[0], df.dtypes.iloc[2], df.columns.dtype]
        assert len({id(d) for d in text_dtypes}) == 3
        assert all(vars(d) == vars(pd.StringDtype(na_value=float("nan"))) for d in text_dtypes)
        if replaced:
            assert {id(d) for d in text_dtypes} <= {id(d) for d in made}


def _outcome(tamberl, sql):
    try:
        record, df, cursor, connection, ok = tamberl.dw_execute_sql(None, None, sql)
    except Exception as error:  # noqa: BLE001 (both ways must fail alike)
        return ("raised", type(error), str(error))
    connection.close()
    texts = [t for t in list(df.dtypes) + [df.columns.dtype] if isinstance(t, pd.StringDtype)]
    return (ok, frame_form(df), repr(df.astype(object).values.tolist()), list(df.columns),
            [vars(t) for t in texts], len({id(t) for t in texts}) == len(texts))


@pytest.mark.filterwarnings("ignore:The .future.infer_string. option is deprecated")
def test_str_dtypes_copied_from_the_kept_one_equal_the_constructor_through_option_changes(
        tamberl, host_engine, monkeypatch):
    import pandas.core.arrays.string_ as string_module

    sqls = [sql for _, sql in SQLITE_RESULTS]
    steps = [("default", lambda: None),
             ("storage python", lambda: pd.set_option("mode.string_storage", "".join(["pyth", "on"]))),
             ("storage pyarrow", lambda: pd.set_option("mode.string_storage", "pyarrow")),
             ("storage auto", lambda: pd.set_option("mode.string_storage", "".join(["au", "to"]))),
             ("no string inference", lambda: pd.set_option("future.infer_string", False)),
             ("string inference", lambda: pd.set_option("future.infer_string", True)),
             ("pyarrow said missing", lambda: monkeypatch.setattr(string_module, "HAS_PYARROW", False))]
    try:
        for step, change in steps:
            change()
            for sql in sqls:
                outcomes = {}
                for direct in (True, False, True):
                    tamberl._text_dtype_direct = direct
                    try:
                        outcomes.setdefault(direct, []).append(_outcome(tamberl, sql))
                    finally:
                        tamberl._text_dtype_direct = True
                assert outcomes[True][0] == outcomes[False][0] == outcomes[True][1], (step, sql)
    finally:
        pd.reset_option("mode.string_storage")
        pd.reset_option("future.infer_string")
