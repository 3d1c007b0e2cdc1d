"""Who may call what: every route and CRUD route anonymously, as a user, as an Admin, with a
minted service token and under the development switch."""
import pytest

from router_expectations import ADMIN, CRUD_ROUTES, REQUIRED_QUERY, ROUTES, sample_url


def _requests():
    for n, method, path, handler, _tag, params in ROUTES:
        url = "/api" + sample_url(path)
        if n in REQUIRED_QUERY:
            url += "?" + REQUIRED_QUERY[n]
        has_body = any(p[1] == "body" for p in params)
        yield pytest.param(method, url, {} if has_body else None, n in ADMIN, id=f"route{n}")
    for method, path in CRUD_ROUTES:
        url = "/api" + sample_url(path)
        yield pytest.param(method, url, {} if method in ("POST", "PATCH") else None, method != "GET",
                           id=f"crud-{method}-{path}")


REQUESTS = list(_requests())


@pytest.mark.parametrize("method, url, body, admin_only", REQUESTS)
def test_every_route_checks_the_login_and_the_role(client, tokens, monkeypatch, method, url, body, admin_only):
    def call(headers=None):
        return client.request(method, url, json=body, headers=headers or {})

    anonymous = call()
    assert anonymous.status_code == 401
    assert anonymous.json() == {"detail": "Not authenticated"}
    assert anonymous.headers["www-authenticate"] == "Bearer"

    as_user = call(tokens["user"])
    if admin_only:
        assert as_user.status_code == 403 and as_user.json() == {"detail": "Admin role required"}
    else:
        assert as_user.status_code not in (401, 403)

    for headers in (tokens["admin"], tokens["service"]):
        assert call(headers).status_code not in (401, 403)

    monkeypatch.setenv("CORVANE_AUTH_DISABLED", "1")
    assert call().status_code not in (401, 403)


def test_pending_routes_answer_501_only_once_the_role_is_right(client, tokens):
    assert client.post("/api/api-tools/refresh", headers=tokens["user"]).status_code == 403
    assert client.post("/api/api-tools/refresh", headers=tokens["admin"]).status_code == 501
    assert client.get("/api/arvell", headers=tokens["admin"]).json() == {"detail": "Not implemented yet: list_arvell"}
    assert client.get("/api/nlchat/1/scope", headers=tokens["user"]).status_code == 501


def test_the_development_switch_signs_in_the_dev_admin(client, tokens, monkeypatch, recording):
    for value, on in [("1", True), ("true", True), ("True", True), ("TRUE", False), ("yes", False), ("0", False),
                      ("", False)]:
        monkeypatch.setenv("CORVANE_AUTH_DISABLED", value)
        response = client.get("/api/arvell")
        assert (response.status_code == 200) == on, value
    monkeypatch.setenv("CORVANE_AUTH_DISABLED", "1")
    # A real login still wins over the switch.
    assert client.get("/api/nlchat/1/scope", headers=tokens["user"]).status_code == 200
    assert client.get("/api/arvell", headers=tokens["user"]).status_code == 403
    assert client.post("/api/api-tools/refresh", headers=tokens["user"]).status_code == 403
