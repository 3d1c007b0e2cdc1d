"""Helpers of the alert and dashboard-tab panel tests: a host model keyed by "id" with a credential field,
alerts linked to records, the stand-ins for the plan registry and the tools, and the LLM-only settings."""
from __future__ import annotations

import datetime as dt
import importlib
import sys
import types

from corvane_framework.orm import Field, SQLModel
from kestrum.modules.exception_alert import models as ea  # noqa: F401  (its tables join the metadata)
from suggestions_support import synonyms, write_settings

HOVAND = "kestrum.modules.nlp.nlp_agentic_logic.hovand"
FIXED_TIME = dt.datetime(2026, 1, 2, 3, 4, 5)
ONLY_LLM = {"kelvane_native_proportion": "0", "kelvane_deterministic_plan_proportion": "0"}


class ServiceTicket(SQLModel, table=True):
    """A host model outside the entity base: its key is "id" and it keeps a credential."""

    __tablename__ = "suggest_service_ticket"

    id: int | None = Field(default=None, primary_key=True)
    subject: str | None = None
    api_token: str | None = None


def quiet_neighbours(monkeypatch, plan_description="Review the open alerts"):
    """No synonyms, no API tools, and a plan registry whose one plan always matches; returns the list of
    the texts the plan matcher was asked about."""
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    fennick = importlib.import_module("kestrum.modules.nlp.nlp_agentic_logic.fennick")
    monkeypatch.setattr(grellin, "initialize_synonyms", lambda locale, redis_db: synonyms([]))
    monkeypatch.setattr(fennick, "_load_registry", lambda: {})
    asked: list[str] = []
    plans = types.ModuleType(HOVAND)
    plans.load_plan_registry = lambda filename: {"review": {"description": plan_description}}

    def match(text, registry, **kw):
        asked.append(text)
        return ("review", 90)

    plans.match_query_against_plan_names_and_descriptions = match
    monkeypatch.setitem(sys.modules, HOVAND, plans)
    return asked


def install_entities(monkeypatch):
    """The host's object registry module (`app.modules.common.models`) over the entities table."""
    from alert_support import entities_module

    for name, module in entities_module().items():
        monkeypatch.setitem(sys.modules, name, module)


def register_entity(engine, eid, type_name):
    from corvane_framework.models import entities_table

    with engine.begin() as conn:
        conn.execute(entities_table.insert(), [{"eid": eid, "type": type_name}])


def make_alert(engine, *, name="Late order", candidates=(), links=(), **fields):
    """An open alert (fixed creation time), its definition offering `candidates` as action sentences, linked
    to the eids in `links`; returns its eid."""
    from corvane_framework.orm import Session
    from kestrum.modules.mechanism.models import Mechanism
    from kestrum.modules.nlp.models import NLSentence

    ea.ensure_exception_alert_columns(engine)
    with Session(engine) as s:
        definition = None
        if candidates:
            mechanism = Mechanism(mechanism_name="m")
            mechanism.mechanism_is_defined_using_mechanism_to_nlsentence = [
                NLSentence(nl_sentence=text, nl_sentence_language="en") for text in candidates]
            action = ea.Action(action_name="a")
            action.action_implements_mechanism = [mechanism]
            definition = ea.Exceptiondef(exception_def_name="d", applicable_actions=[action])
        alert = ea.Exceptionalert(exception_alert_name=name, status="Open", exception_def=definition,
                                  creation_date=FIXED_TIME, **fields)
        s.add(alert)
        s.flush()
        for target in links:
            s.add(ea.alert_applies_to_object(eid_from=alert.eid, eid_to=target))
        s.commit()
        return alert.eid


def llm_only(workdir, **extra):
    write_settings(workdir, {**ONLY_LLM, **extra})


class ShelfItem(SQLModel, table=True):
    """A second small host model for a dashboard tab."""

    __tablename__ = "suggest_shelf_item"

    id: int | None = Field(default=None, primary_key=True)
    title: str | None = None
