"""Keyword calls of the functions bound at load, placed at their parameters' positions: the answers, cards,
data lake and knowledge graphs are those of the keyword calls themselves (`_positional_calls_direct`
false), and a function bound in place of one of them still gets its keywords; the executor's and the answer
view's own entries bind their callers' keywords as their pybind11 functions do (`_query_entry_direct`,
`_compose_entry_direct` false)."""
from __future__ import annotations

import random
import re
import types

import pytest
from sqlalchemy import text

from executors_support import View, attribute_element, entity_element, make_schema, make_sentence, relation_element

IDS = re.compile(r"T_[0-9a-f]{5}|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9a-f]{32}")


@pytest.fixture
def shop(host_engine):
    with host_engine.begin() as conn:
        conn.execute(text("CREATE TABLE shop_item (id INTEGER PRIMARY KEY, name TEXT, price REAL, kind TEXT)"))
        for i in range(1, 8):
            conn.execute(text("INSERT INTO shop_item VALUES (:a, :b, :c, :d)"),
                         {"a": i, "b": f"item <{i}>", "c": 1.5 * i, "d": "odd" if i % 2 else "even"})
    return host_engine


def schema(ostrin, where="", command=None, command_type="SQL"):
    command = command or f"SELECT name AS item_name, price AS item_price, kind AS item_kind FROM shop_item {where}"
    places = relation_element(ostrin, "ShopItem", "sold_in", "Shop", "Sold in", "Shops")
    return make_schema(ostrin, command=command.strip(), command_type=command_type,
                       labels=[("name", "item_name"), ("price", "item_price"), ("kind", "item_kind")],
                       subjects=[entity_element(ostrin, "ShopItem", "Shop & items", 90.0, svo_name="goods")],
                       relations=[places], attributes=[attribute_element(ostrin, "ShopItem", "price", "Price", 72.5)])


# name -> (action, schemas, keyword options of the call)
CASES = {
    "query": ("query", lambda o: [schema(o, "WHERE id <= 3")], {}),
    "two schemas, a connector": ("export", lambda o: [schema(o, "WHERE id <= 3"), schema(o, "WHERE id > 3")],
                                 {"DbConnector_entity": types.SimpleNamespace(database_name="shop",
                                                                              database_alias="a & b")}),
    "no rows": ("query", lambda o: [schema(o, "WHERE id > 100")], {}),
    "learn": ("learn", lambda o: [schema(o)], {"SVO_structure_sequence": 2}),
    "failed command": ("query", lambda o: [schema(o, command="SELECT nothing FROM nowhere")], {}),
    "unknown command type": ("query", lambda o: [schema(o, command_type="XQL")], {}),
    "summary": ("summarize", lambda o: [schema(o)], {}),
    "chart": ("chart", lambda o: [schema(o)], {"action_specifics": ["pie", "bar"]}),
    "not rendered": ("query", lambda o: [schema(o)], {"render_dw_commands_results": False}),
    "not executed": ("query", lambda o: [schema(o)], {"execute_dw_commands": False}),
}


def answer(sorvik, ostrin, case):
    action, schemas, options = CASES[case]
    view, cards, lake, registry = View(), [], [], []
    random.seed(11)
    record, _, _, _, count = sorvik.execute_query_type_commands(
        view, make_sentence(), action, schemas(ostrin), "sub ask", "<p>parse</p>", SRO_to_SVO_match_probability=61.0,
        dw_render_views_content=cards, DF_DataLake=lake, LLM_VuvedEdizIrid=registry, **options)
    shown = [{k: IDS.sub("U", v) if isinstance(v, str) else v for k, v in c.items()} for c in cards]
    frames = [(list(df.columns), df.astype(str).values.tolist()) for _, df in lake]
    return IDS.sub("U", record), count, shown, frames, len(registry), view.written


@pytest.mark.parametrize("case", list(CASES))
def test_placed_keyword_calls_answer_as_the_keyword_calls(sorvik, ostrin, shop, monkeypatch, case):
    placed = answer(sorvik, ostrin, case)
    monkeypatch.setattr(sorvik, "_positional_calls_direct", False)
    assert answer(sorvik, ostrin, case) == placed
    assert placed[2] or CASES[case][2].get("render_dw_commands_results") is False \
        or CASES[case][2].get("execute_dw_commands") is False


def test_a_function_bound_in_place_gets_its_keywords(sorvik, ostrin, shop, monkeypatch):
    placed = answer(sorvik, ostrin, "query")
    seen = []
    for name in ("dw_execute_sql", "dw_append_view_content", "show_knowledge_graph", "plot_cause_effect_chart"):
        real = getattr(sorvik, name)
        monkeypatch.setattr(sorvik, name, lambda *a, _real=real, _name=name, **k: seen.append((_name, sorted(k)))
                            or _real(*a, **k))
    assert answer(sorvik, ostrin, "query") == placed
    assert ("dw_execute_sql", ["DbConnector_entity"]) in seen
    assert ("show_knowledge_graph", ["database_query_text", "execute_dw_commands", "render_plot"]) in seen
    assert ("plot_cause_effect_chart", ["colorbar_label", "edge_labels", "node_marker_symbol", "plot_title",
                                        "render_plot"]) in seen
    appends = [k for n, k in seen if n == "dw_append_view_content"]
    assert len(appends) == 2 and "row_column" in appends[1] and "answer_confidence" in appends[0]


@pytest.mark.parametrize("render_plot", [False, True])
@pytest.mark.parametrize("query_text", [None, "SELECT 1 <b>"])
def test_knowledge_graph_placed_calls_draw_as_the_keyword_calls(sorvik, ostrin, monkeypatch, render_plot, query_text):
    def draw():
        random.seed(7)
        view = View()
        html = sorvik.show_knowledge_graph(view, make_sentence(), [schema(ostrin)], "who sells?",
                                           render_plot=render_plot, database_query_text=query_text)
        return IDS.sub("U", html), [IDS.sub("U", w) for w in view.written], random.random()

    placed = draw()
    monkeypatch.setattr(sorvik, "_positional_calls_direct", False)
    assert draw() == placed and "Show/Hide knowledge graph" in placed[0]


def entry_calls(ostrin):
    """(positional, keywords) of calls of the executor, from all-positional to all-keyword ones."""
    view, sentence = View(), make_sentence()
    head = (view, sentence, "query", [schema(ostrin, "WHERE id < 3")], "sub ask", "<p>parse</p>")
    spelt = lambda name: "".join(list(name))  # noqa: E731 - a key that is another object than the interned name
    return [
        (head, {"dw_render_views_content": []}),
        (head + (None, 61.0, ["pie"], "table", True, True, None, [], [], 1, []), {}),
        (head[:2], {"action_to_execute": "query", "SRO_sentence_schemas_for_one_sentence": head[3],
                    "sentence_text": "sub ask", "sentence_doc_as_html": "<p>parse</p>",
                    "dw_render_views_content": [], "SVO_structure_sequence": 2}),
        (head, {spelt("dw_render_views_content"): [], spelt("SRO_to_SVO_match_probability"): 44.0,
                "DF_DataLake": [], "LLM_VuvedEdizIrid": []}),
        (head, {"render_dw_commands_results": False, "execute_dw_commands": True}),
        # calls the pybind11 function refuses or the executor fails
        (head[:5], {}),
        (head, {}),
        (head, {"no_such_parameter": 1}),
        (head, {"sentence_text": "again"}),
        (head + (None,) * 12, {}),
        (head, {"dw_render_views_content": "not a list"}),
        (head[:2] + (7,) + head[3:], {}),
    ]


def entry_outcome(sorvik, positional, keywords):
    random.seed(3)
    try:
        record, _, _, cards, count = sorvik.execute_query_type_commands(*positional, **keywords)
    except Exception as error:  # noqa: BLE001 - the error itself is the outcome
        return type(error), re.sub(r"0x[0-9a-f]+", "0x", str(error))  # the objects' addresses read as the same
    return IDS.sub("U", record), count, [{k: IDS.sub("U", v) if isinstance(v, str) else v for k, v in c.items()}
                                         for c in cards or ()]


def test_the_entry_binds_its_callers_arguments_as_the_pybind11_function(sorvik, ostrin, shop, monkeypatch):
    bound = [entry_outcome(sorvik, *call) for call in entry_calls(ostrin)]
    monkeypatch.setattr(sorvik, "_query_entry_direct", False)
    assert [entry_outcome(sorvik, *call) for call in entry_calls(ostrin)] == bound
    assert [type(o[0]) for o in bound[:5]] == [str] * 5 and all(o[0] is TypeError for o in bound[5:])
    assert sorvik.execute_query_type_commands.__doc__.startswith("execute_query_type_commands(self: object")


def compose_calls():
    card = {"sentence_ask_text": "sub ask", "answer_view_content": "<b>answer</b>", "steps_view_content": "steps"}
    spelt = "".join(list("complete_nl_ask_sentence_text"))
    return [
        (("sub ask",), {}),
        (("sub ask", "<p>before</p>", True, True, "whole ask"), {}),
        ((card,), {"view_content": "", "complete_nl_ask_sentence_text": "whole ask"}),
        ((card,), {spelt: "sub ask", "render_dw_commands_results": False}),
        ((), {"content_to_render": card, "show_view_content_for_nl_sentence": False}),
        ((), {}),
        ((card,), {"content_to_render": card}),
        ((card,), {"no_such_parameter": 1}),
        ((card, "", True, True, "", "one too many"), {}),
    ]


def compose_outcome(sorvik, positional, keywords):
    try:
        return IDS.sub("U", sorvik.compose_view_content_for_nl_sentence(*positional, **keywords))
    except Exception as error:  # noqa: BLE001 - the error itself is the outcome
        return type(error), str(error)


def test_the_answer_view_entry_binds_its_callers_arguments_as_the_pybind11_function(sorvik, monkeypatch):
    bound = [compose_outcome(sorvik, *call) for call in compose_calls()]
    monkeypatch.setattr(sorvik, "_compose_entry_direct", False)
    assert [compose_outcome(sorvik, *call) for call in compose_calls()] == bound
    assert all(isinstance(o, str) for o in bound[:5]) and all(o[0] is TypeError for o in bound[5:])
    assert "answer support" in bound[2]
