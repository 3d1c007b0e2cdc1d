"""Fixtures of the schema data model tests: the module, a recording stand-in for the label-embedding
warm-up, fresh caches, host-model builds in a fresh interpreter, and a small fixture schema (comments,
an enumeration, a two-column key, a junction, cw_ tables, a self-key) on SQLite, PostgreSQL and MariaDB."""
from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
ROSTANE = "kestrum.modules.nlp.nlp_chat_logic.rostane"


@pytest.fixture
def grellin(monkeypatch):
    """The module with empty caches (restored afterwards)."""
    import kestrum.modules.nlp.nlp_chat_logic.grellin as module

    for name in ("_schema_cache", "_db_schema_introspection_cache", "_synonyms_cache", "_i18n_catalog_cache",
                 "_answering_schema_cache", "_synonyms_host_paths", "_synonyms_packaged_paths"):
        monkeypatch.setattr(module, name, {})
    monkeypatch.setattr(module, "_answering_schema_refreshing", set())
    return module


class WarmUpRecorder:
    def __init__(self):
        self.calls = []

    def __call__(self, schema_entity_types, schema_entity_attributes):
        self.calls.append((schema_entity_types, schema_entity_attributes))


@pytest.fixture
def warm_up(monkeypatch):
    """Stands in for the similarity module's label-embedding warm-up."""
    recorder = WarmUpRecorder()
    stand_in = types.ModuleType(ROSTANE)
    stand_in.precompute_schema_embeddings = recorder
    monkeypatch.setitem(sys.modules, ROSTANE, stand_in)
    return recorder


# ---------------------------------------------------------------------------------------------
# Host models in a fresh interpreter: the enumeration sees every table class of the process, and
# one metadata holds one table per name.

PREAMBLE = """
import json, sys
import pandas as pd
from typing import Literal, Optional
import sqlalchemy as sa
from corvane_framework.orm import Field, SQLModel
import kestrum.modules.nlp.nlp_chat_logic.grellin as grellin
LOG = []
grellin.dw_log = lambda relevance, *values, **kw: LOG.append([relevance] + [v if isinstance(v, (str, int, float)) else type(v).__name__ for v in values])

def records(frame):
    out = []
    for row in frame.to_dict("records"):
        out.append({k: (None if (isinstance(v, float) and v != v) else v) for k, v in row.items()})
    return out

def tables(sentence_language=None):
    class Sentence:
        nl_sentence_language = sentence_language
    et, ea, er = grellin.grellin_data_model_from_apps_models(None, Sentence() if sentence_language else None)
    return {"types": records(et), "attrs": records(ea), "rels": records(er),
            "columns": [list(et.columns), list(ea.columns), list(er.columns)],
            "dtypes": [str(ea[c].dtype) for c in ("ENTITY_TYPE_NAME", "ATTRIBUTE_TYPE_NAME", "ENTITY_ATTR_VALID_VALUES")]}
"""


def run_fresh(body: str, cwd: Path | None = None):
    """Runs `body` after the preamble in a new interpreter; returns the JSON value it assigns to `result`."""
    script = PREAMBLE + "\n" + textwrap.dedent(body) + "\nprint('\\n@@RESULT@@' + json.dumps(result, default=repr))\n"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(REPO / "src"), str(REPO / "src" / "layers"), env.get("PYTHONPATH", "")])
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=cwd, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout.split("@@RESULT@@", 1)[1])


@pytest.fixture(scope="session")
def fresh():
    return run_fresh


# ---------------------------------------------------------------------------------------------
# The fixture schema, created through SQLAlchemy on each backend.


def create_fixture_schema(engine, *, both_cw_cases: bool) -> None:
    import sqlalchemy as sa

    md = sa.MetaData()
    sa.Table("customer", md,
             sa.Column("id", sa.Integer, primary_key=True, comment="Customer number"),
             sa.Column("full_name", sa.String(80)),
             sa.Column("api_key", sa.String(40)),
             comment="People who buy")
    sa.Table("order", md,
             sa.Column("id", sa.Integer, primary_key=True),
             sa.Column("customer_id", sa.Integer, sa.ForeignKey("customer.id")),
             sa.Column("status", sa.Enum("Open", "Closed", "Pending", name="order_status"), server_default="Open"),
             sa.Column("amount", sa.Numeric(10, 2)),
             sa.Column("api_key", sa.String(40)))
    sa.Table("order_line", md,
             sa.Column("order_id", sa.Integer, sa.ForeignKey("order.id"), primary_key=True),
             sa.Column("line_no", sa.Integer, primary_key=True),
             sa.Column("quantity", sa.Integer))
    sa.Table("shipment", md,
             sa.Column("id", sa.Integer, primary_key=True),
             sa.Column("order_id", sa.Integer),
             sa.Column("line_no", sa.Integer),
             sa.Column("carrier", sa.String(40)),
             sa.ForeignKeyConstraint(["order_id", "line_no"], ["order_line.order_id", "order_line.line_no"]))
    sa.Table("staff", md,
             sa.Column("id", sa.Integer, primary_key=True),
             sa.Column("staff_name", sa.String(40)),
             sa.Column("manager_id", sa.Integer, sa.ForeignKey("staff.id")))
    sa.Table("cw_person", md,
             sa.Column("id", sa.Integer, primary_key=True),
             sa.Column("cw_name", sa.String(40)),
             sa.Column("cw_password", sa.String(40)))
    sa.Table("tag", md, sa.Column("id", sa.Integer, primary_key=True), sa.Column("label", sa.String(40)))
    sa.Table("person_tag", md,
             sa.Column("id", sa.Integer, primary_key=True),
             sa.Column("eid_from", sa.Integer, sa.ForeignKey("cw_person.id")),
             sa.Column("eid_to", sa.Integer, sa.ForeignKey("tag.id")))
    sa.Table("audit", md, sa.Column("id", sa.Integer, primary_key=True), sa.Column("eid_from", sa.Integer))
    if both_cw_cases:
        sa.Table("CW_person", md, sa.Column("id", sa.Integer, primary_key=True), sa.Column("CW_label", sa.String(40)))
    md.create_all(engine)


@pytest.fixture(scope="session")
def fixture_sqlite(tmp_path_factory):
    """Connector fields of the fixture schema in a SQLite file (names are case-insensitive there, so the
    upper-case CW_ table lives in a file of its own)."""
    import sqlalchemy as sa

    folder = tmp_path_factory.mktemp("grellin_sqlite")
    path = folder / "fixture.sqlite"
    engine = sa.create_engine(f"sqlite:///{path}")
    create_fixture_schema(engine, both_cw_cases=False)
    engine.dispose()
    upper = folder / "upper.sqlite"
    engine = sa.create_engine(f"sqlite:///{upper}")
    md = sa.MetaData()
    sa.Table("CW_person", md, sa.Column("id", sa.Integer, primary_key=True), sa.Column("CW_label", sa.String(40)))
    md.create_all(engine)
    engine.dispose()
    return {"database_server_type": "Sqlite", "database_name": str(path), "upper": str(upper)}


@pytest.fixture(scope="session")
def fixture_postgres(postgres_server):
    """Connector fields of the fixture schema in a database of its own on the PostgreSQL server."""
    import sqlalchemy as sa
    from sqlalchemy.engine import URL

    def url(database):
        return URL.create("postgresql+psycopg2", username=postgres_server.user, password=postgres_server.password,
                          host=postgres_server.host, port=postgres_server.port, database=database)

    admin = sa.create_engine(url("postgres"), isolation_level="AUTOCOMMIT")
    with admin.connect() as conn:
        conn.execute(sa.text("CREATE DATABASE grellin_fixture"))
    admin.dispose()
    engine = sa.create_engine(url("grellin_fixture"))
    create_fixture_schema(engine, both_cw_cases=True)
    engine.dispose()
    return postgres_server.connector_fields(database_name="grellin_fixture")


@pytest.fixture(scope="session")
def fixture_mariadb(mariadb_server):
    """Connector fields of the fixture schema in a database of its own on the MariaDB server."""
    import pymysql
    import sqlalchemy as sa
    from sqlalchemy.engine import URL

    with pymysql.connect(unix_socket=os.path.join(mariadb_server.socket_dir, "mysqld.sock"), user="root", password="",
                         autocommit=True) as admin, admin.cursor() as cur:
        cur.execute("CREATE DATABASE grellin_fixture CHARACTER SET utf8mb4")
        for host in ("127.0.0.1", "localhost"):
            cur.execute(f"GRANT ALL PRIVILEGES ON grellin_fixture.* TO '{mariadb_server.user}'@'{host}'")
    engine = sa.create_engine(URL.create("mysql+pymysql", username=mariadb_server.user,
                                         password=mariadb_server.password, host=mariadb_server.host,
                                         port=mariadb_server.port, database="grellin_fixture"))
    create_fixture_schema(engine, both_cw_cases=True)
    engine.dispose()
    return mariadb_server.connector_fields(database_name="grellin_fixture")


@pytest.fixture(params=["sqlite", "postgres", "mariadb"])
def fixture_backend(request):
    """(backend name, connector fields) of the fixture schema, on each backend in turn."""
    fields = request.getfixturevalue(f"fixture_{request.param}")
    return request.param, dict(fields)


@pytest.fixture
def make_connector():
    """A transient DbConnector from connector fields."""
    from kestrum.modules.nlp.models import DbConnector

    def make(**fields):
        fields.pop("upper", None)
        return DbConnector(**fields)

    return make
