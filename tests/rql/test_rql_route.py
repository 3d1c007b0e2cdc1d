"""GET /dbquery/{item_id}/convert behind the host's login: its declaration, the admin's conversion, the
answers to bad input, and the host app with and without the module."""
from __future__ import annotations

from auth_support import bearer
import sys
import types

import pytest

from rql_support import CONVERTED, Q, make_answer, stored_fields

SECRET = "rql-route-tests-signing-key-long-enough-for-hs256"


@pytest.fixture(scope="module")
def tokens():
    from corvane_framework import auth

    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("AUTH_SECRET", SECRET)
        mp.delenv("CORVANE_AUTH_DISABLED", raising=False)
        yield {"admin": bearer("alice", ["Admin"]),
               "user": bearer("bob", ["Reader"])}


@pytest.fixture(scope="module")
def client(brastel, tokens):
    from fastapi import FastAPI
    from fastapi.testclient import TestClient

    from corvane_framework import auth
    from corvane_framework import db as host_db

    app = FastAPI()
    app.add_middleware(auth.AuthMiddleware)
    auth.add_login_routes(app, host_db.get_engine)
    app.include_router(brastel.router, prefix="")
    with TestClient(app) as c:
        yield c


@pytest.fixture
def stored(sqlite_host):
    """An NL Answer waiting for conversion, in the host database the route reaches at request time."""
    from corvane_framework.orm import Session

    with Session(sqlite_host) as session:
        record = make_answer(session, "Any X, N ORDERBY N WHERE X is Person, X name N, X age >= 30")
        return record.eid


def reload(eid):
    from corvane_framework import db as host_db
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLAnswer

    with Session(host_db.get_engine()) as session:
        return stored_fields(session.get(NLAnswer, eid))


def test_route_declaration(brastel):
    import inspect

    [route] = [r for r in brastel.router.routes if r.path == "/dbquery/{item_id}/convert"]
    assert route.methods == {"GET"} and route.tags == ["custom"]
    assert [d.dependency for d in route.dependencies] == [brastel.require_admin]
    signature = inspect.signature(brastel.dbquery_converter_view)
    assert [(p.name, p.annotation, p.default) for p in signature.parameters.values()] == [
        ("item_id", int, inspect.Parameter.empty), ("conversion_method", str, "direct syntax conversion")]


def test_admin_converts_and_gets_the_report(client, tokens, stored):
    response = client.get(f"/dbquery/{stored}/convert", headers=tokens["admin"])
    assert response.status_code == 200
    body = response.json()
    assert list(body) == ["html"] and "<h2>Re-formated RQL as SQL:</h2>" in body["html"]
    sql, dialect, status, description, sentence = reload(stored)
    assert (dialect, status, sentence) == ("SQL", CONVERTED, "")
    assert sql.startswith("SELECT X.cw_eid as X , X.name as N ")
    again = client.get(f"/dbquery/{stored}/convert", headers=tokens["admin"])
    assert again.json() == {"html": "<div>Query string already created</div><br>"}


@pytest.mark.parametrize("url, status, detail", [
    ("/dbquery/999999/convert", 404, "NLAnswer not found"),
    # Ids beyond the key column's range name no record (the driver would fail on them).
    (f"/dbquery/{2**64}/convert", 404, "NLAnswer not found"),
    (f"/dbquery/{-2**63 - 1}/convert", 404, "NLAnswer not found"),
    ("/dbquery/{eid}/convert?conversion_method=sql", 400, "Unknown conversion method: 'sql'"),
    ("/dbquery/abc/convert", 422, None),
])
def test_bad_input(client, tokens, stored, url, status, detail):
    before = reload(stored)
    response = client.get(url.format(eid=stored), headers=tokens["admin"])
    assert response.status_code == status
    if detail:
        assert response.json()["detail"].startswith(detail)
    assert reload(stored) == before


def test_a_refused_conversion_answers_400_with_its_message(client, tokens, sqlite_host):
    from corvane_framework.orm import Session

    with Session(sqlite_host) as session:
        eid = make_answer(session, f"SET X name {Q}Bob{Q} WHERE X is Person, X nmae {Q}Robert{Q}").eid
    before = reload(eid)
    response = client.get(f"/dbquery/{eid}/convert", headers=tokens["admin"])
    assert response.status_code == 400
    assert "nmae' is no attribute of Person" in response.json()["detail"]
    assert reload(eid) == before


def test_other_errors_reach_the_host_with_nothing_committed(brastel, client, tokens, stored, monkeypatch):
    def failing(record, session, conversion_method):
        record.db_query_string = "changed"
        raise RuntimeError("boom")

    monkeypatch.setattr(brastel, "convert_rql_to_sql_query", failing)
    before = reload(stored)
    with pytest.raises(RuntimeError, match="boom"):
        client.get(f"/dbquery/{stored}/convert", headers=tokens["admin"])
    assert reload(stored) == before


@pytest.mark.parametrize("who, status", [(None, 303), ("user", 403)])
def test_only_admins_convert(client, tokens, stored, who, status):
    before = reload(stored)
    response = client.get(f"/dbquery/{stored}/convert", headers=tokens[who] if who else {}, follow_redirects=False)
    assert response.status_code == status
    if status == 303:
        assert response.headers["location"].startswith("/login")
    assert reload(stored) == before


def test_the_engine_is_read_at_each_request(brastel, client, tokens, tmp_path):
    from sqlalchemy import create_engine

    import corvane_framework.db as host_db
    from corvane_framework.orm import Session
    from rql_support import prepare_host

    engine = create_engine(f"sqlite:///{tmp_path / 'later.db'}")
    prepare_host(engine)
    previous = host_db._engine
    host_db.set_engine(engine)
    try:
        with Session(engine) as session:
            eid = make_answer(session, "Any X WHERE X is Company").eid
        assert client.get(f"/dbquery/{eid}/convert", headers=tokens["admin"]).status_code == 200
        assert reload(eid)[1] == "SQL"
    finally:
        host_db.set_engine(previous)
        engine.dispose()


def dbquery_paths(app) -> list[str]:
    paths = []
    for route in app.routes:
        inner = getattr(route, "original_router", None)
        for r in (inner.routes if inner is not None else [route]):
            if getattr(r, "path", "").startswith("/dbquery"):
                paths.append(r.path)
    return paths


@pytest.mark.parametrize("stand_in", [None, "empty"])
def test_host_app_without_the_built_module(monkeypatch, tmp_path, stand_in):
    """Missing, or present only as its source folder (an empty namespace), the module adds no route."""
    from hidden_modules import hide_module

    name = "kestrum.modules.nlp.views.brastel"
    if stand_in is None:
        hide_module(monkeypatch, name)
    else:
        monkeypatch.setitem(sys.modules, name, types.ModuleType(name))
    from corvane_framework.app import create_app

    app = create_app(f"sqlite:///{tmp_path / 'app.db'}", seed=False)
    assert dbquery_paths(app) == []


def test_host_app_with_the_module(tmp_path):
    from corvane_framework.app import create_app

    app = create_app(f"sqlite:///{tmp_path / 'app.db'}", seed=False)
    assert dbquery_paths(app) == ["/dbquery/{item_id}/convert"]


def test_loading_leaves_the_answering_pipeline_to_the_host_start_up():
    """The host includes the router before it loads the answering deliverables at start-up."""
    import os
    import subprocess
    from pathlib import Path

    repo = Path(__file__).resolve().parents[2]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(repo / "src"), str(repo / "src" / "layers"), env.get("PYTHONPATH", "")])
    script = ("import sys\nimport kestrum.modules.nlp.views.brastel as b\n"
              "quavel = 'kestrum.modules.nlp.nlp_chat_logic.quavel'\n"
              "assert quavel not in sys.modules\n"
              "assert callable(b.parse_and_execute_actions_for_all_sentences) and quavel in sys.modules\n"
              "assert isinstance(b.regex.compile('x'), b.regex.Pattern)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
