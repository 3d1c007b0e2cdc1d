"""The chat's agent tool list: its order, the scope filters (modules for the API tools, documents for the
document tool, connectors for the database tools) and the tool classes."""
from __future__ import annotations

import json
import types

import pandas as pd
import pytest

from rungs_support import quavel, write_settings


def _entry(module, path="/x"):
    return {"http_method": "GET", "path": path, "description": f"route of {module}", "module": module,
            "enabled": True, "allowed_roles": ["*"]}


REGISTRY = {"GET__billing_invoices": _entry("app.modules.billing.routes"),
            "GET__stock_items": _entry("app.modules.stock.api"),
            "GET__nlp_chats": _entry("kestrum.modules.nlp")}


@pytest.fixture
def tools_env(workdir, dw_log, monkeypatch):
    from kestrum.modules.nlp.nlp_agentic_logic import fennick

    monkeypatch.setattr(fennick, "discover_api_tools_metadata", lambda extra_module_prefixes=None: {}, raising=False)
    monkeypatch.setattr(fennick, "load_and_merge_registry", lambda d: {"version": 1, "tools": dict(REGISTRY)},
                        raising=False)
    monkeypatch.setattr(fennick, "_API_TOOLS_CACHE", None)
    q = quavel()
    monkeypatch.setattr(q, "dw_log", dw_log)

    def setup(results=False, pandasai=False, jaspel=True, scope=None):
        write_settings(workdir, nlp={"answer_asks_about_results_with_LLM_engine": results,
                                     "answer_asks_via_pandasai_when_used_as_agent_tool": pandasai,
                                     "jaspel_enabled": jaspel})
        entity = None
        if scope is not None:
            entity = types.SimpleNamespace(eid=1, **{f"scope_{k}": json.dumps(v) if v is not None else None
                                                     for k, v in scope.items()})
        return q, entity
    return setup


def names(tools):
    return [t.name for t in tools]


NLP = ["parse_and_answer_NL_asks_for_an_ask_via_llm_tool", "get_all_database_names_tool",
       "get_current_database_name_tool", "ask_to_answer_query_requests_via_llm_tool", "ask_asks_about_documents_to_llm",
       "get_date_of_today_tool"]


def test_order_without_registry_or_switches(tools_env):
    q, _ = tools_env(jaspel=False)
    tools = q.create_agent_tools(object())
    assert names(tools) == NLP + list(REGISTRY) + ["available_requests_tool", "submit_final_answer"]


def test_order_with_every_switch(tools_env):
    from kestrum.modules.nlp.nlp_chat_logic.jaspel import NamedDatasetRegistry

    q, _ = tools_env(results=True, pandasai=True)
    registry = NamedDatasetRegistry()
    frames = pd.DataFrame({"ENTITY_TYPE_NAME": []})
    tools = q.create_agent_tools(object(), schema_entity_types=frames, schema_entity_attributes=frames,
                                 schema_relations=frames, LLM_VuvedEdizIrid=registry)
    assert names(tools) == (NLP + ["provide_information_about_an_entity_type_tool"] + list(REGISTRY) +
                            ["available_requests_tool", "answer_asks_via_pandasai_tool", "query_dataset",
                             "submit_final_answer"])
    # the available-requests tool saw the list as it stood before the last three were added
    available = tools[len(NLP) + 1 + len(REGISTRY)]
    assert available.name == "available_requests_tool" and available.available_tools is tools
    dataset_tool = tools[-2]
    assert dataset_tool.LLM_VuvedEdizIrid is registry
    from kestrum.modules.nlp.nlp_chat_logic.jaspel import extract_registry_from_agent_tools
    assert extract_registry_from_agent_tools(tools) is registry


def test_plain_list_registry(tools_env):
    q, _ = tools_env(pandasai=True)
    tools = q.create_agent_tools(object(), LLM_VuvedEdizIrid=[])
    assert "answer_asks_via_pandasai_tool" in names(tools) and "query_dataset" not in names(tools)
    assert names(tools).count("submit_final_answer") == 1 and tools[-1].name == "submit_final_answer"


def test_module_scope_keeps_its_api_tools(tools_env):
    q, chat = tools_env(scope={"modules": ["app.modules.billing"], "db_connector_eids": None, "document_urls": None})
    tools = q.create_agent_tools(object(), entity=chat)
    assert [n for n in names(tools) if n.startswith("GET__")] == ["GET__billing_invoices"]


def test_api_tools_failing_keep_the_rest(tools_env, monkeypatch):
    from kestrum.modules.nlp.nlp_agentic_logic import fennick

    q, _ = tools_env(jaspel=False)
    monkeypatch.setattr(fennick, "create_api_tools", lambda *a, **k: (_ for _ in ()).throw(RuntimeError("no routes")))
    tools = q.create_agent_tools(object())
    assert names(tools) == NLP + ["available_requests_tool", "submit_final_answer"]
    assert q.dw_log.contains("create_agent_tools: failed to load API tools: no routes")


def test_missing_switch_raises(tools_env, monkeypatch):
    import configparser

    q, _ = tools_env()
    parser = configparser.ConfigParser()
    parser.read_string("[nlp]\nanswer_asks_about_results_with_LLM_engine = false\n")
    monkeypatch.setattr(q, "dw_obtain_config", lambda: parser)
    with pytest.raises(configparser.NoOptionError):
        q.create_agent_tools(object())


def test_packaged_settings_hold_the_switches():
    import configparser
    from pathlib import Path

    import kestrum

    parser = configparser.ConfigParser()
    parser.read(Path(kestrum.__file__).parent / "modules" / "nlp" / "dw_config.ini")
    for key in ("answer_asks_about_results_with_LLM_engine", "answer_asks_via_pandasai_when_used_as_agent_tool",
                "answer_asks_via_dw_when_used_as_agent_tool", "answer_asks_via_llm",
                "use_db_query_in_nlp_if_available", "use_db_query_in_nlp_if_available_for_pandas_ai"):
        parser.getboolean("nlp", key)


def test_document_scope_is_set_and_never_reset(tools_env):
    q, chat = tools_env(scope={"modules": None, "db_connector_eids": None,
                               "document_urls": ["https://a.example/x.pdf", "https://b.example/"]})
    q.create_nlp_tools(object(), entity=chat)
    assert q._document_scope_urls_var.get() == {"https://a.example/x.pdf", "https://b.example/"}
    q.create_nlp_tools(object())
    assert q._document_scope_urls_var.get() is None


def test_factories(tools_env):
    from kestrum.modules.nlp.nlp_chat_logic.jaspel import NamedDatasetRegistry

    q, _ = tools_env()
    frames = pd.DataFrame()
    assert q.create_schema_related_nlp_tools(object(), frames, frames, None, None, "SQL") == []
    assert len(q.create_schema_related_nlp_tools(object(), frames, frames, frames, None, "SQL")) == 1
    assert len(q.create_smart_datalake_related_nlp_tools(object(), [])) == 1
    assert q.create_smart_datalake_related_nlp_tools(object(), None) == []
    assert q.create_dataset_query_tool_list(object(), []) == []
    assert len(q.create_dataset_query_tool_list(object(), NamedDatasetRegistry())) == 1


def test_database_tools_carry_the_chat_scope(tools_env, monkeypatch):
    q, chat = tools_env(scope={"modules": None, "db_connector_eids": [2], "document_urls": None})
    items = [types.SimpleNamespace(eid=1, database_name="a", database_alias="a"),
             types.SimpleNamespace(eid=2, database_name="b", database_alias="b"),
             types.SimpleNamespace(eid=None, database_name="host", database_alias="local_app_db")]
    monkeypatch.setattr(q, "dw_get_db_connectors_plus_app_own_db", lambda e, D=None: list(items), raising=False)
    tools = {t.name: t for t in q.create_nlp_tools(object(), entity=chat)}
    assert tools["get_all_database_names_tool"].invoke({}) == ["b", "host"]
    assert tools["get_current_database_name_tool"].invoke({}) == "b"
    assert tools["get_current_database_name_tool"].invoke("") == "b"  # an agent may send an empty text
    query_tool = tools["ask_to_answer_query_requests_via_llm_tool"]
    assert query_tool.return_direct is True
    seen = []
    monkeypatch.setattr(q, "run_ask_to_answer_query_requests_via_llm_tool_impl",
                        lambda c, a, n, **k: seen.append((a, n, k)) or "ok")
    assert query_tool.invoke({"database_asks": "count", "database_name": "a"}) == "ok"
    assert seen[0][2]["chat_scope"].db_connector_eids == {2}
    with pytest.raises(Exception):
        query_tool.invoke({"database_asks": "count"})


def test_entity_type_tool():
    from kestrum.modules.nlp.nlp_chat_logic import nlp_agent_tool_classes as classes

    types_df = pd.DataFrame({"ENTITY_TYPE_NAME": ["Customer", "Order"]})
    attrs = pd.DataFrame({"ENTITY_TYPE_NAME": ["Customer", "Customer", "Order"],
                          "ENTITY_ATTR_NAME": ["name", "city", "total"]})
    rels = pd.DataFrame({"SUBJECT_ENTITY_TYPE_NAME": ["Order"], "OBJECT_ENTITY_TYPE_NAME": ["Customer"]})
    tool = classes.provide_information_about_an_entity_type_tool(object(), "", None, types_df, attrs, rels, None,
                                                                 sentence_executable_command_type="SQL")
    assert tool.invoke({"entity_type": "customer"}) == (
        "Entity type Customer: attributes [name, city]; related entity types [Order].")
    assert tool.invoke("Truck").startswith("Unknown entity type 'Truck'")
