"""The LLM-free native-syntax sentence builder and its small helpers."""
import importlib
import random as real_random
import types

import pandas as pd
import pytest
import sqlalchemy as sa

from suggestions_support import synonyms, write_settings


class Scripted:
    """Stands in for the random module: choice takes the first preferred value present, else the first."""

    def __init__(self, prefer=(), draw=0.0, related=0):
        self.prefer, self.draw, self.related, self.calls = list(prefer), draw, related, []

    def choice(self, seq):
        self.calls.append(("choice", list(seq)))
        return next((p for p in self.prefer if p in list(seq)), list(seq)[0])

    def random(self):
        self.calls.append(("random",))
        return self.draw

    def randint(self, a, b):
        self.calls.append(("randint", a, b))
        return min(self.related, b)

    def sample(self, population, k):
        self.calls.append(("sample", [getattr(p, "name", p) for p in population], k))
        return list(population)[:k]


def connector_schema(entities, relations=()):
    """entities: {name: [(column, sqlalchemy type or "pk")]}; relations: [(subject, object)]."""
    types_df = pd.DataFrame({"ENTITY_TYPE_NAME": list(entities), "ENTITY_TYPE_NAME_LOCALE": [""] * len(entities)})
    rows = [{"ENTITY_TYPE_NAME": e, "ENTITY_ATTR_NAME": c, "ENTITY_ATTR_DB_NAME": c, "ENTITY_ATTR_NAME_LOCALE": "",
             "ATTRIBUTE_TYPE_NAME": sa.Integer() if t == "pk" else t, "ENTITY_ATTR_IS_PK": t == "pk",
             "ENTITY_ATTR_IS_FK": False} for e, cols in entities.items() for c, t in cols]
    attrs = pd.DataFrame(rows, columns=["ENTITY_TYPE_NAME", "ENTITY_ATTR_NAME", "ENTITY_ATTR_DB_NAME",
                                        "ENTITY_ATTR_NAME_LOCALE", "ATTRIBUTE_TYPE_NAME", "ENTITY_ATTR_IS_PK",
                                        "ENTITY_ATTR_IS_FK"])
    rels = pd.DataFrame([{"SUBJECT_ENTITY_TYPE_NAME": s, "OBJECT_ENTITY_TYPE_NAME": o, "ENTITY_RELATION_NAME": f"{s}_{o}",
                          "SUBJECT_ENTITY_TYPE_COLUMNS": [], "OBJECT_ENTITY_TYPE_COLUMNS": []} for s, o in relations],
                        columns=["SUBJECT_ENTITY_TYPE_NAME", "OBJECT_ENTITY_TYPE_NAME", "ENTITY_RELATION_NAME",
                                 "SUBJECT_ENTITY_TYPE_COLUMNS", "OBJECT_ENTITY_TYPE_COLUMNS"])
    return types_df, attrs, rels


def entity(kelvane, name, *schema):
    return kelvane._ConnectorEntity(name, *schema)


@pytest.fixture
def table(monkeypatch):
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    tables = {"en": synonyms([("top", "top", "limit_operand"), ("bar", "bar", "chart_type")])}
    monkeypatch.setattr(grellin, "initialize_synonyms", lambda locale, redis_db: tables.get(locale, synonyms([])))
    return tables


@pytest.fixture
def project(kelvane, workdir):
    write_settings(workdir, llm=False)
    schema = connector_schema({"project": [("project_id", "pk"), ("status", sa.String()), ("budget", sa.Integer())],
                               "owner": [("owner_id", "pk")]}, [("project", "owner")])
    return entity(kelvane, "project", *schema)


@pytest.mark.parametrize("prefer, draw, sentence", [
    (["query"], 0.9, "Query all the Projects and the Status and the Budget, grouping the Status."),
    (["summarize", "top"], 0.1, "Summarize the top 10 Projects and the Status and the Budget, grouping the Status, "
                                "ordering the descending Budget."),
    (["chart", "bar", "top"], 0.1, "Chart a bar chart for the top 10 Projects and the Status and the Budget, "
                                   "grouping the Status, ordering the descending Budget."),
    (["chart", "bar"], 0.9, "Chart a bar chart for all the Projects and the Status and the Budget, grouping the Status."),
])
def test_three_example_sentences(kelvane, table, project, monkeypatch, prefer, draw, sentence):
    monkeypatch.setattr(kelvane, "random", Scripted(prefer, draw))
    assert kelvane._build_one_native_syntax_sentence(project, "en") == sentence


def test_random_draws_follow_the_step_order(kelvane, table, project, monkeypatch):
    scripted = Scripted(["chart", "bar", "top"], 0.1)
    monkeypatch.setattr(kelvane, "random", scripted)
    kelvane._build_one_native_syntax_sentence(project, "en")
    assert scripted.calls == [
        ("choice", ["query", "chart", "summarize"]), ("choice", ["bar"]), ("choice", ["bar"]), ("random",),
        ("choice", ["top"]), ("choice", ["top"]), ("randint", 0, 2), ("sample", ["status"], 1),
        ("sample", ["budget"], 1)]


def test_a_chart_without_chart_types_and_no_limit_terms(kelvane, table, project, monkeypatch):
    table["en"] = synonyms([])
    monkeypatch.setattr(kelvane, "random", Scripted(["chart"], 0.0))
    assert kelvane._build_one_native_syntax_sentence(project, "en") == \
        "Chart all the Projects and the Status and the Budget, grouping the Status."


def test_related_entities_without_fields(kelvane, table, workdir, monkeypatch):
    write_settings(workdir, llm=False)
    schema = connector_schema({"project": [("project_id", "pk")], "owner": [("owner_id", "pk")]}, [("project", "owner")])
    monkeypatch.setattr(kelvane, "random", Scripted(["query"], 0.9, related=1))
    assert kelvane._build_one_native_syntax_sentence(entity(kelvane, "project", *schema), "en") == \
        "Query all the Projects and the Owners."
    monkeypatch.setattr(kelvane, "random", Scripted(["query"], 0.9, related=0))
    assert kelvane._build_one_native_syntax_sentence(entity(kelvane, "project", *schema), "en") is None


def test_a_shared_field_label_is_mentioned_once_and_related_fields_follow(kelvane, table, workdir, monkeypatch):
    write_settings(workdir, llm=False)
    schema = connector_schema({"task": [("task_id", "pk"), ("status", sa.String()), ("hours", sa.Integer())],
                               "project": [("project_id", "pk"), ("status", sa.String()), ("name", sa.String())]},
                              [("task", "project")])
    monkeypatch.setattr(kelvane, "random", Scripted(["query", "top"], 0.1, related=1))
    assert kelvane._build_one_native_syntax_sentence(entity(kelvane, "task", *schema), "en") == \
        ("Query the top 10 Tasks and the Projects and the Status and the Name and the Hours, grouping the Status and "
         "the Name, ordering the descending Hours.")


def test_localised_connectors_and_english_fallback(kelvane, table, project, monkeypatch, workdir):
    table["es"] = synonyms([("and", "y", "conjunction_operand"), ("group", "agrupando", "group_type"),
                            ("query", "consulta", "action_to_execute"), ("first", "primeros", "limit_operand")])
    table["en"] = synonyms([("order", "sorting", "order_type"), ("ascending", "asc", "order_type"),
                            ("top", "top", "limit_operand")])
    write_settings(workdir, {"native_maximum_models_categorical_fields_to_suggest": "1"}, llm=False)
    monkeypatch.setattr(kelvane, "random", Scripted(["query"], 0.1))
    sentence = kelvane._build_one_native_syntax_sentence(project, "es")
    # "first" orders descending; the Spanish table lacks the ordering words, English gives them.
    assert sentence == ("Consulta the primeros 10 Projectes y the Status y the Budget, agrupando the Status, "
                        "sorting the descending Budget.")


@pytest.mark.parametrize("probability, has_limit", [("0", False), ("1", True)])
def test_limit_probability_bounds(kelvane, table, project, workdir, probability, has_limit):
    write_settings(workdir, {"kelvane_limit_operand_probability": probability}, llm=False)
    for seed in range(15):
        real_random.seed(seed)
        sentence = kelvane._build_one_native_syntax_sentence(project, "en")
        assert ("top 10" in sentence) is has_limit and ("ordering" in sentence) is has_limit
        assert sentence.endswith(".") and not sentence.endswith("..")
        if "grouping" in sentence and "ordering" in sentence:
            assert sentence.index("grouping") < sentence.index("ordering")


def test_forward_chaining(kelvane, workdir, monkeypatch):
    schema = connector_schema({"a": [("a_id", "pk")], "b": [("b_id", "pk")], "c": [("c_id", "pk")]},
                              [("a", "b"), ("b", "c")])
    a = entity(kelvane, "a", *schema)
    assert [e.raw_name for e in kelvane._select_related_models_via_forward_chaining(a, 3)] == ["b", "c"]
    two = connector_schema({"a": [("a_id", "pk")], "b": [("b_id", "pk")]}, [("a", "b")])
    assert [e.raw_name for e in kelvane._select_related_models_via_forward_chaining(entity(kelvane, "a", *two), 3)] == ["b"]
    for target in (0, -2):
        assert kelvane._select_related_models_via_forward_chaining(a, target) == []


def test_forward_chaining_over_host_models(kelvane):
    from corvane_framework import sample_data

    real_random.seed(3)
    chain = kelvane._select_related_models_via_forward_chaining(sample_data.OrderLine, 2)
    assert 1 <= len(chain) <= 2 and sample_data.OrderLine not in chain
    assert chain[0] in {sample_data.Order, sample_data.Product}


@pytest.mark.parametrize("pk, written", [("id", "ID"), ("Id", "ID"), ("iD", "ID"), ("ID", "ID"), ("eid", "eid")])
def test_pk_field_for_prompt(kelvane, pk, written):
    assert kelvane._pk_field_for_prompt(pk) == written


@pytest.mark.parametrize("label, locale, plural", [
    ("Project", "en", "Projects"), ("Order Item", "en", "Order Items"), ("Category", "en", "Categories"),
    ("Day", "en", "Days"), ("y", "en", "ies"), ("Box", "en", "Boxes"), ("Address", "en", "Addresses"),
    ("Branch", "en", "Branches"), ("Wish", "en", "Wishes"), ("Quiz", "en", "Quizes"), ("Item2", "en", "Item2"),
    ("Order 2", "en", "Order 2"), ("", "en", ""), ("BOX", "en", "BOXes"), ("Proyecto", "es", "Proyectos"),
    ("Plan de Mejora", "es", "Plan de Mejoras"), ("Camión", "es", "Camiónes"), ("Día", "es", "Días"), ("Camion", "es", "Camiones"),
    ("Order  Item", "en", "Order  Items"), ("Order ", "en", "Order "),
])
def test_plurals(kelvane, label, locale, plural):
    assert kelvane._pluralize_model_label(label, locale) == plural


def test_synonym_lookups(kelvane, table):
    es = synonyms([("query", "consulta", "action_to_execute"), ("query", "busca", "action_to_execute"),
                   ("query", "consulta", "action_to_execute"), ("top", "mejores", "limit_operand"),
                   ("top", "x", "limit_operand"), ("first", "primeros", "limit_operand")])
    table["en"] = synonyms([("and", "and", "conjunction_operand"), ("and", "plus", "conjunction_operand")])
    assert kelvane._distinct_terms_for_keyword_type(es, "limit_operand") == ["top", "first"]
    assert kelvane._distinct_terms_for_keyword_type(None, "limit_operand") == []
    assert kelvane._synonym_candidates(es, "query", "action_to_execute", "es") == ["consulta", "busca", "consulta"]
    assert kelvane._synonym_candidates(es, "and", "conjunction_operand", "es") == ["and", "plus"]
    assert kelvane._synonym_candidates(es, "and", "conjunction_operand", "en") == []
    assert kelvane._synonym_candidates(None, "and", "conjunction_operand", "es") == ["and", "plus"]
    assert kelvane._first_synonym_for_term(es, "and", "conjunction_operand", "es", "y") == "and"
    assert kelvane._first_synonym_for_term(es, "or", "conjunction_operand", "es", "o") == "o"
    assert kelvane._random_synonym_for_term(es, "or", "conjunction_operand", "es") is None
    assert kelvane._random_synonym_for_term(es, "top", "limit_operand", "es") in {"mejores", "x"}


def test_audit_columns_only_as_a_last_resort(kelvane):
    f = lambda n: types.SimpleNamespace(name=n)
    audit = [f("created_at"), f("updated_at")]
    assert kelvane._prefer_non_timestamped_model_columns(audit) is audit
    assert [c.name for c in kelvane._prefer_non_timestamped_model_columns([f("created_at"), f("name")])] == ["name"]
    assert [c.name for c in kelvane._prefer_non_timestamped_model_columns([f("Created_At")])] == ["Created_At"]
