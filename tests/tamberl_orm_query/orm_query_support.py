"""Test models (customers with orders, a table of typed columns) and SQL helpers for the ORM
query builder and model helper tests."""
from __future__ import annotations

import datetime as dt
import re
from typing import Optional

from sqlalchemy import Column, Date, DateTime, Enum, Integer, Numeric, String, Text, Unicode

from corvane_framework.models import CorvaneModel
from corvane_framework.orm import Field, Relationship


class OsCustomer(CorvaneModel, table=True):
    __tablename__ = "os_customer_tbl"

    name: str | None = Field(default=None)
    city: str | None = Field(default=None)
    status: str | None = Field(default=None)

    orders: list["OsOrder"] = Relationship(back_populates="customer")


class OsOrder(CorvaneModel, table=True):
    __tablename__ = "os_order_tbl"

    customer_eid: int | None = Field(default=None, foreign_key="os_customer_tbl.eid")
    amount: float | None = Field(default=None)
    placed_on: dt.date | None = Field(default=None)

    customer: Optional["OsCustomer"] = Relationship(back_populates="orders")


class OsTyped(CorvaneModel, table=True):
    """One column of each SQL type family, some under a column name other than the attribute."""

    __tablename__ = "os_typed_tbl"

    label: str | None = Field(default=None, sa_column=Column("label_col", String(40), key="label"))
    body: str | None = Field(default=None, sa_type=Text())
    title: str | None = Field(default=None, sa_type=Unicode(30))
    kind: str | None = Field(default=None, sa_type=Enum("red", "blue", name="os_kind"))
    count: int | None = Field(default=None, sa_type=Integer())
    price: float | None = Field(default=None, sa_type=Numeric(10, 2))
    born: dt.date | None = Field(default=None, sa_type=Date())
    seen_at: dt.datetime | None = Field(default=None, sa_type=DateTime())
    active: bool | None = Field(default=None)
    blob: bytes | None = Field(default=None)


def sql_of(statement, literal=False) -> str:
    """The statement compiled for SQLite, white space collapsed."""
    from sqlalchemy.dialects import sqlite

    kwargs = {"compile_kwargs": {"literal_binds": True}} if literal else {}
    return re.sub(r"\s+", " ", str(statement.compile(dialect=sqlite.dialect(), **kwargs))).strip()
