"""Cost of finding model classes by name (dw_obtain_model_by_name, called about eight times in an answer
of a table question): answered from the class tree as last walked while none of its classes changed (now),
against the walk of the tree at every call (`_model_lookup_direct` false), interleaved, on the names the
table questions look up and a few others (found by class name, by table name, and not found). The
answers are checked equal first. Then whole answers of the table questions both ways, interleaved
(checked equal first), with their total - floor.

Not a test. Run with `.venv/bin/python bench/bench_model_lookup.py [runs]` (default 2000 rounds of the
names; a fiftieth of that, at least 30, whole answers per question and way)."""
from __future__ import annotations

import importlib
import runner
from runner import AnswerHarness, print_report
from sample_host import seeded_sample_host

NAMES = ["customer", "Customer", "order", "country", "total_amount", "sales", "dw_nlsentence", "NLAnswer",
         "nosuchmodel"]
CALLS_PER_ANSWER = 8


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-model-lookup-")
    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")

    def lookups():
        return [tamberl.dw_obtain_model_by_name(name) for name in NAMES]

    times = runner.measure(f"dw_obtain_model_by_name ({len(NAMES)} names)",
                           {"direct": lookups, "walk": runner.flag_way(tamberl, "_model_lookup_direct", False, lookups)},
                           runs, check=lambda a, b: all(x is y for x, y in zip(a, b)), per=len(NAMES),
                           per_unit="call", quieted=False, what="lookups")
    if times is None:
        return 1
    print(f"  {(times['walk'] - times['direct']) / len(NAMES) * CALLS_PER_ANSWER * 1e6:.1f} us saved per answer "
          f"({CALLS_PER_ANSWER} calls)")

    def reference(on):
        tamberl._model_lookup_direct = not on

    answers = max(30, runs // 50)
    with runner.quiet() as stderr:
        try:
            report = AnswerHarness(engine).compare(reference, answers, stderr)
        finally:
            tamberl._model_lookup_direct = True
    if report is None:
        return 1
    print_report(report, answers)
    return 0


if __name__ == "__main__":
    runner.main(main, 2000)
