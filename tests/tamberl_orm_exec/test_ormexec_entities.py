"""Entity lookup by eid and entity labels in result tables."""
from __future__ import annotations

import copy
import enum
import html
import math
import re

import numpy as np
import pandas as pd
import pytest


@pytest.mark.parametrize(
    "name, expected",
    [
        ("HORSE__id", "HORSE"),
        ("Horse_EID", "Horse"),
        ("horse__eid", "horse"),
        ("order_item_id", "order_item"),
        ("  barn_Id \t", "barn"),
        ("x___id", "x"),
        ("barn_name", None),
        ("count", None),
        ("paid", None),
        ("_id", None),
        ("__id", None),
        ("", None),
        (None, None),
        (0, None),
    ],
)
def test_entity_type_of_column_name(tamberl, name, expected):
    assert tamberl._parse_entity_type_from_column(name) == expected


def test_entity_id_column_pattern_is_compiled_case_insensitive(tamberl):
    pattern = tamberl._ENTITY_ID_COLUMN_RE
    assert isinstance(pattern, re.Pattern)
    assert pattern.pattern == "^(?P<etype>.+?)_{1,2}(?:eid|id)$"
    assert pattern.flags & re.IGNORECASE


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, None),
        (False, None),
        (42, 42),
        (enum.IntEnum("Kind", "A B C")(3), 3),
        (np.int64(7), 7),
        (42.0, 42),
        (np.float64(8.0), 8),
        (42.5, None),
        (42.9, None),
        (math.nan, None),
        (math.inf, None),
        (" 42 ", 42),
        ("42", 42),
        ("4.0", None),
        ("-4", None),
        ("4 2", None),
        ("abc", None),
        ("", None),
        (None, None),
        (b"42", None),
    ],
)
def test_eid_of_cell_value(tamberl, value, expected):
    got = tamberl._coerce_eid_value(value)
    assert got == expected
    if expected is not None:
        assert type(got) is int


class TestObtainEntityByEid:
    def test_finds_the_object_through_the_entities_table(self, tamberl, sentences, statements, dw_log):
        first = sentences[0]
        found = tamberl.dw_obtain_entity_by_eid(None, None, first.eid)
        assert type(found).__name__ == "NLSentence"
        assert (found.eid, found.nl_sentence) == (first.eid, first.nl_sentence)
        lookups = [(s, p) for s, p in statements if "FROM entities" in s]
        assert lookups == [("SELECT eid, type FROM entities WHERE eid = ?", (first.eid,))]
        assert dw_log.calls == []

    @pytest.mark.parametrize(
        "of_entity_types, accepted",
        [(("*",), True), (("nlsentence",), True), (["NLSENTENCE", "Barn"], True), (("DbConnector",), False)],
    )
    def test_entity_types_filter(self, tamberl, sentences, of_entity_types, accepted):
        found = tamberl.dw_obtain_entity_by_eid(None, None, str(sentences[1].eid), of_entity_types)
        assert (found is not None) == accepted

    def test_unknown_eid_and_type_without_model_give_none_silently(self, tamberl, session, dw_log):
        from corvane_framework.models import entities_table

        session.execute(entities_table.insert().values(eid=500, type="Horse"))
        session.commit()
        assert tamberl.dw_obtain_entity_by_eid(None, None, 500) is None
        assert tamberl.dw_obtain_entity_by_eid(None, None, 12345) is None
        assert dw_log.calls == []

    @pytest.mark.parametrize("eid", [7, "not a number"])
    def test_failures_are_logged_and_give_none(self, tamberl, host_engine, dw_log, eid):
        from corvane_framework.models import entities_table

        entities_table.drop(host_engine)
        assert tamberl.dw_obtain_entity_by_eid(None, None, eid) is None
        assert len(dw_log.calls) == 1
        relevance, text = dw_log.calls[0]
        assert relevance == 1
        assert text.startswith(f"dw_obtain_entity_by_eid: could not obtain the entity with eid {eid}: ")


class TestRsetEntityNames:
    def test_eid_columns_take_titles_and_model_name(self, tamberl, sentences):
        a, b, _ = sentences
        df = pd.DataFrame({"nlsentence__id": [a.eid, b.eid, 999, a.eid], "barn_name": list("wxyz")})
        out, type_map = tamberl.replace_df_values_with_rset_entity_names(df, return_entity_type_map=True)
        assert list(out.columns) == ["NLSentence", "barn_name"]
        assert list(out["NLSentence"]) == [a.nl_sentence, b.nl_sentence, 999, a.nl_sentence]
        assert list(out["barn_name"]) == list("wxyz")
        assert type_map == {"NLSentence": "NLSentence"}
        # the cells are replaced in the table passed in; only the renaming makes a new table
        assert list(df.columns) == ["nlsentence__id", "barn_name"]
        assert list(df["nlsentence__id"]) == list(out["NLSentence"])

    def test_eids_without_objects_keep_their_cells_after_one_query(self, tamberl, sentences, statements):
        a = sentences[0]
        df = pd.DataFrame({"nlsentence__id": [a.eid, 999991, 999992, 999991, a.eid]})
        statements.clear()
        out = tamberl.replace_df_values_with_rset_entity_names(df)
        assert len([s for s, _ in statements if "FROM dw_nlsentence" in s]) == 1
        assert list(out["NLSentence"]) == [a.nl_sentence, 999991, 999992, 999991, a.nl_sentence]

    @pytest.mark.parametrize("cells", [
        lambda e: [e[0], e[1], 999991, e[0]],
        lambda e: [str(e[0]), None, e[1], " x "],
        lambda e: [e[0], True, 1, e[2]],
        lambda e: [float(e[0]), math.nan, e[2]],
        lambda e: [None, None],
    ], ids=["ints", "texts-and-none", "booleans", "floats", "only-none"])
    def test_labelled_column_as_a_per_cell_mapping_gives_it(self, tamberl, sentences, cells):
        values = cells([s.eid for s in sentences])
        titles = {s.eid: s.nl_sentence for s in sentences}
        df = pd.DataFrame({"nlsentence__id": pd.Series(values, dtype=None if values[0] is not None else object)})
        expected = df["nlsentence__id"].map(
            lambda v: titles.get(tamberl._coerce_eid_value(v), v) if tamberl._coerce_eid_value(v) is not None else v)
        out = tamberl.replace_df_values_with_rset_entity_names(df.copy())
        pd.testing.assert_series_equal(out["NLSentence"], expected.rename("NLSentence"))

    @pytest.mark.parametrize(
        "cell, labelled",
        [(lambda e: float(e), True), (lambda e: f" {e} ", True), (lambda e: True, False), (lambda e: "4.0", False),
         (lambda e: e + 0.5, False)],
    )
    def test_cell_values(self, tamberl, sentences, cell, labelled):
        value = cell(sentences[0].eid)
        df = pd.DataFrame({"NLSentence_EID": [value]}, dtype=object)
        out = tamberl.replace_df_values_with_rset_entity_names(df)
        assert out["NLSentence"][0] == (sentences[0].nl_sentence if labelled else value)

    def test_two_columns_of_one_model_both_take_its_name(self, tamberl, sentences):
        df = pd.DataFrame({"nlsentence_id": [sentences[0].eid], "dw_nlsentence__eid": [sentences[1].eid]})
        out = tamberl.replace_df_values_with_rset_entity_names(df)
        assert list(out.columns) == ["NLSentence", "NLSentence"]
        assert list(out.iloc[0]) == [sentences[0].nl_sentence, sentences[1].nl_sentence]

    @pytest.mark.parametrize("columns, name", [
        (["nlsentence__id", "barn_name"], None),
        (["nlsentence__id", "barn_name"], "fields"),
        (["nlsentence__id", 7, "nlsentence_eid"], None),
        (["barn_name", "nlsentence__id", "barn_name"], "x"),
    ], ids=["texts", "named-columns", "other-label-types", "repeated-other-label"])
    def test_renamed_columns_are_those_of_a_mapping_rename(self, tamberl, sentences, columns, name):
        eid = sentences[0].eid
        df = pd.DataFrame([[eid if str(c).startswith("nlsentence") else f"v{i}" for i, c in enumerate(columns)]],
                          columns=pd.Index(columns, name=name))
        df.attrs["origin"] = {"kept": [1]}
        expected = df.rename(columns={c: "NLSentence" for c in columns if str(c).startswith("nlsentence")})
        out = tamberl.replace_df_values_with_rset_entity_names(df.copy())
        pd.testing.assert_index_equal(out.columns, expected.columns, exact=True)
        assert out.columns.name == name and out.attrs == {"origin": {"kept": [1]}}
        assert out.iloc[0].tolist() == [sentences[0].nl_sentence if str(c).startswith("nlsentence") else f"v{i}"
                                        for i, c in enumerate(columns)]

    class _Frame(pd.DataFrame):
        @property
        def _constructor(self):
            return TestRsetEntityNames._Frame

    @pytest.mark.parametrize("make", [
        lambda e: pd.DataFrame({"nlsentence__id": [e[0], e[1], e[0]], "barn_name": list("xyz")}),
        lambda e: pd.DataFrame({"nlsentence__id": [e[0], 999991, e[2]], "barn_name": list("xyz")}),
        lambda e: pd.DataFrame({"nlsentence__id": np.array([e[1], e[2]], dtype=np.int32)}),
        lambda e: pd.DataFrame({"nlsentence__id": np.array([e[1], e[0]], dtype=np.uint64)}),
        lambda e: pd.DataFrame({"nlsentence__id": pd.array([e[1], None], dtype="Int64")}),
        lambda e: pd.DataFrame({"nlsentence__id": pd.Series([e[0], e[1]], dtype=object)}),
        lambda e: pd.DataFrame({"nlsentence__id": [str(e[0]), str(e[1])]}),
        lambda e: pd.DataFrame([[e[0], "v", e[1]]], columns=pd.Index(["nlsentence__id", 7, "barn_name"], name="n")),
        lambda e: pd.DataFrame([[e[0], e[1]]], columns=pd.Index(["nlsentence__id", "barn_name"], name="fields")),
        lambda e: pd.DataFrame([[e[0], e[1]]], columns=pd.Index(["nlsentence__id", "barn_name"], dtype=object)),
        lambda e: pd.DataFrame({"nlsentence_id": [e[0]], "dw_nlsentence__eid": [e[1]]}),
        lambda e: pd.DataFrame({"nlsentence__id": [e[2], e[0]]}, index=pd.Index(["r", "s"], name="row")),
        lambda e: pd.DataFrame({"nlsentence__id": [e[2], e[0]]}).set_flags(allows_duplicate_labels=False),
        lambda e: TestRsetEntityNames._Frame({"nlsentence__id": [e[1], e[0]], "barn_name": [1, 2]}),
    ], ids=["int64", "int64-missing-eid", "int32", "uint64", "nullable-int", "object-ints", "texts",
            "other-label-types", "named-columns", "object-labels", "two-columns-one-model", "text-index",
            "no-duplicate-labels", "subclass"])
    @pytest.mark.parametrize("attrs", [{"origin": {"kept": [1]}}, {"dw_host_database": True, "n": 1.5, "none": None}],
                             ids=["nested-attrs", "plain-attrs"])
    def test_plain_frame_steps_equal_pandas_map_and_rename(self, tamberl, sentences, make, attrs):
        """The labels taken as the column and the shallow copy with new columns give what `Series.map`
        and `DataFrame.rename` give: the returned frame and the frame passed in (changed in place)."""
        eids = [s.eid for s in sentences]
        results = {}
        # (plain frame steps, shallow copies made directly): the direct copy either way against pandas' own
        for plain, direct in ((True, True), (True, False), (False, True)):
            df = make(eids)
            df.attrs = copy.deepcopy(attrs)
            tamberl._plain_frame_labels, tamberl._direct_frame_copies = plain, direct
            try:
                out, type_map = tamberl.replace_df_values_with_rset_entity_names(df, return_entity_type_map=True)
            finally:
                tamberl._plain_frame_labels, tamberl._direct_frame_copies = True, True
            results[plain, direct] = (df, out, type_map)
            if out is not df:  # the copy's attrs are its own
                assert out.attrs == df.attrs == attrs and out.attrs is not df.attrs
                assert all(out.attrs[k] is not df.attrs[k] for k in attrs if isinstance(attrs[k], dict))
        (df_new, out_new, map_new), (df_old, out_old, map_old) = results[True, True], results[False, True]
        pd.testing.assert_frame_equal(results[True, False][1], out_new, check_exact=True, check_flags=True)
        assert map_new == map_old and map_new == {"NLSentence": "NLSentence"}
        for new, old in ((out_new, out_old), (df_new, df_old)):
            assert type(new) is type(old)
            pd.testing.assert_frame_equal(new, old, check_exact=True, check_column_type=True,
                                          check_index_type=True, check_flags=True)
            pd.testing.assert_index_equal(new.columns, old.columns, exact=True)
            assert [repr(t) for t in new.dtypes] == [repr(t) for t in old.dtypes]
            assert new.attrs == old.attrs and new.flags == old.flags
            assert new.equals(old)
        assert out_new is not df_new and out_old is not df_old
        # the eids were labelled (not a pair of frames left alike by doing nothing)
        cells = out_new.astype(object).values.ravel().tolist()
        assert {s.nl_sentence for s in sentences} & set(cells) and "NLSentence" in list(out_new.columns)

    @pytest.mark.parametrize(
        "df",
        [None, pd.DataFrame(), pd.DataFrame({"nlsentence_id": []}), pd.DataFrame(index=[0, 1]),
         type("Frame", (pd.DataFrame,), {})({"nlsentence_id": []}), pd.DataFrame({"barn_name": [1], "paid": [2]}),
         pd.DataFrame({"horse_id": [1]})],
        ids=["none", "empty", "no-rows", "rows-without-columns", "subclass-no-rows", "no-eid-columns", "no-model"],
    )
    def test_tables_without_work_come_back_unchanged(self, tamberl, host_engine, df):
        out, type_map = tamberl.replace_df_values_with_rset_entity_names(df, return_entity_type_map=True)
        assert out is df
        assert type_map == {}

    def test_tables_of_an_external_database_are_not_labelled(self, tamberl, sentences, dw_log):
        # eids of another database name rows of that database, not objects of the host
        df = pd.DataFrame({"nlsentence_id": [sentences[0].eid]})
        df.attrs["dw_host_database"] = False
        out = tamberl.replace_df_values_with_rset_entity_names(df.copy())
        assert list(out.columns) == ["nlsentence_id"]
        assert list(out["nlsentence_id"]) == [sentences[0].eid]

    def test_sql_results_are_marked_with_their_database(self, tamberl, sentences, workdir):
        from kestrum.modules.nlp.models import DbConnector

        sql = f"SELECT eid AS nlsentence_id FROM dw_nlsentence WHERE eid = {sentences[0].eid}"
        _, host_df, *_ , ok = tamberl.dw_execute_sql(None, None, sql)
        assert ok and host_df.attrs["dw_host_database"] is True
        assert list(tamberl.replace_df_values_with_rset_entity_names(host_df)["NLSentence"]) == [sentences[0].nl_sentence]

        external = DbConnector(eid=0, database_alias="other", database_server_type="sqlite",
                               database_name=str(workdir / "other.db"))
        import sqlite3

        with sqlite3.connect(workdir / "other.db") as con:
            con.execute("CREATE TABLE items (nlsentence_id INTEGER)")
            con.execute("INSERT INTO items VALUES (?)", (sentences[0].eid,))
        _, ext_df, *_ , ok = tamberl.dw_execute_sql(None, None, "SELECT nlsentence_id FROM items", DbConnector_entity=external)
        assert ok and ext_df.attrs["dw_host_database"] is False
        assert list(tamberl.replace_df_values_with_rset_entity_names(ext_df)["nlsentence_id"]) == [sentences[0].eid]

    def test_engine_failure_is_logged_once_and_table_unchanged(self, tamberl, monkeypatch, dw_log):
        import corvane_framework.db as host_db

        def broken():
            raise RuntimeError("no engine")

        monkeypatch.setattr(host_db, "get_engine", broken)
        df = pd.DataFrame({"nlsentence_id": [1, 2]})
        out, type_map = tamberl.replace_df_values_with_rset_entity_names(df, return_entity_type_map=True)
        assert list(out.columns) == ["nlsentence_id"] and list(out["nlsentence_id"]) == [1, 2]
        assert type_map == {}
        assert dw_log.calls == [(1, "replace_df_values_with_rset_entity_names: could not resolve entity eids: no engine")]

    def test_unreachable_database_keeps_values_silently(self, tamberl, tmp_path, monkeypatch, dw_log):
        import corvane_framework.db as host_db
        from sqlalchemy import create_engine

        engine = create_engine(f"sqlite:///{tmp_path / 'missing' / 'host.db'}")
        monkeypatch.setattr(host_db, "get_engine", lambda: engine)
        out = tamberl.replace_df_values_with_rset_entity_names(pd.DataFrame({"nlsentence_id": [1, 2]}))
        assert list(out.columns) == ["NLSentence"] and list(out["NLSentence"]) == [1, 2]
        assert dw_log.calls == []


class TestEntityLinks:
    def test_entity_columns_become_links_in_a_copy(self, tamberl, sentences, session):
        a, b, _ = sentences
        cells = [a.eid, b.eid, 999, "x", True, a.eid + 0.9, f" {b.eid} ", float(a.eid)]
        df = pd.DataFrame({"nlsentence_entity": cells, "other": range(len(cells))}, dtype=object)
        before = df.copy()
        out = tamberl.replace_df_values_with_entity_names(df, create_entity_hyperlink=True)

        def link(obj):
            return f'<a href="{html.escape(tamberl.absolute_url(obj))}">{html.escape(str(obj))}</a>'

        la, lb = (link(session.get(type(a), s.eid)) for s in (a, b))
        assert list(out["nlsentence_entity"]) == [la, lb, 999, "x", True, a.eid + 0.9, lb, la]
        assert '&lt; b &amp; &quot;c&quot;' in la and "&#x27;" in la
        assert list(out["other"]) == list(range(len(cells)))
        pd.testing.assert_frame_equal(df, before)

    def test_integer_column_and_escaped_url(self, tamberl, sentences, monkeypatch):
        monkeypatch.setattr(tamberl, "absolute_url", lambda obj: f'/x?a="{obj.eid}"&b=<1>')
        eids = [s.eid for s in sentences]
        out = tamberl.replace_df_values_with_entity_names(pd.DataFrame({"dw_nlsentence_entity": eids}))
        assert [c.split('">')[0] for c in out["dw_nlsentence_entity"]] == [
            f'<a href="/x?a=&quot;{e}&quot;&amp;b=&lt;1&gt;' for e in eids
        ]
        assert all(c.endswith("</a>") for c in out["dw_nlsentence_entity"])

    def test_objects_of_one_model_load_in_one_query(self, tamberl, sentences, statements):
        df = pd.DataFrame({"nlsentence_entity": [s.eid for s in sentences],
                           "dw_nlsentence_entity": [s.eid for s in reversed(sentences)]})
        statements.clear()
        out = tamberl.replace_df_values_with_entity_names(df)
        assert len([s for s, _ in statements if "FROM dw_nlsentence" in s]) == 1
        assert all(str(c).startswith("<a href=") for c in out.to_numpy().ravel())

    def test_without_entity_columns_a_copy_comes_back(self, tamberl):
        df = pd.DataFrame({"unknown_entity": [1], "name": ["x"]})
        out = tamberl.replace_df_values_with_entity_names(df)
        assert out is not df
        pd.testing.assert_frame_equal(out, df)


def test_query_results_labels_return_the_rows(tamberl):
    rows = [(1, "a")]
    assert tamberl.replace_query_results_with_object_labels("SELECT 1", ["a"], rows, 5, extra=True) is rows
    empty = tamberl.replace_query_results_with_object_labels()
    assert empty == [] and empty is not tamberl.replace_query_results_with_object_labels()


def _formatted_reference(self):
    return f"Order {self.reference}"


@pytest.mark.parametrize("extra", [0, 600], ids=["one-chunk", "two-chunks"])
def test_titles_of_objects_send_the_queries_built_afresh(tamberl, host_engine, statements, monkeypatch, extra):
    """Titles that need the loaded objects (a model whose own title does more than return one column)
    come from the kept object query: the SQL and parameters sent, chunk by chunk, are those of
    `select(model).where(key IN (...))` built for each chunk, and the labels are the objects' own titles."""
    import sqlalchemy as sa

    from corvane_framework import sample_data
    from corvane_framework.orm import Session, SQLModel

    SQLModel.metadata.create_all(host_engine)
    sample_data.seed(host_engine, customers=4, orders=5)
    model = sample_data.Order
    monkeypatch.setattr(model, "dc_title", _formatted_reference)
    with Session(host_engine) as s:
        orders = s.execute(sa.select(model).order_by(model.eid)).scalars().all()
        titles = {o.eid: o.dc_title() for o in orders}
    cells = [o.eid for o in orders] + [10 ** 9 + i for i in range(extra)]
    for _ in range(2):  # the first call builds the kept query, the second reuses it
        statements.clear()
        out = tamberl.replace_df_values_with_rset_entity_names(pd.DataFrame({"order__eid": cells}))
        sent = [entry for entry in statements if "FROM sales_order" in entry[0]]
        statements.clear()
        with Session(host_engine) as s:
            for start in range(0, len(cells), 500):
                pk = sa.inspect(model).primary_key[0]
                s.execute(sa.select(model).where(pk.in_(cells[start:start + 500]))).scalars().all()
        assert sent == [entry for entry in statements if "FROM sales_order" in entry[0]]
        assert len(sent) == (1 if extra == 0 else 2)
        assert list(out["Order"]) == [titles.get(c, c) for c in cells]
