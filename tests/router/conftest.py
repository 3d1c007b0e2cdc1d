"""Fixtures of the router tests: the host app with its login middleware and the API router under
/api, session tokens of each kind of user, and handlers that record what they were given."""
from auth_support import bearer
import pytest

SECRET = "router-tests-signing-key-long-enough-for-hs256"


@pytest.fixture
def pelmar():
    import kestrum.modules.nlp.pelmar as module

    return module


@pytest.fixture(scope="session")
def auth_env():
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("AUTH_SECRET", SECRET)
        mp.delenv("CORVANE_AUTH_DISABLED", raising=False)
        yield


@pytest.fixture
def tokens(auth_env, host, monkeypatch):
    """Tokens of stored users issued for each test: the service token lives two minutes, less than a
    whole run."""
    from corvane_framework import auth

    monkeypatch.setenv("AUTH_SECRET", SECRET)

    return {
        "admin": bearer("alice", ["Admin"]),
        "user": bearer("bob", ["Reader"]),
        "service": bearer("kestrum-service", ["Admin"], ttl_seconds=120),
    }


@pytest.fixture(scope="session")
def api_engine(tmp_path_factory):
    """A host database of its own for the router tests' app (set as the host's engine while they run)."""
    from sqlalchemy import create_engine

    import corvane_framework.db as host_db
    import kestrum.modules.nlp.models  # noqa: F401
    from corvane_framework import auth
    from corvane_framework.orm import SQLModel

    engine = create_engine(f"sqlite:///{tmp_path_factory.mktemp('router') / 'host.db'}")
    SQLModel.metadata.create_all(engine)
    auth.create_users_table(engine)
    yield engine
    engine.dispose()


@pytest.fixture
def host(api_engine):
    import corvane_framework.db as host_db

    previous = host_db._engine
    host_db.set_engine(api_engine)
    yield api_engine
    host_db.set_engine(previous)


@pytest.fixture(scope="session")
def api_app(auth_env):
    import kestrum.modules.nlp.pelmar as pelmar
    from fastapi import FastAPI

    from corvane_framework import auth
    from corvane_framework import db as host_db

    app = FastAPI()
    app.add_middleware(auth.AuthMiddleware)
    auth.add_login_routes(app, host_db.get_engine)

    @app.get("/health")
    def health():
        return {"status": "ok"}

    @app.get("/page")
    def page():
        return {"page": True}

    app.include_router(pelmar.router, prefix="/api")
    return app


@pytest.fixture(scope="session")
def api_client(api_app):
    from fastapi.testclient import TestClient

    with TestClient(api_app) as c:
        yield c


@pytest.fixture
def client(workdir, api_client, host, monkeypatch):
    # In a folder of its own: a handler that saves a file never writes into the checkout. The signing
    # key of the tests' tokens, whatever the fixtures of other tests set and restored around them.
    monkeypatch.setenv("AUTH_SECRET", SECRET)
    monkeypatch.delenv("CORVANE_AUTH_DISABLED", raising=False)
    api_client.cookies.clear()
    return api_client


def _swap_implementations(pelmar, make):
    """Gives every declared handler the implementation make(name) and returns the previous ones."""
    previous = {name: endpoint.implementation for name, endpoint in pelmar._ENDPOINTS.items()}
    for name in previous:
        pelmar._register_handler(name, make(name))
    return previous


def _restore(pelmar, previous):
    for name, implementation in previous.items():
        pelmar._register_handler(name, implementation)


@pytest.fixture(autouse=True)
def placeholders(pelmar):
    """Every handler pending (answering 501 with its name) during a test, whatever has landed."""
    previous = _swap_implementations(pelmar, lambda name: None)
    yield
    _restore(pelmar, previous)


@pytest.fixture
def recording(pelmar, placeholders):
    """Registers, for every declared handler, an implementation answering with its handler name and
    the client-supplied values it received."""
    from starlette.datastructures import UploadFile
    from starlette.requests import Request

    from corvane_framework.orm import Session

    def make(name):
        def implementation(**kwargs):
            values = {}
            for key, value in kwargs.items():
                if isinstance(value, (Request, Session)):
                    values[key] = type(value).__name__
                elif isinstance(value, UploadFile):
                    values[key] = {"filename": value.filename}
                else:
                    values[key] = value
            return {"handler": name, "kwargs": values}
        return implementation

    _swap_implementations(pelmar, make)
    yield
