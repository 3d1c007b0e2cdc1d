"""DW_Rset.get_entity: the object a result-set cell refers to."""
from __future__ import annotations

import enum

import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def lookups(tamberl, monkeypatch):
    """Replaces the eid lookup; records the ids asked for and answers with a marker."""
    asked: list = []

    def lookup(self, calling_class_entity, entity_eid, of_entity_types=("*",)):
        asked.append(entity_eid)
        return ("entity", entity_eid)

    monkeypatch.setattr(tamberl, "dw_obtain_entity_by_eid", lookup)
    return asked


def _record(tamberl, rows, columns=None):
    df = pd.DataFrame(columns=columns) if columns is not None else None
    return tamberl.DW_Rset(rows, df if df is not None else pd.DataFrame(), "cmd", len(rows))


@pytest.mark.parametrize(
    "rows, row, col, looked_up",
    [
        ([(" 42 ",)], 0, 0, 42),
        ([("4 2",)], 0, 0, None),
        ([("-42",)], 0, 0, None),
        ([("4.0",)], 0, 0, None),
        ([(42.5,)], 0, 0, None),
        ([(42.0,)], 0, 0, 42),
        ([(np.int64(5),)], 0, 0, 5),
        ([(enum.IntEnum("Kind", "A B C")(2),)], 0, 0, 2),
        ([(np.float32(6.0),)], 0, 0, 6),
        ([(True,)], 0, 0, None),
        ([(None,)], 0, 0, None),
        ([("a", 9)], 0, 1, 9),
        ([("a", 9)], 0, -1, None),
        ([("a", 9)], 0, 2, None),
        ([(1,), (2,)], 5, 0, None),
        ([[3, 4]], 0, 0, 3),
        ([7], 0, 0, 7),
        ([7], 0, 1, None),
        ([None], 0, 0, None),
    ],
)
def test_cells_of_rows(tamberl, lookups, rows, row, col, looked_up):
    result = _record(tamberl, rows).get_entity(row, col)
    if looked_up is None:
        assert result is None and lookups == []
    else:
        assert result == ("entity", looked_up) and lookups == [looked_up]
        assert type(lookups[0]) is int


@pytest.mark.parametrize(
    "row, columns, col, expected",
    [
        ({"name": "x", "id": 7}, ["name", "id"], 1, 7),
        ({"name": "x", "id": 7}, None, 1, 7),  # no DataFrame: by position
        ({"id": 7, "name": "x"}, ["name", "id"], 1, 7),  # the column label wins over the position
        ({"id": 7, "name": "x"}, ["name", "id"], 5, None),
    ],
)
def test_dictionary_rows_by_label_then_position(tamberl, lookups, row, columns, col, expected):
    record = _record(tamberl, [row], columns or [])
    if columns is None:
        record.rset_df = None
    result = record.get_entity(0, col)
    assert result == (None if expected is None else ("entity", expected))


def test_result_rows_by_position_first(tamberl, lookups, session):
    from sqlalchemy import literal, select

    row = session.execute(select(literal(3).label("a"), literal("8").label("b"))).one()
    record = _record(tamberl, [row], ["b", "a"])
    assert record.get_entity(0, 1) == ("entity", 8)
    assert record.get_entity(0, 0) == ("entity", 3)
    assert record.get_entity(0, 2) is None


def test_instances_in_cells_are_the_entities(tamberl, lookups):
    from kestrum.modules.nlp.models import NLSentence

    sentence = NLSentence(nl_sentence="held")
    holder = type("Holder", (), {"eid": 3})()
    record = _record(tamberl, [sentence, (holder,), (sentence, 1)])
    assert record.get_entity(0, 0) is sentence
    assert record.get_entity(0, 1) is None
    assert record.get_entity(1, 0) is holder
    assert record.get_entity(2, 0) is sentence
    assert lookups == []


def test_record_of_none_alone(tamberl, dw_log):
    record = tamberl.DW_Rset(None)
    assert record.get_entity(0, 0) is None
    assert dw_log.calls == [(2, ""), (2, "Entity obtained in get_entity:", None), (2, "")]


def test_eid_cell_loads_the_stored_object(tamberl, sentences, dw_log):
    record = tamberl.DW_Rset([(f" {sentences[2].eid} ",)])
    entity = record.get_entity(0, 0)
    assert type(entity).__name__ == "NLSentence" and entity.nl_sentence == "third"
    assert dw_log.calls == [(2, ""), (2, "Entity obtained in get_entity:", entity), (2, "")]
