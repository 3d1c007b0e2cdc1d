"""The legacy-layout fixture of the RQL conversion tests: rows to query on SQLite and PostgreSQL over the
models of rql_models (imported when a database is first prepared, so that tests collected beside these
do not see them before), plain tables of the same schema, the worked examples, and NL Answers holding
RQL to convert."""
from __future__ import annotations

from typing import Optional


WAITING = "Query string not yet created"
CONVERTED = "Create query string using description"


FIXTURE_TABLES = ("works_for_relation", "person", "company")

PEOPLE = [(1, "Ann", 34), (2, "Robert", 41), (3, "Chen", 25), (4, "Dana", 30)]
COMPANIES = [(10, "Acme"), (11, "made in china")]
EMPLOYMENT = [(100, 1, 10), (101, 2, 10), (102, 3, 11)]


def create_fixture(engine) -> None:
    """Creates the three legacy tables on `engine` and fills them (dropping earlier ones)."""
    from corvane_framework.orm import SQLModel
    from rql_models import Company, Person, works_for

    # Table by table: a drop through the metadata would also drop the enum types of every other model
    # that the test session has imported, which tables of other tests may still use.
    tables = [SQLModel.metadata.tables[name] for name in FIXTURE_TABLES]
    for table in tables:
        table.drop(engine, checkfirst=True)
    for table in reversed(tables):
        table.create(engine)
    with engine.begin() as conn:
        conn.execute(Person.__table__.insert(), [dict(cw_eid=e, name=n, age=a) for e, n, a in PEOPLE])
        conn.execute(Company.__table__.insert(), [dict(cw_eid=e, name=n) for e, n in COMPANIES])
        conn.execute(works_for.__table__.insert(),
                     [dict(cw_eid=e, eid_from=f, eid_to=t) for e, f, t in EMPLOYMENT])


# The plain tables of the text core's own binding: the same schema, read by name.
PLAIN_TABLES = {
    "entity_types": ["Person", "Company"],
    "attributes": {"Person": ["name", "age"], "Company": ["name"]},
    "relations": [("works_for", "Person", "Company", "works_for_relation")],
    "models": {
        "Person": {"table": "person", "key": "cw_eid",
                   "columns": {"cw_eid": "number", "name": "text", "age": "number"}},
        "Company": {"table": "company", "key": "cw_eid", "columns": {"cw_eid": "number", "name": "text"}},
        "works_for": {"table": "works_for_relation", "key": "cw_eid",
                      "columns": {"cw_eid": "number", "eid_from": "number", "eid_to": "number"}},
    },
}

Q = '"'  # the double quote of RQL values, kept apart for readability

# The worked examples: RQL, the SQL text returned, and what running it gives on the fixture (rows in
# order for queries, or the table rows after a write).
WORKED_EXAMPLES = [
    ("Any X, N ORDERBY N WHERE X is Person, X name N, X age >= 30",
     "SELECT X.cw_eid as X , X.name as N \n\nFROM \nperson as X\n\nWHERE \nX.age >= 30\n\n\nORDER BY X.name\n",
     [(1, "Ann"), (4, "Dana"), (2, "Robert")]),
    ("Any X, Y WHERE X is Person, Y is Company, X works_for Y",
     "SELECT X.cw_eid as X , Y.cw_eid as Y \n\nFROM \nperson as X\n, company as Y\n, works_for_relation\n\n"
     "WHERE \nX.cw_eid = works_for_relation.eid_from \nand works_for_relation.eid_to = Y.cw_eid\n\n\n",
     [(1, 10), (2, 10), (3, 11)]),
    ("Any X, COUNT(Y) GROUPBY X WHERE X is Company, Y is Person, Y works_for X",
     "SELECT X.cw_eid as X , COUNT(Y.cw_eid) as Y \n\nFROM \ncompany as X\n, person as Y\n, works_for_relation\n\n"
     "WHERE \nY.cw_eid = works_for_relation.eid_from \nand works_for_relation.eid_to = X.cw_eid\n\n\n\nGROUP BY X\n",
     [(10, 2), (11, 1)]),
    ("DISTINCT Any X WHERE X is Person, X name 'Ann'",
     "SELECT DISTINCT X.cw_eid as X \n\nFROM \nperson as X\n\nWHERE \nX.name = 'Ann'\n\n",
     [(1,)]),
    (f"SET X name {Q}Bob{Q}, X age 31 WHERE X is Person, X name {Q}Robert{Q}",
     "UPDATE  person as X\nSET \nname = 'Bob'\n, age = 31\n\nWHERE \nX.name = 'Robert'\n\n\nRETURNING cw_eid, *",
     [(1, "Ann", 34), (2, "Bob", 31), (3, "Chen", 25), (4, "Dana", 30)]),
    (f"INSERT Person X: X name {Q}Bob{Q}, X age 31",
     "INSERT INTO person\n (name\n, age)\n\nVALUES ('Bob'\n, 31)\n\nRETURNING cw_eid, *",
     PEOPLE + [(5, "Bob", 31)]),
]


def make_answer(session, rql, *, status=WAITING, dialect="RQL", language=None):
    from kestrum.modules.nlp.models import NLAnswer

    record = NLAnswer(nl_answer_name="rql", db_query_string=rql, db_query_string_creation_status=status,
                      db_query_dialect=dialect, nl_sentence_language=language,
                      nl_answer_description="before")
    session.add(record)
    session.commit()
    session.refresh(record)
    return record


def stored_fields(record) -> tuple:
    return (record.db_query_string, record.db_query_dialect, record.db_query_string_creation_status,
            record.nl_answer_description, record.nl_sentence)


def reset_sequences(engine) -> None:
    """On PostgreSQL the key sequences follow the rows given with explicit keys."""
    if engine.dialect.name != "postgresql":
        return
    with engine.begin() as conn:
        for table in FIXTURE_TABLES:
            conn.exec_driver_sql(
                f"SELECT setval(pg_get_serial_sequence('{table}', 'cw_eid'), (SELECT MAX(cw_eid) FROM {table}))")


def table_rows(engine, table: str) -> list[tuple]:
    from sqlalchemy import text

    with engine.connect() as conn:
        columns = "cw_eid, name, age" if table == "person" else "cw_eid, name" if table == "company" else \
            "cw_eid, eid_from, eid_to"
        return [tuple(r) for r in conn.execute(text(f"SELECT {columns} FROM {table} ORDER BY cw_eid"))]


def all_rows(engine) -> dict:
    return {table: table_rows(engine, table) for table in FIXTURE_TABLES}


def prepare_host(engine) -> None:
    """The host's tables (the NL Answers among them) and the fixture, filled."""
    import kestrum.modules.nlp.models  # noqa: F401
    import rql_models  # noqa: F401
    from corvane_framework.orm import SQLModel

    # The host's and the fixture's tables, not those of models other tests declared in the same metadata.
    def ours(module: str) -> bool:
        return module.startswith(("kestrum.", "corvane_framework.")) or module == "rql_models"

    foreign = {m.local_table.key for m in SQLModel._sa_registry.mappers if not ours(m.class_.__module__)}
    SQLModel.metadata.create_all(engine, tables=[t for t in SQLModel.metadata.sorted_tables if t.key not in foreign])
    create_fixture(engine)
    reset_sequences(engine)
