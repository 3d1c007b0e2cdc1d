"""The eid columns of a result frame labelled from their arrays: the integer column read without a
Series, the labels set as the str array that `frame[column] = labels` makes, in the frame passed in,
and the renamed columns made as the str Index that `Index(labels, dtype=...)` makes, give the very
frames (returned and changed in place, blocks included) that pandas' own reads, assignments and
constructors give (`_plain_result_frames` false)."""
from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

MAKES = {
    "int64": lambda e: pd.DataFrame({"nlsentence__id": [e[0], e[1], e[0]], "barn_name": list("xyz")}),
    "missing-eid": lambda e: pd.DataFrame({"nlsentence__id": [e[0], 999991, e[2]], "paid": [1.5, 2.5, 3.5]}),
    "int32": lambda e: pd.DataFrame({"nlsentence__id": np.array([e[1], e[2]], dtype=np.int32)}),
    "uint64": lambda e: pd.DataFrame({"nlsentence__id": np.array([e[1], e[0]], dtype=np.uint64)}),
    "nullable-int": lambda e: pd.DataFrame({"nlsentence__id": pd.array([e[1], None], dtype="Int64")}),
    "object-ints": lambda e: pd.DataFrame({"nlsentence__id": pd.Series([e[0], e[1]], dtype=object)}),
    "texts": lambda e: pd.DataFrame({"nlsentence__id": [str(e[0]), str(e[1])]}),
    "two-columns-one-block": lambda e: pd.DataFrame(
        [(e[0], 7, e[1], "x"), (e[2], 8, e[0], "y")], columns=["nlsentence_id", "n", "dw_nlsentence__eid", "t"]),
    "repeated-eid-label": lambda e: pd.DataFrame([[e[0], e[1]]], columns=["nlsentence__id", "nlsentence__id"]),
    "other-label-types": lambda e: pd.DataFrame([[e[0], "v", 3]], columns=pd.Index(["nlsentence__id", 7, "b"])),
    "object-labels": lambda e: pd.DataFrame([[e[0], e[1]]], columns=pd.Index(["nlsentence__id", "b"], dtype=object)),
    "missing-label": lambda e: pd.DataFrame([[e[0], 1]], columns=pd.Index(["nlsentence__id", None], dtype="str")),
    "named-columns": lambda e: pd.DataFrame([[e[0], "v"]], columns=pd.Index(["nlsentence__id", "b"], name="fields")),
    "text-index": lambda e: pd.DataFrame({"nlsentence__id": [e[2], e[0]]}, index=pd.Index(["r", "s"], name="row")),
}


def form(df):
    blocks = [(repr(b.dtype), b.mgr_locs.as_array.tolist(), type(b.values).__name__) for b in df._mgr.blocks]
    return (type(df), [repr(t) for t in df.dtypes], type(df.columns), repr(df.columns.dtype), df.columns.name,
            type(df.index), blocks, df.attrs, df.astype(object).values.tolist())


@pytest.mark.parametrize("make", MAKES.values(), ids=MAKES.keys())
def test_labels_from_arrays_equal_pandas_reads_and_assignments(tamberl, sentences, dw_log, make):
    eids = [s.eid for s in sentences]
    results = {}
    for plain in (True, False):
        df = make(eids)
        df.attrs["origin"] = {"kept": [1]}
        tamberl._plain_result_frames = plain
        logged = len(dw_log.calls)
        try:
            out, type_map = tamberl.replace_df_values_with_rset_entity_names(df, return_entity_type_map=True)
        finally:
            tamberl._plain_result_frames = True
        results[plain] = (df, out, type_map, dw_log.calls[logged:])
    (df_new, out_new, map_new, log_new), (df_old, out_old, map_old, log_old) = results[True], results[False]
    assert map_new == map_old and log_new == log_old
    for new, old in ((out_new, out_old), (df_new, df_old)):
        pd.testing.assert_frame_equal(new, old, check_exact=True, check_column_type=True, check_index_type=True)
        pd.testing.assert_index_equal(new.columns, old.columns, exact=True)
        assert form(new) == form(old)


@pytest.mark.filterwarnings("ignore:The .future.infer_string. option is deprecated")
def test_the_labels_follow_pandas_string_settings(tamberl, sentences):
    eids = [s.eid for s in sentences]
    with pd.option_context("future.infer_string", False):
        df = MAKES["int64"](eids)
        out = tamberl.replace_df_values_with_rset_entity_names(df)
        assert df["nlsentence__id"].dtype == object
        assert out["NLSentence"].tolist() == [sentences[0].nl_sentence, sentences[1].nl_sentence,
                                              sentences[0].nl_sentence]


class BindingSession:
    """A host session class of its own: its get_bind is not SQLAlchemy's."""

    calls = 0

    @classmethod
    def make(cls):
        from corvane_framework.orm import Session

        class Own(Session):
            def get_bind(self, *args, **kwargs):
                cls.calls += 1
                return super().get_bind(*args, **kwargs)
        return Own


@pytest.mark.parametrize("titles", ["none", "shared-empty", "shared-filled"])
@pytest.mark.parametrize("session_class", ["host", "own"])
@pytest.mark.parametrize("make", MAKES.values(), ids=MAKES.keys())
def test_labels_with_positions_from_labels_and_a_late_session_equal_the_first_made_session(
        tamberl, sentences, dw_log, statements, monkeypatch, make, titles, session_class):
    import corvane_framework.orm as orm

    if session_class == "own":
        monkeypatch.setattr(orm, "Session", BindingSession.make())
    eids = [s.eid for s in sentences]
    filled = {}
    if titles == "shared-filled":
        token = tamberl._entity_title_cache.set(filled)
        try:
            tamberl.replace_df_values_with_rset_entity_names(make(eids))
        finally:
            tamberl._entity_title_cache.reset(token)
    results = {}
    for direct in (True, False):
        df = make(eids)
        df.attrs["origin"] = {"kept": [1]}
        shared = None if titles == "none" else dict(filled)
        token = tamberl._entity_title_cache.set(shared)
        tamberl._entity_labels_direct = direct
        logged, sent, binds = len(dw_log.calls), len(statements), BindingSession.calls
        try:
            out, type_map = tamberl.replace_df_values_with_rset_entity_names(df, return_entity_type_map=True)
        finally:
            tamberl._entity_labels_direct = True
            tamberl._entity_title_cache.reset(token)
        results[direct] = (df, out, type_map, dw_log.calls[logged:], statements[sent:], shared,
                           BindingSession.calls - binds)
    (df_new, out_new, *rest_new), (df_old, out_old, *rest_old) = results[True], results[False]
    assert rest_new == rest_old
    for new, old in ((out_new, out_old), (df_new, df_old)):
        pd.testing.assert_frame_equal(new, old, check_exact=True, check_column_type=True, check_index_type=True)
        pd.testing.assert_index_equal(new.columns, old.columns, exact=True)
        assert form(new) == form(old)
