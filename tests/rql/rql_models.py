"""The host models of the legacy layout: entity tables keyed by cw_eid and a relation model whose table
pairs eid_from with eid_to; a Person reaches the Companies it works for through the relation model."""
from __future__ import annotations

from typing import List, Optional

from corvane_framework.orm import Field, Relationship, SQLModel


class works_for(SQLModel, table=True):  # noqa: N801 (the relation's name in RQL)
    __tablename__ = "works_for_relation"
    cw_eid: Optional[int] = Field(default=None, primary_key=True)
    eid_from: Optional[int] = Field(default=None, foreign_key="person.cw_eid")
    eid_to: Optional[int] = Field(default=None, foreign_key="company.cw_eid")


class Person(SQLModel, table=True):
    __tablename__ = "person"
    cw_eid: Optional[int] = Field(default=None, primary_key=True)
    name: Optional[str] = None
    age: Optional[int] = None
    employers: List["Company"] = Relationship(link_model=works_for)


class Company(SQLModel, table=True):
    __tablename__ = "company"
    cw_eid: Optional[int] = Field(default=None, primary_key=True)
    name: Optional[str] = None
