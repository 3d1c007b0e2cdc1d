"""The result-set record DW_Rset."""
from __future__ import annotations

import copy
import pickle

import pandas as pd
import pytest

from kestrum.modules.nlp.platform import tamberl

DW_Rset = tamberl.DW_Rset


class _CursorLike(list):
    """A rows object that carries a DB-API column description."""

    description = [("name", None, None, None, None, None, None)]


def test_record_from_none_alone():
    r = DW_Rset(None)
    assert r.rset is None
    assert isinstance(r.rset_df, pd.DataFrame) and r.rset_df.empty
    assert (r.query_command, r.rowcount, len(r), r.count()) == ("", 0, 0, 0)
    assert str(r) == "None"
    assert not hasattr(r, "description")
    with pytest.raises(ValueError, match=r"^The result set \(rset\) is not iterable or has not been initialized\.$"):
        iter(r)


def test_record_of_one_row():
    row = (1, "a")
    r = DW_Rset([row], None, "SELECT id, name FROM t", 1)
    assert r.rset_df.columns.tolist() == [0, 1] and r.rset_df.shape == (1, 2)
    assert r[0] is row and list(r) == [row] and len(r) == 1
    assert r.printable_rql() == r.printable_query_command() == "SELECT id, name FROM t"
    with pytest.raises(IndexError):
        r[5]


def test_update_record_counts_affected_rows_not_rows():
    r = DW_Rset([], rows_affected_or_fetched=3, query_command="UPDATE t SET a = 1")
    assert len(r) == 3 and list(r) == [] and r.count() == 3


def test_negative_count_fails_length_with_value_error():
    with pytest.raises(ValueError):
        len(DW_Rset([], None, "", -1))


def test_given_dataframe_is_kept_not_copied_or_checked():
    rows = [(1,), (2,)]
    df = pd.DataFrame({"other": ["x"]})
    r = DW_Rset(rows, df)
    assert r.rset is rows and r.rset_df is df
    rows.append((3,))
    assert r.rset_df is df  # built once, not refreshed


def test_description_is_copied_only_when_the_rows_carry_one():
    rows = _CursorLike([("a",)])
    assert DW_Rset(rows).description is _CursorLike.description
    assert not hasattr(DW_Rset([("a",)]), "description")


def test_text_form_is_the_rows_text_form():
    assert str(DW_Rset("already text", pd.DataFrame())) == "already text"
    assert str(DW_Rset([(1, 2)])) == "[(1, 2)]"


def test_plain_class_shape():
    assert DW_Rset.__mro__ == (DW_Rset, object)
    assert DW_Rset.__module__ == "kestrum.modules.nlp.platform.tamberl"
    assert DW_Rset.rset is None and DW_Rset.rset_df is None
    assert DW_Rset.__annotations__ == {"description": list, "rowcount": int, "query_command": str}
    assert not hasattr(DW_Rset, "rowcount")


def test_keywords_and_attribute_overwrite():
    r = DW_Rset(rset=[(1,)], query_command="q", rows_affected_or_fetched=1)
    r.query_command = "rewritten"
    assert r.printable_query_command() == "rewritten"
    assert getattr(r, "missing", None) is None


def test_record_behaviour_copy_deepcopy_pickle_equality():
    rows = [(1, "a")]
    r = DW_Rset(rows, None, "q", 1)
    shallow = copy.copy(r)
    assert shallow is not r and shallow.rset is rows and shallow.rset_df is r.rset_df
    deep = copy.deepcopy(r)
    assert deep.rset == rows and deep.rset is not rows and deep.rset_df.equals(r.rset_df)
    assert (deep.query_command, deep.rowcount) == ("q", 1)
    restored = pickle.loads(pickle.dumps(r))
    assert type(restored) is DW_Rset and restored.rset == rows
    # A plain class: identity equality and the default object repr.
    assert r == r and r != shallow
    assert repr(r).startswith("<kestrum.modules.nlp.platform.tamberl.DW_Rset object at 0x")


@pytest.mark.parametrize("col", [2**70, -2**70, 2**64, -2**63 - 1])
def test_get_entity_beyond_64_bits_is_a_column_out_of_range(col, monkeypatch):
    looked_up = []
    monkeypatch.setattr(tamberl, "dw_obtain_entity_by_eid", lambda *a: looked_up.append(a), raising=False)
    record = DW_Rset([(5, "x")], None, "SELECT eid, name FROM t", 1)
    assert record.get_entity(0, col) is None
    assert record.get_entity(2**70, 0) is None
    assert looked_up == []
