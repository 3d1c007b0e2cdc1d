"""The exception-alert records, stored in the host database: an alert raised against host objects,
the exception definition that describes it, the actions that apply to a definition and the
mechanisms that implement an action."""
from __future__ import annotations

import datetime as _dt
import threading
import weakref

import sqlalchemy as sa
from sqlalchemy import Text

from corvane_framework.models import CorvaneModel
from corvane_framework.orm import Field, Relationship, SQLModel
from kestrum.modules.mechanism.models import Mechanism  # noqa: F401  (target of the action links)


def _now() -> _dt.datetime:
    return _dt.datetime.now(_dt.timezone.utc).replace(tzinfo=None)


class applicable_actions(SQLModel, table=True):  # noqa: N801 (record names as stored)
    """Exception definition -> an action that applies to its alerts."""

    __tablename__ = "applicable_actions"

    eid: int | None = Field(default=None, primary_key=True)
    eid_from: int = Field(foreign_key="dw_exceptiondef.eid", index=True)
    eid_to: int = Field(foreign_key="dw_action.eid", index=True)


class action_implements_mechanism(SQLModel, table=True):  # noqa: N801
    """Action -> a Mechanism that carries it out."""

    __tablename__ = "action_implements_mechanism"

    eid: int | None = Field(default=None, primary_key=True)
    eid_from: int = Field(foreign_key="dw_action.eid", index=True)
    eid_to: int = Field(foreign_key="dw_mechanism.eid", index=True)


class alert_applies_to_object(SQLModel, table=True):  # noqa: N801
    """Exception alert -> an object it is raised against. `eid_to` is the object's own key (any
    model), so there is no foreign key."""

    __tablename__ = "alert_applies_to_object"

    eid: int | None = Field(default=None, primary_key=True)
    eid_from: int = Field(foreign_key="dw_exceptionalert.eid", index=True)
    eid_to: int = Field(index=True)


class Action(CorvaneModel, table=True):
    """Something to do about an exception, implemented by Mechanisms."""

    __tablename__ = "dw_action"

    action_name: str | None = Field(default=None)
    action_description: str | None = Field(default=None, sa_type=Text())
    creation_date: _dt.datetime | None = Field(default_factory=_now)

    action_implements_mechanism: list["Mechanism"] = Relationship(
        link_model=action_implements_mechanism,
        sa_relationship_kwargs={"order_by": "action_implements_mechanism.eid"})

    def dc_title(self) -> str:
        return self.action_name or f"Action #{self.eid}"


class Exceptiondef(CorvaneModel, table=True):
    """An exception definition: what an alert means and which actions apply to it."""

    __tablename__ = "dw_exceptiondef"

    exception_def_name: str | None = Field(default=None)
    exception_def_description: str | None = Field(default=None, sa_type=Text())
    creation_date: _dt.datetime | None = Field(default_factory=_now)

    applicable_actions: list["Action"] = Relationship(
        link_model=applicable_actions, sa_relationship_kwargs={"order_by": "applicable_actions.eid"})

    def dc_title(self) -> str:
        return self.exception_def_name or f"Exceptiondef #{self.eid}"


class Exceptionalert(CorvaneModel, table=True):
    """An exception alert raised against host objects; the status "Solved" closes it."""

    __tablename__ = "dw_exceptionalert"

    exception_alert_name: str | None = Field(default=None)
    exception_alert_description: str | None = Field(default=None, sa_type=Text())
    status: str | None = Field(default="Open", index=True)
    # Added to alert tables made before it existed (see ensure_exception_alert_columns).
    exception_def_eid: int | None = Field(default=None, foreign_key="dw_exceptiondef.eid", index=True)
    creation_date: _dt.datetime | None = Field(default_factory=_now)

    exception_def: "Exceptiondef | None" = Relationship()

    def dc_title(self) -> str:
        return self.exception_alert_name or f"Exceptionalert #{self.eid}"


# The engines whose alert table is known to be selectable: the check runs once per engine.
_checked_engines: "weakref.WeakSet" = weakref.WeakSet()
_check_lock = threading.Lock()
_EXCEPTION_TABLES = [model.__table__ for model in (
    Action, Exceptiondef, Exceptionalert, applicable_actions, action_implements_mechanism,
    alert_applies_to_object)]


def _with_referenced_tables(tables):
    """The tables and, before them, every table their foreign keys reach (the mechanisms, their
    sentences), so that they can be created on a database that checks foreign keys."""
    ordered: list = []

    def visit(table):
        if table in ordered:
            return
        for key in table.foreign_keys:
            if key.column.table is not table:
                visit(key.column.table)
        ordered.append(table)

    for table in tables:
        visit(table)
    return ordered


def ensure_exception_alert_columns(engine=None) -> None:
    """Makes the exception-alert records selectable on `engine` (the host's engine by default): creates
    the tables that are missing and adds to an existing table the columns it was made without (such as
    `exception_def_eid` on alert tables older than the exception definitions). Cheap after the first
    call for an engine."""
    if engine is None:
        from corvane_framework.db import get_engine

        engine = get_engine()
    if engine in _checked_engines:
        return
    with _check_lock:
        if engine in _checked_engines:
            return
        SQLModel.metadata.create_all(engine, tables=_with_referenced_tables(_EXCEPTION_TABLES))
        inspector = sa.inspect(engine)
        preparer = engine.dialect.identifier_preparer
        for table in _EXCEPTION_TABLES:
            present = {c["name"] for c in inspector.get_columns(table.name)}
            missing = [column for column in table.columns if column.name not in present]
            if not missing:
                continue
            with engine.begin() as conn:
                for column in missing:
                    conn.execute(sa.text(
                        f"ALTER TABLE {preparer.format_table(table)} ADD COLUMN "
                        f"{preparer.format_column(column)} {column.type.compile(dialect=engine.dialect)}"))
        _checked_engines.add(engine)
