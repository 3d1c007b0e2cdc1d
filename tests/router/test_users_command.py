"""The operator's users command: add a user with a role, set its password, give and take roles, remove it;
passwords come from the prompt or standard input, never from the command line."""
import io
import subprocess
import sys

import pytest
import sqlalchemy as sa


class Stdin(io.StringIO):
    def __init__(self, text, tty=False):
        super().__init__(text)
        self._tty = tty

    def isatty(self):
        return self._tty


@pytest.fixture
def users_db(tmp_path, monkeypatch):
    url = f"sqlite:///{tmp_path / 'host.db'}"
    monkeypatch.setenv("CORVANE_DATABASE_URL", url)
    engine = sa.create_engine(url)
    yield engine
    engine.dispose()


def run(*argv, stdin=""):
    from corvane_framework import users

    out = io.StringIO()
    code = users.main(list(argv), stdin=Stdin(stdin), out=out)
    return code, out.getvalue()


def test_add_passwd_roles_and_remove(users_db, capsys):
    from corvane_framework import auth, users

    assert run("add", "alice", "--role", "Admin", stdin="correct horse\n")[0] == 0
    assert auth.authenticate(users_db, "alice", "correct horse") == {"username": "alice", "roles": ["Admin"]}
    assert run("add", "alice", stdin="again\n")[0] == 1
    assert "exists already" in capsys.readouterr().err

    assert run("passwd", "alice", stdin="battery staple\n")[0] == 0
    assert auth.authenticate(users_db, "alice", "correct horse") is None
    assert auth.authenticate(users_db, "alice", "battery staple")["roles"] == ["Admin"]

    assert run("grant", "alice", "Reader")[0] == 0
    assert run("grant", "alice", "Reader")[0] == 0  # given once
    assert run("revoke", "alice", "Admin")[0] == 0
    assert auth.authenticate(users_db, "alice", "battery staple")["roles"] == ["Reader"]
    assert run("list")[1] == "alice\tReader\n"

    assert run("remove", "alice")[0] == 0
    assert auth.authenticate(users_db, "alice", "battery staple") is None
    for command in (("remove", "alice"), ("passwd", "alice"), ("grant", "alice", "Admin")):
        assert run(*command, stdin="x\n")[0] == 1
    assert capsys.readouterr().err.count("there is no user 'alice'") == 3


@pytest.mark.parametrize("argv, stdin, tty, message", [
    (("add", "bob"), "\n", False, "the password is empty"),
    (("add", " bob"), "pw\n", False, "a user name is 1 to 150 characters"),
    (("add", "b" * 151), "pw\n", False, "a user name is 1 to 150 characters"),
])
def test_bad_input_is_refused_and_nothing_is_stored(users_db, capsys, argv, stdin, tty, message):
    from corvane_framework import users

    assert run(*argv, stdin=stdin)[0] == 1
    assert message in capsys.readouterr().err
    assert users.list_users(users_db) == []


def test_the_prompt_asks_twice_and_the_command_line_takes_no_password(users_db):
    from corvane_framework import users

    answers = iter(["one", "two"])
    with pytest.raises(users.UsersError, match="differ"):
        users.read_password(Stdin("", tty=True), prompt=lambda _: next(answers))
    assert users.read_password(Stdin("", tty=True), prompt=lambda _: "same") == "same"
    with pytest.raises(SystemExit):
        users.main(["add", "carol", "--password", "secret"], stdin=Stdin("pw\n"))


def test_the_module_runs_as_a_command(users_db, tmp_path):
    done = subprocess.run([sys.executable, "-m", "corvane_framework.users", "add", "dora", "--role", "Admin"],
                          input="s3cret pass\n", capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "s3cret" not in done.stdout + done.stderr
    from corvane_framework import auth

    assert auth.authenticate(users_db, "dora", "s3cret pass")["roles"] == ["Admin"]


def test_a_user_added_logs_in_and_loses_its_session_when_removed_or_changed(users_db, monkeypatch):
    from fastapi import FastAPI
    from fastapi.testclient import TestClient

    from corvane_framework import auth

    monkeypatch.setenv("AUTH_SECRET", "users-command-tests-signing-key-of-32-bytes")
    monkeypatch.delenv("CORVANE_AUTH_DISABLED", raising=False)
    app = FastAPI()
    app.add_middleware(auth.AuthMiddleware, engine_getter=lambda: users_db)
    auth.add_login_routes(app, lambda: users_db)

    @app.get("/page")
    def page():
        return {"user": auth.current_user()["username"]}

    def signed_in(client, name, password):
        client.cookies.clear()
        login = client.post("/login", data={"username": name, "password": password}, follow_redirects=False)
        assert login.status_code == 303, login.text
        return {"Cookie": f"{auth.COOKIE_NAME}={login.cookies[auth.COOKIE_NAME]}"}

    def reads(client, cookie):
        client.cookies.clear()
        return client.get("/page", headers=cookie, follow_redirects=False).status_code == 200

    assert run("add", "erin", "--role", "Admin", stdin="first pass\n")[0] == 0
    assert run("add", "fred", stdin="fred pass\n")[0] == 0
    with TestClient(app) as client:
        erin, fred = signed_in(client, "erin", "first pass"), signed_in(client, "fred", "fred pass")
        assert reads(client, erin) and reads(client, fred)
        assert run("revoke", "erin", "Admin")[0] == 0  # a role taken: the sessions before it end
        assert not reads(client, erin) and reads(client, fred)
        erin = signed_in(client, "erin", "first pass")
        assert run("passwd", "erin", stdin="second pass\n")[0] == 0  # a new password: likewise
        assert not reads(client, erin)
        erin = signed_in(client, "erin", "second pass")
        assert run("remove", "erin")[0] == 0
        assert not reads(client, erin) and reads(client, fred)
