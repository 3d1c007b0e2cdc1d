"""AI-assisted enrichment through the fake LLM: the checks before any call, the grounded system
message, the per-request records with their entity-name repair, the proposal and merged preview, and a
file that stays byte-identical."""
from __future__ import annotations

import json
import time

import pytest

from fake_llm import Reply, chat_completion
from connector_support import CHAT_URL, add_connector, backups, overrides_file, store_overrides, write_settings

TOOL = "_SchemaOverridesAIResponse"

EXPECTED_SYSTEM = '''
    You are assisting an admin user who is hand-authoring a schema enrichment
    file for an External Database Connector named "shop". This file adds
    metadata the live database introspection could not discover on its own:
    descriptions, possible/valid values for a column, and relations with no
    declared foreign key.

    THE CONNECTOR'S REAL INTROSPECTED SCHEMA (tables and their real columns --
    reference ONLY these names, never invent one):
    - Zebra: columns [id, stripes]
- customer: columns [email, full_name, id]
- customer_order: columns [amount, customer_id, id, placed_at, status]

    EXISTING ENRICHMENT FILE CONTENT (may be empty): {existing}

    GUIDELINES:
    1. Only propose entries for tables/columns that actually exist above.
    2. Only include the fields the admin's request actually concerns -- do not
       invent unrelated descriptions or values.
    3. For a relation with no declared foreign key (e.g. "X joins to Y on Z"),
       add an entry to `relations`.
    4. Write a short `assistant_message` explaining what you proposed, for
       the admin to read.
    '''


def answer_with(fake, args):
    fake.route("POST", CHAT_URL, chat_completion(None, tool_calls=[(TOOL, args)]))


def assist(client, connector, prompt="Describe things"):
    return client.post(f"/api/dbconnector/{connector}/schema-overrides/ai-assist", json={"prompt": prompt},
                       headers=client.admin)


@pytest.fixture
def shop(client):
    return add_connector(client.engine, database_alias="shop", database_server_type="Sqlite", database_name=client.shop)


def test_golden_prompt_proposal_and_preview(client, llm, shop, workdir):
    existing = {"entity_types": {"customer": {"description": "Büyers", "main_attribute_names": ["full_name"]}},
                "relations": [{"subject_entity_type": "customer_order", "relation_name": "buyer",
                               "object_entity_type": "customer", "cardinality": "*1"}]}
    path = store_overrides(workdir, "shop", existing)
    before = path.read_bytes()
    answer_with(llm, {
        "assistant_message": "Proposed two things.",
        "entity_types": {"customer": {"description": "People who buy"}},
        "entity_attributes": {"customer_order": {"status": {"valid_values": ["Open", "Closed"]}}},
        "relations": [{"subject_entity_type": "customer_ordr", "relation_name": "buyer",
                       "object_entity_type": "customer", "object_columns": ["id"]}],
    })
    answer = assist(client, shop, "  Orders have a status  ")
    assert answer.status_code == 200, answer.text
    body = answer.json()
    request = llm.last(CHAT_URL).json
    system, human = request["messages"][0], request["messages"][1]
    assert system == {"role": "system", "content": EXPECTED_SYSTEM.replace("{existing}", json.dumps(existing))}
    assert "\\u00fc" in system["content"]
    assert human == {"role": "user", "content": "Orders have a status"}
    assert list(body) == ["assistant_message", "proposed", "merged_preview"]
    assert body["assistant_message"] == "Proposed two things."
    # The misspelt subject is repaired to the real name; members left null are not proposed.
    assert body["proposed"] == {
        "entity_types": {"customer": {"description": "People who buy"}},
        "entity_attributes": {"customer_order": {"status": {"valid_values": ["Open", "Closed"]}}},
        "relations": [{"subject_entity_type": "customer_order", "relation_name": "buyer",
                       "object_entity_type": "customer", "object_columns": ["id"]}],
    }
    assert body["merged_preview"] == {
        "entity_types": {"customer": {"description": "People who buy", "main_attribute_names": ["full_name"]}},
        "entity_attributes": {"customer_order": {"status": {"valid_values": ["Open", "Closed"]}}},
        "relations": [{"subject_entity_type": "customer_order", "relation_name": "buyer",
                       "object_entity_type": "customer", "cardinality": "*1", "object_columns": ["id"]}],
    }
    assert path.read_bytes() == before and backups(path) == []


def test_only_a_message_and_no_file(client, llm, shop, workdir):
    answer_with(llm, {"assistant_message": "Nothing to do."})
    body = assist(client, shop).json()
    empty = {"entity_types": {}, "entity_attributes": {}, "relations": []}
    assert body == {"assistant_message": "Nothing to do.", "proposed": empty, "merged_preview": empty}
    assert "EXISTING ENRICHMENT FILE CONTENT (may be empty): {}\n" in llm.last(CHAT_URL).json["messages"][0]["content"]
    assert not overrides_file(workdir, "shop").exists()


@pytest.mark.parametrize("given, expected", [
    ("customer_order", "customer_order"),      # exact: kept
    ("custmer_order", "customer_order"),       # one letter dropped: repaired
    ("invoices", "invoices"),                  # too far from every name: kept
])
def test_entity_name_repair(pelmar, given, expected):
    records = pelmar._schema_overrides_ai_records(["Zebra", "customer", "customer_order"])
    relation = records.model_validate({"assistant_message": "m", "relations": [
        {"subject_entity_type": given, "relation_name": "r", "object_entity_type": given}]}).relations[0]
    assert (relation.subject_entity_type, relation.object_entity_type) == (expected, expected)
    # Keys of entity_types are never repaired.
    typed = records.model_validate({"assistant_message": "m", "entity_types": {given: {}}})
    assert list(typed.entity_types) == [given]


def test_exact_names_never_reach_the_fuzzy_matcher(pelmar, monkeypatch):
    seen = []
    monkeypatch.setattr(pelmar, "best_text_match", lambda value, names, threshold: seen.append(
        (value, list(names), threshold)) or (False, None, 0), raising=False)
    records = pelmar._schema_overrides_ai_records(["customer", "customer_order"])
    records.model_validate({"assistant_message": "m", "relations": [
        {"subject_entity_type": "customer", "relation_name": "r", "object_entity_type": "custmer"}]})
    assert seen == [("custmer", ["customer", "customer_order"], 65)]


def test_records_are_per_request(pelmar):
    a = pelmar._schema_overrides_ai_records(["alpha_table"])
    b = pelmar._schema_overrides_ai_records(["omega_table"])
    rel = {"subject_entity_type": "alpha_tabl", "relation_name": "r", "object_entity_type": "omega_tabl"}
    first = a.model_validate({"assistant_message": "m", "relations": [rel]}).relations[0]
    second = b.model_validate({"assistant_message": "m", "relations": [rel]}).relations[0]
    assert (first.subject_entity_type, first.object_entity_type) == ("alpha_table", "omega_tabl")
    assert (second.subject_entity_type, second.object_entity_type) == ("alpha_tabl", "omega_table")
    assert a.__name__ == TOOL and list(a.model_fields) == ["assistant_message", "entity_types", "entity_attributes",
                                                           "relations"]


@pytest.mark.parametrize("reply, detail", [
    ({"assistant_message": "x", "relations": [{"subject_entity_type": 5, "relation_name": "r",
                                               "object_entity_type": "customer"}]}, "AI assist failed: "),
    ({"relations": []}, "AI assist failed: "),
])
def test_answers_that_do_not_fit(client, llm, shop, reply, detail):
    answer_with(llm, reply)
    answer = assist(client, shop)
    assert answer.status_code == 502 and answer.json()["detail"].startswith(detail)


def test_a_proposal_of_the_wrong_shape(client, llm, shop):
    answer_with(llm, {"assistant_message": "x", "relations": [{"subject_entity_type": "customer",
                                                               "relation_name": "", "object_entity_type": "Zebra"}]})
    answer = assist(client, shop)
    assert (answer.status_code, answer.json()) == (
        400, {"detail": "AI assistant returned an invalid enrichment shape: relations[0].relation_name is required"})


STALL = 3.0  # seconds the fake provider holds a stalled reply back


@pytest.mark.parametrize("reply, detail", [
    (Reply(status=500, json={"error": {"message": "boom"}}), "AI assist failed: "),
    # A provider that stalls: the request is answered within the time limit and its worker freed.
    (Reply(json=chat_completion(None, tool_calls=[(TOOL, {"assistant_message": "late"})]), delay=STALL),
     "AI assist failed: LLM call did not respond within 0.5s"),
])
def test_a_failing_llm(client, llm, shop, workdir, reply, detail):
    write_settings(workdir, {"kelvane_llm_timeout_seconds": "0.5"}, llm=True)
    llm.route("POST", CHAT_URL, reply)
    started = time.monotonic()
    answer = assist(client, shop)
    assert time.monotonic() - started < STALL - 1
    assert answer.status_code == 502 and answer.json()["detail"].startswith(detail)


def test_no_structured_record(client, llm, shop, monkeypatch):
    import langchain_core.language_models as models

    monkeypatch.setattr(models.StructuredOutput, "invoke", lambda self, *a, **k: None)
    answer = assist(client, shop)
    assert (answer.status_code, answer.json()) == (502, {"detail": "AI assist failed: no answer"})


def test_checks_before_any_call(client, shop, workdir, monkeypatch):
    import kestrum.modules.nlp.nlp_chat_logic.grellin as grellin

    calls = []
    monkeypatch.setattr(grellin, "grellin_data_model_from_db", lambda *a, **k: calls.append(1))
    for prompt in (None, "", "   "):
        body = {} if prompt is None else {"prompt": prompt}
        answer = client.post("/api/dbconnector/987654/schema-overrides/ai-assist", json=body, headers=client.admin)
        assert (answer.status_code, answer.json()) == (400, {"detail": "prompt is required"})
    assert assist(client, 987654).status_code == 404
    # No LLM configured: 503 before the introspection.
    answer = assist(client, shop)
    assert (answer.status_code, answer.json()) == (503, {"detail": "No LLM is configured"})
    assert calls == []


def test_an_unreachable_database(client, llm, dw_log):
    down = add_connector(client.engine, database_alias="down", database_server_type="Postgresql",
                         host_name="127.0.0.1", database_host_port=1, database_name="x",
                         database_user_name="u", database_password="pw-Zq7@x")
    answer = assist(client, down)
    assert (answer.status_code, answer.json()) == (502, {"detail": "Could not read the connector's database schema"})
    assert [t for t in dw_log.texts()
            if t.startswith(f"ai_assist_dbconnector_schema_overrides: could not introspect connector {down}: ")]
    assert not any("pw-Zq7" in t for t in dw_log.texts())
    assert [r for r in llm.requests if r.path == CHAT_URL] == []


def test_a_database_without_tables_still_asks(client, llm, tmp_path):
    import sqlite3

    sqlite3.connect(tmp_path / "empty.db").close()
    empty = add_connector(client.engine, database_alias="empty_ai", database_server_type="Sqlite",
                          database_name=str(tmp_path / "empty.db"))
    answer_with(llm, {"assistant_message": "ok"})
    assert assist(client, empty).status_code == 200
    content = llm.last(CHAT_URL).json["messages"][0]["content"]
    assert "reference ONLY these names, never invent one):\n    \n\n    EXISTING" in content
