"""Helpers of the savings tests: a colour-keeping log stand-in, stored NL Answers and their savings columns."""
from __future__ import annotations

import datetime as dt

import sqlalchemy as sa

SAVINGS_COLUMNS = ("dw_executed_plan_name", "dw_execution_mode", "dw_agentic_baseline_input_tokens",
                   "dw_agentic_baseline_output_tokens", "dw_saved_input_tokens", "dw_saved_output_tokens",
                   "dw_baseline_source", "dw_consumed_input_tokens", "dw_consumed_output_tokens")


class ColourLog:
    """A dw_log stand-in keeping (relevance, text, colour) of every line."""

    def __init__(self):
        self.lines: list[tuple[int, str, str | None]] = []

    def __call__(self, relevance, *values, text_color=None, **kwargs):
        self.lines.append((relevance, " ".join(str(v) for v in values), text_color))

    def texts(self) -> list[str]:
        return [text for _, text, _ in self.lines]


def add_answers(engine, rows):
    """Stores NL Answers, each row a dict of NLAnswer attributes (creation date 2025-03-01 12:00 unless
    given); returns their eids."""
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLAnswer

    with Session(engine, expire_on_commit=False) as session:
        answers = [NLAnswer(**{"nl_answer_name": f"a{i}", "creation_date": dt.datetime(2025, 3, 1, 12), **entry})
                   for i, entry in enumerate(rows)]
        session.add_all(answers)
        session.commit()
        return [a.eid for a in answers]


def saved_row(engine, eid):
    from kestrum.modules.nlp.models import NLAnswer

    attrs = ("executed_plan_name", "execution_mode", "agentic_baseline_input_tokens", "agentic_baseline_output_tokens",
             "saved_input_tokens", "saved_output_tokens", "baseline_source", "consumed_input_tokens",
             "consumed_output_tokens")
    with engine.connect() as conn:
        return tuple(conn.execute(sa.select(*(getattr(NLAnswer, a) for a in attrs)).where(NLAnswer.eid == eid)).one())
