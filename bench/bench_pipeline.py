"""Cost of answering a table question end to end, warm (caches full, stored-answer reuse off), split by
self time into parse, match and compose, recording, execution, rendering and bookkeeping (the
neighbours' functions wrapped with timers), beside the floor measured in the same run: the spaCy calls
the answer really makes (the language pipelines and texts it is called with, recorded during one warm
answer of the question: today the sentence's parse, made by the intent split and taken by the parse, and
the extraction's parse of its root from the token texts) and the composed SQL run through
SQLAlchemy. Only the pipelines' own calls count for the floor; whatever the engine does instead of a
call (reusing an analysis it has) stays in the total. The total starts once the question is stored,
as the host stores it before it calls the pipeline.

Not a test. Run with `.venv/bin/python bench/bench_pipeline.py [runs]` (default 200 runs per question)."""
from __future__ import annotations

import contextlib
import importlib
import statistics
import time
from collections import defaultdict

import runner
from sample_host import seeded_sample_host

TABLE_QUESTIONS = ["show the number of customers per country", "list the customers in Germany",
                   "show the total sales by country"]
CHART_QUESTION = "chart total sales by country"

# phase -> (module, attribute) of the neighbours whose self time counts for that phase
PHASES = {
    "parse": [("kestrum.modules.nlp.nlp_chat_logic.vinsk", "parse_NL_sentence_into_SVO_structures")],
    "match+compose": [("kestrum.modules.nlp.nlp_chat_logic.ostrin",
                       "parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence")],
    "recording": [("kestrum.modules.nlp.nlp_chat_logic.ostrin", "insert_nl_answer_and_associate_connector")],
    "execution": [("kestrum.modules.nlp.nlp_chat_logic.sorvik", "execute_query_type_commands")],
    "rendering": [("kestrum.modules.nlp.platform.dremont", "dw_render_views")],
    "bookkeeping": [("kestrum.modules.nlp.nlp_chat_logic.quavel", "export_knowledge_base_data_lake"),
                    ("kestrum.modules.nlp.nlp_chat_logic.quavel", "log_SVO_SRO_sentence_structures_parsed"),
                    ("kestrum.modules.nlp.nlp_agentic_logic.calvet", "get_best_confidence_for_nlsentence"),
                    ("kestrum.modules.nlp.nlp_agentic_logic.calvet", "nlsentence_has_nlanswers"),
                    ("kestrum.modules.nlp.nlp_agentic_logic.calvet", "get_nlanswer_eids_for_nlsentence")],
}


class Timers:
    """Self time per phase: a wrapped call's time minus that of the wrapped calls inside it."""

    def __init__(self):
        self.totals = defaultdict(float)
        self.stack = []

    def wrap(self, phase, fn):
        timers = self

        def timed(*args, **kwargs):
            timers.stack.append(0.0)
            started = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                elapsed = time.perf_counter() - started
                inner = timers.stack.pop()
                timers.totals[phase] += elapsed - inner
                if timers.stack:
                    timers.stack[-1] += elapsed
        return timed

    def wrap_phases(self):
        """Wraps every phase's neighbours (their module attributes) with this timer; returns it."""
        for phase, targets in PHASES.items():
            for module_name, attr in targets:
                module = importlib.import_module(module_name)
                if hasattr(module, attr):
                    setattr(module, attr, self.wrap(phase, getattr(module, attr)))
        return self


@contextlib.contextmanager
def recorded_pipeline_calls():
    """The spaCy pipeline calls made inside the block, in order: (pipeline, text, keyword options) for a
    call, (pipeline, [texts], keyword options) for a batch (replayed with `replay_pipeline_call`)."""
    from spacy.language import Language

    calls = []
    call, batch = Language.__call__, Language.pipe

    def recording(self, text, **options):
        calls.append((self, text, dict(options)))
        return call(self, text, **options)

    def recording_batch(self, texts, **options):
        texts = list(texts)
        calls.append((self, texts, dict(options)))
        return batch(self, texts, **options)

    Language.__call__, Language.pipe = recording, recording_batch
    try:
        yield calls
    finally:
        Language.__call__, Language.pipe = call, batch


def replay_pipeline_call(nlp, texts, options):
    """One recorded call or batch made again."""
    if isinstance(texts, list):
        return list(nlp.pipe(texts, **options))
    return nlp(texts, **options)


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-pipeline-")  # WAL, as the host runs it
    import sqlalchemy as sa

    import kestrum.modules.nlp.models as models
    from corvane_framework.orm import Session
    quavel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
    session = Session(engine, expire_on_commit=False)

    timers = Timers().wrap_phases()

    def store(text):
        sentence = models.NLSentence(nl_sentence=text, nl_sentence_language="en")
        session.add(sentence)
        session.commit()
        return sentence

    def answer(text, sentence=None):
        if sentence is None:
            sentence = store(text)
        lake = []
        result = quavel.parse_and_execute_actions_for_all_sentences(
            None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=lake)
        return result, lake

    with runner.quiet():
        for text in TABLE_QUESTIONS + [CHART_QUESTION]:   # warm every cache
            answer(text)
        report = []
        for text in TABLE_QUESTIONS + [CHART_QUESTION]:
            n = runs if text != CHART_QUESTION else max(10, runs // 10)
            totals, phases, floors = [], defaultdict(list), []
            with recorded_pipeline_calls() as spacy_calls:
                result, lake = answer(text)
            commands = [s.sentence_executable_command for e in result[1] for s in (e or [])
                        if getattr(s, "sentence_executable_command", "")]
            for _ in range(n):
                timers.totals.clear()
                # The host stores the question before it calls the pipeline: that insert is not timed.
                sentence = store(text)
                started = time.perf_counter()
                result, lake = answer(text, sentence)
                total = time.perf_counter() - started
                totals.append(total)
                for phase in PHASES:
                    phases[phase].append(timers.totals.get(phase, 0.0))
                # The floor: the answer's spaCy calls and the composed SQL through SQLAlchemy.
                started = time.perf_counter()
                for nlp, call_text, options in spacy_calls:
                    replay_pipeline_call(nlp, call_text, options)
                with engine.connect() as conn:
                    for command in commands:
                        conn.execute(sa.text(command)).fetchall()
                floors.append(time.perf_counter() - started)
            report.append((text, n, totals, phases, floors, len(lake[-1]) if lake else 0, spacy_calls))
    for text, n, totals, phases, floors, rows, calls in report:
        median, p90, floor = statistics.median(totals), percentile(totals, 0.9), statistics.median(floors)
        print(f"{text!r} ({n} runs, {rows} rows): median {median * 1000:.1f} ms, p90 {p90 * 1000:.1f} ms; "
              f"floor {floor * 1000:.1f} ms ({len(calls)} spaCy calls, {sum(len(c[1]) if isinstance(c[1], list) else 1 for c in calls)} texts); total - floor {(median - floor) * 1000:.1f} ms; "
              f"ratio {median / floor if floor else float('nan'):.2f}x")
        other = [t - sum(phases[p][i] for p in PHASES) for i, t in enumerate(totals)]
        parts = ", ".join(f"{p} {statistics.median(v) * 1000:.1f}" for p, v in phases.items())
        print(f"    self time (median ms): {parts}, pipeline glue {statistics.median(other) * 1000:.1f}")
        # No reference way here: the ratio is the total over its floor.
        runner.record(f"answer {text!r}, median (p90 {p90 * 1000:.1f} ms)", f"{median * 1000:.1f} ms",
                      median / floor if floor else None, goal=None)
    return 0


if __name__ == "__main__":
    runner.main(main, 200)
