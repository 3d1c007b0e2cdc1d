"""The registry's summary text and column statistics."""
from __future__ import annotations

import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def items_and_suppliers(registry):
    items = pd.DataFrame({"id": range(1, 13), "name": ["Bolt", "Nut", "Washer", "Screw", "Rivet"] + [f"P{i}" for i in range(7)],
                          "price": [0.5, 0.25, 0.1, 0.3, 0.2] + [1.0] * 7})
    ratings = np.array([1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 5.0])
    suppliers = pd.DataFrame({"supplier": [f"S{i}" for i in range(300)],
                              "country": [f"C{i % 12}" for i in range(300)],
                              "rating": ratings[np.arange(300) % 9]})
    registry.append(items, name="items", source_method="native_svo_sro")
    registry.append(suppliers, name="suppliers", source_method="pandasai")
    return registry


def test_sample_listing_byte_for_byte(items_and_suppliers):
    assert items_and_suppliers.summary(detail="sample", summarize_row_threshold=50) == (
        "Available datasets:\n"
        "- items: 12 rows, columns [id, name, price] (source: native_svo_sro)\n"
        "id,name,price\n1,Bolt,0.5\n2,Nut,0.25\n3,Washer,0.1\n4,Screw,0.3\n5,Rivet,0.2\n"
        "- suppliers: 300 rows, columns [supplier, country, rating] (source: pandasai)\n"
        "Column statistics:\n"
        "  supplier: distinct=300\n"
        "  country: distinct=12\n"
        "  rating: min=1.0, max=5.0, distinct=9")


@pytest.mark.parametrize("detail", ["compact", "Columns", "other", None])
def test_compact_gives_one_line_per_dataset(items_and_suppliers, detail):
    assert items_and_suppliers.summary(detail=detail, summarize_row_threshold=1) == (
        "Available datasets:\n- items: 12 rows (source: native_svo_sro)\n- suppliers: 300 rows (source: pandasai)")


def test_columns_detail_shows_statistics_only_above_the_threshold(items_and_suppliers):
    text = items_and_suppliers.summary(detail="columns", summarize_row_threshold=12)
    assert text.splitlines()[1:3] == ["- items: 12 rows, columns [id, name, price] (source: native_svo_sro)",
                                      "- suppliers: 300 rows, columns [supplier, country, rating] (source: pandasai)"]
    assert "Column statistics:" in text and "1,Bolt" not in text


def rows_shown(registry, **kwargs):
    text = registry.summary(**kwargs)
    return sum(1 for line in text.splitlines() if line[:1].isdigit())


@pytest.mark.parametrize("kwargs, count", [
    ({"detail": "full", "max_rows": 3}, 3),
    ({"detail": "sample", "max_rows": 10}, 5),
    ({"detail": "sample", "max_rows": 0}, 0),
    ({"detail": "full"}, 20),
    ({"detail": "sample", "summarize_row_threshold": None}, 5),
    ({"detail": "full", "summarize_row_threshold": 20}, 20),
    ({"detail": "full", "summarize_row_threshold": 19}, 0),
])
def test_row_budget(registry, kwargs, count):
    registry.append(pd.DataFrame({"n": range(20)}), name="numbers")
    assert rows_shown(registry, **kwargs) == count


def test_character_cap_and_zero_rows_and_unknown_source(registry):
    registry.append(pd.DataFrame({"word": ["alpha", "beta"]}), name="words")
    registry.append(pd.DataFrame({"x": []}), name="none")
    text = registry.summary(detail="full", max_chars=8)
    assert text.splitlines() == ["Available datasets:", "- words: 2 rows, columns [word] (source: unknown)",
                                 "word", "alp…", "- none: 0 rows, columns [x] (source: unknown)"]


def test_no_named_entries_is_the_empty_text(registry):
    registry.append(None)
    registry.append("not a frame")
    assert registry.summary(detail="full") == ""


def test_unreadable_frame_counts_as_empty(registry, jaspel):
    registry.append(pd.DataFrame({"a": [1]}), name="broken")
    registry.get("broken").df = None
    assert registry.summary(detail="full") == "Available datasets:\n- broken: 0 rows, columns [] (source: unknown)"


def test_statistics_of_wide_frames_and_missing_values(jaspel):
    wide = pd.DataFrame({f"c{i}": [i, i] for i in range(25)})
    lines = jaspel._column_statistics(wide).splitlines()
    assert len(lines) == 22 and lines[-1] == "  … and 5 more columns" and lines[1] == "  c0: min=0, max=0, distinct=1"
    mixed = pd.DataFrame({"v": [1.5, None, 3.0, 1.5], "t": ["a", None, "b", "a"], "flag": [True, False, True, True]})
    assert jaspel._column_statistics(mixed).splitlines()[1:] == [
        "  v: min=1.5, max=3.0, distinct=2", "  t: distinct=2", "  flag: min=False, max=True, distinct=2"]


@pytest.mark.parametrize("kwargs", [{"max_rows": "5"}, {"max_chars": 2.5}, {"summarize_row_threshold": "50"}])
def test_caps_must_be_integers(registry, kwargs):
    registry.append(pd.DataFrame({"a": [1]}), name="a")
    with pytest.raises(TypeError):
        registry.summary(detail="full", **kwargs)
