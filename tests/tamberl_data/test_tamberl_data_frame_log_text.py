"""The log's own text for the DataFrames it prints: exactly what str() gives, or nothing (pandas then
renders the frame), under pandas' display options as they stand."""
from __future__ import annotations

import random

import numpy as np
import pandas as pd
import pytest

from kestrum.modules.nlp.platform import tamberl

WORDS = ["Customer", "Order", "entity_type_name", "a", "", "Köln", "東京", "two words", " lead", "tab\there",
         "line\nend", "x" * 49, "y" * 50, "ü" * 12, "ATTRIBUTE_VALUE"]

OPTIONS = [
    {},
    {"display.max_rows": 5},
    {"display.max_columns": 3},
    {"display.max_columns": 0},
    {"display.max_columns": None},
    {"display.width": 40},
    {"display.width": 0},
    {"display.width": 0, "mode.sim_interactive": True},
    {"display.expand_frame_repr": False},
    {"display.max_colwidth": 10},
    {"display.max_colwidth": None},
    {"display.colheader_justify": "left"},
    {"display.show_dimensions": True},
    {"display.max_seq_items": 3},
    {"display.large_repr": "info"},
    {"display.unicode.east_asian_width": True},
]


def random_frame(rng: random.Random) -> pd.DataFrame:
    n_cols = rng.choice([0, 1, 1, 2, 3, 5, 8, 25])
    n_rows = rng.choice([0, 0, 1, 3, 4, 10, 11, 59, 60, 61])
    labels = [rng.choice(WORDS) + (str(i) if rng.random() < 0.5 else "") for i in range(n_cols)]
    data = {}
    for label in labels:
        kind = rng.random()
        if kind < 0.1:
            column = [rng.randint(-5, 500) for _ in range(n_rows)]
        elif kind < 0.15:
            column = [rng.choice(WORDS + [None, np.nan]) for _ in range(n_rows)]
        else:
            column = [rng.choice(WORDS[:10]) * rng.randint(0, 3) for _ in range(n_rows)]
        data[label] = column
    frame = pd.DataFrame(data, columns=labels) if labels else pd.DataFrame(index=range(n_rows))
    if rng.random() < 0.3 and n_cols:
        frame = frame.astype(object)
    shape = rng.random()
    if shape < 0.05:
        frame.index = pd.RangeIndex(3, 3 + n_rows)
    elif shape < 0.1:
        frame.index.name = "row"
    elif shape < 0.15:
        frame.columns.name = "field"
    elif shape < 0.2 and n_rows:
        frame.index = [f"r{i}" for i in range(n_rows)]
    return frame


@pytest.mark.parametrize("options", OPTIONS, ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()) or "defaults")
def test_a_frame_is_rendered_as_str_renders_it_or_left_to_it(options):
    rng = random.Random(len(str(options)))
    pairs = [item for entry in options.items() for item in entry]
    rendered = 0
    with pd.option_context(*pairs) if pairs else pd.option_context("display.max_rows", 60):
        for _ in range(150):
            frame = random_frame(rng)
            text = tamberl._frame_log_text(frame)
            if text is not None:
                assert text == str(frame), frame.to_dict()
                rendered += 1
            no_rows = tamberl._no_rows_frame_log_text(frame)
            if no_rows is not None:
                assert no_rows == str(frame.iloc[[]])
    if not options:
        assert rendered > 20  # the plain frames are rendered here, not left to pandas


def test_the_frames_every_answer_logs_are_rendered_here():
    listed = pd.DataFrame({"entity_type_name": ["Customer", "Employee", "Product", "Order"]})
    schema = pd.DataFrame(columns=["ENTITY_TYPE", "ENTITY_TYPE_NAME", "ENTITY_TYPE_DB_NAME", "ENTITY_TYPE_DESC",
                                   "ENTITY_TYPE_NAME_LOCALE", "ENTITY_TYPE_DESC_LOCALE",
                                   "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"], data=[["e", "Customer", "customer", "", "", "", ""]])
    assert tamberl._frame_log_text(listed) == str(listed)
    assert tamberl._frame_log_text(schema.iloc[[]]) == str(schema.iloc[[]])
    assert tamberl._no_rows_frame_log_text(schema) == str(schema.iloc[[]])
    # Anything else is left to str().
    for value in ("text", 3, None, listed["entity_type_name"], [listed]):
        assert tamberl._frame_log_text(value) is None


def test_a_replaced_frame_repr_is_left_to_str(monkeypatch):
    listed = pd.DataFrame({"name": ["Ann"]})
    monkeypatch.setattr(pd.DataFrame, "__repr__", lambda self: "replaced")
    assert tamberl._frame_log_text(listed) is None
    assert tamberl._no_rows_frame_log_text(listed) is None
    assert str(listed) == "replaced"


@pytest.mark.parametrize("columns", ["30", "12", "0", "-3", " 50 ", "wide", None])
def test_the_terminal_width_is_read_as_pandas_reads_it(monkeypatch, columns):
    if columns is None:
        monkeypatch.delenv("COLUMNS", raising=False)
    else:
        monkeypatch.setenv("COLUMNS", columns)
    rng = random.Random(3)
    with pd.option_context("display.max_columns", 0):
        for _ in range(120):
            frame = random_frame(rng)
            text = tamberl._frame_log_text(frame)
            assert text is None or text == str(frame)
            no_rows = tamberl._no_rows_frame_log_text(frame)
            assert no_rows is None or no_rows == str(frame.iloc[[]])
