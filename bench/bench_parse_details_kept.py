"""Whole warm answers with the parse details' own reads (the diagrams' document settings, render ids and
arc levels worked out by the parser, the entity renderer's registered colours kept while the process
registry is unchanged) beside the reference ways (displaCy's get_doc_settings, uuid4().hex and the
levels over the arcs' set; the colours read from the registry at each render), interleaved in one run
(ABBA). The answers of both ways are checked equal first (see runner.py); per question it
prints the median total, the phases' self times and the ratio of the total - floor.

Not a test. Run with `.venv/bin/python bench/bench_parse_details_kept.py [runs]` (default 100 per question
and way)."""
from __future__ import annotations

import importlib

import runner
from runner import AnswerHarness, run_and_report
from sample_host import seeded_sample_host


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-parse-details-kept-")
    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    harness = AnswerHarness(engine)

    def reference(on):
        vinsk._diagram_parts_direct = not on
        vinsk._entity_colors_kept = not on

    return run_and_report(harness, reference, runs)


if __name__ == "__main__":
    runner.main(main, 100)
