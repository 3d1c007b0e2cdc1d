"""The running host app under schemathesis: every operation of its OpenAPI document, logged in as the
seeded admin and as a user without any role, through the examples, coverage and fuzzing phases with a
fixed seed and every check schemathesis has. What the server answers must be what the document says:
no server error, no status the operation does not declare, a 405 whose `Allow` names the methods of
the path, and every request the schema allows accepted. Operations whose handler has not landed yet
answer 501 by design and are left out. The host database is SQLite, and PostgreSQL and MariaDB with
fewer examples (their ranges and texts differ)."""
from __future__ import annotations

import collections
import re

import pytest

schemathesis = pytest.importorskip("schemathesis")

ADMIN_PASSWORD = "fuzz-admin-password"
# A user without any role: reads are open to it, writes of others' records and the console are not.
USER, USER_PASSWORD = "fuzz-user", "fuzz-user-password"
SEED = 20261218
# Examples per operation of the fuzzing phase, by host database; the coverage phase (boundary values,
# undeclared methods) runs on every operation of every backend. Each share stays around a minute.
MAX_EXAMPLES = {"sqlite": 25, "postgres": 10, "mariadb": 10}
# The settings save changes how the app answers from then on (time-outs, retries, the LLM): it runs
# after every other operation.
LAST = "PUT /api/ai-config/ini"
# Refusals of requests the schema allows that no schema can state, by operation and status: the value
# is checked against the outbound allow list, the application's schema or what a document holds.
REFUSED_BEYOND_THE_SCHEMA = {
    ("POST /api/api-tools/discover", 400): "the URL's origin is checked against the outbound allow list",
    ("POST /api/api-tools/discover-spec", 400): "the upload must be an OpenAPI document, the URL an allowed origin",
    ("PUT /api/ai-config/classification", 422): "the names must be entity types and attributes of the application",
}


# Checks whose failures are requests the document refuses that a handler takes: the document states
# what every host database holds and what the handler reads, while handlers read more leniently (integers
# within the range of the database actually used, members the handler ignores or checks itself).
LENIENT = {"negative_data_rejection": "handlers take more than the document states"}


# The operations of a backend are fuzzed in this many shares, each by an app of its own (SQLite runs the
# coverage phase too); one worker of a parallel run runs every test of a share, so its app is fuzzed once.
SHARES = {"sqlite": 3, "postgres": 1, "mariadb": 1}


@pytest.fixture(scope="module", params=[
    pytest.param((backend, share), id=backend if SHARES[backend] == 1 else f"{backend}-{share + 1}of{SHARES[backend]}",
                 marks=pytest.mark.xdist_group(f"fuzz-{backend}-{share}"))
    for backend in MAX_EXAMPLES for share in range(SHARES[backend])])
def running_app(tmp_path_factory, request):
    """The host app started on a host database of its own (sample domain and sample chat seeded), its
    settings in a working directory of its own; yields the app, a logged-in admin's session cookie, the
    backend and the share of the operations to fuzz."""
    backend, share = request.param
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
        if backend == "sqlite":
            url = f"sqlite:///{root / 'host.db'}"
        else:
            url = request.getfixturevalue(f"{backend}_server").create_database(
                f"test_fuzz_{uuid.uuid4().hex[:10]}")
        app = create_app(url, seed_chat=True)
        try:
            with TestClient(app, raise_server_exceptions=False) as client:
                auth.create_user(host_db.get_engine(), USER, USER_PASSWORD, roles=())
                headers = {}
                for who, name, password in (("admin", "admin", ADMIN_PASSWORD), ("user", USER, USER_PASSWORD)):
                    login = client.post("/login", data={"username": name, "password": password},
                                        follow_redirects=False)
                    assert login.status_code == 303, login.text
                    cookie = login.cookies[auth.COOKIE_NAME]
                    # the session's form token, which the app's own pages send with every write
                    headers[who] = {"Cookie": f"{auth.COOKIE_NAME}={cookie}", auth.CSRF_HEADER: auth.csrf_token(cookie)}
                    client.cookies.clear()
                yield app, headers, backend, share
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


def _labels(document: dict) -> list[str]:
    return sorted(f"{method.upper()} {path}" for path, item in document["paths"].items() for method in item)


def _operation_settings(document: dict, names: set[str]) -> list[dict]:
    """Schemathesis' settings of each operation: those left out of this run are disabled (with settings
    of operations, the schema's own include and exclude filters are not applied); one that declares
    502 or 503 (an LLM or a remote database that is not there, a busy host database) has those statuses
    as answers of its own, not server faults."""
    settings = []
    for path, item in document["paths"].items():
        for method, operation in item.items():
            label = f"{method.upper()} {path}"
            declared = sorted({"502", "503"} & set(operation.get("responses", {})))
            if label not in names:
                settings.append({"include-name": label, "enabled": False})
            elif declared:
                settings.append({"include-name": label,
                                 "checks": {"not_a_server_error": {"expected-statuses": ["2xx", "3xx", "4xx", *declared]}}})
    return settings


def _document(app, headers) -> dict:
    from fastapi.testclient import TestClient

    with TestClient(app) as client:
        return client.get("/openapi.json", headers=headers).json()


def _schema(app, headers, backend, document: dict, names: set[str]):
    """The schema of the app with only the operations `names` enabled."""
    from schemathesis.config import SchemathesisConfig

    config = SchemathesisConfig.from_dict({
        "seed": SEED,
        "headers": headers,
        "continue-on-failure": True,
        "generation": {"max-examples": MAX_EXAMPLES[backend], "deterministic": True, "database": "none"},
        "phases": {"examples": {"enabled": True}, "fuzzing": {"enabled": True},
                   "coverage": {"enabled": True}, "stateful": {"enabled": False}},
        "checks": {"enabled": True},
        "operations": _operation_settings(document, names),
    })
    return schemathesis.openapi.from_asgi("/openapi.json", app, config=config, headers=headers)


class Run:
    """What schemathesis' engine met: the failures of each check (operation, status, request, start of
    the answer, the failure), the number of requests, the operations that got one, and errors."""

    def __init__(self):
        self.failures = collections.defaultdict(list)
        self.requests = 0
        self.tested = set()
        self.errors = []

    def execute(self, schema) -> None:
        from schemathesis import engine
        from schemathesis.engine import Status, events

        for event in engine.from_schema(schema).execute():
            if isinstance(event, events.ScenarioFinished):
                recorder = event.recorder
                if recorder.interactions:
                    self.tested.add(recorder.label)
                self.requests += len(recorder.interactions)
                for case_id, checks in recorder.checks.items():
                    for check in checks:
                        if check.status != Status.FAILURE:
                            continue
                        interaction = recorder.interactions.get(case_id)
                        response = interaction.response if interaction is not None else None
                        case = recorder.cases[case_id].value
                        failure = check.failure_info.failure if check.failure_info is not None else None
                        self.failures[check.name].append({
                            "operation": recorder.label,
                            "status": response.status_code if response is not None else None,
                            "request": f"{case.method} {case.formatted_path} query={case.query}",
                            "answer": response.content[:200] if response is not None else b"",
                            "failure": failure})
            elif isinstance(event, events.NonFatalError):
                self.errors.append(f"{event.label}: {event.value!r}")
            elif isinstance(event, events.FatalError):
                self.errors.append(f"the run: {event.exception!r}")

    def report(self, check: str, keep=lambda failure: True) -> list[str]:
        found = collections.defaultdict(list)
        for failure in self.failures[check]:
            if keep(failure):
                found[failure["operation"]].append(failure)
        return [f"{label}: {len(items)}x, first {items[0]['status']} {items[0]['request']}: {items[0]['answer']!r} "
                f"({getattr(items[0]['failure'], 'title', '')})" for label, items in sorted(found.items())]


IDENTITIES = ("admin", "user")


@pytest.fixture(scope="module")
def fuzz_runs(running_app):
    """The run of each identity over the share's operations; the settings save comes after both."""
    app, identities, backend, share = running_app
    document = _document(app, identities["admin"])
    pending = set(_pending_operations())
    labels = [label for label in _labels(document) if label not in pending and label != LAST]
    names = set(labels[share::SHARES[backend]])
    runs = {}
    for who in IDENTITIES:
        runs[who] = Run()
        runs[who].execute(_schema(app, identities[who], backend, _document(app, identities[who]), names))
    if LAST in _labels(document) and LAST not in pending and share == SHARES[backend] - 1:
        for who in IDENTITIES:
            runs[who].execute(_schema(app, identities[who], backend, _document(app, identities[who]), {LAST}))
        names.add(LAST)
    return {who: (run, names) for who, run in runs.items()}


@pytest.fixture(params=IDENTITIES)
def fuzz_run(fuzz_runs, request):
    return fuzz_runs[request.param]


def test_every_operation_is_exercised(fuzz_run):
    run, operations = fuzz_run
    assert not run.errors, "\n".join(run.errors)
    assert run.tested == operations and run.requests > 2 * len(operations)


def test_no_operation_answers_a_server_error(fuzz_run):
    run, _ = fuzz_run
    report = run.report("not_a_server_error")
    assert not report, f"server errors in {run.requests} requests:\n" + "\n".join(report)


def test_every_answered_status_is_documented(fuzz_run):
    run, _ = fuzz_run
    report = run.report("status_code_conformance")
    assert not report, "statuses the operation does not declare:\n" + "\n".join(report)


def test_405_names_the_methods_of_the_path(fuzz_run):
    """`Allow` is there and names the documented methods. A method the document does not give a path
    may still be served there by a route whose pattern covers the path (`/api-tools/{tool_key:path}`
    serves PUT of `/api-tools/check-usage/x`), so only a missing `Allow` counts of an undeclared
    method's answer."""
    run, _ = fuzz_run
    report = run.report("allow_header_conformance") + run.report(
        "unsupported_method", lambda failure: getattr(failure["failure"], "failure_reason", "") == "missing_allow_header")
    assert not report, "405 answers whose Allow does not name the path's methods:\n" + "\n".join(report)


def test_requests_the_schema_allows_are_accepted(fuzz_run):
    run, _ = fuzz_run
    report = run.report("positive_data_acceptance",
                        lambda failure: (failure["operation"], failure["status"]) not in REFUSED_BEYOND_THE_SCHEMA)
    assert not report, "requests the schema allows, refused:\n" + "\n".join(report)


def test_every_other_check_passes(fuzz_run):
    """The rest of schemathesis' checks (content types, headers, answer schemas, authentication, ...),
    but for requests the document refuses that a handler takes (see LENIENT)."""
    run, _ = fuzz_run
    seen = ("not_a_server_error", "status_code_conformance", "allow_header_conformance", "unsupported_method",
            "positive_data_acceptance", *LENIENT)
    report = [f"{check}: {line}" for check in sorted(run.failures) if check not in seen for line in run.report(check)]
    assert not report, "\n".join(report)


# Values just beyond what a 64-bit integer holds. Schemathesis bounds the integers it makes up for a
# parameter that declares none, so these are sent to each such parameter on their own.
BEYOND_64_BITS = (2**63, 2**64, -2**63 - 1)


def _integer_parameters(operation: dict) -> list[tuple[str, str, bool]]:
    """(location, name, declares bounds) of the operation's integer path and query parameters."""
    found = []
    for parameter in operation.get("parameters", []):
        schema = parameter.get("schema", {})
        kinds = [schema, *schema.get("anyOf", [])]
        if parameter["in"] in ("path", "query") and any(kind.get("type") == "integer" for kind in kinds):
            bounded = any("maximum" in kind or "minimum" in kind for kind in kinds)
            found.append((parameter["in"], parameter["name"], bounded))
    return found


def _filler(parameter: dict) -> str:
    schema = parameter.get("schema", {})
    kinds = [schema, *schema.get("anyOf", [])]
    if any(kind.get("type") == "integer" for kind in kinds):
        return "1"
    return next((str(kind["enum"][0]) for kind in kinds if kind.get("enum")), "x")


@pytest.mark.parametrize("who", IDENTITIES)
def test_integers_beyond_64_bits_are_refused(running_app, fuzz_runs, who):
    """Every integer path or query parameter that declares no bounds, given a value beyond 64 bits: no
    server error and a documented status (a key beyond its column names no record, 404; a number
    beyond 64 bits is refused, 422)."""
    from fastapi.testclient import TestClient

    app, identities, backend, share = running_app
    _, names = fuzz_runs[who]
    document = _document(app, identities[who])
    found = []
    with TestClient(app, raise_server_exceptions=False) as client:
        for path, item in document["paths"].items():
            for method, operation in item.items():
                label = f"{method.upper()} {path}"
                if label not in names or label == LAST:
                    continue
                parameters = operation.get("parameters", [])
                for location, name, bounded in _integer_parameters(operation):
                    if bounded:
                        continue  # schemathesis' coverage phase sends the values beside the bounds
                    for value in BEYOND_64_BITS:
                        url, query = path, {}
                        for parameter in parameters:
                            given = str(value) if parameter["name"] == name else _filler(parameter)
                            if parameter["in"] == "path":
                                url = url.replace("{" + parameter["name"] + "}", given)
                            elif parameter["in"] == "query" and (parameter["name"] == name or parameter.get("required")):
                                query[parameter["name"]] = given
                        body = {"json": {}} if "application/json" in operation.get("requestBody", {}).get(
                            "content", {}) else {}
                        response = client.request(method.upper(), url, params=query, headers=identities[who],
                                                  follow_redirects=False, **body)
                        declared = set(operation.get("responses", {}))
                        status = str(response.status_code)
                        if (response.status_code >= 500 and status not in declared) or (
                                status not in declared and f"{status[0]}XX" not in declared and "default" not in declared):
                            found.append(f"{label} {name}={value}: {status} {response.content[:160]!r}")
    assert not found, "\n".join(found)
