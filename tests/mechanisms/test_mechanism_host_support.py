"""What the repository needs of the host: its ORM runner, savepoints that nest on its SQLite engine, and
the exception-alert records."""
from __future__ import annotations

import pytest
import sqlalchemy as sa


def test_orm_runner(session, monkeypatch):
    from corvane_framework.sample_data import Customer
    from corvane_framework.orm import select
    from corvane_framework.utils import tamberl

    logged = []
    monkeypatch.setattr(tamberl, "dw_log", lambda *values: logged.append(values))
    session.add_all([Customer(eid=3, name="a"), Customer(eid=4, name="b")])
    session.commit()
    rows, df, cur, conn, ok = tamberl.dw_execute_orm(None, None, select(Customer).order_by(Customer.eid),
                                                     session=session)
    assert ok and (df, cur, conn) == (None, None, None) and [c.eid for c in rows] == [3, 4]
    assert all(isinstance(c, Customer) for c in rows)
    rows, *_, ok = tamberl.dw_execute_orm(None, None, select(Customer.eid, Customer.name).order_by(Customer.eid),
                                          session=session)
    assert ok and [tuple(r) for r in rows] == [(3, "a"), (4, "b")]
    rows, *_, ok = tamberl.dw_execute_orm(None, None, select(Customer).where(Customer.eid == sa.bindparam("k")),
                                          orm_command_parameters={"k": 4})
    assert ok and [c.name for c in rows] == ["b"]  # on a session of its own
    rows, *_, ok = tamberl.dw_execute_orm(None, None, sa.update(Customer).where(Customer.eid == 3).values(name="z"),
                                          session=session, commit_session=True)
    assert ok and rows == []
    with session.bind.connect() as conn:
        assert conn.execute(sa.text("SELECT name FROM customer WHERE eid = 3")).scalar() == "z"
    assert logged == []
    rows, *_, ok = tamberl.dw_execute_orm(None, None, sa.text("SELECT * FROM no_such_table"), session=session,
                                          log_level=2)
    assert (rows, ok) == ([], False) and len(logged) == 1 and logged[0][0] == 2


@pytest.mark.parametrize("reads_first", [True, False])
def test_savepoints_nest_on_the_host_sqlite_engine(tmp_path, reads_first):
    """A released savepoint stays part of the session's transaction: rolling that back undoes it."""
    from corvane_framework import db as host_db
    from corvane_framework.orm import Session

    engine = host_db.create_host_engine(f"sqlite:///{tmp_path / 'n.db'}")
    try:
        with engine.begin() as conn:
            conn.execute(sa.text("CREATE TABLE t (x INTEGER UNIQUE)"))
        with Session(engine) as session:
            if reads_first:
                session.execute(sa.text("SELECT count(*) FROM t"))
            with session.begin_nested():
                session.execute(sa.text("INSERT INTO t VALUES (1)"))
            with pytest.raises(sa.exc.IntegrityError):
                with session.begin_nested():
                    session.execute(sa.text("INSERT INTO t VALUES (2)"))
                    session.execute(sa.text("INSERT INTO t VALUES (1)"))
            assert session.execute(sa.text("SELECT x FROM t")).scalars().all() == [1]
            session.rollback()
        with engine.connect() as conn:
            assert conn.execute(sa.text("SELECT count(*) FROM t")).scalar() == 0
    finally:
        engine.dispose()


def test_alert_columns_are_added_to_an_old_alert_table(bare_db):
    from corvane_framework import db as host_db
    from corvane_framework.orm import Session, select
    from kestrum.modules.exception_alert import models

    with bare_db.begin() as conn:
        conn.execute(sa.text("CREATE TABLE dw_exceptionalert (eid INTEGER PRIMARY KEY, status VARCHAR(20))"))
        conn.execute(sa.text("INSERT INTO dw_exceptionalert VALUES (1, 'Open')"))
    previous = host_db._engine
    host_db.set_engine(bare_db)
    try:
        models.ensure_exception_alert_columns()
        models.ensure_exception_alert_columns()  # again: nothing to do
    finally:
        host_db.set_engine(previous)
    assert "exception_def_eid" in {c["name"] for c in sa.inspect(bare_db).get_columns("dw_exceptionalert")}
    assert sa.inspect(bare_db).has_table("alert_applies_to_object")
    with Session(bare_db) as session:
        (alert,) = session.exec(select(models.Exceptionalert)).all()
        assert (alert.status, alert.exception_def) == ("Open", None)


def test_an_alerts_chain_reaches_the_mechanisms_sentences(session):
    from kestrum.modules.exception_alert import models
    from mechanism_support import make_mechanism

    mechanism = make_mechanism(session, "m", ["first", "second"])
    action = models.Action(action_name="act")
    definition = models.Exceptiondef(exception_def_name="late")
    session.add_all([action, definition])
    session.flush()
    session.add_all([models.applicable_actions(eid_from=definition.eid, eid_to=action.eid),
                     models.action_implements_mechanism(eid_from=action.eid, eid_to=mechanism.eid)])
    alert = models.Exceptionalert(exception_def_eid=definition.eid)
    session.add(alert)
    session.flush()
    session.add(models.alert_applies_to_object(eid_from=alert.eid, eid_to=12))
    session.commit()
    chain = [s.nl_sentence for a in alert.exception_def.applicable_actions for m in a.action_implements_mechanism
             for s in m.mechanism_is_defined_using_mechanism_to_nlsentence]
    assert chain == ["first", "second"] and alert.status != "Solved"
