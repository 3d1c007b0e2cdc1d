"""The query parse's state object: built by keyword, its fields, the per-candidate reset, its dialect."""
import pandas as pd
import pytest

ONCE = ["entity", "SVO_sub_sentences_structures_in_a_sentence", "synonyms_df", "locale", "sentence_text",
        "original_sentence_text", "sentence_action_to_execute", "sentence_action_specifics",
        "executable_commands_creation_level", "enforce_schema_relations_among_entity_types"]
PER_CANDIDATE = ["DbConnector_entity_element", "schema_entity_types", "schema_entity_attributes", "schema_relations",
                 "sentence_executable_command_type", "candidate_synonyms_df", "order_verbs", "group_verbs",
                 "schema_entities_determined", "SO_entity_sequence", "schema_attribute_sequence",
                 "schema_relation_sequence", "sentence_schema_subjects", "sentence_schema_relations",
                 "sentence_schema_objects", "sentence_schema_attributes", "sentence_schema_orders",
                 "sentence_schema_groups", "sentence_schema_unmatched_svo_terms",
                 "sentence_schema_modifier_consumed_svo_terms"]
STEPS = ["compose_executable_query_command", "create_SRO_sentence_schema", "add_schema_element_to_any_clause",
         "add_schema_element_to_order_by_clause", "add_schema_element_to_group_by_clause",
         "add_schema_element_to_from_clause", "add_schema_element_to_where_clause", "identify_summary_function",
         "apply_group_by_logic_to_any_element", "obtain_all_sentence_elements",
         "detect_row_limit_from_schema_element_modifiers", "reset_for_candidate"]


def test_defaults_fields_and_steps(ostrin):
    p = ostrin.QueryParser(sentence_text="how many orders", sql_dialect="sqlite")
    for field in ONCE + PER_CANDIDATE + ["sql_dialect"]:
        assert hasattr(p, field), field
    for step in STEPS:
        assert callable(getattr(p, step)), step
    assert (p.locale, p.sentence_action_to_execute, p.executable_commands_creation_level) == ("en", " ", "by sentence")
    assert p.original_sentence_text == "how many orders"
    assert p.sentence_executable_command_type == "ORM SQL"
    assert p.enforce_schema_relations_among_entity_types is True
    assert (p.order_verbs, p.group_verbs, p.SO_entity_sequence, p.schema_relation_sequence) == (["order"], ["group"], 1, 1)
    assert p.sql_dialect.name == "sqlite" and p.sql_dialect.paramstyle == "named"
    # Every parser has its own lists.
    q = ostrin.QueryParser()
    q.sentence_schema_subjects.append(1)
    assert p.sentence_schema_subjects == []


def test_unknown_keyword_and_positional_arguments_fail(ostrin):
    with pytest.raises(TypeError, match="sentence_txt"):
        ostrin.QueryParser(sentence_txt="x")
    with pytest.raises(TypeError):
        ostrin.QueryParser("x")


def test_reset_for_candidate(ostrin, synonyms):
    types = pd.DataFrame({"ENTITY_TYPE_NAME": ["A"]})
    p = ostrin.QueryParser(schema_entity_types=types, sentence_executable_command_type="RQL", sql_dialect="sqlite")
    p.sentence_schema_subjects.append("x")
    p.order_verbs.append("sort")
    p.schema_relation_sequence = 5
    p.extra_note = "a driver's own field"  # instances take the driver's fields too
    other = pd.DataFrame({"ENTITY_TYPE_NAME": ["B"]})
    p.reset_for_candidate(DbConnector_entity_element=None, schema_entity_types=other,
                          sentence_executable_command_type="SQL", candidate_synonyms_df=synonyms)
    assert p.schema_entity_types is other and p.sentence_executable_command_type == "SQL"
    assert p.candidate_synonyms_df is synonyms
    assert (p.sentence_schema_subjects, p.order_verbs, p.schema_relation_sequence) == ([], ["order"], 1)
    assert p.extra_note == "a driver's own field"
    # Tables not given stay.
    p.reset_for_candidate()
    assert p.schema_entity_types is other and p.sentence_executable_command_type == "SQL"


@pytest.mark.parametrize("server_type, name", [("Postgres", "postgresql"), ("Mariadb", "mariadb"),
                                               ("MySQL", "mysql"), ("sqlite", "sqlite")])
def test_dialect_from_the_connector(ostrin, server_type, name):
    class Connector:
        database_server_type = server_type
        database_alias = "ext"
        eid = 3

    p = ostrin.QueryParser(DbConnector_entity_element=Connector())
    assert p.sql_dialect.name == name
    # The dialect made for a server type is kept: the next parse over that connector gets the same one,
    # which quotes and names its parameters as one made anew.
    again = ostrin.QueryParser(DbConnector_entity_element=Connector()).sql_dialect
    fresh = type(again)(paramstyle="named")
    assert again is p.sql_dialect and (again.paramstyle, again.positional) == ("named", False)
    assert [again.identifier_preparer.quote(n) for n in IDENTIFIERS] == \
        [fresh.identifier_preparer.quote(n) for n in IDENTIFIERS]


def test_host_database_dialect(ostrin, host_engine):
    p = ostrin.QueryParser()
    assert p.sql_dialect.name == host_engine.dialect.name


IDENTIFIERS = ["customer", "Customer", "order", "select", "group", "billing country", "a\"b", "naïve", "x1", "_x"]


@pytest.mark.parametrize("dialect_name", ["sqlite", "postgresql", "mysql"])
def test_the_host_dialect_kept_per_class_quotes_as_one_made_anew(ostrin, host_engine, monkeypatch, dialect_name):
    """The host database's named-parameter dialect is kept per class of the engine's dialect: it quotes
    names, renders and names its parameters as one made anew from the engine's dialect; an engine whose dialect
    is of another class gets its own; one that already takes named parameters is handed out itself."""
    import types

    import corvane_framework.db as db
    from sqlalchemy.engine import make_url

    engine_dialect = make_url(f"{dialect_name}://").get_dialect()()
    monkeypatch.setattr(db, "get_engine", lambda *a, **k: types.SimpleNamespace(dialect=engine_dialect))
    monkeypatch.setattr(ostrin, "_named_host_dialects", {})
    first, second = ostrin.QueryParser().sql_dialect, ostrin.QueryParser().sql_dialect
    fresh = type(engine_dialect)(paramstyle="named")
    assert first is second and first is not engine_dialect and type(first) is type(engine_dialect)
    for d in (first, fresh):
        assert (d.name, d.paramstyle, d.positional) == (fresh.name, "named", False)
    assert [first.identifier_preparer.quote(n) for n in IDENTIFIERS] == \
        [fresh.identifier_preparer.quote(n) for n in IDENTIFIERS]
    # Another class of dialect: its own kept dialect.
    other = make_url("sqlite://" if dialect_name != "sqlite" else "postgresql://").get_dialect()()
    monkeypatch.setattr(db, "get_engine", lambda *a, **k: types.SimpleNamespace(dialect=other))
    assert type(ostrin.QueryParser().sql_dialect) is type(other) and len(ostrin._named_host_dialects) == 2
    # An engine's dialect with named parameters is the engine's own.
    named = type(other)(paramstyle="named")
    monkeypatch.setattr(db, "get_engine", lambda *a, **k: types.SimpleNamespace(dialect=named))
    assert ostrin.QueryParser().sql_dialect is named
    # Without the store, a dialect is made at each call.
    monkeypatch.setattr(ostrin, "_named_host_dialects", None)
    monkeypatch.setattr(db, "get_engine", lambda *a, **k: types.SimpleNamespace(dialect=engine_dialect))
    assert ostrin.QueryParser().sql_dialect is not ostrin.QueryParser().sql_dialect
