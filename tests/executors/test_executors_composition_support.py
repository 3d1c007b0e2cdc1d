"""The composition card of a native result: its support content is the one the result card just got,
made again wherever something it reads may have changed in between."""
from __future__ import annotations

import re
import sys
import types

import pytest
from sqlalchemy import text

from executors_support import View, attribute_element, entity_element, make_schema, make_sentence

CALVET = "kestrum.modules.nlp.nlp_agentic_logic.calvet"
VARRICK = "kestrum.modules.nlp.nlp_agentic_logic.varrick"
CELL = '<td style="padding: 8px; border: 1px solid #ddd; vertical-align: top;">'
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9a-f]{32}")


@pytest.fixture
def shop(host_engine):
    with host_engine.begin() as conn:
        conn.execute(text("CREATE TABLE shop_item (id INTEGER PRIMARY KEY, name TEXT, price REAL)"))
        for i in range(1, 6):
            conn.execute(text("INSERT INTO shop_item VALUES (:a, :b, :c)"), {"a": i, "b": f"item <{i}>", "c": 1.5 * i})
    return host_engine


def schema(ostrin, command="SELECT name AS item_name, price AS item_price FROM shop_item", command_type="SQL",
           unmatched=()):
    return make_schema(ostrin, command=command, command_type=command_type,
                       labels=[("name", "item_name"), ("price", "item_price")],
                       subjects=[entity_element(ostrin, "ShopItem", "Shop & items", 90.0, svo_name="goods")],
                       attributes=[attribute_element(ostrin, "ShopItem", "price", "Price", 72.5)],
                       unmatched=unmatched)


CASES = {
    "query": ("query", lambda o: [schema(o)]),
    "two schemas": ("export", lambda o: [schema(o, unmatched=["zorg"]), schema(o, command=schema(o)
                                                                           .sentence_executable_command + " WHERE id > 2")]),
    "learn": ("learn", lambda o: [schema(o)]),
    "failed command": ("query", lambda o: [schema(o, command="SELECT nothing FROM nowhere")]),
    "unknown command type": ("query", lambda o: [schema(o, command_type="XQL")]),
    "summary": ("summarize", lambda o: [schema(o)]),
    "chart": ("chart", lambda o: [schema(o)]),
}


def run(sorvik, action, schemas, connector=None):
    cards = []
    record = sorvik.execute_query_type_commands(View(), make_sentence(), action, schemas, "sub ask", "<p>parse</p>",
                                                DbConnector_entity=connector, SRO_to_SVO_match_probability=61.0,
                                                dw_render_views_content=cards)[0]
    return record, [{k: UUID.sub("U", v) if isinstance(v, str) else v for k, v in c.items()} for c in cards]


def savings_stand_in(estimate):
    varrick = types.ModuleType(VARRICK)
    varrick.SAVINGS_ELIGIBLE_ACTIONS = frozenset({"query", "export"})
    varrick.get_estimate_for_action = estimate
    return varrick


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("retries, savings", [(0, False), (3, False), (0, True)])
def test_composition_support_is_what_a_new_call_makes(sorvik, ostrin, shop, monkeypatch, case, retries, savings):
    calvet = sys.modules[CALVET]
    monkeypatch.setitem(sys.modules, VARRICK, savings_stand_in(lambda action: (1200, 34)) if savings else None)
    calvet.set_current_answer_retries(retries)
    try:
        action, make = CASES[case]
        connector = types.SimpleNamespace(database_name="shop", database_alias="a & b")
        kept = run(sorvik, action, make(ostrin), connector)
        # The reference: the support content made at each card, by a stand-in that calls the module's own.
        own = sorvik._compose_database_reference_content
        calls = []
        monkeypatch.setattr(sorvik, "_compose_database_reference_content",
                            lambda *a, **k: calls.append(a) or own(*a, **k))
        made = run(sorvik, action, make(ostrin), connector)
    finally:
        calvet.set_current_answer_retries(0)
    assert kept == made and calls
    assert any("Using this command: " in c["element_support_content"] for c in made[1])
    assert all(f"<p>Retries: {retries}</p>" in c["element_support_content"] for c in made[1])


def test_a_card_append_that_changes_the_retries_is_seen_by_the_composition_card(sorvik, ostrin, shop, monkeypatch):
    calvet = sys.modules[CALVET]
    monkeypatch.setitem(sys.modules, VARRICK, None)
    own_append = sorvik.dw_append_view_content

    def append(cards, **kw):
        calvet.set_current_answer_retries(calvet.get_current_answer_retries() + 1)
        return own_append(cards, **kw)
    monkeypatch.setattr(sorvik, "dw_append_view_content", append)
    calvet.set_current_answer_retries(0)
    try:
        _, cards = run(sorvik, "query", [schema(ostrin)])
    finally:
        calvet.set_current_answer_retries(0)
    front, composition = cards
    assert "<p>Retries: 0</p>" in front["element_support_content"]
    assert "<p>Retries: 1</p>" in composition["element_support_content"]


@pytest.mark.parametrize("own_converter", [False, True])
def test_a_loaded_savings_module_is_asked_again_for_the_composition_card(sorvik, ostrin, shop, monkeypatch,
                                                                          own_converter):
    asked = []
    monkeypatch.setitem(sys.modules, VARRICK,
                        savings_stand_in(lambda action: asked.append(action) or (100 * len(asked), 1)))
    if not own_converter:
        monkeypatch.setattr(sorvik, "dw_reformat_content_as_html",
                            lambda mapping: "|".join(f"{k}={v}" for k, v in mapping.items()), raising=False)
    saved = (lambda n: f"Input Tokens Saved={n}|") if not own_converter else (lambda n: f"Input Tokens Saved</td>{CELL}{n}</td>")
    _, cards = run(sorvik, "query", [schema(ostrin)])
    front, composition = cards
    # The card's support content, its badge numbers, then the composition card's support content.
    assert asked == ["query"] * 3
    assert saved(100) in front["element_support_content"] and front["saved_input_tokens"] == 200
    assert saved(300) in composition["element_support_content"]
    assert saved(100) not in composition["element_support_content"]


def test_a_savings_module_set_as_sorvik_varrick_is_the_one_asked(sorvik, ostrin, shop, monkeypatch):
    asked = []
    monkeypatch.setitem(sys.modules, VARRICK, None)  # the deliverable's own is absent
    monkeypatch.setattr(sorvik, "varrick", savings_stand_in(lambda action: asked.append(action) or (700, 7)),
                        raising=False)
    _, cards = run(sorvik, "query", [schema(ostrin)])
    front, composition = cards
    assert asked and set(asked) == {"query"}
    assert front["saved_input_tokens"] == 700 and "Input Tokens Saved" in composition["element_support_content"]


@pytest.mark.parametrize("replaced", ["_extract_per_entity_probabilities", "compute_native_answer_badge_metrics",
                                      "calvet confidence", "switch off"])
def test_support_content_and_badge_numbers_are_those_of_the_module_functions(sorvik, ostrin, shop, monkeypatch,
                                                                             replaced):
    monkeypatch.setitem(sys.modules, VARRICK, savings_stand_in(lambda action: (1200, 34)))
    connector = types.SimpleNamespace(database_name="shop", database_alias="a & b")
    kept = run(sorvik, "query", [schema(ostrin, unmatched=["zorg"])], connector)
    calls = []

    def counted(function):
        return lambda *a, **k: calls.append(a) or function(*a, **k)
    if replaced == "calvet confidence":
        calvet = sys.modules[CALVET]
        monkeypatch.setattr(calvet, "compute_native_svo_sro_confidence",
                            counted(calvet.compute_native_svo_sro_confidence))
    elif replaced == "switch off":
        monkeypatch.setattr(sorvik, "_native_support_direct", False)
        calls.append(None)
    else:
        monkeypatch.setattr(sorvik, replaced, counted(getattr(sorvik, replaced)))
    made = run(sorvik, "query", [schema(ostrin, unmatched=["zorg"])], connector)
    assert kept == made and calls
    assert made[1][0]["answer_confidence"] == pytest.approx(0.54166, abs=1e-4)
