"""Suggestions about a DB connector's own data: Chinook on SQLite and PostgreSQL, an unreachable connector."""
import importlib
import json
import sys
import types

import pytest

from fake_llm import chat_completion
from suggestions_support import CHAT_URL, prompts, synonyms, write_settings
from test_grounding import closed_port
from test_methods import HOVAND


@pytest.fixture
def plans(monkeypatch):
    module = types.ModuleType(HOVAND)
    module.load_plan_registry = lambda filename: {}
    module.match_query_against_plan_names_and_descriptions = lambda *a, **k: (None, 0)
    monkeypatch.setitem(sys.modules, HOVAND, module)
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    monkeypatch.setattr(grellin, "initialize_synonyms", lambda locale, redis_db: synonyms([]))
    return module


@pytest.fixture
def chinook(chinook_sqlite_file):
    from kestrum.modules.nlp.models import DbConnector

    return DbConnector(eid=7701, database_alias="chinook_suggest", database_server_type="Sqlite",
                       database_name=str(chinook_sqlite_file))


def test_a_scoped_table_through_all_three_methods(kelvane, llm, plans, chinook, log):
    items = [{"category": "connector_data", "text": f"List the albums {i}."} for i in range(4)]
    llm.route("POST", CHAT_URL, chat_completion(json.dumps(items)))
    result = kelvane.generate_dbconnector_show_data_suggestions(chinook, ["Album", "Nope"], None, 5, "en")
    assert [r["category"] for r in result] == ["connector_data"] * 2 + ["native_syntax"] * 2
    (prompt,) = prompts(llm)
    assert ("You are suggesting what a user could ask about data available through an External Database Connector, "
            "specifically its \"Album\" entity.\n") in prompt
    assert "\nEntity: Album\nRelated entities: Artist, Track\nFields: Title\n\nProduce exactly 2 \"connector_data\" " \
           "suggestions -- native-syntax-styled questions" in prompt
    assert prompt.endswith('[{"category": "connector_data", "text": "..."}, ...]')
    assert all("Album" in r["text"] or "Albums" in r["text"] for r in result[2:])


def test_scope_and_schema_edge_cases(kelvane, no_llm, plans, chinook, monkeypatch):
    assert kelvane.generate_dbconnector_show_data_suggestions(chinook, ["Nope"], None, 5) == []
    for _ in range(6):
        result = kelvane.generate_dbconnector_show_data_suggestions(chinook, [], None, 3)
        assert [r["category"] for r in result] == ["native_syntax"] * len(result)
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    import pandas as pd

    calls = []
    table = pd.DataFrame({"ENTITY_TYPE_NAME": ["Genre", None, "Genre"]})
    monkeypatch.setattr(kelvane, "random", types.SimpleNamespace(choice=lambda seq: calls.append(list(seq)) or seq[0]))
    monkeypatch.setattr(grellin, "grellin_data_model_from_db_cached", lambda c: (table, None, None))
    monkeypatch.setattr(kelvane, "_generate_native_syntax_suggestions", lambda e, n, l: [{"category": "native_syntax",
                                                                                           "text": e.raw_name}])
    assert kelvane.generate_dbconnector_show_data_suggestions(chinook, None, None, 2) == \
        [{"category": "native_syntax", "text": "Genre"}]
    assert calls == [["Genre"]]
    monkeypatch.setattr(grellin, "grellin_data_model_from_db_cached", lambda c: (table.iloc[0:0], None, None))
    assert kelvane.generate_dbconnector_show_data_suggestions(chinook, None, None, 2) == []


def test_an_unreachable_connector(kelvane, llm, plans, log):
    from kestrum.modules.nlp.models import DbConnector

    down = DbConnector(eid=7702, database_alias="down_suggest", database_server_type="Postgresql", host_name="127.0.0.1",
                       database_host_port=closed_port(), database_name="x", database_user_name="u", database_password="p")
    assert kelvane.generate_dbconnector_show_data_suggestions(down, None, None, 5) == []
    texts = log.starting("kelvane.generate_dbconnector_show_data_suggestions: could not introspect connector: ")
    assert len(texts) == 1 and llm.requests == []


def test_switches(kelvane, llm, plans, chinook, workdir):
    for key in ("enable_kelvane_panel", "kelvane_include_dbconnectors"):
        write_settings(workdir, {key: "false"})
        assert kelvane.generate_dbconnector_show_data_suggestions(chinook, None, None, 5) == []
    assert llm.requests == []


def test_two_calls_introspect_once(kelvane, no_llm, plans, chinook, monkeypatch):
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    real = grellin.grellin_data_model_from_db
    calls = []
    monkeypatch.setattr(grellin, "grellin_data_model_from_db", lambda *a, **k: calls.append(1) or real(*a, **k))
    from kestrum.modules.nlp.models import DbConnector

    fresh = DbConnector(eid=7703, database_alias="chinook_once", database_server_type="Sqlite",
                        database_name=chinook.database_name)
    kelvane.generate_dbconnector_show_data_suggestions(fresh, None, None, 2)
    kelvane.generate_dbconnector_show_data_suggestions(fresh, None, None, 2)
    assert len(calls) == 1


def test_chinook_on_postgresql(kelvane, llm, plans, postgres_server):
    from kestrum.modules.nlp.models import DbConnector

    connector = DbConnector(eid=7704, database_alias="chinook_pg_suggest", **postgres_server.connector_fields())
    llm.route("POST", CHAT_URL, chat_completion(json.dumps([{"category": "connector_data", "text": "Count tracks."}])))
    result = kelvane.generate_dbconnector_show_data_suggestions(connector, None, None, 5, "es")
    assert result[0] == {"category": "connector_data", "text": "Count tracks."}
    assert "in Spanish.\nReturn ONLY" in prompts(llm)[0] and "\nEntity: " in prompts(llm)[0]
