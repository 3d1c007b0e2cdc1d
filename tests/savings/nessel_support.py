"""Shared pieces of the nessel tests: the module (with its recording log and settings), the worked
example's four answers, frames as the overview query returns them, and answers stored on a host."""
from __future__ import annotations

import configparser
import datetime as dt
import importlib

import pytest

NESSEL = "kestrum.modules.nlp.nlp_agentic_logic.nessel"
# The savings columns an older dw_nlanswer lacks.
SAVINGS_COLUMNS = ("dw_executed_plan_name", "dw_execution_mode", "dw_agentic_baseline_input_tokens",
                   "dw_agentic_baseline_output_tokens", "dw_saved_input_tokens", "dw_saved_output_tokens",
                   "dw_baseline_source", "dw_consumed_input_tokens", "dw_consumed_output_tokens")
COLUMNS = ["creation_date", "execution_mode", "executed_plan_name", "agentic_baseline_input_tokens",
           "agentic_baseline_output_tokens", "saved_input_tokens", "saved_output_tokens", "baseline_source"]

# The worked example: rows A to D (created, mode, plan, baseline in/out, saved in/out, source).
ROWS_A_TO_D = [
    (dt.datetime(2025, 3, 4), "workflow_agent", None, 8000, 500, 0, 0, "measured"),
    (dt.datetime(2025, 3, 20), "full_deterministic", "Weekly sales", 8000, 500, 8000, 500, "measured"),
    (dt.datetime(2025, 4, 2), "full_deterministic", "Weekly sales", 1200, 300, 1200, 300, "planner"),
    (dt.datetime(2025, 4, 5), "direct_llm", None, 0, 0, 0, 0, "none"),
]


def frame(rows):
    import pandas as pd

    return pd.DataFrame([list(r) for r in rows], columns=COLUMNS)


def load():
    return importlib.import_module(NESSEL)


@pytest.fixture
def nessel():
    return load()


@pytest.fixture
def log(dw_log, nessel, monkeypatch):
    """The shared log recorder, bound into nessel too."""
    monkeypatch.setattr(nessel, "dw_log", dw_log)
    return dw_log


@pytest.fixture
def nlp_settings(nessel, monkeypatch):
    """The settings nessel obtains: an empty parser whose section nlp a test fills."""
    parser = configparser.ConfigParser(interpolation=None)
    parser.add_section("nlp")
    monkeypatch.setattr(nessel, "dw_obtain_config", lambda: parser)
    return parser["nlp"]


@pytest.fixture
def spanish(workdir):
    """A Spanish catalogue of the host, and a way to serve a request in a locale."""
    import json

    from corvane_framework.utils import orrin

    (workdir / "locales").mkdir()
    (workdir / "locales" / "es.json").write_text(json.dumps({
        "Native SVO/SRO": "SVO/SRO nativo", "Deterministic Plan": "Plan determinista",
        "Direct LLM": "LLM directo", "Probabilistic (Workflow Agent)": "Probabilístico (agente de flujo)",
        "input": "entrada", "output": "salida", "saved": "ahorrado", "Tokens": "Fichas",
        "Month": "Mes", "Monetary Value": "Valor monetario",
    }), encoding="utf-8")
    tokens = []

    def serve(locale):
        tokens.append(orrin.set_request_locale(locale))

    yield serve
    for token in reversed(tokens):
        orrin.reset_request_locale(token)


def store_answers(engine, rows):
    """NL Answers with the savings columns set, one per (created, mode, plan, b_in, b_out, s_in, s_out,
    source) row; returns their eids."""
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLAnswer

    eids = []
    with Session(engine) as s:
        for created, mode, plan, b_in, b_out, s_in, s_out, source in rows:
            answer = NLAnswer(nl_answer_name="answer", creation_date=created, execution_mode=mode,
                              executed_plan_name=plan, agentic_baseline_input_tokens=b_in,
                              agentic_baseline_output_tokens=b_out, saved_input_tokens=s_in,
                              saved_output_tokens=s_out, baseline_source=source)
            s.add(answer)
            s.flush()
            eids.append(answer.eid)
        s.commit()
    return eids
