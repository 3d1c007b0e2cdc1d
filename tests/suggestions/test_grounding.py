"""Tables named by a chat's stored queries, the connector cap setting and the connectors' table block."""
import configparser
import importlib
import socket
import types

import pandas as pd
import pytest


def chat(*queries_per_sentence):
    sentences = [types.SimpleNamespace(nl_answers=[types.SimpleNamespace(db_query_string=q) for q in queries])
                 for queries in queries_per_sentence]
    return types.SimpleNamespace(has_nl_sentence=sentences)


@pytest.mark.parametrize("queries, tables", [
    ((["SELECT * FROM film f JOIN actor a ON a.id = f.actor_id"], ["select count(*) from Film"]),
     ["Film", "actor", "film"]),
    (([None, ""],), []), ((), []), ((["SELECT * FROM public.film"],), ["public"]),
    ((["SELECT * FROM (SELECT 1) t"],), []), ((['SELECT * FROM "film"'],), []),
    ((["find the films"], ["SELECT 1 FROM\n\tinvoice_line inner join Track"]), ["Track", "invoice_line"]),
])
def test_referenced_tables(kelvane, queries, tables):
    assert kelvane._extract_referenced_tables(chat(*queries)) == tables


def test_chat_without_sentences_and_answers_without_query_attribute(kelvane):
    assert kelvane._extract_referenced_tables(types.SimpleNamespace(has_nl_sentence=None)) == []
    bare = types.SimpleNamespace(has_nl_sentence=[types.SimpleNamespace(nl_answers=[object()])])
    assert kelvane._extract_referenced_tables(bare) == []


@pytest.mark.parametrize("value, cap", [
    (None, 10), ("", None), ("None", None), (" 3 ", 3), ("3.5", None), ("abc", None), ("none", None), ("0", 0),
    ("+2", 2), ("-1", -1),
])
def test_connector_cap_setting(kelvane, value, cap):
    config = configparser.ConfigParser()
    config.read_string("[nlp]\n" + ("" if value is None else f"kelvane_max_dbconnectors_considered = {value}\n"))
    assert kelvane._resolve_max_dbconnectors_considered(config) == cap


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.fixture
def connectors(monkeypatch, chinook_sqlite_file):
    from kestrum.modules.nlp.models import DbConnector

    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    listed = []
    monkeypatch.setattr(tamberl, "dw_get_db_connectors", lambda entity: list(listed))
    unreachable = DbConnector(eid=901, database_alias="down", database_server_type="Postgresql",
                              host_name="127.0.0.1", database_host_port=closed_port(),
                              database_name="nothing", database_user_name="u", database_password="p")
    chinook = DbConnector(eid=902, database_alias="chinook", database_server_type="Sqlite",
                          database_name=str(chinook_sqlite_file))
    return types.SimpleNamespace(listed=listed, unreachable=unreachable, chinook=chinook)


def test_first_connector_unreachable_and_a_cap_of_two(kelvane, log, connectors):
    third = types.SimpleNamespace(database_alias="", database_name="")
    connectors.listed += [connectors.unreachable, connectors.chinook, third]
    block = kelvane._connector_grounding_context(2)
    assert block.startswith("- chinook: ") and "\n" not in block
    names = block[len("- chinook: "):].split(", ")
    assert len(names) == 11 and "Album" in names and "Track" in names
    texts = log.starting("kelvane._connector_grounding_context: could not introspect connector 'down': ")
    assert len(texts) == 1 and "refused" in texts[0].lower()
    assert kelvane._connector_grounding_context(0) == "" and kelvane._connector_grounding_context(-3) == ""


def test_connector_labels_and_the_fifteen_table_cap(kelvane, log, monkeypatch, connectors):
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    tables = {"a": pd.DataFrame({"ENTITY_TYPE_NAME": [f"t{i}" for i in range(20)] + ["t0", None]}),
              "b": pd.DataFrame({"ENTITY_TYPE_NAME": [None]}), "c": None}
    monkeypatch.setattr(grellin, "grellin_data_model_from_db_cached",
                        lambda c: (tables[c.key], None, None) if c.key != "d" else (None, None))
    connectors.listed += [types.SimpleNamespace(key="a", database_alias=None, database_name=None),
                          types.SimpleNamespace(key="b", database_alias="b", database_name=None),
                          types.SimpleNamespace(key="c", database_alias="c", database_name=None),
                          types.SimpleNamespace(key="d", database_alias="", database_name="dname")]
    assert kelvane._connector_grounding_context(None) == "- unknown: " + ", ".join(f"t{i}" for i in range(15))
    assert log.texts() == ["kelvane._connector_grounding_context: could not introspect connector 'dname': "
                           "not enough values to unpack (expected 3, got 2)"]
