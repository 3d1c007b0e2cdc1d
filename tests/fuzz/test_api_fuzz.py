"""The running host app under schemathesis: every operation of its OpenAPI document, logged in as the
seeded admin, through the examples and fuzzing phases with a fixed seed; no request may get a server
error. Operations whose handler has not landed yet answer 501 by design and are left out. The host
database is SQLite, and PostgreSQL and MariaDB with fewer examples (their ranges and texts differ)."""
from __future__ import annotations

import collections
import re

import pytest

schemathesis = pytest.importorskip("schemathesis")

ADMIN_PASSWORD = "fuzz-admin-password"
SEED = 20261218
# Examples per operation of the fuzzing phase, by host database: each run stays under a minute.
MAX_EXAMPLES = {"sqlite": 25, "postgres": 10, "mariadb": 10}


@pytest.fixture(scope="module", params=list(MAX_EXAMPLES))
def running_app(tmp_path_factory, request):
    """The host app started on a host database of its own (sample domain and sample chat seeded), its
    settings in a working directory of its own; yields the app, a logged-in admin's session cookie and
    the backend."""
    import uuid

    from fastapi.testclient import TestClient

    from corvane_framework import auth
    from corvane_framework import db as host_db
    from corvane_framework.app import create_app

    root = tmp_path_factory.mktemp("fuzz")
    work = root / "work"
    work.mkdir()
    (work / "dw_config.ini").write_text("[nlp]\nenable_nlp_using_external_libraries = false\n", encoding="utf-8")
    previous_engine = host_db._engine
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(work)
        mp.setenv("AUTH_SECRET", "fuzz-tests-signing-key-long-enough-for-hs256")
        mp.setenv("CORVANE_ADMIN_PASSWORD", ADMIN_PASSWORD)
        for name in ("CORVANE_AUTH_DISABLED", "LLM_PROVIDER", "CORVANE_NLP_ANSWER_VIA_LLM"):
            mp.delenv(name, raising=False)
        if request.param == "sqlite":
            url = f"sqlite:///{root / 'host.db'}"
        else:
            url = request.getfixturevalue(f"{request.param}_server").create_database(
                f"test_fuzz_{uuid.uuid4().hex[:10]}")
        app = create_app(url, seed_chat=True)
        try:
            with TestClient(app, raise_server_exceptions=False) as client:
                login = client.post("/login", data={"username": "admin", "password": ADMIN_PASSWORD},
                                    follow_redirects=False)
                assert login.status_code == 303, login.text
                cookie = login.cookies[auth.COOKIE_NAME]
                yield app, {"Cookie": f"{auth.COOKIE_NAME}={cookie}"}, request.param
        finally:
            host_db.get_engine().dispose()
            host_db.set_engine(previous_engine)


def _pending_operations() -> list[str]:
    """The "METHOD /path" labels of the engine's routes whose handler answers 501 until it lands."""
    from fastapi.routing import APIRoute

    import kestrum.modules.nlp.pelmar as pelmar
    from corvane_framework.app import OPTIONAL_ROUTERS

    (prefix,) = [prefix for module, _, prefix in OPTIONAL_ROUTERS if module == pelmar.__name__]
    pending = set(pelmar._pending_handlers())
    # The document names a path parameter without its converter ("{tool_key:path}" is "{tool_key}").
    return [f"{method} {prefix}{re.sub(r':[a-z]+}', '}', route.path)}" for route in pelmar.router.routes
            if isinstance(route, APIRoute) and route.name in pending for method in route.methods]


@pytest.fixture(scope="module")
def api_schema(running_app):
    from schemathesis.config import SchemathesisConfig

    app, headers, backend = running_app
    config = SchemathesisConfig.from_dict({
        "seed": SEED,
        "headers": headers,
        "generation": {"max-examples": MAX_EXAMPLES[backend], "deterministic": True, "database": "none"},
        "phases": {"examples": {"enabled": True}, "fuzzing": {"enabled": True},
                   "coverage": {"enabled": False}, "stateful": {"enabled": False}},
        "checks": {"enabled": False, "not_a_server_error": {"enabled": True}},
    })
    schema = schemathesis.openapi.from_asgi("/openapi.json", app, config=config, headers=headers)
    pending = _pending_operations()
    return schema.exclude(name=pending) if pending else schema


def _server_errors(schema) -> tuple[dict[str, list[str]], int, set[str]]:
    """Runs schemathesis' engine over the schema: the server errors it met by operation (each as the
    request and the start of the answer, or the exception the app raised), the number of requests and
    the operations that got one."""
    from schemathesis import engine
    from schemathesis.engine import events

    errors, requests, tested = collections.defaultdict(list), 0, set()
    for event in engine.from_schema(schema).execute():
        if isinstance(event, events.ScenarioFinished):
            if event.recorder.interactions:
                tested.add(event.recorder.label)
            for case_id, interaction in event.recorder.interactions.items():
                requests += 1
                response = interaction.response
                if response is not None and response.status_code >= 500:
                    case = event.recorder.cases[case_id].value
                    errors[event.recorder.label].append(
                        f"{response.status_code} {case.formatted_path} query={case.query}: {response.content[:300]!r}")
        elif isinstance(event, events.NonFatalError):
            errors[event.label].append(repr(event.value))
        elif isinstance(event, events.FatalError):
            errors["the run"].append(repr(event.exception))
    return errors, requests, tested


def test_no_operation_answers_a_server_error(api_schema):
    errors, requests, tested = _server_errors(api_schema)
    operations = {result.ok().label for result in api_schema.get_all_operations()}
    assert tested == operations and requests > 2 * len(operations)
    report = [f"{label}: {len(found)}x, first {found[0]}" for label, found in sorted(errors.items())]
    assert not errors, f"server errors in {requests} requests:\n" + "\n".join(report)
