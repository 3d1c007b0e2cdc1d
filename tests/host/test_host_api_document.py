"""The host app's API document against what the app answers: a 405 names the methods of its path, a
body the declarations refuse is a 422 whatever its bytes, every route of an included router documents
the login and a busy database, and the generic CRUD routes document their statuses and the members of
their bodies."""
from auth_support import bearer
import pytest


@pytest.fixture(scope="module")
def app_client(tmp_path_factory):
    from fastapi.testclient import TestClient

    from corvane_framework import auth
    from corvane_framework import db as host_db
    from corvane_framework.app import create_app

    previous = host_db._engine
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("AUTH_SECRET", "host-tests-signing-key-of-32-bytes-or-more")
        mp.delenv("CORVANE_AUTH_DISABLED", raising=False)
        mp.chdir(tmp_path_factory.mktemp("work"))
        headers = bearer("tester", [auth.ADMIN_ROLE])
        url = f"sqlite:///{tmp_path_factory.mktemp('host') / 'app.db'}"
        try:
            with TestClient(create_app(url, seed=False), headers=headers) as client:
                yield client
        finally:
            host_db.get_engine().dispose()
            host_db.set_engine(previous)


@pytest.fixture(scope="module")
def document(app_client):
    return app_client.get("/openapi.json").json()


@pytest.mark.parametrize("method, path, allow", [
    ("OPTIONS", "/api/api-tools", "GET, POST"),             # two routes of one path
    ("OPTIONS", "/api/nlsentence/5", "DELETE, PATCH"),
    ("PUT", "/api/has_nl_sentence/1", "DELETE, GET, PATCH"),
    ("DELETE", "/api/arvell", "GET"),
    # A fixed path owns its requests ahead of the tool-key pattern that also covers it.
    ("OPTIONS", "/api/api-tools/bulk", "POST"),
    ("OPTIONS", "/api/api-tools/x/y", "DELETE, GET, PATCH, PUT"),
    ("OPTIONS", "/api/deterministic-plans/bulk", "POST"),
    ("POST", "/dbquery/3/convert", "GET"),                  # outside /api
])
def test_a_405_names_the_methods_of_its_path(app_client, document, method, path, allow):
    response = app_client.request(method, path)
    assert response.status_code == 405 and response.json() == {"detail": "Method Not Allowed"}
    assert response.headers["allow"] == allow


@pytest.mark.parametrize("content_type", ["text/plain", "application/octet-stream", "application/x-www-form-urlencoded"])
@pytest.mark.parametrize("path", ["/api/deterministic-plans", "/api/has_nl_sentence"])
def test_a_body_of_bytes_that_are_no_text_is_refused_as_invalid(app_client, path, content_type):
    response = app_client.post(path, content=b"\xea\xff", headers={"content-type": content_type})
    assert response.status_code == 422
    (error,) = response.json()["detail"]
    assert error["loc"] == ["body"] and error["input"] == "\ufffd\ufffd"


@pytest.mark.parametrize("path, method, login", [
    ("/api/nlchat/{nl_chat_eid}/custom_content", "get", "401"),
    ("/api/has_nl_sentence", "get", "401"),
    ("/dbquery/{item_id}/convert", "get", "303"),
])
def test_included_routes_document_the_login_and_a_busy_database(document, path, method, login):
    responses = document["paths"][path][method]["responses"]
    assert login in responses and "503" in responses
    assert "Retry-After" in responses["503"]["headers"]


@pytest.mark.parametrize("path, method, statuses", [
    ("/api/is_interpreted_as", "get", {"200", "401", "422", "503"}),
    ("/api/is_interpreted_as", "post", {"201", "400", "401", "403", "409", "422", "503"}),
    ("/api/is_interpreted_as/{id}", "get", {"200", "401", "404", "422", "503"}),
    ("/api/is_interpreted_as/{id}", "patch", {"200", "400", "401", "403", "404", "409", "422", "503"}),
    ("/api/is_interpreted_as/{id}", "delete", {"200", "401", "403", "404", "409", "422", "503"}),
])
def test_crud_routes_document_their_statuses(document, path, method, statuses):
    assert set(document["paths"][path][method]["responses"]) == statuses


def test_crud_bodies_name_the_columns_a_record_takes(document):
    def body(method, path):
        return document["paths"][path][method]["requestBody"]["content"]["application/json"]["schema"]

    link = {"type": "integer", "minimum": -2**31, "maximum": 2**31 - 1}
    created = body("post", "/api/has_nl_sentence")
    assert created["properties"] == {"eid_from": link, "eid_to": link}
    assert created["required"] == ["eid_from", "eid_to"]
    assert "required" not in body("patch", "/api/has_nl_sentence/{id}")
    own = document["paths"]["/api/has_nl_sentence"]["post"]["responses"]["422"]["content"]["application/json"]
    assert own["schema"]["anyOf"][1]["properties"] == {"detail": {"type": "string"}}
