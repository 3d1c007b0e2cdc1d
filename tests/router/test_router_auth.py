"""The host's login: users with scrypt hashes outside the ORM registry, signed session tokens, the
middleware's answers to anonymous requests, the login page and the creator rule of `can_write`."""
import datetime as dt

import pytest
import sqlalchemy as sa


@pytest.fixture
def alice(host, tokens):
    """The users of `tokens` with passwords: alice (Admin) and bob (Reader)."""
    from corvane_framework import auth

    for name, password in (("alice", "correct horse"), ("bob", "battery staple")):
        with host.begin() as conn:
            conn.execute(auth.users_table.update().where(auth.users_table.c.username == name)
                         .values(password_hash=auth.hash_password(password)))
    return host


def test_passwords_are_scrypt_hashes_and_verify():
    from corvane_framework import auth

    stored = auth.hash_password("s3cret")
    assert stored.startswith("scrypt$") and "s3cret" not in stored
    assert stored != auth.hash_password("s3cret")  # salted
    assert auth.verify_password("s3cret", stored)
    assert not auth.verify_password("S3cret", stored)
    for broken in ("", "plain", "bcrypt$1$2$3$4$5", "scrypt$x$8$1$AAAA$AAAA"):
        assert not auth.verify_password("s3cret", broken)


def test_users_stay_out_of_the_orm_registry(alice):
    from corvane_framework import auth
    from corvane_framework.orm import SQLModel
    from kestrum.modules.nlp.platform.tamberl import dw_obtain_model_by_name

    assert "corvane_users" not in SQLModel.metadata.tables
    assert all(m.local_table.name != "corvane_users" for m in SQLModel._registry.mappers)
    assert dw_obtain_model_by_name("corvane_users") is None
    assert auth.authenticate(alice, "alice", "correct horse") == {"username": "alice", "roles": ["Admin"]}
    assert auth.authenticate(alice, "alice", "wrong") is None
    assert auth.authenticate(alice, "nobody", "correct horse") is None


def test_tokens_carry_the_user_and_refuse_tampering(tokens, monkeypatch):
    import jwt

    from corvane_framework import auth

    token = auth.mint_token("carol", ["Admin", "Reader"])
    claims = jwt.decode(token, options={"verify_signature": False})
    assert claims["sub"] == claims["username"] == "carol" and claims["roles"] == ["Admin", "Reader"]
    assert {"exp", "iat"} <= set(claims)
    assert auth.decode_token(token) == {"username": "carol", "roles": ["Admin", "Reader"]}
    expired = jwt.encode({"sub": "carol", "username": "carol", "roles": ["Admin"],
                          "exp": dt.datetime.now(dt.timezone.utc) - dt.timedelta(seconds=5)},
                         auth.auth_secret(), algorithm="HS256")
    foreign = jwt.encode({"sub": "carol", "roles": ["Admin"], "exp": dt.datetime.now(dt.timezone.utc)
                          + dt.timedelta(hours=1)}, "another-key-of-thirty-two-bytes-or-more", algorithm="HS256")
    unsigned = jwt.encode({"sub": "carol", "roles": ["Admin"], "exp": 4102444800}, None, algorithm="none")
    no_expiry = jwt.encode({"sub": "carol", "roles": ["Admin"]}, auth.auth_secret(), algorithm="HS256")
    for bad in (expired, foreign, unsigned, no_expiry, token[:-3] + "AAA", "garbage"):
        assert auth.decode_token(bad) is None


def test_a_missing_signing_key_is_made_once_and_logged(monkeypatch, dw_log):
    from corvane_framework import auth

    monkeypatch.delenv("AUTH_SECRET", raising=False)
    monkeypatch.setattr(auth, "dw_log", dw_log)
    first = auth.auth_secret()
    assert len(first) >= 32 and auth.auth_secret() == first
    import os

    assert os.environ["AUTH_SECRET"] == first
    assert len(dw_log.calls) == 1 and first not in repr(dw_log.calls)


@pytest.mark.parametrize("path, status", [
    ("/api/arvell", 401), ("/api", 401), ("/page", 303), ("/page?x=1", 303),
    ("/health", 200), ("/login", 200), ("/ext/widget.js", 404), ("/apixyz", 303),
])
def test_anonymous_requests(client, path, status):
    response = client.get(path, follow_redirects=False)
    assert response.status_code == status
    if status == 303:
        assert response.headers["location"].startswith("/login?next=%2F")


def test_login_with_the_form_sets_a_session_cookie(client, alice):
    page = client.get("/login?next=/page")
    assert 'name="password"' in page.text and 'value="/page"' in page.text
    refused = client.post("/login", data={"username": "alice", "password": "nope", "next": "/page"},
                          follow_redirects=False)
    assert refused.status_code == 401 and "Invalid user name or password" in refused.text
    response = client.post("/login", data={"username": "alice", "password": "correct horse", "next": "/page"},
                           follow_redirects=False)
    assert response.status_code == 303 and response.headers["location"] == "/page"
    cookie = response.headers["set-cookie"]
    assert cookie.startswith("corvane_session=") and "HttpOnly" in cookie and "SameSite=lax" in cookie
    assert client.get("/page").json() == {"page": True}
    own = {"Origin": "http://testserver"}  # what a browser sends from the app's own page
    assert client.post("/api/api-tools/refresh", headers=own).status_code == 501  # alice is an Admin
    client.post("/logout", headers=own)
    assert client.get("/api/arvell").status_code == 401


@pytest.mark.parametrize("next_url", ["//evil.example/x", "https://evil.example/", "javascript:alert(1)", "/\\evil"])
def test_login_never_redirects_off_site(client, alice, next_url):
    response = client.post("/login", data={"username": "bob", "password": "battery staple", "next": next_url},
                           follow_redirects=False)
    assert response.headers["location"] == "/"


def test_login_with_json_answers_a_bearer_token(client, alice):
    response = client.post("/login", json={"username": "bob", "password": "battery staple"})
    token = response.json()["access_token"]
    assert response.json()["token_type"] == "bearer"
    headers = {"Authorization": f"Bearer {token}"}
    assert client.get("/api/nlchat/1/scope", headers=headers).status_code == 501
    assert client.post("/api/api-tools/refresh", headers=headers).status_code == 403
    assert client.post("/login", json={"username": "bob", "password": "x"}).status_code == 401
    assert client.post("/login", json=["bob"]).status_code == 400


def test_the_middleware_sets_the_user_for_the_handler(client, tokens, pelmar):
    from corvane_framework import auth

    seen = {}

    def implementation(**kwargs):
        seen["state"] = kwargs["request"].state.user
        seen["context"] = auth.current_user_var.get()
        return {}

    pelmar._register_handler("get_nlsentence_chart", implementation)
    try:
        assert client.get("/api/nlsentence/1/chart", headers=tokens["user"]).status_code == 200
    finally:
        pelmar._register_handler("get_nlsentence_chart", None)
    assert seen == {"state": {"username": "bob", "roles": ["Reader"]}, "context": {"username": "bob",
                                                                                   "roles": ["Reader"]}}
    assert auth.current_user_var.get() is None


def test_can_write_admins_and_creators(host):
    from corvane_framework import auth
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLChat

    reset = auth.current_user_var.set({"username": "bob", "roles": []})
    try:
        with Session(host, expire_on_commit=False) as session:
            chat = NLChat(nl_chat_name="bob's")
            session.add(chat)
            session.commit()
            creator = session.execute(sa.text("SELECT creator FROM entities WHERE eid = :e"), {"e": chat.eid}).scalar()
            assert creator == "bob"
            assert auth.can_write(chat)
    finally:
        auth.current_user_var.reset(reset)
    from kestrum.modules.nlp.models import has_nl_sentence

    link = has_nl_sentence(eid=chat.eid, eid_from=chat.eid, eid_to=chat.eid)  # its own id, not an entity's
    for user, record, allowed in [({"username": "carol", "roles": []}, chat, False),
                                  ({"username": "carol", "roles": ["Admin"]}, chat, True),
                                  (None, chat, False),
                                  ({"username": "bob", "roles": []}, link, False),
                                  ({"username": "bob", "roles": ["Admin"]}, link, True)]:
        reset = auth.current_user_var.set(user)
        try:
            assert auth.can_write(record) is allowed
        finally:
            auth.current_user_var.reset(reset)


def test_seed_admin_once(tmp_path, monkeypatch, capsys):
    from corvane_framework import auth

    engine = sa.create_engine(f"sqlite:///{tmp_path / 'users.db'}")
    monkeypatch.delenv("CORVANE_ADMIN_PASSWORD", raising=False)
    auth.seed_admin(engine)
    printed = capsys.readouterr().out
    password = printed.split("password ")[1].split(" ")[0]
    assert auth.authenticate(engine, "admin", password) == {"username": "admin", "roles": ["Admin"]}
    monkeypatch.setenv("CORVANE_ADMIN_PASSWORD", "chosen")
    auth.seed_admin(engine)  # users exist: nothing changes, nothing printed
    assert capsys.readouterr().out == "" and auth.authenticate(engine, "admin", "chosen") is None
    other = sa.create_engine(f"sqlite:///{tmp_path / 'users2.db'}")
    auth.seed_admin(other)
    assert capsys.readouterr().out == "" and auth.authenticate(other, "admin", "chosen") is not None


def test_an_entities_table_from_before_gains_its_creator_column(tmp_path):
    from corvane_framework.models import ensure_entities_creator_column

    engine = sa.create_engine(f"sqlite:///{tmp_path / 'old.db'}")
    with engine.begin() as conn:
        conn.execute(sa.text("CREATE TABLE entities (eid INTEGER PRIMARY KEY, type VARCHAR(128) NOT NULL)"))
        conn.execute(sa.text("INSERT INTO entities (type) VALUES ('NLChat')"))
    ensure_entities_creator_column(engine)
    ensure_entities_creator_column(engine)  # once only
    with engine.connect() as conn:
        assert conn.execute(sa.text("SELECT eid, type, creator FROM entities")).all() == [(1, "NLChat", None)]


@pytest.mark.parametrize("value, warned", [("1", True), ("True", True), ("yes", False)])
def test_the_development_switch_is_announced_at_start(monkeypatch, dw_log, tokens, value, warned):
    from corvane_framework import auth

    monkeypatch.setattr(auth, "dw_log", dw_log)
    monkeypatch.setenv("CORVANE_AUTH_DISABLED", value)
    auth.AuthMiddleware(lambda scope, receive, send: None)
    assert any("CORVANE_AUTH_DISABLED" in str(call) for call in dw_log.calls) == warned


# ---- tokens end with their user's sessions --------------------------------------------------------


def _login_cookie(client, username, password):
    response = client.post("/login", data={"username": username, "password": password}, follow_redirects=False)
    assert response.status_code == 303
    client.cookies.clear()
    return {"Cookie": f"corvane_session={response.cookies['corvane_session']}"}


@pytest.mark.parametrize("change", ["logout", "deletion", "role change"])
def test_a_change_of_the_user_ends_its_earlier_cookies_and_tokens(client, alice, change):
    from corvane_framework import auth

    cookie = _login_cookie(client, "alice", "correct horse")
    bearer = {"Authorization": "Bearer " + client.post(
        "/login", json={"username": "alice", "password": "correct horse"}).json()["access_token"]}
    other = _login_cookie(client, "bob", "battery staple")
    for headers in (cookie, bearer, other):
        assert client.get("/page", headers=headers, follow_redirects=False).status_code == 200
    if change == "logout":
        assert client.post("/logout", headers={**cookie, "Origin": "http://testserver"},
                           follow_redirects=False).status_code == 303
    elif change == "deletion":
        auth.delete_user(alice, "alice")
    else:
        auth.set_user_roles(alice, "alice", ["Reader"])
    for headers in (cookie, bearer):
        assert client.get("/api/arvell", headers=headers).status_code == 401
        assert client.get("/page", headers=headers, follow_redirects=False).status_code == 303
    assert client.get("/page", headers=other, follow_redirects=False).status_code == 200  # bob's go on
    if change != "deletion":  # a new login works again, with the roles stored now
        fresh = _login_cookie(client, "alice", "correct horse")
        assert client.get("/page", headers=fresh, follow_redirects=False).status_code == 200


def test_tokens_carry_the_roles_stored_now(client, alice, tokens):
    """A role changed in the table itself (not through set_user_roles) ends the tokens with the old
    roles; a token for a name that is not stored passes nowhere, whatever roles it claims."""
    from corvane_framework import auth

    with alice.begin() as conn:
        conn.execute(auth.users_table.update().where(auth.users_table.c.username == "bob")
                     .values(roles='["Admin"]'))
    assert client.post("/api/api-tools/refresh", headers=tokens["user"]).status_code == 401
    assert client.post("/api/api-tools/refresh", headers=tokens["admin"]).status_code == 501
    ghost = {"Authorization": "Bearer " + auth.mint_token("ghost", ["Admin"])}
    assert client.get("/api/arvell", headers=ghost).status_code == 401
    stale = {"Authorization": "Bearer " + auth.mint_token("alice", ["Admin"])}  # no generation
    assert client.get("/api/arvell", headers=stale).status_code == 401


# ---- writes authenticated by the cookie come from the app's own pages ------------------------------


@pytest.mark.parametrize("headers, allowed", [
    ({}, False),
    ({"Origin": "http://127.0.0.1:9"}, False),                # another port of the same host
    ({"Origin": "null"}, False),
    ({"Sec-Fetch-Site": "same-site"}, False),
    ({"Origin": "http://testserver"}, True),
    ({"Sec-Fetch-Site": "same-origin"}, True),
    ({"X-CSRF-Token": "wrong"}, False),
    ({"X-CSRF-Token": "SESSION"}, True),
    ({"Origin": "http://127.0.0.1:9", "X-CSRF-Token": "SESSION"}, True),
])
def test_cookie_writes_need_the_apps_origin_or_the_session_form_token(client, alice, tokens, headers, allowed):
    from corvane_framework import auth

    cookie = _login_cookie(client, "alice", "correct horse")
    session_token = cookie["Cookie"].split("=", 1)[1]
    headers = {k: (auth.csrf_token(session_token) if v == "SESSION" else v) for k, v in headers.items()}
    response = client.post("/api/api-tools/refresh", headers={**cookie, **headers})
    assert response.status_code == (501 if allowed else 403)
    # reads are not concerned, nor a Bearer token, which no browser sends on its own
    assert client.get("/page", headers={**cookie, **headers}).status_code == 200
    assert client.post("/api/api-tools/refresh", headers={**tokens["admin"], **headers}).status_code == 501


def test_a_cookie_form_post_carries_its_token_in_a_field(client, alice, tokens):
    from corvane_framework import auth

    cookie = _login_cookie(client, "alice", "correct horse")
    token = auth.csrf_token(cookie["Cookie"].split("=", 1)[1])
    form = {**cookie, "Content-Type": "application/x-www-form-urlencoded"}
    assert client.post("/logout", headers=form, content="csrf_token=nope", follow_redirects=False).status_code == 403
    assert client.get("/page", headers=cookie, follow_redirects=False).status_code == 200  # not logged out
    assert client.post("/logout", headers=form, content=f"csrf_token={token}",
                       follow_redirects=False).status_code == 303
    assert client.get("/page", headers=cookie, follow_redirects=False).status_code == 303
    assert client.get("/api/arvell", headers=tokens["user"]).status_code != 401  # bob's token goes on
