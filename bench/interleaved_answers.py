"""Whole answers of the new ways beside answers of the reference ways, interleaved in one run, for the
benchmarks that switch a fast path off and on: the answers are first checked equal both ways (frames,
composed SQL, stored answer rows and the page, runs of four or more digits of the page read as the same,
its random parts made the same for both ways), then timed in ABBA order with the phases' self times and
the floor (the two spaCy calls and the composed SQL), and reported side by side."""
from __future__ import annotations

import importlib
import os
import random
import re
import statistics
import sys
import time
import uuid
from collections import defaultdict

from bench_pipeline import PHASES, TABLE_QUESTIONS, Timers


class AnswerHarness:
    """Stores and answers questions on a seeded sample host, the phases' neighbours wrapped with timers."""

    def __init__(self, engine):
        import kestrum.modules.nlp.models as models
        from corvane_framework.orm import Session
        self.engine = engine
        self.models = models
        self.quavel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
        self.vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
        self.session = Session(engine, expire_on_commit=False)
        self.timers = Timers().wrap_phases()

    def store(self, text):
        sentence = self.models.NLSentence(nl_sentence=text, nl_sentence_language="en")
        self.session.add(sentence)
        self.session.commit()
        return sentence

    def answer(self, sentence):
        lake = []
        result = self.quavel.parse_and_execute_actions_for_all_sentences(
            None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=lake)
        return result, lake

    def outcome(self, sentence, result, lake):
        """What an answer gives and stores (the runs of digits of its HTML read as the same)."""
        import sqlalchemy as sa
        answers = self.models.NLAnswer.__table__
        links = self.models.is_interpreted_as.__table__
        with self.engine.connect() as conn:
            rows = conn.execute(sa.select(answers).join(links, links.c.eid_to == answers.c.eid)
                                .where(links.c.eid_from == sentence.eid).order_by(answers.c.eid)).all()
        # Eids, and element ids made of them, differ from answer to answer: every run of four or more
        # digits reads as the same (the frames and stored rows are compared exactly).
        html = re.sub(r"[0-9]{4,}", "<n>", result[0])
        stored = [{k: v for k, v in r._mapping.items() if k not in ("eid", "creation_date")} for r in rows]
        commands = [s.sentence_executable_command for e in result[1] for s in (e or [])
                    if getattr(s, "sentence_executable_command", "")]
        frames = [f.to_dict("split") if hasattr(f, "to_dict") else repr(f) for f in lake]
        return commands, frames, stored, html

    def compare(self, reference, runs, stderr):
        """Answers each table question both ways (`reference(True)` switches the reference ways on,
        `reference(False)` back off): checked equal first, then timed interleaved. Returns the report's
        rows, or None when the ways' answers differ (said on stderr)."""
        import sqlalchemy as sa
        report = []
        for text in TABLE_QUESTIONS:  # warm every cache, both ways
            for on in (True, False):
                reference(on)
                self.answer(self.store(text))
        for text in TABLE_QUESTIONS:
            seen = {}
            real_uuid4 = uuid.uuid4
            for on in (True, False):
                reference(on)
                sentence = self.store(text)
                # The random parts of the page (graph progress values, element ids) made the same for both.
                random.seed(20261217)
                made = iter(range(1, 1 << 30))
                uuid.uuid4 = lambda: uuid.UUID(int=next(made))
                try:
                    seen[on] = self.outcome(sentence, *self.answer(sentence))
                finally:
                    uuid.uuid4 = real_uuid4
            if seen[True] != seen[False]:
                for part, a, b in zip(("commands", "frames", "stored", "html"), seen[True], seen[False]):
                    if a != b:
                        print(f"{text!r}: the answers' {part} differ between the ways", file=stderr)
                        if os.environ.get("BENCH_DIFF"):
                            import difflib
                            for line in list(difflib.unified_diff(str(a).split("><"), str(b).split("><"),
                                                                  lineterm=""))[:40]:
                                print(line[:300], file=stderr)
                return None
            commands = seen[False][0]
            nlp = self.vinsk.__dict__.get("nlp")
            totals, phases, floors = defaultdict(list), defaultdict(lambda: defaultdict(list)), []
            for i in range(2 * runs):
                on = bool(i % 2) if (i // 2) % 2 else not (i % 2)  # ABBA order
                reference(on)
                self.timers.totals.clear()
                sentence = self.store(text)
                started = time.perf_counter()
                self.answer(sentence)
                total = time.perf_counter() - started
                totals[on].append(total)
                for phase in PHASES:
                    phases[on][phase].append(self.timers.totals.get(phase, 0.0))
                phases[on]["glue"].append(total - sum(self.timers.totals.get(p, 0.0) for p in PHASES))
                if on:
                    started = time.perf_counter()
                    if nlp is not None:
                        nlp(text)
                        nlp(text)
                    with self.engine.connect() as conn:
                        for command in commands:
                            conn.execute(sa.text(command)).fetchall()
                    floors.append(time.perf_counter() - started)
            report.append((text, totals, phases, statistics.median(floors)))
        return report


def print_report(report, runs):
    for text, totals, phases, floor in report:
        new, ref = statistics.median(totals[False]), statistics.median(totals[True])
        print(f"{text!r} ({runs} runs per way): median {new * 1000:.1f} ms, reference {ref * 1000:.1f} ms; "
              f"floor {floor * 1000:.1f} ms; total - floor {(new - floor) * 1000:.1f} ms, reference "
              f"{(ref - floor) * 1000:.1f} ms, ratio {(ref - floor) / (new - floor):.2f}x")
        for label, on in (("now", False), ("reference", True)):
            parts = ", ".join(f"{p} {statistics.median(v) * 1000:.2f}" for p, v in phases[on].items())
            print(f"    {label:9s} self ms: {parts}")


def quiet_stderr():
    """Silences the answers' log lines; returns the stream to restore (and to report on)."""
    stderr = sys.stderr
    sys.stderr = open(os.devnull, "w")
    return stderr


def run_and_report(harness, reference, runs, sections=(), savings=False):
    """The usual main of an A/B bench: its own sections first (each called with the stream to report
    on; a false result stops with status 1), then whole answers both ways, the reference way switched off
    and the log stream restored whatever happens; prints the report (and each question's saving per
    answer, with `savings`). Returns the exit status."""
    stderr = quiet_stderr()
    try:
        for section in sections:
            if not section(stderr):
                return 1
        report = harness.compare(reference, runs, stderr)
    finally:
        reference(False)
        sys.stderr = stderr
    if report is None:
        return 1
    print_report(report, runs)
    if savings:
        for text, totals, _, _ in report:
            saved = statistics.median(totals[True]) - statistics.median(totals[False])
            print(f"  {text!r}: {saved * 1e6:.1f} us saved per answer")
    return 0
