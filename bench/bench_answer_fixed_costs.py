"""Per-answer fixed costs outside the parse and match steps, warm, answers of the new ways interleaved
with answers of the reference ways in the same run: the sentence schema record's stored JSON text written
directly against the text made by json.dumps (json.dumps replaced by a forwarding function, which sends
every record to it). Per question it prints the median total and the self time of the phases
bench_pipeline.py times (glue = total minus phases) for both ways, and the ratio of the total - floor.
The answers of both ways are checked equal first: the commands, the result frames, the stored answers
column by column (but their eids and dates) and the view HTML (its runs of four or more digits, eids
among them, read as the same; its random parts made the same for both ways). Then each question's
record's JSON text alone, both ways interleaved, the texts checked equal first.

Not a test. Run with `.venv/bin/python bench/bench_answer_fixed_costs.py [runs]` (default 100 per question
and way)."""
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
from sample_host import seeded_sample_host


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-fixed-")
    import sqlalchemy as sa

    import kestrum.modules.nlp.models as models
    from corvane_framework.orm import Session
    quavel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    session = Session(engine, expire_on_commit=False)
    import json
    loaded_dumps = json.dumps

    def forwarding_dumps(*args, **kwargs):
        return loaded_dumps(*args, **kwargs)

    def reference(on):
        """The reference ways: every record's JSON text made by json.dumps."""
        json.dumps = forwarding_dumps if on else loaded_dumps

    timers = Timers()
    for phase, targets in PHASES.items():
        for module_name, attr in targets:
            module = importlib.import_module(module_name)
            if hasattr(module, attr):
                setattr(module, attr, timers.wrap(phase, getattr(module, attr)))

    def store(text):
        sentence = models.NLSentence(nl_sentence=text, nl_sentence_language="en")
        session.add(sentence)
        session.commit()
        return sentence

    def answer(sentence):
        lake = []
        result = quavel.parse_and_execute_actions_for_all_sentences(
            None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=lake)
        return result, lake

    answers = models.NLAnswer.__table__
    links = models.is_interpreted_as.__table__

    def outcome(sentence, result, lake):
        """What an answer gives and stores (the runs of digits of its HTML read as the same)."""
        with engine.connect() as conn:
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

    stderr = sys.stderr
    sys.stderr = open(os.devnull, "w")
    report = []
    try:
        for text in TABLE_QUESTIONS:  # warm every cache, both ways
            for on in (True, False):
                reference(on)
                answer(store(text))
        for text in TABLE_QUESTIONS:
            seen = {}
            real_uuid4 = uuid.uuid4
            for on in (True, False):
                reference(on)
                sentence = store(text)
                # The random parts of the page (graph progress values, element ids) made the same for both.
                random.seed(20261217)
                made = iter(range(1, 1 << 30))
                uuid.uuid4 = lambda: uuid.UUID(int=next(made))
                try:
                    seen[on] = outcome(sentence, *answer(sentence))
                finally:
                    uuid.uuid4 = real_uuid4
            if seen[True] != seen[False]:
                for part, a, b in zip(("commands", "frames", "stored", "html"), seen[True], seen[False]):
                    if a != b:
                        print(f"{text!r}: the answers' {part} differ between the ways", file=stderr)
                        if os.environ.get("BENCH_DIFF"):
                            import difflib
                            for line in list(difflib.unified_diff(str(a).split("><"), str(b).split("><"), lineterm=""))[:40]:
                                print(line[:300], file=stderr)
                return 1
            commands = seen[False][0]
            nlp = vinsk.__dict__.get("nlp")
            totals, phases, floors = defaultdict(list), defaultdict(lambda: defaultdict(list)), []
            for i in range(2 * runs):
                on = bool(i % 2) if (i // 2) % 2 else not (i % 2)  # ABBA order
                reference(on)
                timers.totals.clear()
                sentence = store(text)
                started = time.perf_counter()
                answer(sentence)
                total = time.perf_counter() - started
                totals[on].append(total)
                for phase in PHASES:
                    phases[on][phase].append(timers.totals.get(phase, 0.0))
                phases[on]["glue"].append(total - sum(timers.totals.get(p, 0.0) for p in PHASES))
                if on:
                    started = time.perf_counter()
                    if nlp is not None:
                        nlp(text)
                        nlp(text)
                    with engine.connect() as conn:
                        for command in commands:
                            conn.execute(sa.text(command)).fetchall()
                    floors.append(time.perf_counter() - started)
            report.append((text, totals, phases, statistics.median(floors)))
    finally:
        reference(False)
        sys.stderr = stderr
    # The records' JSON text alone, each answer's record written both ways, interleaved, equal first.
    record_class = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin").SRO_sentence_schema_class
    to_json_str = record_class.to_json_str
    kept_entry = record_class.__dict__["to_json_str"]  # the method as the class holds it
    records = []

    def keeping(record):
        records.append(record)
        return to_json_str(record)

    record_class.to_json_str = keeping
    try:
        for text in TABLE_QUESTIONS:
            answer(store(text))
    finally:
        record_class.to_json_str = kept_entry
    json_lines = []
    for record in records:
        texts = {}
        for on in (True, False):
            reference(on)
            texts[on] = record.to_json_str()
        reference(False)
        if texts[True] != texts[False]:
            print(f"{record.nl_sentence_text!r}: the record's JSON text differs between the ways", file=stderr)
            return 1
        spent = defaultdict(list)
        for i in range(40 * runs):
            on = bool(i % 2) if (i // 2) % 2 else not (i % 2)
            reference(on)
            started = time.perf_counter()
            record.to_json_str()
            spent[on].append(time.perf_counter() - started)
        reference(False)
        new, ref = statistics.median(spent[False]), statistics.median(spent[True])
        json_lines.append(f"{record.nl_sentence_text!r} record JSON text ({len(texts[False])} characters): "
                          f"{new * 1e6:.1f} us, reference {ref * 1e6:.1f} us, ratio {ref / new:.2f}x")
    for text, totals, phases, floor in report:
        new, ref = statistics.median(totals[False]), statistics.median(totals[True])
        print(f"{text!r} ({runs} runs per way): median {new * 1000:.1f} ms, reference {ref * 1000:.1f} ms; "
              f"floor {floor * 1000:.1f} ms; total - floor {(new - floor) * 1000:.1f} ms, reference "
              f"{(ref - floor) * 1000:.1f} ms, ratio {(ref - floor) / (new - floor):.2f}x")
        for label, on in (("now", False), ("reference", True)):
            parts = ", ".join(f"{p} {statistics.median(v) * 1000:.2f}" for p, v in phases[on].items())
            print(f"    {label:9s} self ms: {parts}")
    for line in json_lines:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 100))
