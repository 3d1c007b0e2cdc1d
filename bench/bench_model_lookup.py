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
import statistics
import sys
import time

from interleaved_answers import AnswerHarness, print_report, quiet_stderr
from sample_host import seeded_sample_host

NAMES = ["customer", "Customer", "order", "country", "total_amount", "sales", "dw_nlsentence", "NLAnswer",
         "nosuchmodel"]
CALLS_PER_ANSWER = 8


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-model-lookup-")
    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")

    def lookups(direct):
        tamberl._model_lookup_direct = direct
        try:
            started = time.perf_counter()
            found = [tamberl.dw_obtain_model_by_name(name) for name in NAMES]
            return time.perf_counter() - started, found
        finally:
            tamberl._model_lookup_direct = True

    now, walked = lookups(True)[1], lookups(False)[1]
    if any(a is not b for a, b in zip(now, walked)):
        print("the lookups differ", file=sys.stderr)
        return 1
    timings = {True: [], False: []}
    for i in range(runs):
        for direct in ((True, False) if i % 2 else (False, True)):  # each way first every other run
            timings[direct].append(lookups(direct)[0] / len(NAMES))
    fast, slow = statistics.median(timings[True]), statistics.median(timings[False])
    print(f"dw_obtain_model_by_name ({len(NAMES)} names): {fast * 1e6:.2f} us a call, walk {slow * 1e6:.2f} us, "
          f"ratio {slow / fast:.2f}x; {(slow - fast) * CALLS_PER_ANSWER * 1e6:.1f} us saved per answer "
          f"({CALLS_PER_ANSWER} calls)")

    def reference(on):
        tamberl._model_lookup_direct = not on

    answers = max(30, runs // 50)
    stderr = quiet_stderr()
    try:
        report = AnswerHarness(engine).compare(reference, answers, stderr)
    finally:
        sys.stderr = stderr
        tamberl._model_lookup_direct = True
    if report is None:
        return 1
    print_report(report, answers)
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 2000))
