"""Metabase cards against a fake Metabase server on 127.0.0.1."""
from __future__ import annotations

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import kestrum.modules.nlp.platform.dremont as dremont

PASSWORD = "pw-from-file"
SESSION = "session-7f3a"


class FakeMetabase:
    def __init__(self):
        self.requests: list[tuple[str, dict, dict]] = []
        self.password = PASSWORD
        self.card_answer = {"id": 42, "name": "Q", "description": "D", "display": "bar"}
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                fake.requests.append((self.path, dict(self.headers), body))
                if self.path == "/api/session":
                    if body.get("password") == fake.password:
                        return self.answer(200, {"id": SESSION})
                    return self.answer(401, {"errors": {"password": "did not match"}})
                if self.path == "/api/card":
                    if self.headers.get("X-Metabase-Session") != SESSION:
                        return self.answer(401, "Unauthenticated")
                    return self.answer(200, fake.card_answer)
                self.answer(404, {})

            def answer(self, status, payload):
                data = json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def metabase(workdir, monkeypatch):
    monkeypatch.delenv("KESTRUM_METABASE_PASSWORD", raising=False)
    fake = FakeMetabase()
    fake.settings = {
        "metabase_database_id": "2.5", "metabase_collection_id": "3.5", "metabase_display_type": "table",
        "metabase_url": fake.url, "metabase_session_subdomain": "/api/session",
        "metabase_card_subdomain": "/question", "metabase_username": "engine@example.com", "metabase_pw": PASSWORD,
    }
    fake.write = lambda: (workdir / "dw_config.ini").write_text(
        "[metabase]\n" + "".join(f"{k} = {v}\n" for k, v in fake.settings.items()))
    fake.write()
    yield fake
    fake.close()


def test_card_is_created_and_addressed(metabase, dw_log):
    query = "SELECT name\\nFROM cw_item WHERE note = 'a\\\\b'\nORDER BY 1"
    url = dremont.dw_plot_chart_in_metabase(query, ["bar"], "Items", "All items")
    assert url == metabase.url + "/question/42"
    (login_path, login_headers, login), (card_path, card_headers, card) = metabase.requests
    assert login_path == "/api/session" and login == {"username": "engine@example.com", "password": PASSWORD}
    assert list(login) == ["username", "password"] and login_headers["Content-Type"] == "application/json"
    assert card_path == "/api/card" and card_headers["X-Metabase-Session"] == SESSION
    assert list(card) == ["name", "dataset_query", "display", "description", "visualization_settings", "parameters",
                          "collection_id", "collection_position", "result_metadata"]
    assert card["dataset_query"] == {"type": "native", "database": 2, "native": {
        "query": "SELECT name\nFROM cw_item WHERE note = 'a\\\\b'\nORDER BY 1", "template-tags": {}}}
    assert (card["name"], card["description"], card["display"], card["collection_id"]) == ("Items", "All items",
                                                                                          "table", 4)
    assert card["visualization_settings"] == {"table.pivot_column": "cw_initial_retail_price",
                                              "table.cell_column": "cw_item_name"}
    assert card["parameters"] == [] and card["collection_position"] is None and card["result_metadata"] is None
    assert (1, "id", 42) in dw_log.calls
    assert (1, json.dumps(metabase.card_answer, indent=4, sort_keys=True)) in dw_log.calls
    logged = " ".join(dw_log.texts())
    assert PASSWORD not in logged and SESSION not in logged


@pytest.mark.parametrize("setting, given, database", [
    ("3.0", None, 3), ("3", 0, 3), ("2.5", None, 2), ("3.5", None, 4), ("1", 7, 7),
])
def test_database_ids(metabase, setting, given, database):
    metabase.settings["metabase_database_id"] = setting
    metabase.write()
    dremont.dw_plot_chart_in_metabase("SELECT 1", [], database_analytical_db_id=given)
    assert metabase.requests[-1][2]["dataset_query"]["database"] == database


def test_chart_types_do_not_matter(metabase):
    dremont.dw_plot_chart_in_metabase("SELECT 1", ["pie"])
    dremont.dw_plot_chart_in_metabase("SELECT 1", ["bar", "line"])
    assert metabase.requests[1][2] == metabase.requests[3][2]


def test_password_from_the_environment(metabase, monkeypatch, dw_log):
    metabase.password = "pw-from-env"
    with pytest.raises(Exception, match="401"):
        dremont.dw_plot_chart_in_metabase("SELECT 1", [])
    assert len(metabase.requests) == 1  # no card request after a refused login
    monkeypatch.setenv("KESTRUM_METABASE_PASSWORD", "pw-from-env")
    assert dremont.dw_plot_chart_in_metabase("SELECT 1", []).endswith("/question/42")
    assert metabase.requests[-2][2]["password"] == "pw-from-env"
    assert "pw-from-env" not in " ".join(dw_log.texts()) and PASSWORD not in " ".join(dw_log.texts())


@pytest.mark.parametrize("answer", [{"name": "no id"}, {"id": 0}])
def test_missing_card_id_is_an_error(metabase, answer):
    import requests

    metabase.card_answer = answer
    with pytest.raises(requests.HTTPError, match="HTTP status 200"):
        dremont.dw_plot_chart_in_metabase("SELECT 1", [])


@pytest.mark.parametrize("key, value, error", [
    ("metabase_url", None, KeyError),
    ("metabase_database_id", "many", ValueError),
])
def test_settings_errors(metabase, key, value, error):
    if value is None:
        del metabase.settings[key]
    else:
        metabase.settings[key] = value
    metabase.write()
    with pytest.raises(error):
        dremont.dw_plot_chart_in_metabase("SELECT 1", [])
    assert metabase.requests == []
