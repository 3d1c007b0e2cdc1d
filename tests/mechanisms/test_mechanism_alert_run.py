"""The exception-alert run of a Mechanism: sentences answered with their commands run, results per entity
type and the answers' records linked to them, with the pipeline's recording stand-in on real registries."""
from __future__ import annotations

import math

import pandas as pd
import pytest
import sqlalchemy as sa

from mechanism_support import SEPARATOR, Answer, ask, links_of, make_mechanism, results_of


@pytest.fixture
def customers(session):
    """Customers with the keys 5, 7, 12 and 15."""
    from corvane_framework.sample_data import Customer

    rows = [Customer(eid=eid, name=f"customer {eid}", country="Germany") for eid in (5, 7, 12, 15)]
    session.add_all(rows)
    session.commit()
    return {c.eid: c for c in rows}


def customer_table(keys, column="customer__id"):
    return pd.DataFrame({column: keys, "name": [f"n{i}" for i in range(len(keys))]})


def test_unknown_mechanism(sablin, session, log, commits, pipeline):
    stand_in = pipeline({})
    assert sablin.execute_mechanism_for_exception_alert(session, 77) == []
    assert log.lines == [(3, "execute_mechanism_for_exception_alert: Mechanism eid=77 not found.")]
    assert commits == [] and stand_in.calls == []


def test_mechanism_without_sentences(sablin, session, log, commits, pipeline):
    mechanism = make_mechanism(session, "Nothing")
    commits.clear()
    assert sablin.execute_mechanism_for_exception_alert(session, mechanism.eid) == []
    assert log.lines == [(1, ""), (1, SEPARATOR),
                         (1, f"Execute Mechanism for Exception Alert \u2014 eid={mechanism.eid} \u2014 Nothing"),
                         (1, SEPARATOR), (1, "No NL Sentences linked to this Mechanism.")]
    assert commits == []


def test_a_run_answers_links_and_logs(sablin, session, db, log, commits, pipeline, customers):
    """One sentence whose answer returns customers 5 and 7 (raw keys) and an ask about orders without a
    dataset: both results are made, the customers linked, everything committed once."""
    mechanism = make_mechanism(session, "Alert m", ["customers owing money"])
    raw = customer_table([5, 7, 5])
    shown = raw.assign(customer__id=["Ann", "Bob", "Ann"])
    stand_in = pipeline({"customers owing money": Answer(
        [ask("Customer"), ask("Order")], view="<p>" + "x" * 12000 + "</p>", command_type="SQL",
        datasets=[("owing", shown, {"customer__id": "Customer"}, raw)])})
    commits.clear()
    log.lines.clear()
    targets = [customers[12], object()]
    results = sablin.execute_mechanism_for_exception_alert(session, mechanism.eid, targets)
    assert len(commits) == 1
    assert len(results) == 1 and list(results[0]) == [
        "nl_sentence", "executed", "view_content", "sentence_executable_command_type", "schemas_count"]
    assert results[0]["view_content"] == ("<p>" + "x" * 12000)[:5000]
    assert (results[0]["executed"], results[0]["sentence_executable_command_type"], results[0]["schemas_count"]) == (
        True, "SQL", 2)
    made = results_of(db, mechanism.eid)
    assert set(made) == {"Customer", "Order"}
    assert links_of(db, made["Customer"]) == [5, 7] and links_of(db, made["Order"]) == []
    (_, _, kwargs), = stand_in.calls
    assert kwargs["execute_dw_commands"] is True and kwargs["render_dw_commands_results"] is True
    assert kwargs["target_entities"] is targets
    assert type(kwargs["LLM_VuvedEdizIrid"]).__name__ == "NamedDatasetRegistry"
    assert log.lines[:5] == [
        (1, ""), (1, SEPARATOR),
        (1, f"Execute Mechanism for Exception Alert \u2014 eid={mechanism.eid} \u2014 Alert m"),
        (1, f"Target entities: {[12, str(targets[1])]}"), (1, SEPARATOR)]
    assert log.lines[5:] == [
        (1, "Found 1 NL Sentence(s) to execute."),
        (1, "  Executing NL Sentence: customers owing money"),
        (1, f"    Created new MechanismResult for 'Customer' (eid={made['Customer']})."),
        (1, f"    Linked 2 entity instance(s) to MechanismResult {made['Customer']} ('Customer')."),
        (1, f"    Created new MechanismResult for 'Order' (eid={made['Order']})."),
        (1, "    Executed successfully. Schemas: 2, Command type: SQL"),
        (1, ""), (1, SEPARATOR), (1, "Execute Mechanism for Exception Alert completed. 1 NL Sentence(s) processed."),
        (1, SEPARATOR), (1, "")]


@pytest.mark.parametrize("view, expected", [("", None), (None, None), ("<b>ok</b>", "<b>ok</b>")])
def test_view_content(sablin, session, log, pipeline, view, expected):
    mechanism = make_mechanism(session, "m", ["s"])
    pipeline({"s": Answer([], view=view)})
    (result,) = sablin.execute_mechanism_for_exception_alert(session, mechanism.eid)
    assert result["view_content"] == expected and result["schemas_count"] == 0


def test_the_registry_goes_from_sentence_to_sentence(sablin, session, log, pipeline):
    mechanism = make_mechanism(session, "m", ["a", "b"])
    stand_in = pipeline({"a": Answer([]), "b": Answer([])})
    sablin.execute_mechanism_for_exception_alert(session, mechanism.eid)
    first, second = (call[2]["LLM_VuvedEdizIrid"] for call in stand_in.calls)
    assert first is second and len(first) == 0


def test_only_the_sentences_own_datasets_hold_its_records(sablin, session, db, log, pipeline, customers):
    """The target records' dataset and an earlier sentence's dataset name the same entity type; the
    second sentence's records come from its own answer."""
    mechanism = make_mechanism(session, "m", ["first", "second", "third"])
    pipeline({
        "first": Answer([], datasets=[("early", customer_table([15]), {"customer__id": "Customer"}, None)]),
        "second": Answer([ask("Customer")],
                         datasets=[("own", customer_table([7]), {"customer__id": "CUSTOMER"}, None)]),
        "third": Answer([ask("Customer")])})  # publishes nothing: links nothing
    sablin.execute_mechanism_for_exception_alert(session, mechanism.eid, [customers[12]])
    made = results_of(db, mechanism.eid)
    assert links_of(db, made["Customer"]) == [7]


@pytest.mark.parametrize("keys, linked", [
    ([5, 5.0, None, "7"], [5, 7]),
    ([True, 12.7, math.inf, -math.inf, math.nan, "n/a", "12.0", 7], [7]),
    ([" 12 ", 15.0, 12], [12, 15]),
    ([999, 5], [5]),            # a key without a record is skipped
])
def test_key_values(sablin, session, customers, keys, linked):
    from kestrum.modules.nlp.nlp_chat_logic.jaspel import NamedDatasetRegistry

    registry = NamedDatasetRegistry()
    registry.append(pd.DataFrame({"Customer_eid": pd.Series(keys, dtype=object)}), name="d",
                    entity_type_map={"Customer_eid": "Customer"})
    dataset = sablin._find_dataset_for_entity_type(registry, "customer")
    assert [c.eid for c in sablin._dataset_rows_to_entities(session, dataset, "Customer")] == linked


def test_dataset_look_up(sablin):
    from kestrum.modules.nlp.nlp_chat_logic.jaspel import NamedDatasetRegistry

    registry = NamedDatasetRegistry()
    df = customer_table([1])
    registry.append(df, name="first", entity_type_map={})
    registry.append(df, name="second", entity_type_map={"customer__id": "Horse"})
    registry.append(df, name="third", entity_type_map={"x": "HORSE"})
    find = sablin._find_dataset_for_entity_type
    assert find(registry, "HORSE").name == "second"
    assert find(registry, "horse", dataset_names=["first", "third"]).name == "third"
    assert find(registry, "horse", dataset_names=[]) is None
    assert find(registry, "cow") is None
    assert find([df], "HORSE") is None  # not a registry


def test_rows_to_entities(sablin, session, customers):
    from kestrum.modules.nlp.nlp_chat_logic.jaspel import NamedDatasetRegistry

    registry = NamedDatasetRegistry()
    registry.append(pd.DataFrame({"count": [5], "barn_name": ["b"]}), name="no_keys")
    registry.append(pd.DataFrame({"order_id": [5], "customer_eid": [7]}), name="second_column")
    (_, no_keys), (_, second_column) = registry.items()
    assert sablin._dataset_rows_to_entities(session, no_keys, "Customer") == []
    assert [c.eid for c in sablin._dataset_rows_to_entities(session, second_column, "Customer")] == [7]
    assert sablin._dataset_rows_to_entities(session, second_column, "NoSuchModel") == []


@pytest.mark.parametrize("any_db", ["sqlite", "postgres"], indirect=True)
def test_success_failure_success(sablin, any_db, log, pipeline):
    """The second of three sentences fails in answering, and a fourth after its success mapping (its
    link fails on the database): the other sentences' results and links are committed."""
    from corvane_framework.orm import Session
    from corvane_framework.sample_data import Customer

    with any_db.begin() as conn:
        conn.execute(sa.text("CREATE UNIQUE INDEX one_name ON dw_mechanismresult (result_entity_name)"))
    with Session(any_db) as session:
        session.add_all([Customer(eid=5, name="a"), Customer(eid=7, name="b")])
        from kestrum.modules.mechanism.models import MechanismResult
        session.add(MechanismResult(result_entity_name="Taken"))
        mechanism = make_mechanism(session, "m", ["one", "two", "three", "four"])
        mechanism_eid = mechanism.eid
        table = {"customer__id": "Customer"}
        pipeline({
            "one": Answer([ask("Customer")], datasets=[("one", customer_table([5]), table, None)]),
            "two": Answer(error=RuntimeError("the answer broke")),
            "three": Answer([ask("Customer"), ask("Product")], datasets=[("three", customer_table([7]), table, None)]),
            "four": Answer([ask("Order"), ask("Taken")])})
        results = sablin.execute_mechanism_for_exception_alert(session, mechanism.eid)
    assert [(r["nl_sentence"], r["executed"]) for r in results] == [
        ("one", True), ("two", False), ("three", True), ("four", True), ("four", False)]
    assert results[1]["error"] == "the answer broke"
    made = results_of(any_db, mechanism_eid)
    assert sorted(made) == ["Customer", "Product"]
    assert links_of(any_db, made["Customer"]) == [5, 7]
    assert "Execute Mechanism for Exception Alert completed. 5 NL Sentence(s) processed." in log.texts(1)
