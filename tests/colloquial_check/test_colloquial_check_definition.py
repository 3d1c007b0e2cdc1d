"""Checking one colloquial-term definition: the checks in order, their messages, and the preview of
what a valid definition selects (run for real on the host database)."""
from __future__ import annotations

import json

import pytest
import sqlalchemy as sa

from colloquial_check_helpers import (DELIMIT_MESSAGE, ENTITY_MESSAGE, EXPENSIVE, EXPENSIVE_SQL, NO_QUERY_MESSAGE,
                                      RESULT_KEYS, WHERE_MESSAGE, entity, sro_schema, sub_sentence, synonyms)

TABLE = synonyms([["Product", "premium product", "colloquial_term", EXPENSIVE],
                  ["delimit", "delimit", "action_to_execute", ""]])


def check(lurrow, term="Product", interpretation=EXPENSIVE, locale="en"):
    return lurrow.validate_colloquial_term_definition(term, "premium product", interpretation, locale, TABLE)


def expensive_products(engine):
    with engine.connect() as conn:
        return conn.execute(sa.text(EXPENSIVE_SQL)).all()


def test_a_valid_definition_is_previewed(lurrow, collaborators, seeded_host):
    from kestrum.modules.nlp.models import NLSentence

    result = check(lurrow)
    expected = expensive_products(seeded_host)
    assert 5 < len(expected)  # the preview is cut to five rows
    assert list(result) == RESULT_KEYS
    assert result["valid"] is True and result["errors"] == []
    assert result["sql"] == EXPENSIVE_SQL and result["database"] == "Application's own Database"
    assert type(result["row_count"]) is int and result["row_count"] == len(expected)
    assert result["sample_columns"] == ["name", "unit_price"]
    assert result["sample_rows"] == [[name, str(price)] for name, price in expected[:5]]
    assert json.loads(json.dumps(result)) == result

    # The transient sentence: the interpretation in the file's locale, in no chat, never stored.
    (sentence, *_), _ = collaborators.calls["load_answering_schema"][0]
    assert isinstance(sentence, NLSentence)
    assert (sentence.nl_sentence, sentence.nl_sentence_language) == (EXPENSIVE, "en")
    assert sentence.nlchat_parents == [] and sentence.eid is None
    with seeded_host.connect() as conn:
        assert conn.execute(sa.select(sa.func.count()).select_from(NLSentence.__table__)).scalar() == 0


def test_the_collaborators_get_the_answering_arguments(lurrow, collaborators, seeded_host):
    collaborators.answering_connector = answering = object()
    collaborators.structures = [sub_sentence(kind="Fragment", verb="find"), sub_sentence(verb=None),
                                sub_sentence(objects=None, modifiers=None), sub_sentence(verb="show")]
    check(lurrow)
    calls = collaborators.calls
    (sentence, same, chosen), kwargs = calls["load_answering_schema"][0]
    assert same is sentence and kwargs == {}
    assert chosen.database_alias == "local_app_db"  # the empty default name: the host database
    args, kwargs = calls["initialize_nlp"][0]
    assert args == (sentence, None, collaborators.entity_attributes) and kwargs == {"include_dbpedia": False}
    assert calls["parse_interpretation"] == [((EXPENSIVE, collaborators.nlp), {})]
    # Only the first sentence with a verb decides the action; missing objects are empty lists.
    assert calls["determine_action_to_execute"] == [(("delimit", [], [], "en"), {"synonyms_df": TABLE})]
    (args, kwargs), = calls["parse"]
    assert args[:3] == (sentence, sentence, collaborators.structures)
    assert args[3] is collaborators.entity_types and args[4] is collaborators.entity_attributes
    assert args[5] is collaborators.relations and args[6] is TABLE
    assert kwargs == {"locale": "en", "sentence_text": EXPENSIVE, "sentence_executable_command_type": "SQL",
                      "DbConnector_entity": answering, "sentence_action_to_execute": "delimit",
                      "sentence_action_specifics": ["product"]}


def test_the_default_database_setting_chooses_the_connector(lurrow, collaborators, seeded_host, workdir,
                                                            monkeypatch):
    import kestrum.modules.nlp.platform.tamberl as tamberl

    (workdir / "dw_config.ini").write_text("[nlp]\ndefault_database_name = Shop\n")
    asked = []
    marker = object()
    monkeypatch.setattr(tamberl, "dw_obtain_db_connector", lambda *args: asked.append(args) or (marker, None))
    check(lurrow)
    assert asked[0][1] == "Shop"
    assert collaborators.calls["load_answering_schema"][0][0][2] is marker


@pytest.mark.parametrize("structures, action", [
    ([sub_sentence(verb="find")], ("query", [])),
    ([sub_sentence(verb=None)], None),  # no verb at all: no action is asked for
    ([sub_sentence(kind="Clause")], None),
    ([], None),
])
def test_not_a_delimit_sentence(lurrow, collaborators, structures, action):
    collaborators.structures = structures
    if action:
        collaborators.action = action
    result = check(lurrow, term="Product", interpretation="Find the products which have a unit_price.")
    assert result["errors"] == [DELIMIT_MESSAGE.replace("{term}", "Product")]
    assert (result["valid"], result["sql"], result["database"], result["row_count"]) == (False, "", "", None)
    assert "parse" not in collaborators.calls
    assert ("determine_action_to_execute" in collaborators.calls) == bool(action)


def test_no_command_on_any_database(lurrow, collaborators):
    collaborators.schemas = [sro_schema("  \n"), sro_schema(None)]
    collaborators.parsed_connector = type("Connector", (), {"database_alias": "", "database_name": "chinook"})()
    result = check(lurrow)
    assert result["errors"] == [NO_QUERY_MESSAGE]
    assert (result["valid"], result["sql"], result["database"]) == (False, "", "chinook")
    assert "dw_execute_sql" not in collaborators.calls


@pytest.mark.parametrize("term, schemas, errors", [
    # Another entity type: the one found is named.
    ("Customer", [sro_schema(EXPENSIVE_SQL, subjects=[entity("Product")])],
     [ENTITY_MESSAGE.format(found="Product", term="Customer")]),
    # No entity type named at all.
    ("Product", [sro_schema(EXPENSIVE_SQL, subjects=[entity("")])], [ENTITY_MESSAGE.format(found="?", term="Product")]),
    # Nothing filtered.
    ("Product", [sro_schema("SELECT name FROM product", subjects=[entity("Product")])], [WHERE_MESSAGE]),
    # Both, entity type first.
    ("Customer", [sro_schema("SELECT name FROM product", objects=[entity("Product")])],
     [ENTITY_MESSAGE.format(found="Product", term="Customer"), WHERE_MESSAGE]),
])
def test_entity_type_and_filter_checks(lurrow, collaborators, term, schemas, errors):
    collaborators.schemas = schemas
    result = check(lurrow, term=term)
    assert result["errors"] == errors and result["valid"] is False
    assert result["sql"] == schemas[0].sentence_executable_command
    assert result["row_count"] is None and "dw_execute_sql" not in collaborators.calls


@pytest.mark.parametrize("term, found", [("product", "Product"), ("Product", "cw_product"),
                                         ("Order Line", "OrderLine"), ("order_line", "dw_OrderLine")])
def test_names_that_differ_only_in_form_pass(lurrow, collaborators, seeded_host, term, found):
    collaborators.schemas = [sro_schema(EXPENSIVE_SQL, subjects=[entity(found)])]
    assert check(lurrow, term=term)["valid"] is True


def test_the_where_test_stops_at_the_first_filtering_schema(lurrow, collaborators, seeded_host):
    collaborators.schemas = [sro_schema("SELECT name FROM product"), sro_schema(EXPENSIVE_SQL),
                             sro_schema("SELECT 1 WHERE 1 = 1")]
    collaborators.schemas[2].sentence_schema_subjects = [[entity("Product")]]
    result = check(lurrow)
    assert result["valid"] is True
    assert len(collaborators.calls["composed_command_has_where_clause"]) == 2


def test_the_first_schema_entity_type(lurrow):
    first = lurrow._first_schema_entity_type_name
    plain = type("Element", (), {})()  # no name field at all
    assert first([]) is None
    assert first([sro_schema("x", subjects=[entity(""), plain]), sro_schema("y")]) is None
    assert first([sro_schema("x", subjects=[entity(None)], objects=[entity("Customer")]),
                  sro_schema("y", subjects=[entity("Product")])]) == "Customer"
    schema = sro_schema("x")
    schema.sentence_schema_subjects = [entity("Invoice"), [entity("Product")]]  # a bare element, then a list
    schema.sentence_schema_objects = None
    assert first([schema]) == "Invoice"


def test_an_empty_first_command_is_not_previewed(lurrow, collaborators, seeded_host):
    collaborators.schemas = [sro_schema("", subjects=[entity("Product")]), sro_schema(EXPENSIVE_SQL)]
    result = check(lurrow)
    assert result["valid"] is True and result["sql"] == EXPENSIVE_SQL
    assert result["row_count"] == len(expensive_products(seeded_host))
    commands = [args[2] for args, _ in collaborators.calls["dw_execute_sql"]]
    assert commands == [f"SELECT COUNT(*) FROM ({EXPENSIVE_SQL}) dw_colloquial_term_preview", EXPENSIVE_SQL]


@pytest.mark.parametrize("command, count_text", [
    (EXPENSIVE_SQL + ";", EXPENSIVE_SQL),
    (" \n" + EXPENSIVE_SQL + " ;; \n", EXPENSIVE_SQL),
])
def test_trailing_semicolons_are_removed_inside_the_count(lurrow, collaborators, seeded_host, command, count_text):
    collaborators.schemas = [sro_schema(command, subjects=[entity("Product")])]
    result = check(lurrow)
    assert result["row_count"] == len(expensive_products(seeded_host))
    (count, count_kwargs), (sample, sample_kwargs) = collaborators.calls["dw_execute_sql"]
    assert count[2] == f"SELECT COUNT(*) FROM ({count_text}) dw_colloquial_term_preview"
    assert sample[2] == command.strip()
    assert count_kwargs == {"results_row_limit": None, "readable_df_values_with_entity_names": False,
                            "execute_mutable_command": False, "DbConnector_entity": None}
    assert sample_kwargs["results_row_limit"] == 5


def test_no_row_selected(lurrow, collaborators, seeded_host):
    collaborators.schemas = [sro_schema("SELECT name, unit_price FROM product WHERE unit_price > 100",
                                        subjects=[entity("Product")])]
    result = check(lurrow)
    assert (result["valid"], result["row_count"], result["sample_rows"]) == (True, 0, [])
    assert result["sample_columns"] == ["name", "unit_price"]


def test_null_cells_stay_null(lurrow, collaborators, seeded_host):
    with seeded_host.begin() as conn:
        conn.execute(sa.text("UPDATE product SET category = NULL, stock_quantity = NULL WHERE name = 'Olive oil'"))
    collaborators.schemas = [sro_schema(
        "SELECT name, category, stock_quantity, unit_price * 0 + 2 AS doubled FROM product "
        "WHERE name IN ('Olive oil', 'Honey jar') ORDER BY name DESC", subjects=[entity("Product")])]
    rows = check(lurrow)["sample_rows"]
    assert rows[0] == ["Olive oil", None, None, "2.0"]
    assert rows[1][:2] == ["Honey jar", "Pantry"] and rows[1][2] is not None


@pytest.mark.parametrize("command", [
    "DELETE FROM product WHERE unit_price > 20",
    "SELECT name FROM product WHERE unit_price > 20; DELETE FROM product",
])
def test_a_command_that_changes_data_is_never_sent(lurrow, collaborators, seeded_host, command):
    before = expensive_products(seeded_host)
    collaborators.schemas = [sro_schema(command, subjects=[entity("Product")])]
    result = check(lurrow)
    assert (result["valid"], result["row_count"], result["sample_columns"], result["sample_rows"]) == (
        True, None, [], [])
    assert expensive_products(seeded_host) == before
    assert all(kwargs["execute_mutable_command"] is False for _, kwargs in collaborators.calls["dw_execute_sql"])


def test_failing_previews_leave_the_definition_valid(lurrow, collaborators, seeded_host):
    collaborators.schemas = [sro_schema("SELECT name FROM no_such_table WHERE x > 1", subjects=[entity("Product")])]
    result = check(lurrow)
    assert (result["valid"], result["row_count"], result["sample_columns"], result["sample_rows"]) == (
        True, None, [], [])
    assert collaborators.log.contains("dw_execute_sql error:")


class FakeConnection:
    def __init__(self, closing_error=None):
        self.closed = 0
        self.closing_error = closing_error

    def close(self):
        self.closed += 1
        if self.closing_error:
            raise self.closing_error


class FakeExecute:
    """Stands in for dw_execute_sql: the count gives `count` (a frame, or a failure when None), the
    samples give `samples`; every connection handed out is kept."""

    def __init__(self, count, samples, closing_error=None):
        self.count, self.samples, self.closing_error = count, samples, closing_error
        self.connections, self.calls = [], []

    def __call__(self, own, entity, command, **kwargs):
        self.calls.append((own, entity, command, kwargs))
        frame = self.count if command.startswith("SELECT COUNT(*)") else self.samples
        connection = FakeConnection(self.closing_error)
        self.connections.append(connection)
        return None, frame, None, connection, frame is not None


def test_preview_of_a_frame_with_missing_values(lurrow, monkeypatch):
    import datetime as dt
    from decimal import Decimal

    import pandas as pd
    import kestrum.modules.nlp.platform.tamberl as tamberl

    samples = pd.DataFrame({
        "qty": [1, None, 3, 4, 5, 6, 7],  # integers with a NULL: pandas holds them as floats with NaN
        "when": [dt.datetime(2024, 5, 1, 8, 30), None, None, None, None, None, None],  # NaT
        "day": [dt.date(2024, 5, 1), None, None, None, None, None, None],
        "price": [Decimal("12.50"), None, None, None, None, None, None],
        "flag": pd.array([True, None, False, None, None, None, None], dtype="boolean"),  # pandas' NA
        3: ["x", "", None, "y", "z", "w", "v"],
    })
    execute = FakeExecute(pd.DataFrame({"count": [7]}), samples, closing_error=OSError("gone"))
    monkeypatch.setattr(tamberl, "dw_execute_sql", execute)
    owner, connector = object(), object()
    row_count, columns, rows = lurrow._preview_rows(owner, "SELECT * FROM t", connector)
    assert row_count == 7 and type(row_count) is int
    assert columns == ["qty", "when", "day", "price", "flag", "3"]
    assert len(rows) == 5
    assert rows[0] == ["1.0", "2024-05-01 08:30:00", "2024-05-01", "12.50", "True", "x"]
    assert rows[1] == [None, None, None, None, None, ""]
    assert rows[2] == ["3.0", None, None, None, "False", None]
    assert [c.closed for c in execute.connections] == [1, 1]  # each closed, its failure ignored
    assert [(c[0], c[1], c[3]["DbConnector_entity"]) for c in execute.calls] == [(owner, owner, connector)] * 2


@pytest.mark.parametrize("count, expected", [
    (None, None),  # the count failed
    ("frame without rows", None),
    ("abc", None), (float("nan"), None), (float("inf"), None), ("12", 12), (4.0, 4),
])
def test_count_values(lurrow, monkeypatch, count, expected):
    import pandas as pd
    import kestrum.modules.nlp.platform.tamberl as tamberl

    if count == "frame without rows":
        frame = pd.DataFrame({"count": []})
    else:
        frame = pd.DataFrame({"count": [count]}, dtype=object)
    samples = pd.DataFrame({"a": [1]})
    monkeypatch.setattr(tamberl, "dw_execute_sql", FakeExecute(frame if count is not None else None, samples))
    row_count, columns, rows = lurrow._preview_rows(None, "SELECT a FROM t", None)
    assert row_count == expected and (columns, rows) == (["a"], [["1"]])


def test_failing_samples_give_empty_lists(lurrow, monkeypatch):
    import pandas as pd
    import kestrum.modules.nlp.platform.tamberl as tamberl

    monkeypatch.setattr(tamberl, "dw_execute_sql", FakeExecute(pd.DataFrame({"n": [2]}), None))
    assert lurrow._preview_rows(None, "SELECT a FROM t", None) == (2, [], [])


@pytest.mark.parametrize("step", ["load_answering_schema", "initialize_nlp", "parse_interpretation",
                                  "determine_action_to_execute", "parse"])
def test_errors_of_the_steps_reach_the_caller(lurrow, collaborators, step):
    collaborators.failing[step] = LookupError(f"{step} broke")
    with pytest.raises(LookupError, match=f"{step} broke"):
        check(lurrow)


def test_messages_are_translated_before_they_are_filled(lurrow, collaborators, monkeypatch):
    monkeypatch.setattr(lurrow, "_", lambda text: "<<" + text + ">>")
    collaborators.action = ("query", [])
    assert check(lurrow, term="{term} Product")["errors"] == [
        "<<" + DELIMIT_MESSAGE.replace("{term}", "{term} Product") + ">>"]
    collaborators.action = ("delimit", [])
    collaborators.schemas = [sro_schema("  ")]
    result = check(lurrow)
    assert result["errors"] == ["<<" + NO_QUERY_MESSAGE + ">>"] and result["database"] == "<<Application's own Database>>"
