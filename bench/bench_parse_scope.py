"""What a sentence's query parse keeps for its whole length, warm, beside the reference ways in the same run:

- settings: the settings object the module's own dw_obtain_config first gives is kept for the parse's
  other reads (the match threshold, the verb-lemma fallback, the attribute-value synonyms, attributes by
  classification), against dw_obtain_config asked at each read;
- models: the module's own dw_obtain_model_by_name answers kept for the parse's value searches, against
  the lookup asked once per value search.

Each reference way replaces the module's function by a forwarding one, which the kept answers are never
taken for. Both ways are checked equal first: whole answers of the table questions (commands, frames,
stored answers, page; see interleaved_answers.py), then timed interleaved with the phases' self times (the
parse's reads count in match+compose); one comparison per kept item.

The builtins and sqlalchemy modules kept for the attribute search and the primary keys, and a file-backed
synonyms table's attribute-value column known from its kept column, have no reference way left to switch
to: bench_pipeline.py before and after shows them.

Not a test. Run with `.venv/bin/python bench/bench_parse_scope.py [runs]` (default 100 per question and
way)."""
from __future__ import annotations

import importlib
import sys

from interleaved_answers import AnswerHarness, print_report, quiet_stderr
from sample_host import seeded_sample_host


def forwarding(function):
    def forward(*args, **kwargs):
        return function(*args, **kwargs)
    return forward


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-parse-scope-")
    harness = AnswerHarness(engine)
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    for label, attribute in (("settings", "dw_obtain_config"), ("models", "dw_obtain_model_by_name")):
        own = getattr(ostrin, attribute)
        replacement = forwarding(own)

        def reference(on, attribute=attribute, own=own, replacement=replacement):
            setattr(ostrin, attribute, replacement if on else own)

        stderr = quiet_stderr()
        try:
            report = harness.compare(reference, runs, stderr)
            if report is None:
                return 1
        finally:
            reference(False)
            sys.stderr = stderr
        print(f"== {label}: {attribute} kept for the parse, reference asked at each read")
        print_report(report, runs)
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 100))
