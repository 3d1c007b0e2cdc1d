"""The query-type executor on a real SQLite host database: row counts, tab ids, view types, cards,
the parse record, failures, and the summary, chart and dashboard-card steps."""
from __future__ import annotations

import importlib
import re

import pytest
from sqlalchemy import text

from executors_support import attribute_element, entity_element, make_schema, make_sentence

RULE = "_" * 62
ITEMS = [(i, f"item {i}", 10.0 + i, "odd" if i % 2 else "even") for i in range(1, 8)]


@pytest.fixture
def shop(host_engine):
    with host_engine.begin() as conn:
        conn.execute(text("CREATE TABLE shop_item (id INTEGER PRIMARY KEY, name TEXT, price REAL, kind TEXT)"))
        for row in ITEMS:
            conn.execute(text("INSERT INTO shop_item VALUES (:a, :b, :c, :d)"),
                         {"a": row[0], "b": row[1], "c": row[2], "d": row[3]})
    return host_engine


def query(ostrin, where="", command_type="SQL", **kw):
    command = f"SELECT name AS item_name, price AS item_price, kind AS item_kind FROM shop_item {where}".strip()
    return make_schema(ostrin, command=command, command_type=command_type,
                       labels=[("name", "item_name"), ("price", "item_price"), ("kind", "item_kind")],
                       subjects=[entity_element(ostrin, "ShopItem", "Shop items", 90.0)], **kw)


def run(sorvik, view, sentence, action, schemas, **kw):
    kw.setdefault("dw_render_views_content", [])
    return sorvik.execute_query_type_commands(view, sentence, action, schemas, kw.pop("sentence_text", "sub ask"),
                                              "<p>parse</p>", **kw)


def result_cards(cards):
    return [c for c in cards if c["element_to_render_as_view"]]


def test_rows_tab_ids_cards_and_records(sorvik, ostrin, shop, view, sentence, dw_log):
    cards, lake, registry = [], [], []
    schemas = [query(ostrin, "WHERE id <= 3"), query(ostrin, "WHERE id > 3")]
    record, reg, dl, out, count = run(sorvik, view, sentence, "query", schemas, dw_render_views_content=cards,
                                      DF_DataLake=lake, LLM_VuvedEdizIrid=registry)
    assert count == 7 and out is cards and dl is lake and reg is registry
    assert [len(df) for _, df in lake] == [3, 4] and len(registry) == 2
    assert [c["render_tab_id"] for c in cards] == ["42000000", "42000000", "42000001", "42000001"]
    front, composition = cards[0], cards[1]
    assert front["sentence_ask_text"] == "sub ask" and "item 1" in front["element_to_render_as_view"]
    # A query that ran is credited with the savings estimate of its action.
    from kestrum.modules.nlp.nlp_agentic_logic import varrick
    assert front["answer_confidence"] == 0.9
    assert (front["saved_input_tokens"], front["saved_output_tokens"]) == varrick.get_estimate_for_action("query")
    assert "Show/Hide knowledge graph" in front["element_support_content"]
    assert composition["element_to_render_as_view"] == "" and composition["row_column"] == front["row_column"]
    assert composition["row_column"] is not front["row_column"] and composition["answer_confidence"] is None
    assert "Using this command: <br />SELECT name AS item_name" in composition["element_support_content"]
    assert record.count("So I identified and executed:") == 2
    assert record.count("<br />Schema Subject Relations and Objects:") == 4
    assert [c for c in dw_log.calls if c[0] == 1][:3] == [(1, RULE), (1, "Executable command :\n", schemas[0]
                                                          .sentence_executable_command), (1, RULE)]
    _, _, _, cards3, _ = run(sorvik, view, sentence, "query", schemas[:1], SVO_structure_sequence=3,
                             sentence_text=sentence.nl_sentence)
    assert cards3[0]["render_tab_id"] == "42003000" and cards3[0]["sentence_ask_text"] == ""


def test_counts_zero_none_and_failures(sorvik, ostrin, shop, view, sentence):
    _, _, lake, cards, count = run(sorvik, view, sentence, "query", [query(ostrin, "WHERE id > 100")])
    assert count == 0 and len(lake) == 1 and cards[0]["element_to_render_as_view"]
    _, _, lake, cards, count = run(sorvik, view, sentence, "query", [query(ostrin)], execute_dw_commands=False)
    assert (count, lake, cards) == (None, [], [])
    bad = make_schema(ostrin, command="SELECT nothing FROM no_such_table", labels=[("x", "x")])
    record, registry, lake, cards, count = run(sorvik, view, sentence, "query", [bad])
    assert count == -1 and lake == [] and registry == []
    assert cards[0]["element_to_render_as_view"] == "The query could not be run on the database."
    _, _, lake, _, count = run(sorvik, view, sentence, "query", [bad, query(ostrin, "WHERE id = 1")])
    assert count == 1 and len(lake) == 1


def test_a_query_that_could_not_run_is_credited_with_no_savings(sorvik, ostrin, shop, view, sentence, monkeypatch):
    from kestrum.modules.nlp.nlp_agentic_logic import varrick
    monkeypatch.setattr(sorvik, "dw_reformat_content_as_html",
                        lambda table: "|".join(f"{k}={v}" for k, v in table.items()), raising=False)
    bad = make_schema(ostrin, command="SELECT nothing FROM no_such_table", labels=[("x", "x")])
    _, _, _, cards, count = run(sorvik, view, sentence, "query", [bad, query(ostrin, "WHERE id = 1")])
    failed, failed_composition, ran = cards[0], cards[1], cards[2]
    assert count == 1 and failed["element_to_render_as_view"] == "The query could not be run on the database."
    assert (failed["saved_input_tokens"], failed["saved_output_tokens"]) == (0, 0)
    assert "Tokens Saved" not in failed["element_support_content"]
    assert "Tokens Saved" not in failed_composition["element_support_content"]
    saved_in, saved_out = varrick.get_estimate_for_action("query")
    assert (ran["saved_input_tokens"], ran["saved_output_tokens"]) == (saved_in, saved_out)
    assert f"Input Tokens Saved={saved_in}|Output Tokens Saved={saved_out}" in ran["element_support_content"]


@pytest.mark.parametrize("fields, rows, expected", [
    ({"nl_sentence_view_type": "table", "large_row_threshold": 500, "nl_sentence_large_results_view_type": "big"},
     499, "table"),
    ({"nl_sentence_view_type": "table", "large_row_threshold": 500, "nl_sentence_large_results_view_type": "big"},
     500, "big"),
    ({"nl_sentence_view_type": "table", "large_row_threshold": None, "nl_sentence_large_results_view_type": "big"},
     500, "table"),
    ({"nl_sentence_view_type": None, "large_row_threshold": 5, "nl_sentence_large_results_view_type": "big"},
     500, "table"),
    ({}, 500, "table"),
])
def test_view_type_by_row_count(sorvik, ostrin, host_engine, view, monkeypatch, fields, rows, expected):
    with host_engine.begin() as conn:
        conn.execute(text("CREATE TABLE many (n INTEGER)"))
        conn.execute(text(f"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < {rows}) "
                          "INSERT INTO many SELECT x FROM c"))
    seen = []
    monkeypatch.setattr(sorvik, "render_query_results_as_dashboard_view_html",
                        lambda rset, command, view_type: seen.append(view_type) or "<table></table>")
    schema = make_schema(ostrin, command="SELECT n FROM many", labels=[("n", "n")])
    for action in ("query", "edit"):
        run(sorvik, view, make_sentence(**fields), action, [schema], view_type="editable-table")
    assert seen == [expected, expected]


def test_rendering_off_and_bad_arguments(sorvik, ostrin, shop, view, sentence):
    _, registry, lake, cards, count = run(sorvik, view, sentence, "query", [query(ostrin)],
                                          render_dw_commands_results=False, dw_render_views_content=None)
    assert count == 7 and len(lake) == 1 and len(registry) == 1 and cards is None
    with pytest.raises(TypeError):
        run(sorvik, view, sentence, "query", [query(ostrin)], dw_render_views_content=None)
    with pytest.raises(TypeError):
        sorvik.execute_query_type_commands(view, sentence, "query", [])
    # Defaults are new per call.
    first = sorvik.execute_query_type_commands(None, sentence, "query", [query(ostrin)], "", "",
                                               render_dw_commands_results=False)
    second = sorvik.execute_query_type_commands(None, sentence, "query", [query(ostrin)], "", "",
                                                render_dw_commands_results=False)
    assert first[2] is not second[2] and len(second[2]) == 1 and first[1] is not second[1]


def test_learn_failure_unknown_type_rql_and_empty_command(sorvik, ostrin, shop, view, sentence, dw_log, monkeypatch):
    real = sorvik.show_knowledge_graph
    calls = []

    def failing_once(*a, **k):
        calls.append(1)
        if len(calls) == 1:
            raise RuntimeError("graph failed")
        return real(*a, **k)
    monkeypatch.setattr(sorvik, "show_knowledge_graph", failing_once)
    _, _, _, cards, count = run(sorvik, view, sentence, "learn", [query(ostrin, "WHERE id = 1"),
                                                                     query(ostrin, "WHERE id = 2")])
    assert view.written == ["No results found for this ask. (4)."] and count == 2
    assert dw_log.contains("An error has occurred when trying to self.wview(view_type,executable_command_rset)")
    assert [c["render_tab_id"] for c in result_cards(cards)] == ["42000001"]
    monkeypatch.setattr(sorvik, "show_knowledge_graph", real)

    odd = make_schema(ostrin, command="MATCH (n) RETURN n", command_type="CYPHER", labels=[("n", "n")])
    _, _, lake, cards, count = run(sorvik, view, sentence, "chart", [odd])
    assert count is None and lake == []
    assert cards[0]["element_to_render_as_view"] == "No results found for this ask. (1)."

    earlier = []
    with pytest.raises(NotImplementedError):
        run(sorvik, view, sentence, "query", [query(ostrin), make_schema(ostrin, command="Any X", command_type="RQL")],
            dw_render_views_content=earlier)
    assert len(result_cards(earlier)) == 1

    cards = [{"row_column": [3, 1], "element_to_render_as_view": "x"}]
    blank = make_schema(ostrin, command=" ", labels=[])
    record, _, lake, cards, count = run(sorvik, view, sentence, "query", [blank], dw_render_views_content=cards)
    assert count is None and lake == [] and len(cards) == 2 and cards[1]["row_column"] == [3, 1]
    assert "Using this command: <br /> </p>" in cards[1]["element_support_content"]
    _, _, _, cards, _ = run(sorvik, view, make_sentence(show_nl_sentence_composition=False), "query", [blank],
                            dw_render_views_content=[{"row_column": [0, 0]}])
    assert len(cards) == 1


def test_escaping_in_the_composition_and_parse_record(sorvik, ostrin, shop, view, sentence):
    schema = query(ostrin, "WHERE name <> '<b>x</b>'\nAND id < 3")
    record, _, _, cards, _ = run(sorvik, view, sentence, "query", [schema])
    support = cards[-1]["element_support_content"]
    assert "name &lt;&gt; &#x27;&lt;b&gt;x&lt;/b&gt;&#x27;<br />AND id &lt; 3" in support
    assert "<b>x</b>" not in record and "&lt;b&gt;x&lt;/b&gt;" in record


@pytest.mark.parametrize("specifics, kinds", [
    ([], ["bar"]), (["pie", "line"], ["pie", "line"]), (["line", "pie"], ["pie", "line"]), (["barras"], ["bar"]),
    (["bar-horizontal"], ["bar-horizontal"]), (["stacked-horizontal", "stacked", "bars"], ["stacked-horizontal"]),
    (["area-horizontal", "area"], ["area-horizontal"]), (["area-horizontal", "bars"], ["area-horizontal"]),
    (["analytics"], ["analytic"]), (["Donut", "3D"], ["3d", "donut"]),
])
def test_chart_kinds(sorvik, ostrin, shop, view, sentence, monkeypatch, specifics, kinds):
    seen = []
    monkeypatch.setattr(sorvik, "dw_plot_chart_from_DataFrame", lambda v, df, chart_types, **k: seen.append(
        (chart_types, k)) or "<div>chart</div>")
    run(sorvik, view, sentence, "chart", [query(ostrin)], action_specifics=specifics)
    assert seen[0][0] == kinds


def test_chart_renames_a_copy_and_picks_axes(sorvik, ostrin, host_engine, view, sentence, monkeypatch):
    with host_engine.begin() as conn:
        conn.execute(text("CREATE TABLE supply (proveedor TEXT, proveedor_id INTEGER, total REAL)"))
        conn.execute(text("INSERT INTO supply VALUES ('acme', 1, 5.0), ('bolt', 2, 7.5)"))
    seen = {}
    monkeypatch.setattr(sorvik, "dw_plot_chart_from_DataFrame",
                        lambda v, df, chart_types, **k: seen.update(df=df, **k) or "<div>chart</div>")
    group = [attribute_element(ostrin, "Supply", "total", label="_total")]
    schema = make_schema(ostrin, command="SELECT proveedor, proveedor_id, total AS _total FROM supply",
                         labels=[("p", "proveedor"), ("pid", "proveedor_id"), ("t", "_total")], groups=[group])
    registry = []
    _, _, lake, cards, _ = run(sorvik, view, sentence, "chart", [schema], LLM_VuvedEdizIrid=registry)
    assert list(seen["df"].columns) == ["proveedor", "proveedor (2)", " total"]
    assert seen["categorical_column_for_x_axis"] == [2] and seen["categorical_column_for_x_axis_name"] == [" total"]
    assert seen["categorical_column_for_z_axis"] == [0] and seen["categorical_column_for_z_axis_name"] == [None]
    assert seen["plot_chart_title"] == "Tracks" and seen["max_subplot_columns"] == 2
    published = lake[0][1]
    assert list(published.columns) == ["proveedor", "proveedor_id", "_total"]
    card = result_cards(cards)[0]
    assert card["html_format_to_render"].startswith("width: 100%; min-width: 500px;")
    assert "<br><hr><br>" in card["element_support_content"]
    # A variable name that matches a command alias only.
    by_alias = [entity_element(ostrin, "Vendor", label="zzz", var_name="supplier_code")]
    schema.sentence_schema_groups = [by_alias]
    schema.sentence_executable_command_any_clause_labels = [["p", "proveedor"], ["pid", "supplier_code"], ["t", "_total"]]
    run(sorvik, view, make_sentence(nl_sentence_description=""), "chart", [schema])
    assert seen["categorical_column_for_x_axis"] == [1] and seen["categorical_column_for_x_axis_name"] == ["supplier_code"]
    assert seen["plot_chart_title"] == " : show the tracks"


def test_summary_card(sorvik, ostrin, shop, view, sentence):
    _, _, _, cards, _ = run(sorvik, view, sentence, "summarize", [query(ostrin)])
    front = result_cards(cards)[0]["element_to_render_as_view"]
    assert "item kind" in front or "odd" in front


@pytest.mark.parametrize("address, link", [
    ("https://mb.example/question/7", '<a href="https://mb.example/question/7"> Tracks &lt;b&gt; 1</a>'),
    ("javascript:alert(1)", " Tracks &lt;b&gt; 1"),
])
def test_dashboard_card(sorvik, ostrin, shop, view, monkeypatch, address, link):
    made = []
    monkeypatch.setattr(sorvik, "dw_plot_chart_in_metabase", lambda q, kinds, **k: made.append((q, kinds, k)) or address)
    sentence = make_sentence(nl_sentence_name="Tracks <b>")
    _, _, _, cards, _ = run(sorvik, view, sentence, "card", [query(ostrin)], action_specifics=["pie"])
    assert made[0][1] == ["pie"] and made[0][2]["query_name"] == "Tracks <b> 1"
    assert made[0][2]["query_description"] == "Tracks : show the tracks" and result_cards(cards) == []
    assert view.written == ["<br>", "I have created your dashboard query card. You can now visit your Analytics:",
                            "<br><br>", "<li>", link, "</li>", "<br>", "<br><hr><br>"]
    run(sorvik, None, sentence, "card", [query(ostrin)])
    assert len(made) == 2


def test_entity_titles_loaded_once_for_the_view_and_the_dataframe(sorvik, ostrin, host_engine, view, sentence):
    """The view's links and the published DataFrame's labels name the same objects: each entity table
    is read once for both, and the titles are shared only while the executor runs."""
    from sqlalchemy import event

    import corvane_framework.models  # noqa: F401
    from corvane_framework import sample_data
    from corvane_framework.orm import SQLModel

    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    SQLModel.metadata.create_all(host_engine)
    sample_data.seed(host_engine, customers=12, orders=20)
    with host_engine.connect() as conn:
        expected = conn.execute(text("SELECT invoice.number, customer.name FROM invoice, customer "
                                     "WHERE invoice.customer_eid = customer.eid ORDER BY invoice.eid")).all()
    command = ("SELECT invoice.eid AS invoice__eid, customer.eid AS customer__eid, customer.country AS country "
               "FROM invoice, customer WHERE invoice.customer_eid = customer.eid ORDER BY invoice.eid")
    schema = make_schema(ostrin, command=command, labels=[("Invoice", "Invoice"), ("Customer", "Customer"),
                                                         ("country", "country")])
    reads = []

    def seen(conn, cursor, statement, parameters, context, executemany):
        found = re.search(r"\bFROM (\w+)\s+WHERE \w+\.eid IN \(", statement)
        if found:
            reads.append(found.group(1))

    event.listen(host_engine, "before_cursor_execute", seen)
    try:
        cards, registry = [], []
        run(sorvik, view, sentence, "query", [schema], dw_render_views_content=cards, LLM_VuvedEdizIrid=registry)
    finally:
        event.remove(host_engine, "before_cursor_execute", seen)
    assert sorted(reads) == ["customer", "invoice"]
    assert tamberl._entity_title_cache.get() is None
    df = registry[0]
    assert list(zip(df["Invoice"], df["Customer"])) == [tuple(row) for row in expected]
    html = cards[0]["element_to_render_as_view"]
    assert all(f">{number}</a>" in html and f">{name}</a>" in html for number, name in expected)


def _status_title(self):
    return self.status


@pytest.mark.parametrize("title", [None, _status_title])
@pytest.mark.parametrize("command, labels", [
    ("SELECT MAX(sales_order.eid) AS order__eid, MAX(customer.eid) AS customer__eid, "
     "SUM(sales_order.total_amount) AS total_amount, customer.country AS country FROM sales_order, customer "
     "WHERE sales_order.customer_eid = customer.eid GROUP BY customer.country",
     [("Order", "order__eid"), ("Customer", "customer__eid"), ("total_amount", "total_amount"),
      ("country", "country")]),
    ("SELECT sales_order.eid AS order__eid, sales_order.status AS status FROM sales_order ORDER BY sales_order.eid",
     [("Order", "order__eid"), ("status", "status")]),
    ("SELECT invoice.eid AS invoice__eid, sales_order.eid AS order__eid FROM invoice, sales_order "
     "WHERE invoice.order_eid = sales_order.eid ORDER BY invoice.eid",
     [("Invoice", "invoice__eid"), ("Order", "order__eid")]),
])
def test_own_titles_read_by_column_give_the_answer_the_objects_give(sorvik, ostrin, host_engine, view, sentence,
                                                                   monkeypatch, command, labels, title):
    """An answer whose entity columns have their own titles (orders, invoices; one that can be missing)
    gives the same view, published table, data lake and parse record whether the titles are read from
    their column or from the loaded objects."""
    from corvane_framework import models, sample_data
    from corvane_framework.orm import SQLModel

    SQLModel.metadata.create_all(host_engine)
    sample_data.seed(host_engine, customers=12, orders=20)
    with host_engine.begin() as conn:
        conn.execute(text("UPDATE sales_order SET status = NULL WHERE eid IN (SELECT eid FROM sales_order "
                          "ORDER BY eid LIMIT 3)"))
    if title is not None:
        monkeypatch.setattr(sample_data.Order, "dc_title", title)
    schema = make_schema(ostrin, command=command, labels=labels)
    ids = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|(?<=dw_dash_table_)[0-9]+")

    def answer():
        cards, registry, lake = [], [], []
        record, _, _, _, count = run(sorvik, view, sentence, "query", [schema], dw_render_views_content=cards,
                                     LLM_VuvedEdizIrid=registry, DF_DataLake=lake)

        def frame(df):
            return list(df.columns), [str(t) for t in df.dtypes], df.astype(object).values.tolist()

        return (ids.sub("-", record), count, [frame(df) for df in registry],
                [(frame(rset.rset_df), frame(original)) for rset, original in lake],
                [ids.sub("-", c["element_to_render_as_view"]) for c in cards])

    assert models._plain_title_columns(sample_data.Order) is not None
    by_column = answer()
    own_title = models._own_title_attribute
    monkeypatch.setattr(models, "_own_title_attribute", lambda _: None)
    assert models._plain_title_columns(sample_data.Order) is None
    by_objects = answer()
    monkeypatch.setattr(models, "_own_title_attribute", own_title)
    assert by_column == by_objects
    assert by_column[2] and "</a>" in by_column[4][0]
