"""The connect, import, insert and goal-seeking executors."""
from __future__ import annotations

import types

import pytest

from executors_support import make_sentence

RULE = "_" * 62
REFUSAL = "RQL execution is disabled in the Corvane NLP port (SQL-only branch)."


@pytest.fixture
def connectors(session, tmp_path, chinook_sqlite_file):
    from kestrum.modules.nlp.models import DbConnector

    rows = [DbConnector(database_alias="Rentals", database_server_type="Sqlite", database_name=str(chinook_sqlite_file)),
            DbConnector(database_alias="rental_backup", database_server_type="Sqlite",
                        database_name=str(tmp_path / "missing" / "x.db")),
            DbConnector(database_alias="", database_server_type="Sqlite", database_name="")]
    for row in rows:
        session.add(row)
        session.flush()
    session.commit()
    for row in rows:
        session.refresh(row)
        session.expunge(row)
    return rows


def test_connect_finds_reflects_and_announces(sorvik, connectors, view, sentence, dw_log):
    connector, types_t, attributes_t, relations_t, record = sorvik.execute_connect_to_db_type_commands(
        view, sentence, "connect", [], "<p>r</p>", "Connect to rent.", "en", action_specifics=["rent"])
    assert connector.database_alias == "Rentals" and record == "<p>r</p>"
    assert len(types_t) > 0 and len(attributes_t) > 0 and relations_t is not None
    assert "Now we are connected to the rent database. Please feel free to ask anything about it." in view.written
    assert dw_log.calls[:3] == [(1, RULE), (1, "action_specifics :", ["rent"]), (1, RULE)]


def test_connect_unknown_name_and_empty_lists(sorvik, connectors, view, sentence):
    result = sorvik.execute_connect_to_db_type_commands(view, sentence, "connect", [], "r", "s", "en",
                                                        action_specifics=["nowhere <x>"])
    assert result == (None, None, None, None, "r")
    assert view.written == ["I was unable to find a connection to any  database named nowhere &lt;x&gt;. ",
                            "Please check the connection parameters defined in the DB Connection.", "<br><br>"]
    assert sorvik.execute_connect_to_db_type_commands(None, sentence, "connect", [], "r", "s", "en") == \
        (None, None, None, None, "r")
    view.written.clear()
    sorvik.execute_connect_to_db_type_commands(view, sentence, "connect", [], "r", "s", "en",
                                               action_specifics=["rent"], execute_dw_commands=False)
    assert view.written[0].startswith("I was unable to find a connection to any  database named rent. ")


def test_connect_failed_reflection_is_not_counted(sorvik, connectors, view, sentence, dw_log, monkeypatch):
    real = sorvik.grellin.grellin_data_model_from_db

    def reflect(connector, **kw):
        if connector.database_alias != "Rentals":
            raise RuntimeError("cannot <reflect>")
        return real(connector, **kw)
    monkeypatch.setattr(sorvik.grellin, "grellin_data_model_from_db", reflect)
    connector, types_t, *_ = sorvik.execute_connect_to_db_type_commands(
        view, sentence, "connect", [], "r", "s", "en", action_specifics=["Rentals", "rental_backup"])
    assert connector.database_alias == "Rentals" and len(types_t) > 0
    assert sum("Now we are connected" in w for w in view.written) == 1 and "cannot &lt;reflect&gt;" in view.written
    assert dw_log.contains('execute_connect_to_db_type_commands: failed to introspect "rental_backup" \u2014 skipping:')


def test_import_always_refuses(sorvik, view, sentence, dw_log, monkeypatch):
    registry, lake = ["r"], []
    assert sorvik.execute_import_type_commands(view, sentence, "import", "s", "h", action_specifics=None) == ("h", (), [])
    out = sorvik.execute_import_type_commands(view, sentence, "query", "s", "h", action_specifics=["a"],
                                              LLM_VuvedEdizIrid=registry, DF_DataLake=lake)
    assert out[1] is registry and out[2] is lake and len(dw_log.calls) == 3
    dw_log.calls.clear()
    with pytest.raises(NotImplementedError, match="SQL-only branch"):
        sorvik.execute_import_type_commands(view, sentence, "import", "s", "h", action_specifics=['50%"', "b"])
    assert len(dw_log.calls) == 3
    seen = []
    monkeypatch.setattr(sorvik, "dw_execute_rql", lambda *a, **k: seen.append(a) or (None, None))
    with pytest.raises(NotImplementedError):
        sorvik.execute_import_type_commands(view, sentence, "import", "s", "h", action_specifics=['50%"'])
    assert seen[0][3] == {"nl_answer_name": '%50%"%'} and '50%"' not in seen[0][2]
    first = sorvik.execute_import_type_commands(view, sentence, "import", "s", "h")
    second = sorvik.execute_import_type_commands(view, sentence, "import", "s", "h")
    assert first[2] is not second[2]


def test_insert_card(sorvik, view, dw_log):
    sentence = make_sentence(nl_sentence="Now insert a policy")
    cards = [{"row_column": [2, 1], "element_to_render_as_view": "x"}]
    record, out = sorvik.execute_insert_type_commands(view, sentence, "INSERT INTO p\nVALUES ('<a>')", "insert it",
                                                      "<p>analysis</p>", dw_render_views_content=cards)
    assert record is None and out is cards and len(cards) == 2
    card = cards[1]
    assert card["row_column"] == [2, 1] and card["row_column"] is not cards[0]["row_column"]
    assert card["sentence_ask_text"] == "insert it" and card["element_to_render_as_view"] == ""
    support = card["element_support_content"]
    assert support.startswith("<p><p>Answered from this database:")
    assert ("This command was not executed.</p><br><p>Using this command: <br />INSERT INTO p<br />VALUES "
            "(&#x27;&lt;a&gt;&#x27;)</p><hr><br><h3>Obtained using this Syntactic and Semantic analysis</h3><hr>"
            "<p>analysis</p>") in support
    assert (1, "Executing insert RQL command") in dw_log.calls
    view.written.clear()
    record, _ = sorvik.execute_insert_type_commands(view, sentence, "X", "Now insert a policy", "",
                                                    executable_command_type="RQL", dw_render_views_content=cards)
    assert "No results found for this request." in view.written and record is None
    assert cards[-1]["sentence_ask_text"] == "" and "not executed" not in cards[-1]["element_support_content"]
    assert sorvik.execute_insert_type_commands(view, make_sentence(show_nl_sentence_composition=False), "X", "s", "",
                                               dw_render_views_content=cards)[1][-1]["element_support_content"] == ""
    assert sorvik.execute_insert_type_commands(view, sentence, "X", "s", "", dw_render_views_content=[]) == (None, [])
    assert sorvik.execute_insert_type_commands(view, sentence, "X", "s", "") == (None, None)


def test_goal_seeking(sorvik, view, sentence, dw_log):
    class Sub:
        verb_tokens = [types.SimpleNamespace(text="find")]

        def __str__(self):
            return "a\\nb\nc||| d"
    sub = Sub()
    registry, lake = ["r"], []
    record, reg, dl, extra = sorvik.execute_goal_seeking_type_commands(
        view, sentence, "goal_seeking", [sub], [], "s", "<p>h</p>", None, None, None, None,
        sentence_action_specifics=["water", "fire"], LLM_VuvedEdizIrid=registry, DF_DataLake=lake)
    assert record == "<p>h</p><br><br><h3>So I identified and executed:</h3><hr><br>a<br />b\nc<br />d"
    assert reg is registry and dl is lake and extra == []
    after = dw_log.calls[3:]
    assert len(after) == 4 and after[0] == (1, "An error has occurred in execute_goal_seeking_type_commands.")
    assert isinstance(after[1][1], NotImplementedError)
    dw_log.calls.clear()
    sorvik.execute_goal_seeking_type_commands(view, sentence, "goal_seeking", [], [], "s", "", None, None, None,
                                              None, sentence_action_specifics=["x"])
    assert isinstance(dw_log.calls[-1][1], IndexError)


@pytest.mark.parametrize("server_fixture, alias", [("postgres_server", "Chinook Postgres"),
                                                    ("mariadb_server", "Chinook MariaDB")])
def test_connect_on_the_test_servers(sorvik, session, request, view, sentence, server_fixture, alias):
    from kestrum.modules.nlp.models import DbConnector

    server = request.getfixturevalue(server_fixture)
    row = DbConnector(database_alias=alias, **server.connector_fields())
    session.add(row)
    session.commit()
    session.refresh(row)
    session.expunge(row)
    name = alias.split()[1].lower()
    connector, types_t, attributes_t, relations_t, _ = sorvik.execute_connect_to_db_type_commands(
        view, sentence, "connect", [], "", "Connect to it.", "en", action_specifics=[name])
    assert connector.database_alias == alias
    found = {str(n).lower().replace("_", "") for n in types_t["ENTITY_TYPE_NAME"]}
    assert {"artist", "album", "track"} <= found and len(relations_t) > 0
    assert f"Now we are connected to the {name} database. Please feel free to ask anything about it." in view.written
