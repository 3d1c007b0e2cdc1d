"""Answer-view helpers: readable unique column names, the common answer shape, the question header,
the display accessors and the decomposition view."""
from __future__ import annotations

import types

import pandas as pd
import pytest

QUOTE = '<p style="color: var(--dw-text-link, #B45309); margin:0 0 6px;"><i>{}</i></p>'


@pytest.fixture
def translations(sorvik, monkeypatch):
    entries: dict[str, str] = {}
    monkeypatch.setattr(sorvik, "_", lambda text: entries.get(text, text))
    return entries


@pytest.mark.parametrize("names, expected", [
    (["A", "A", "B", "A"], ["A", "A (2)", "B", "A (3)"]),
    (["x", "y"], ["x", "y"]),
    ([], []),
    (["A", "A (2)", "A"], ["A", "A (2)", "A (2)"]),
    (["proveedor", "proveedor"], ["proveedor", "proveedor (2)"]),
    ([1, 1, "1"], [1, "1 (2)", "1"]),
])
def test_deduplicate_column_names(sorvik, names, expected):
    given = list(names)
    assert sorvik._deduplicate_column_names(given) == expected
    assert given == names


@pytest.mark.parametrize("name, expected", [
    ("supplier_id", "supplier"), ("unit_price_eur", "unit price"), ("LOCATION", "LOCATION"), ("_id", " id"),
    ("a_", "a"), ("_total", " total"), ("price_elasticity", "price"), ("proveedor_id", "proveedor"), ("", ""),
    ("año_fiscal_id", "año fiscal"),
])
def test_prettify_column_name(sorvik, translations, name, expected):
    assert sorvik._prettify_column_name(name) == expected


def test_prettify_translates_and_takes_one_argument(sorvik, translations):
    translations["unit price"] = "precio unitario"
    assert sorvik._prettify_column_name("unit_price_eur") == "precio unitario"
    with pytest.raises(TypeError):
        sorvik._prettify_column_name("a", "b")


def test_compose_text_content(sorvik):
    compose = sorvik.compose_view_content_for_nl_sentence
    assert compose("Which <b>tracks</b> & genres?") == QUOTE.format("Which &lt;b&gt;tracks&lt;/b&gt; &amp; genres?")
    assert compose("same", complete_nl_ask_sentence_text="same") == ""
    assert compose("") == ""
    assert compose("q", show_view_content_for_nl_sentence=False) == ""
    assert compose("q", "before|") == "before|" + QUOTE.format("q")
    assert compose(42, "kept") == "kept" and compose(None) == ""


def support_block(sorvik, body):
    header = sorvik.render_results_details_header(None, details_bar_text="Show / Hide answer support:",
                                                   shown_by_default=False,
                                                   background_color="var(--dw-bg-tertiary, WhiteSmoke)")
    footer = sorvik.render_results_details_footer(None)
    return f"<div><br>{header}<p>{body}</p>{footer}</div>"


def test_compose_mapping_content(sorvik, translations):
    compose = sorvik.compose_view_content_for_nl_sentence
    assert compose({"sentence_ask_text": "sub?"}) == QUOTE.format("sub?")
    assert compose({"answer_view_content": "<b>7</b>"}) == "<div><b>7</b></div>"
    assert compose({"answer_view_content": 7}, 3) == "3<div>7</div>"  # other values as their str()
    # The answer already carries its own quote and toggle: no second quote.
    wrapped = "x Show/Hide detailed results y"
    assert compose({"sentence_ask_text": "sub?", "answer_view_content": wrapped}) == f"<div>{wrapped}</div>"
    translated = "Mostrar/Ocultar resultados detallados"
    assert compose({"sentence_ask_text": "sub?", "answer_view_content": translated}).startswith(QUOTE.format("sub?"))
    both = compose({"steps_view_content": "S", "final_step_result": "F", "answer_view_content": ""},
                   complete_nl_ask_sentence_text="whole")
    assert both == support_block(sorvik, "S") + support_block(sorvik, "F")
    assert both.count("Show / Hide answer support:") == 2
    translations["Show / Hide answer support:"] = "Soporte:"
    assert "Soporte:" in compose({"steps_view_content": "S"})
    assert compose({"sentence_ask_text": "whole"}, "pre", complete_nl_ask_sentence_text="whole") == "pre"


def test_render_results_header(sorvik, view):
    whole = types.SimpleNamespace(nl_sentence="whole question")
    sorvik.render_results_header(view, whole, "whole question")
    sorvik.render_results_header(view, whole, "sub <question>")
    sorvik.render_results_header(view, object(), "anything")
    sorvik.render_results_header(view, object(), "hidden", False)
    assert view.written == [QUOTE.format("sub &lt;question&gt;"), QUOTE.format("anything")]
    sorvik.render_results_header(object(), whole, "no w here")  # swallowed


def test_display_accessors(sorvik):
    answer = types.SimpleNamespace(nl_answer_name="A1", nl_answer_description="", nl_sentence="q?", eid=5)
    assert sorvik._entity_display_name(answer) == "A1"
    assert sorvik._entity_display_description(answer) == "q?"
    assert sorvik._entity_display_sentence(answer) == "q?"
    assert sorvik._entity_display_name(types.SimpleNamespace(eid=42)) == "entity_42"
    assert sorvik._entity_display_name(object()) == "entity_"
    assert sorvik._entity_display_description(object()) == "" and sorvik._entity_display_sentence(object()) == ""
    assert sorvik._answer_already_has_own_results_toggle("Show / Hide detailed results")
    assert not sorvik._answer_already_has_own_results_toggle("")
    assert not sorvik._answer_already_has_own_results_toggle("show/hide detailed results")


class Rows:
    def __init__(self, rows):
        self.rows = rows
        self.rowcount = len(rows)

    def __getitem__(self, i):
        return self.rows[i]


class Cell:
    def __init__(self, title, type_name, own=1, parts=None):
        self.title, self.type_name, self.own, self.parts = title, type_name, own, parts or {}

    def related(self, relation, role):
        if relation == "identity":
            return Rows([[self.title]] * self.own)
        if relation == "is_instance_of":
            return Rows([[0, 0, self.type_name]])
        return Rows(self.parts.get(relation, []))

    def dc_title(self):
        return self.title


class Rset:
    def __init__(self, cells):
        self.cells = cells

    def __iter__(self):
        return iter(self.cells)

    def get_entity(self, r, c):
        value = self.cells[r][c]
        if value == "boom":
            raise LookupError("no entity")
        return value


def test_show_decomposition(sorvik, monkeypatch, view):
    relations = pd.DataFrame({"CARDINALITY": ["*?", "**", "11"], "COMPOSITE": ["subject", "object", "subject"],
                              "OBJECT_ENTITY_TYPE_NAME": ["Wheel", "Door", "Owner"],
                              "ENTITY_RELATION_NAME": ["has_wheel", "has_door", "owned_by"]})
    ostrin = sorvik.ostrin
    monkeypatch.setattr(ostrin, "determine_all_relation_names_in_schema",
                        lambda *a, **k: ([], relations, []), raising=False)
    rendered = []
    monkeypatch.setattr(sorvik, "dw_render_html_from_rset",
                        lambda v, rows, vt: rendered.append(vt) or f"[{len(rows.rows)} {vt}]")
    view._cw = types.SimpleNamespace(__=lambda t: t.upper() if t == "Car" else t)
    entity = types.SimpleNamespace(nl_sentence_view_type="table", nl_sentence_large_results_view_type="big",
                                   large_row_threshold=1)
    car = Cell("Red car", "Car", own=2, parts={"has_wheel": [[1]], "has_door": [[1], [2]], "owned_by": [[1]]})
    html = sorvik.show_decomposition(view, entity, Rset([[None, "boom", car]]), relations, show_decomposition=True)
    assert html.startswith('<div style="margin-left: 80px;"><h4>CAR: Red car</h4><hr><br>[2 big]<br>')
    assert "<h3>The following are my Wheel</h3><hr>[1 table]" in html and "my Door</h3><hr>[2 big]" in html
    assert "Owner" not in html
    assert html.endswith("</div><br>")
    # The breakdown header and footer reach the page first, the decomposition last.
    assert "Show/Hide breakdown" in view.written[0] and view.written[-1] == html
    assert sorvik.show_decomposition(view, entity, Rset([]), relations) == ""
    odd = Cell("<b>x</b>", "Car & co", parts={})
    assert "<h4>Car &amp; co: &lt;b&gt;x&lt;/b&gt;</h4>" in sorvik.show_decomposition(view, entity, Rset([[odd]]),
                                                                                      relations)
    assert sorvik.show_decomposition(view, entity, Rset([[None]]), relations) == "<br>"


TOGGLE_TEXTS = [
    "", "Show / Hide detailed results", "<p>Show/Hide detailed results</p>", "Hide detailed results",
    "Show /Hide detailed results", "Show/ Hide detailed results", "ShowHide detailed results Show/",
    "Hide detailed results then Show / Hide detailed results", "Show/Hide detailed result",
    "é" * 50 + "Show/Hide detailed results", "Show / Hide detailed results" + "ü" * 3, "Show/Show/Hide detailed results",
    "x" * 5000 + "Show / " + "Hide detailed results", "Show / Hide knowledge graph" * 40, "Ǆ Show/Hide detailed results ☃",
]


@pytest.mark.parametrize("text", TOGGLE_TEXTS + [7, None])
def test_results_toggle_in_one_pass_finds_what_each_spelling_finds(sorvik, monkeypatch, text):
    expected = bool(text) and any(s in str(text) for s in ("Show / Hide detailed results", "Show/Hide detailed results"))
    assert sorvik._answer_already_has_own_results_toggle(text) is expected
    monkeypatch.setattr(sorvik, "_results_toggle_one_pass", False)
    assert sorvik._answer_already_has_own_results_toggle(text) is expected
