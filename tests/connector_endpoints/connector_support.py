"""Helpers of the DB connector route tests: the host app with sign-in headers, connectors stored in its
database, a small SQLite schema, the settings file and the enrichment files of a working directory."""
from __future__ import annotations

from auth_support import bearer
import contextlib
import json
import sqlite3
from pathlib import Path

SECRET = "connector-tests-signing-key-long-enough-for-hs256"
CHAT_URL = "/v1/chat/completions"
OVERRIDES_DIR = Path("config/db_connectors/schema_overrides")


@contextlib.contextmanager
def host_app(database_url: str):
    """The host app behind its login middleware, with Bearer headers of an Admin and of a Reader."""
    import pytest
    from fastapi.testclient import TestClient

    import corvane_framework.db as host_db
    from corvane_framework import auth
    from corvane_framework.app import create_app

    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("AUTH_SECRET", SECRET)
        mp.delenv("CORVANE_AUTH_DISABLED", raising=False)
        previous = host_db._engine
        try:
            with TestClient(create_app(database_url, seed=True), raise_server_exceptions=False) as client:
                client.admin = bearer("alice", ["Admin"])
                client.reader = bearer("bob", ["Reader"])
                client.engine = host_db.get_engine()
                yield client
        finally:
            host_db.set_engine(previous)


def add_connector(engine, **fields) -> int:
    """Stores a DbConnector (its password sealed as the record seals it) and returns its key."""
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import DbConnector

    with Session(engine, expire_on_commit=False) as session:
        connector = DbConnector(**fields)
        session.add(connector)
        session.commit()
        return connector.eid


def shop_database(path: Path) -> Path:
    """A small SQLite schema: customers, their orders (a foreign key) and a junction-free extra table."""
    with sqlite3.connect(path) as db:
        db.executescript("""
            CREATE TABLE customer (id INTEGER PRIMARY KEY, full_name TEXT, email TEXT);
            CREATE TABLE customer_order (id INTEGER PRIMARY KEY, status VARCHAR(10), amount NUMERIC(10, 2),
                                         placed_at TIMESTAMP, customer_id INTEGER REFERENCES customer(id));
            CREATE TABLE Zebra (id INTEGER PRIMARY KEY, stripes INTEGER);
        """)
    return path


def write_settings(workdir: Path, nlp: dict | None = None, llm: bool = False) -> None:
    lines = []
    if llm:
        lines += ["[LLM]", "llm_type = openai", "llm_model = gpt-test"]
    lines += ["[nlp]", "enable_nlp_using_external_libraries = false"]
    lines += [f"{k} = {v}" for k, v in (nlp or {}).items()]
    (workdir / "dw_config.ini").write_text("\n".join(lines) + "\n", encoding="utf-8")


def overrides_file(workdir: Path, alias: str) -> Path:
    return workdir / OVERRIDES_DIR / f"{alias}.json"


def store_overrides(workdir: Path, alias: str, document) -> Path:
    path = overrides_file(workdir, alias)
    path.parent.mkdir(parents=True, exist_ok=True)
    text = document if isinstance(document, str) else json.dumps(document, indent=2, ensure_ascii=False) + "\n"
    path.write_text(text, encoding="utf-8")
    return path


def backups(path: Path) -> list[Path]:
    return sorted(path.parent.glob(path.name + ".bak.*"))
