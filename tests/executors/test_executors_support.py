"""Native answer support content, badge metrics and the trust rule for empty native results."""
from __future__ import annotations

import sys
import types

import pytest

from executors_support import attribute_element, entity_element, make_schema

CALVET = "kestrum.modules.nlp.nlp_agentic_logic.calvet"
VARRICK = "kestrum.modules.nlp.nlp_agentic_logic.varrick"


@pytest.fixture
def nlp_settings(monkeypatch):
    import configparser

    import kestrum.modules.nlp.platform.tamberl as tamberl

    def apply(**values):
        config = configparser.ConfigParser(interpolation=None)
        config["nlp"] = {k: str(v) for k, v in values.items()}
        for module in (tamberl, sys.modules[CALVET]):
            monkeypatch.setattr(module, "dw_obtain_config", lambda: config)
        return config
    apply()
    return apply


def test_extract_per_entity_probabilities(sorvik, ostrin):
    schema = make_schema(
        ostrin, command="SELECT * FROM t WHERE x = 1",
        subjects=[entity_element(ostrin, "Customer", "Customers", 90.0, svo_name="clients"),
                  entity_element(ostrin, "Ghost", probability=0)],
        objects=[entity_element(ostrin, "Order", "Orders", 75)],
        attributes=[attribute_element(ostrin, "Order", "total", "Total", 60.5)],
        unmatched=["zorg"], consumed=["paris"])
    entries = sorvik._extract_per_entity_probabilities([schema])
    assert entries == [
        {"svo_name": "clients", "schema_name": "Customer", "schema_label": "Customers", "match_probability": 90.0},
        {"svo_name": "", "schema_name": "Order", "schema_label": "Orders", "match_probability": 75},
        {"svo_name": "total", "schema_name": "Order.total", "schema_label": "Total", "match_probability": 60.5},
        {"svo_name": "zorg", "schema_name": None, "schema_label": None, "match_probability": 0},
    ]
    assert list(entries[0]) == ["svo_name", "schema_name", "schema_label", "match_probability"]
    # Without WHERE the consumed filter terms were not applied: 0% entries.
    schema.sentence_executable_command = "SELECT * FROM t JOIN u ON t.a = u.a"
    assert sorvik._extract_per_entity_probabilities([schema])[-1]["svo_name"] == "paris"
    assert not sorvik.composed_command_has_where_clause(schema)
    # Duck-typed elements: one without a match_probability field gives no entry.
    bare = types.SimpleNamespace(sentence_schema_subjects=[[types.SimpleNamespace(schema_entity_type_name="X")]],
                                 sentence_schema_objects=[], sentence_schema_attributes=[],
                                 sentence_executable_command="")
    assert sorvik._extract_per_entity_probabilities([bare]) == []


@pytest.mark.parametrize("probability, kept", [
    (0, False), (-3, False), (0.0, False), (float("nan"), False), (1e-9, True), (3, True), (10**30, True),
    (True, True), (False, False), (__import__("decimal").Decimal("0.5"), True), (None, False),
])
def test_an_entry_is_kept_for_a_positive_probability(sorvik, probability, kept):
    element = types.SimpleNamespace(schema_entity_type_name="Customer", schema_entity_type_label="Customers",
                                    match_probability=probability)
    schema = types.SimpleNamespace(sentence_schema_subjects=[[element]], sentence_schema_objects=[],
                                   sentence_schema_attributes=[], sentence_executable_command="")
    entries = sorvik._extract_per_entity_probabilities([schema])
    # Without an svo_name of its own, an entity's entry is named after its type.
    assert entries == ([{"svo_name": "Customer", "schema_name": "Customer", "schema_label": "Customers",
                         "match_probability": probability}] if kept else [])


@pytest.mark.parametrize("command, expected", [
    ("select * from a where b = 1", True), ("Any X WHERE X is Y", True), ("", False), (None, False),
    ("SELECT nowhere FROM t", True),
])
def test_composed_command_has_where_clause(sorvik, command, expected):
    assert sorvik.composed_command_has_where_clause(types.SimpleNamespace(sentence_executable_command=command)) \
        is expected
    assert sorvik.composed_command_has_where_clause(object()) is False


def entries(n, probability=80):
    return [{"svo_name": f"t<{i}>", "schema_name": f"E{i}", "schema_label": f"L{i}", "match_probability": probability}
            for i in range(n)]


def test_database_reference_content(sorvik, nlp_settings, monkeypatch):
    content = sorvik._compose_database_reference_content(None, 0.0, entries(2))
    assert content.startswith("<p><p>Answered from this database: Application&#x27;s own Database</p>")
    assert "CONFIDENCE-V2" not in content and content.endswith("<hr></p>")
    assert "<p>Confidence: 80.0%</p><p>Retries: 0</p>" in content
    assert "<td style=\"padding:4px 8px; border:1px solid #ddd;\">t&lt;0&gt;</td>" in content
    three = sorvik._compose_database_reference_content(None, 0.0, entries(3))
    assert "<!-- CONFIDENCE-V2 pe_len=3 confidence=80.0% -->" in three
    capped = sorvik._compose_database_reference_content(None, 0.0, entries(1, 130))
    assert ">100.0%</td>" in capped
    zero = [{"svo_name": "zorg", "schema_name": None, "schema_label": None, "match_probability": 0}]
    text = sorvik._compose_database_reference_content(None, 50.0, zero)
    assert ">None</td>" in text and ">0%</td>" in text
    connector = types.SimpleNamespace(database_name="chinook", database_alias="music & co")
    empty = sorvik._compose_database_reference_content(connector, 87.5, [])
    assert "Answered from this database: chinook (music &amp; co)</p>" in empty and "<table" not in empty
    assert "<p>Confidence: 87.5%</p>" in empty
    calvet = sys.modules[CALVET]
    calvet.set_current_answer_retries(2)
    try:
        assert "<p>Retries: 2</p>" in sorvik._compose_database_reference_content(None, 10.0, [])
    finally:
        calvet.set_current_answer_retries(0)


def test_badge_metrics_without_the_savings_reports(sorvik, nlp_settings, monkeypatch):
    monkeypatch.setitem(sys.modules, VARRICK, None)  # absent: importing it fails with ModuleNotFoundError
    assert sorvik.compute_native_answer_badge_metrics(0.0, entries(2), "query") == (0.8, 0, 0, 0, 0)
    assert "Tokens Saved" not in sorvik._compose_database_reference_content(None, 0.0, entries(2), "chart")


def test_badge_metrics_with_savings(sorvik, nlp_settings, monkeypatch):
    varrick = types.ModuleType(VARRICK)
    varrick.SAVINGS_ELIGIBLE_ACTIONS = frozenset({"query", "chart"})
    varrick.get_estimate_for_action = lambda action: (1200, 300)
    monkeypatch.setitem(sys.modules, VARRICK, varrick)
    monkeypatch.setattr(sorvik, "dw_reformat_content_as_html",
                        lambda mapping: "|".join(f"{k}={v}" for k, v in mapping.items()), raising=False)
    assert sorvik.compute_native_answer_badge_metrics(0.0, entries(2), action_to_execute="query") == \
        (0.8, 1200, 300, 0, 0)
    assert sorvik.compute_native_answer_badge_metrics(0.0, entries(2), "insert") == (0.8, 0, 0, 0, 0)
    content = sorvik._compose_database_reference_content(None, 0.0, entries(1), "query")
    assert ("Answering Method=native_svo_sro|Answering Method Type=deterministic|Input Tokens Consumed=0|"
            "Output Tokens Consumed=0|Input Tokens Saved=1200|Output Tokens Saved=300<hr></p>") in content


def test_zero_row_trust(sorvik, ostrin, nlp_settings):
    def schema(command="SELECT * FROM t WHERE name = 'Anti Flu'", probability=90.0, consumed=(), unmatched=()):
        return make_schema(ostrin, command=command, subjects=[entity_element(ostrin, "Drug", probability=probability)],
                           consumed=consumed, unmatched=unmatched)
    trust = sorvik.native_zero_row_result_is_trustworthy
    assert trust([schema(probability=84.0)], 0.0) is False
    assert trust([schema(probability=85.0)], 0.0) is True
    assert trust([schema(consumed=["ANTI flu"])], 0.0) is True
    assert trust([schema(consumed=["flu anti"])], 0.0) is True          # each word alone
    assert trust([schema(consumed=["ant"])], 0.0) is True               # substring
    assert trust([schema(consumed=["cold"])], 0.0) is False
    assert trust([schema(command="SELECT * FROM t JOIN u ON a = b", consumed=["anti"])], 0.0) is False
    assert trust([schema(unmatched=["zorg"])], 0.0) is False
    assert trust([], 0.0) is True and trust([], 80.0) is False
    nlp_settings(zero_row_delegation_max_confidence="1.5")
    assert trust([schema()], 0.0) is False
    nlp_settings(zero_row_delegation_max_confidence="0")
    assert trust([schema(probability=10.0)], 0.0) is True




class _NoOrder:
    """A probability whose comparison gives NotImplemented: `p > 0` raises TypeError in Python."""

    def __gt__(self, other):
        return NotImplemented


class _Above:
    """A probability that orders itself against numbers."""

    def __init__(self, value):
        self.value = value

    def __gt__(self, other):
        return self.value > other


def test_match_probability_uses_the_interpreters_comparison(sorvik, ostrin):
    """`p > 0` as Python asks it, also for a value the element was given without validation: a value that
    cannot be ordered against 0 raises TypeError instead of counting as a match."""
    elements = [entity_element(ostrin, name) for name in ("Zero", "Some", "Odd")]
    for element, value in zip(elements, (_Above(0), _Above(5))):
        element.match_probability = value
    schema = make_schema(ostrin, command="SELECT 1", subjects=elements[:2])
    assert [e["schema_name"] for e in sorvik._extract_per_entity_probabilities([schema])] == ["Some"]
    elements[2].match_probability = _NoOrder()
    schema = make_schema(ostrin, command="SELECT 1", subjects=elements[2:])
    with pytest.raises(TypeError):
        sorvik._extract_per_entity_probabilities([schema])
