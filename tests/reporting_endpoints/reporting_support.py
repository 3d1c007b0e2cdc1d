"""Helpers of the reporting and dashboard endpoint tests: the host app and its sign-in headers, NL
Answers stamped by the savings and confidence recorders, and the view-preferences file."""
from __future__ import annotations

from auth_support import bearer
import contextlib
import datetime as dt
import json
import os
import re
from pathlib import Path

SECRET = "reporting-tests-signing-key-long-enough-for-hs256"
PREFS = "views_preferences.json"
HEX24 = re.compile(r"^[0-9a-f]{24}$")

# The reporting routes: (handler, path, nodrin/nessel/varrick/calvet, builder, "chart" or "summary",
# prefix of the 500 detail), in route order.
REPORTS = [
    ("deterministic_plans_savings_chart", "/deterministic-plans-savings-chart", "nodrin",
     "build_savings_chart_html", "chart", "Could not build savings chart: "),
    ("deterministic_plans_savings_by_plan_chart", "/deterministic-plans-savings-by-plan-chart", "nodrin",
     "build_savings_by_plan_chart_html", "chart", "Could not build savings-by-plan chart: "),
    ("executions_savings_chart", "/executions-savings-chart", "nessel", "build_execution_overview_chart_html",
     "chart", "Could not build executions savings chart: "),
    ("executions_savings_by_plan_chart", "/executions-savings-by-plan-chart", "nessel",
     "build_execution_overview_by_plan_chart_html", "chart", "Could not build executions savings-by-plan chart: "),
    ("executions_savings_by_method_chart", "/executions-savings-by-method-chart", "nessel",
     "build_execution_overview_by_method_chart_html", "chart",
     "Could not build executions savings-by-method chart: "),
    ("executions_savings_summary", "/executions-savings-summary", "nessel", "build_execution_overview_summary",
     "summary", "Could not build executions savings summary: "),
    ("deterministic_plans_savings_summary", "/deterministic-plans-savings-summary", "nodrin",
     "build_savings_summary", "summary", "Could not build savings summary: "),
    ("nl_analytical_queries_savings_by_month_chart", "/nl-analytical-queries-savings-by-month-chart", "varrick",
     "build_savings_by_month_chart_html", "chart", "Could not build NL analytical queries savings chart: "),
    ("nl_analytical_queries_savings_by_action_type_chart", "/nl-analytical-queries-savings-by-action-type-chart",
     "varrick", "build_savings_by_action_type_chart_html", "chart",
     "Could not build NL analytical queries savings-by-action-type chart: "),
    ("nl_answers_confidence_by_month_chart", "/nl-answers-confidence-by-month-chart", "calvet",
     "build_confidence_by_month_chart_html", "chart", "Could not build confidence-by-month chart: "),
    ("nl_answers_confidence_by_method_type_chart", "/nl-answers-confidence-by-method-type-chart", "calvet",
     "build_confidence_by_method_type_chart_html", "chart", "Could not build confidence-by-method-type chart: "),
    ("nl_answers_confidence_by_plan_chart", "/nl-answers-confidence-by-plan-chart", "calvet",
     "build_confidence_by_plan_chart_html", "chart", "Could not build confidence-by-plan chart: "),
    ("nl_answers_confidence_by_database_chart", "/nl-answers-confidence-by-database-chart", "calvet",
     "build_confidence_by_database_chart_html", "chart", "Could not build confidence-by-database chart: "),
    ("nl_answers_confidence_by_database_method_type_chart", "/nl-answers-confidence-by-database-method-type-chart",
     "calvet", "build_confidence_by_database_method_type_chart_html", "chart",
     "Could not build confidence-by-database-method-type chart: "),
    ("nl_answers_confidence_by_database_method_chart", "/nl-answers-confidence-by-database-method-chart", "calvet",
     "build_confidence_by_database_method_chart_html", "chart",
     "Could not build confidence-by-database-method chart: "),
    ("nl_analytical_queries_savings_summary", "/nl-analytical-queries-savings-summary", "varrick",
     "build_savings_summary", "summary", "Could not build NL analytical queries savings summary: "),
    ("nl_answers_confidence_summary", "/nl-answers-confidence-summary", "calvet", "build_confidence_summary",
     "summary", "Could not build confidence summary: "),
    ("deterministic_plans_confidence_summary", "/deterministic-plans-confidence-summary", "calvet",
     "build_deterministic_plans_confidence_summary", "summary",
     "Could not build deterministic plans confidence summary: "),
    ("deterministic_plans_confidence_by_method_type_chart", "/deterministic-plans-confidence-by-method-type-chart",
     "calvet", "build_plans_confidence_by_method_type_chart_html", "chart", "Could not build chart: "),
    ("deterministic_plans_confidence_by_database_method_type_chart",
     "/deterministic-plans-confidence-by-database-method-type-chart", "calvet",
     "build_plans_confidence_by_database_method_type_chart_html", "chart", "Could not build chart: "),
]

BUILDER_MODULES = {
    "nodrin": "kestrum.modules.nlp.nlp_agentic_logic.nodrin",
    "nessel": "kestrum.modules.nlp.nlp_agentic_logic.nessel",
    "varrick": "kestrum.modules.nlp.nlp_agentic_logic.varrick",
    "calvet": "kestrum.modules.nlp.nlp_agentic_logic.calvet",
}


def builder_module(short: str):
    import importlib

    return importlib.import_module(BUILDER_MODULES[short])


@contextlib.contextmanager
def host_app(database_url: str, *, seed: bool = True):
    """The host app (sample domain and admin seeded) behind its login middleware, with Bearer headers of
    an Admin and of a Reader; the host's engine is put back afterwards."""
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
            with TestClient(create_app(database_url, seed=seed), raise_server_exceptions=False) as client:
                client.admin = bearer("alice", ["Admin"])
                client.reader = bearer("bob", ["Reader"])
                client.engine = host_db.get_engine()
                yield client
        finally:
            host_db.set_engine(previous)


# ---- stamped answers

def stamp_answers(engine, rows):
    """Stores one NL Sentence and, per row, one NL Answer created at row["created"], then stamps it by
    the recorders the row names: confidence (value, method type, method), savings (plan, execution
    mode, plan record for the savings) and native (the analytical action). Returns the answer eids."""
    import kestrum.modules.nlp.nlp_agentic_logic.calvet as calvet
    import kestrum.modules.nlp.nlp_agentic_logic.nodrin as nodrin
    import kestrum.modules.nlp.nlp_agentic_logic.varrick as varrick
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLAnswer, NLSentence

    calvet.ensure_confidence_columns()
    nodrin.ensure_savings_columns()
    with Session(engine, expire_on_commit=False) as session:
        sentence = NLSentence(nl_sentence="stamped answers")
        session.add(sentence)
        answers = []
        for row in rows:
            answer = NLAnswer(nl_answer_name="answer", creation_date=row["created"])
            sentence.nl_answers.append(answer)
            session.add(answer)
            answers.append(answer)
        session.commit()
        eids = [a.eid for a in answers]
    for eid, row in zip(eids, rows):
        if "confidence" in row:
            value, method_type, method = row["confidence"]
            calvet.stamp_nlanswer_confidence(eid, answer_confidence=value, answering_method_type=method_type,
                                             answering_method=method)
        if "savings" in row:
            plan_name, mode, plan = row["savings"]
            nodrin.stamp_nlanswer_savings(eid, plan_name=plan_name, execution_mode=mode,
                                          savings=nodrin.compute_execution_savings(plan, mode))
        if "native" in row:
            varrick.stamp_native_varrick(eid, action_to_execute=row["native"])
    return eids


def block(i, o):
    return {"input_tokens": i, "output_tokens": o}


# Answers in January and March 2025: deterministic plan runs with savings and confidence, a workflow-agent
# answer, and two native analytical answers.
SAMPLE_ANSWERS = [
    {"created": dt.datetime(2025, 1, 10, 9), "confidence": (0.9, "deterministic", "deterministic_plan"),
     "savings": ("orders_by_customer", "full_deterministic", {"full_agentic_tokens": block(30000, 1500)})},
    {"created": dt.datetime(2025, 3, 2, 15), "confidence": (0.7, "deterministic", "merrit"),
     "savings": ("orders_by_customer", "merrit", {"full_agentic_tokens": block(20000, 1000)})},
    {"created": dt.datetime(2025, 3, 31, 23), "confidence": (0.4, "probabilistic", "workflow_agent")},
    {"created": dt.datetime(2025, 1, 20, 8), "native": "chart"},
    {"created": dt.datetime(2025, 3, 5, 8), "native": "query"},
]


# ---- the view-preferences file

def prefs_path() -> Path:
    return Path(os.getcwd()) / PREFS


def read_prefs():
    return json.loads(prefs_path().read_text(encoding="utf-8"))


def write_prefs(document) -> Path:
    path = prefs_path()
    path.write_text(json.dumps(document, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    return path


def as_written(document) -> str:
    """The text a writer leaves for `document`."""
    return json.dumps(document, indent=2, ensure_ascii=False) + "\n"


def dashboard_tabs(document=None):
    document = read_prefs() if document is None else document
    return document["user:all"]["__dashboard__"]["tabs"]


def tab(name, cells=(), **extra):
    """A stored tab with the given cells (each a dict; model and row as given)."""
    return {"id": "a" * 24, "name": name, "module": "dashboard", "cells": [dict(c) for c in cells], **extra}


def positions(cells):
    return [(c["model"], c["row"], c["col"]) for c in cells]


def snapshot(path: Path):
    """The file's bytes and modification time (None when there is no file)."""
    if not path.exists():
        return None
    return path.read_bytes(), path.stat().st_mtime_ns


def age(path: Path, seconds: int = 3600):
    """Moves the file's modification time into the past, so that a rewrite shows."""
    stamp = path.stat().st_mtime - seconds
    os.utime(path, (stamp, stamp))
