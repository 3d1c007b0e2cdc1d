"""The query parse's settings reads, warm, beside the reference way in the same run: within one sentence's
query parse the settings object the module's own dw_obtain_config first gives is kept for the parse's
other reads (the match threshold, the verb-lemma fallback, the attribute-value synonyms, attributes by
classification), against dw_obtain_config asked at each read (replaced by a forwarding function, which
the kept object is never taken for). Both ways are checked equal first: whole answers of the table
questions (commands, frames, stored answers, page; see interleaved_answers.py), then timed interleaved
with the phases' self times (the parse's reads count in match+compose).

The builtins module kept for the attribute search's `round` has no reference way left to switch to:
bench_pipeline.py before and after shows it.

Not a test. Run with `.venv/bin/python bench/bench_parse_settings.py [runs]` (default 100 per question and
way)."""
from __future__ import annotations

import importlib
import sys

from interleaved_answers import AnswerHarness, print_report, quiet_stderr
from sample_host import seeded_sample_host


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-parse-settings-")
    harness = AnswerHarness(engine)
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    own_obtain = ostrin.dw_obtain_config

    def obtain():
        return own_obtain()

    def reference(on):
        ostrin.dw_obtain_config = obtain if on else own_obtain

    stderr = quiet_stderr()
    try:
        report = harness.compare(reference, runs, stderr)
        if report is None:
            return 1
    finally:
        reference(False)
        sys.stderr = stderr
    print_report(report, runs)
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 100))
