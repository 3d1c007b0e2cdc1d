"""The two LLM-free methods: native-syntax sentences and the matching deterministic plan's description."""
import sys
import types

import pytest
import sqlalchemy as sa

from suggestions_support import write_settings
from test_sentences import connector_schema

HOVAND = "kestrum.modules.nlp.nlp_agentic_logic.hovand"


@pytest.fixture
def hovand(monkeypatch):
    module = types.ModuleType(HOVAND)
    module.registry = {"invoices_overview": {"description": "Summarize the invoices", "status": "Active"}}
    module.calls = []

    def load_plan_registry(filename):
        module.calls.append(("load", filename))
        if isinstance(module.registry, Exception):
            raise module.registry
        return module.registry

    def match(query_text, plan_registry, minimum_semantic_score=0.55, minimum_lexical_score=75, minimum_margin=0.05):
        module.calls.append(("match", query_text, minimum_semantic_score, minimum_lexical_score, minimum_margin))
        return module.match_result

    module.match_result = ("invoices_overview", 0.9)
    module.load_plan_registry = load_plan_registry
    module.match_query_against_plan_names_and_descriptions = match
    monkeypatch.setitem(sys.modules, HOVAND, module)
    return module


@pytest.fixture
def invoice(kelvane, workdir):
    write_settings(workdir, llm=False)
    schema = connector_schema({"InvoiceLine": [("id", "pk"), ("status", sa.String())]})
    return kelvane._ConnectorEntity("InvoiceLine", *schema)


def test_plan_description_for_the_lower_cased_display_name(kelvane, hovand, invoice, log):
    assert kelvane._generate_deterministic_plan_suggestions(invoice, 5, "es") == \
        [{"category": "deterministic_plan", "text": "Summarize the invoices"}]
    assert hovand.calls == [("load", "deterministic_plan_registry.json"), ("match", "invoiceline", 0.4, 40, 0.05)]
    assert log.calls == []


@pytest.mark.parametrize("registry, match_result, text, logged", [
    ({"p": {"description": ""}}, ("p", 50), "p", None),
    ({"p": {}}, ("p", 50), "p", None),
    ({"other": {"description": "x"}}, ("gone", 50), "gone", None),
    ({"p": {"description": "x"}}, (None, 0), None, None),
    ({}, ("p", 1), None, None),
    ({"p": {"description": "Run GET /invoices\tnow"}}, ("p", 80), None,
     "kelvane._generate_deterministic_plan_suggestions: matched plan 'p' has a non-natural-language description, "
     "discarding: 'Run GET /invoices\\tnow'"),
    (OSError("broken file"), ("p", 1), None,
     "kelvane._generate_deterministic_plan_suggestions: could not load plan registry: broken file"),
])
def test_plan_method_outcomes(kelvane, hovand, invoice, log, registry, match_result, text, logged):
    hovand.registry, hovand.match_result = registry, match_result
    result = kelvane._generate_deterministic_plan_suggestions(invoice, 1)
    assert result == ([] if text is None else [{"category": "deterministic_plan", "text": text}])
    assert log.texts() == ([] if logged is None else [logged])


@pytest.mark.parametrize("count", [0, -1])
def test_no_budget_no_import(kelvane, monkeypatch, count):
    monkeypatch.setitem(sys.modules, HOVAND, None)  # importing it would fail
    assert kelvane._generate_deterministic_plan_suggestions(object(), count) == []
    assert kelvane._generate_native_syntax_suggestions(object(), count) == []


def test_native_method_builds_count_sentences_and_skips_failures(kelvane, invoice, log, monkeypatch):
    built = iter(["One.", RuntimeError("no table"), "", None, "One."])

    def build(entity, locale):
        value = next(built)
        assert locale == "es" and entity is invoice
        if isinstance(value, Exception):
            raise value
        return value

    monkeypatch.setattr(kelvane, "_build_one_native_syntax_sentence", build)
    assert kelvane._generate_native_syntax_suggestions(invoice, 5, "es-AR") == \
        [{"category": "native_syntax", "text": "One."}, {"category": "native_syntax", "text": "One."}]
    assert log.texts() == ["kelvane._generate_native_syntax_suggestions: failed for InvoiceLine: no table"]


def test_native_method_on_an_entity_with_nothing_to_mention(kelvane, workdir, log):
    write_settings(workdir, llm=False)
    bare = kelvane._ConnectorEntity("Lonely", *connector_schema({"Lonely": [("id", "pk")]}))
    assert kelvane._generate_native_syntax_suggestions(bare, 3) == [] and log.calls == []


def test_native_method_on_a_host_model(kelvane, workdir):
    from corvane_framework import sample_data

    write_settings(workdir, llm=False)
    items = kelvane._generate_native_syntax_suggestions(sample_data.Order, 4, "en")
    assert len(items) == 4 and all(i["category"] == "native_syntax" and i["text"].endswith(".") for i in items)
