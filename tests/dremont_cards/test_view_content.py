"""The view-content list: cards as plain dicts appended in place, automatic grid cells, and the
colloquial-terms pass bound at every call."""
from __future__ import annotations

import pytest

import kestrum.modules.nlp.platform.dremont as dremont

from .conftest import MARKER

KEYS = [
    "sentence_ask_text", "element_to_render_as_view", "element_to_render_type", "render_vid",
    "element_support_content", "view_load_method", "html_format_to_render", "render_tab_id",
    "answer_confidence", "saved_input_tokens", "saved_output_tokens", "consumed_input_tokens",
    "consumed_output_tokens", "row_column",
]


def test_initialised_lists_are_new_and_empty():
    a, b = dremont.dw_initialize_views_content(), dremont.dw_initialize_views_content()
    assert a == [] and type(a) is list and a is not b


def test_a_card_with_defaults_has_the_fourteen_keys_in_order():
    views = dremont.dw_initialize_views_content()
    same = dremont.dw_append_view_content(views)
    assert same is views and len(views) == 1
    card = views[0]
    assert type(card) is dict and list(card) == KEYS
    assert card == {
        "sentence_ask_text": "", "element_to_render_as_view": "", "element_to_render_type": "HTML",
        "render_vid": "list", "element_support_content": "", "view_load_method": "eager",
        "html_format_to_render": "width: 100%; min-width: 500px; padding: 2px;", "render_tab_id": "001",
        "answer_confidence": None, "saved_input_tokens": None, "saved_output_tokens": None,
        "consumed_input_tokens": None, "consumed_output_tokens": None, "row_column": [1, 1],
    }


@pytest.mark.parametrize(
    "columns, expected",
    [
        (2, [[1, 1], [1, 2], [2, 1], [2, 2], [3, 1]]),
        (3, [[1, 1], [1, 2], [1, 3], [2, 1], [2, 2]]),
        (0, [[1, 1], [1, 2], [2, 1], [2, 2], [3, 1]]),
        (None, [[1, 1], [1, 2], [2, 1], [2, 2], [3, 1]]),
        (False, [[1, 1], [1, 2], [2, 1], [2, 2], [3, 1]]),
        # a negative count places cards as 2 columns do (they would land in rows or columns < 1)
        (-3, [[1, 1], [1, 2], [2, 1], [2, 2], [3, 1]]),
        (1, [[1, 1], [2, 1], [3, 1], [4, 1], [5, 1]]),
    ],
)
def test_automatic_cells(columns, expected):
    views = []
    for _ in range(5):
        dremont.dw_append_view_content(views, maximum_columns_per_row=columns)
    assert [card["row_column"] for card in views] == expected
    assert all(type(v) is int for card in views for v in card["row_column"])


def test_explicit_cells_are_kept_and_counted():
    views = []
    explicit = [3, 1]
    dremont.dw_append_view_content(views, row_column=explicit)
    dremont.dw_append_view_content(views, maximum_columns_per_row=2)
    assert views[0]["row_column"] is explicit
    assert views[1]["row_column"] == [1, 2]


def test_values_are_stored_as_passed():
    views = []
    marker = object()
    weird_cell = ("not", "a", "cell")
    dremont.dw_append_view_content(
        views, sentence_ask_text="Q", element_to_render_as_view="<b>A</b>", element_to_render_type="CSV",
        render_vid="primary", view_load_method="lazy", html_format_to_render="width: 50%;", tab_id="007",
        row_column=weird_cell, answer_confidence=marker, saved_input_tokens=1, saved_output_tokens=2,
        consumed_input_tokens=3.5, consumed_output_tokens="x",
    )
    card = views[0]
    assert card["render_tab_id"] == "007" and "tab_id" not in card
    assert card["answer_confidence"] is marker and card["row_column"] is weird_cell
    assert (card["element_to_render_type"], card["render_vid"], card["view_load_method"]) == ("CSV", "primary", "lazy")
    assert (card["consumed_input_tokens"], card["consumed_output_tokens"]) == (3.5, "x")


def test_support_content_goes_through_the_colloquial_pass_once(lurrow):
    lurrow.block = "<div>cheap = price &lt; 1</div>"
    views = []
    dremont.dw_append_view_content(views, element_support_content="<p>Rows: 3</p>")
    dremont.dw_append_view_content(views, element_support_content=views[0]["element_support_content"])
    first, second = (card["element_support_content"] for card in views)
    assert first == MARKER + lurrow.block + "<p>Rows: 3</p>"
    assert second == first and second.count(MARKER) == 1
    assert lurrow.calls == ["<p>Rows: 3</p>", first]


def test_the_colloquial_function_is_bound_at_each_call(lurrow, monkeypatch):
    views = []
    dremont.dw_append_view_content(views, element_support_content="a")
    monkeypatch.setattr(lurrow, "add_interpretations_to_support_content", lambda s: "[" + s + "]")
    dremont.dw_append_view_content(views, element_support_content="b")
    assert [card["element_support_content"] for card in views] == ["a", "[b]"]


def test_a_failing_colloquial_pass_reaches_the_caller_and_appends_nothing(lurrow, monkeypatch):
    def broken(_support):
        raise LookupError("no colloquial context")

    monkeypatch.setattr(lurrow, "add_interpretations_to_support_content", broken)
    views = []
    with pytest.raises(LookupError, match="no colloquial context"):
        dremont.dw_append_view_content(views, element_support_content="x")
    assert views == []
    monkeypatch.delattr(lurrow, "add_interpretations_to_support_content")
    with pytest.raises(ImportError):
        dremont.dw_append_view_content(views)
    assert views == []


def test_the_built_colloquial_pass_without_a_context_keeps_the_content(lurrow, monkeypatch):
    if lurrow.built_pass is None:
        pytest.skip("the colloquial-terms module is not built")
    monkeypatch.setattr(lurrow, "add_interpretations_to_support_content", lurrow.built_pass)
    views = dremont.dw_append_view_content([], element_support_content="<p>Rows: 3</p>")
    assert views[0]["element_support_content"] == "<p>Rows: 3</p>"
