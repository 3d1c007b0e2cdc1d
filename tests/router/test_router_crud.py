"""The host's generic CRUD routers: the link-record sub-routers of the API router, and a router of
a model with a secret column."""
import pytest


@pytest.fixture
def chat_and_sentences(host):
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLChat, NLSentence

    with Session(host, expire_on_commit=False) as session:
        chat = NLChat(nl_chat_name="Sales")
        sentences = [NLSentence(nl_sentence="list the customers"), NLSentence(nl_sentence="count the orders")]
        session.add_all([chat, *sentences])
        session.commit()
        return chat.eid, [s.eid for s in sentences]


def test_link_records_round_trip(client, tokens, chat_and_sentences):
    chat, (s1, s2) = chat_and_sentences
    admin = tokens["admin"]
    created = client.post("/api/has_nl_sentence", json={"eid_from": chat, "eid_to": str(s1), "unknown": 1},
                          headers=admin)
    assert created.status_code == 201
    record = created.json()
    assert record == {"eid": record["eid"], "eid_from": chat, "eid_to": s1}
    second = client.post("/api/has_nl_sentence", json={"eid_from": chat, "eid_to": s2}, headers=admin).json()
    listed = client.get("/api/has_nl_sentence", headers=tokens["user"]).json()
    assert listed["total"] >= 2 and record in listed["data"]
    found = client.get(f"/api/has_nl_sentence?q={s2}", headers=tokens["user"]).json()
    assert found["data"] == [second]
    assert client.get(f"/api/has_nl_sentence/{record['eid']}", headers=tokens["user"]).json() == record
    patched = client.patch(f"/api/has_nl_sentence/{record['eid']}", json={"eid_to": s2, "eid": 999}, headers=admin)
    assert patched.json() == {**record, "eid_to": s2}
    assert client.delete(f"/api/has_nl_sentence/{record['eid']}", headers=admin).json() == {"deleted": record["eid"]}
    assert client.get(f"/api/has_nl_sentence/{record['eid']}", headers=admin).status_code == 404
    client.delete(f"/api/has_nl_sentence/{second['eid']}", headers=admin)


@pytest.mark.parametrize("method, url, body, status", [
    ("GET", "/api/is_interpreted_as/abc", None, 422),
    ("GET", "/api/is_interpreted_as?limit=0", None, 422),
    ("POST", "/api/is_interpreted_as", [1], 422),
    ("POST", "/api/is_interpreted_as", {"eid_from": "one"}, 422),
    ("POST", "/api/is_interpreted_as", {"eid_from": True}, 422),
    ("POST", "/api/is_interpreted_as", {"eid_from": None}, 422),
    ("POST", "/api/is_interpreted_as", {"eid_from": 2.5}, 422),
    ("POST", "/api/is_interpreted_as", {}, 409),  # the link's ends are required
    ("PATCH", "/api/is_interpreted_as/123456", {}, 404),
    ("DELETE", "/api/is_interpreted_as/123456", None, 404),
    ("PUT", "/api/is_interpreted_as/1", {}, 405),
])
def test_bad_requests(client, tokens, method, url, body, status):
    response = client.request(method, url, json=body, headers=tokens["admin"])
    assert response.status_code == status, response.text


def test_a_number_without_a_fraction_is_an_integer(client, tokens, chat_and_sentences):
    """The document says integer, and JSON Schema counts 2.0 as one."""
    chat, (s1, _) = chat_and_sentences
    created = client.post("/api/has_nl_sentence", json={"eid_from": float(chat), "eid_to": float(s1)},
                          headers=tokens["admin"])
    assert created.status_code == 201, created.text
    record = created.json()
    assert (record["eid_from"], record["eid_to"]) == (chat, s1) and type(record["eid_to"]) is int
    client.delete(f"/api/has_nl_sentence/{record['eid']}", headers=tokens["admin"])


def test_searching_is_a_bound_parameter(client, tokens):
    response = client.get("/api/connects_via_db_connection", params={"q": "' OR 1=1 --"}, headers=tokens["user"])
    assert response.status_code == 200 and response.json() == {"data": [], "total": 0}


def test_secret_columns_never_leave_the_server(host, tokens):
    from fastapi import FastAPI
    from fastapi.testclient import TestClient

    from corvane_framework import auth
    from corvane_framework.crud import create_crud_router
    from kestrum.modules.nlp.models import DbConnector

    app = FastAPI()
    app.add_middleware(auth.AuthMiddleware)
    router = create_crud_router(DbConnector)
    app.include_router(router)
    with TestClient(app, headers=tokens["admin"]) as client:
        created = client.post("/dw_dbconnector", json={"database_alias": "crm", "database_password": "s3cret"}).json()
        assert "database_password" not in created and created["database_alias"] == "crm"
        listed = client.get("/dw_dbconnector?q=crm").text
        assert "s3cret" not in listed and "enc:v1" not in listed and "database_password" not in listed
        assert client.get("/dw_dbconnector?q=s3cret").json()["total"] == 0
    assert [r.name for r in router.routes] == ["list_dw_dbconnector", "create_dw_dbconnector", "read_dw_dbconnector",
                                               "update_dw_dbconnector", "delete_dw_dbconnector"]


def test_server_set_columns_are_not_assigned_by_a_body(host, tokens):
    """The creation date and the dw_ stamps (the asker among them) are the server's: a create or an
    update that names them leaves them as the server set them, and the documented bodies omit them."""
    from fastapi import FastAPI
    from fastapi.testclient import TestClient

    from corvane_framework import auth
    from corvane_framework.crud import create_crud_router
    from kestrum.modules.nlp.models import NLSentence

    app = FastAPI()
    app.add_middleware(auth.AuthMiddleware)
    app.include_router(create_crud_router(NLSentence))
    forged = {"dw_user_who_asked": "mallory", "creation_date": "2001-01-01T00:00:00"}
    with TestClient(app, headers=tokens["admin"]) as client:
        created = client.post("/dw_nlsentence", json={"nl_sentence": "count the orders", **forged})
        assert created.status_code == 201, created.text
        record = created.json()
        assert record["dw_user_who_asked"] is None and not record["creation_date"].startswith("2001")
        updated = client.patch(f"/dw_nlsentence/{record['eid']}", json={"nl_sentence_name": "n", **forged}).json()
        assert (updated["nl_sentence_name"], updated["dw_user_who_asked"], updated["creation_date"]) == \
            ("n", None, record["creation_date"])
        client.delete(f"/dw_nlsentence/{record['eid']}")
        schemas = client.get("/openapi.json").json()["paths"]["/dw_nlsentence"]["post"]["requestBody"]
    properties = schemas["content"]["application/json"]["schema"]["properties"]
    assert "nl_sentence" in properties and not set(forged) & set(properties)
