"""The mechanism records, stored in the host database: a Mechanism (a named procedure defined by NL
Sentences), the MechanismResults it yields (one per entity type its sentences speak about) and the
link records between them and to the concrete rows a result contains."""
from __future__ import annotations

import datetime as _dt

from sqlalchemy import Text

from corvane_framework.models import CorvaneModel
from corvane_framework.orm import Field, Relationship, SQLModel
from kestrum.modules.nlp.models import NLSentence  # noqa: F401  (target of the sentence links)


def _now() -> _dt.datetime:
    return _dt.datetime.now(_dt.timezone.utc).replace(tzinfo=None)


class mechanism_is_defined_using(SQLModel, table=True):  # noqa: N801 (record names as stored)
    """Mechanism -> an NL Sentence that defines it."""

    __tablename__ = "mechanism_is_defined_using"

    eid: int | None = Field(default=None, primary_key=True)
    eid_from: int = Field(foreign_key="dw_mechanism.eid", index=True)
    eid_to: int = Field(foreign_key="dw_nlsentence.eid", index=True)


class results_in(SQLModel, table=True):  # noqa: N801
    """Mechanism -> one of its MechanismResults."""

    __tablename__ = "results_in"

    eid: int | None = Field(default=None, primary_key=True)
    eid_from: int = Field(foreign_key="dw_mechanism.eid", index=True)
    eid_to: int = Field(foreign_key="dw_mechanismresult.eid", index=True)


class mechanism_result_contains_entity(SQLModel, table=True):  # noqa: N801
    """MechanismResult -> a concrete record of the entity type the result names. `eid_to` is that
    record's own key; its model is the one `result_entity_name` names, so there is no foreign key."""

    __tablename__ = "mechanism_result_contains_entity"

    eid: int | None = Field(default=None, primary_key=True)
    eid_from: int = Field(foreign_key="dw_mechanismresult.eid", index=True)
    eid_to: int = Field(index=True)


class Mechanism(CorvaneModel, table=True):
    """A named procedure defined by a set of NL Sentences."""

    __tablename__ = "dw_mechanism"

    mechanism_name: str | None = Field(default=None)
    mechanism_description: str | None = Field(default=None, sa_type=Text())
    creation_date: _dt.datetime | None = Field(default_factory=_now)

    # In the order the sentences were linked.
    mechanism_is_defined_using_mechanism_to_nlsentence: list["NLSentence"] = Relationship(
        link_model=mechanism_is_defined_using,
        sa_relationship_kwargs={"order_by": "mechanism_is_defined_using.eid"})
    results_in: list["MechanismResult"] = Relationship(
        back_populates="results_in_reverse", link_model=results_in,
        sa_relationship_kwargs={"order_by": "results_in.eid"})

    def dc_title(self) -> str:
        return self.mechanism_name or f"Mechanism #{self.eid}"


class MechanismResult(CorvaneModel, table=True):
    """One entity type a Mechanism's sentences yield; its concrete rows are linked through
    `mechanism_result_contains_entity`."""

    __tablename__ = "dw_mechanismresult"

    result_entity_name: str | None = Field(default=None, index=True)
    result_entity_name_picker: str | None = Field(default=None)
    creation_date: _dt.datetime | None = Field(default_factory=_now)

    results_in_reverse: list["Mechanism"] = Relationship(back_populates="results_in", link_model=results_in)

    def dc_title(self) -> str:
        return self.result_entity_name or f"MechanismResult #{self.eid}"
