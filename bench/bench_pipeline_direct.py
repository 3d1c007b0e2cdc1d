"""Cost of the answering pipeline's own functions calling one another through the module's attributes
(a Python call each, keyword arguments packed and matched by name again) against the direct C++ calls
taken while those attributes are the functions bound at load (quavel's `_pipeline_direct`), whole warm
answers of both ways interleaved in one run (ABBA), their answers checked equal first. Prints per
question the medians, the ratio of total - floor and the saving per answer in us (of the totals, and of the glue:
the self time outside the phases' neighbours, where these calls' cost falls, far less noisy).

Not a test. Run with `.venv/bin/python bench/bench_pipeline_direct.py [runs]` (default 150 per question and way)."""
from __future__ import annotations

import importlib
import statistics

import runner
from runner import AnswerHarness, print_report
from sample_host import seeded_sample_host


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-pipeline-direct-")
    quavel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
    harness = AnswerHarness(engine)

    def reference(on):
        quavel._pipeline_direct = not on

    report = runner.compare_answers(harness, reference, runs)
    if report is None:
        return 1
    print_report(report, runs)
    for text, totals, phases, _ in report:
        saved = statistics.median(totals[True]) - statistics.median(totals[False])
        glue = statistics.median(phases[True]["glue"]) - statistics.median(phases[False]["glue"])
        print(f"{text!r}: {saved * 1e6:.0f} us saved per answer (medians of the totals), {glue * 1e6:.0f} us of "
              f"glue (the self time outside the timed phases, where the calls' own cost falls)")
    return 0


if __name__ == "__main__":
    runner.main(main, 150)
