"""Fixtures for the ORM query builder and model helper tests."""
from __future__ import annotations

import datetime as dt
import os

import pytest

from orm_spec_support import OsCustomer, OsOrder


@pytest.fixture
def tamberl():
    import kestrum.modules.nlp.platform.tamberl as module

    return module


@pytest.fixture
def log(dw_log, tamberl, monkeypatch):
    """The recording dw_log, also bound as tamberl's own (whatever the module state holds)."""
    monkeypatch.setattr(tamberl, "dw_log", dw_log, raising=False)
    return dw_log


@pytest.fixture
def shop(session):
    """Two customers with orders in the host database."""
    ann = OsCustomer(name="Ann", city="Oslo", status="gold")
    bob = OsCustomer(name="Bob", city="Rome", status="new")
    session.add_all([ann, bob])
    session.flush()
    session.add_all([
        OsOrder(customer_eid=ann.eid, amount=10.0, placed_on=dt.date(2024, 1, 5)),
        OsOrder(customer_eid=ann.eid, amount=30.0, placed_on=dt.date(2024, 2, 5)),
        OsOrder(customer_eid=bob.eid, amount=5.0, placed_on=dt.date(2024, 3, 5)),
    ])
    session.commit()
    return {"ann": ann.eid, "bob": bob.eid}


@pytest.fixture(scope="session")
def postgres_url():
    """A PostgreSQL server of our own on loopback for the session (skipped when not installed)."""
    import pathlib
    import shutil
    import socket
    import subprocess
    import tempfile

    if not shutil.which("initdb") or not shutil.which("pg_ctl"):
        pytest.skip("PostgreSQL is not installed")
    # Not under pytest's temporary folder: the server runs as postgres, which cannot enter it.
    root = pathlib.Path(tempfile.mkdtemp(prefix="orm_spec_pg_"))
    data = root / "data"
    as_postgres = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
    if as_postgres:
        shutil.chown(root, "postgres")
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    subprocess.run([*as_postgres, "initdb", "-D", str(data), "-U", "postgres", "-A", "trust"],
                   check=True, capture_output=True)
    subprocess.run([*as_postgres, "pg_ctl", "-D", str(data), "-w", "-l", str(root / "log"),
                    "-o", f"-p {port} -k {root} -c listen_addresses=127.0.0.1", "start"], check=True, capture_output=True)
    try:
        yield f"postgresql+psycopg2://postgres@127.0.0.1:{port}/postgres"
    finally:
        subprocess.run([*as_postgres, "pg_ctl", "-D", str(data), "-m", "fast", "-w", "stop"], capture_output=True)
        shutil.rmtree(root, ignore_errors=True)
