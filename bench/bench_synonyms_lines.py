"""The log lines of a warm synonyms table load (grellin.initialize_synonyms inside an answer's settings
scope, the file found and timed once for the answer, the table served from the process cache), as an
answer makes it three times, at the sample host's log level: with the host's dw_log, whose dropped lines are no longer put together, beside
the same loads with every line put together and handed to a function that drops it (the lines' values
built as each load built them before). Results are checked equal first; the two ways are measured
interleaved.

Not a test. Run with `.venv/bin/python bench/bench_synonyms_lines.py [runs]` (default 3000)."""
from __future__ import annotations

import os
import statistics
import sys
import time

# The sample host's log level (0): the loads' lines (relevance 1) are dropped.
os.environ["CORVANE_NLP_LOG_LEVEL"] = "0"

import kestrum.modules.nlp.nlp_chat_logic.grellin as grellin
import kestrum.modules.nlp.platform.tamberl as tamberl

LOADS_PER_ANSWER = 3


def drop(*values, **options):
    """Takes a line and drops it."""


def one_answer(dw_log):
    own = grellin.dw_log
    grellin.dw_log = dw_log
    token = tamberl._begin_settings_answer()
    try:
        start = time.perf_counter()
        tables = [grellin.initialize_synonyms("en", None) for _ in range(LOADS_PER_ANSWER)]
        return time.perf_counter() - start, tables
    finally:
        tamberl._dw_config_answer_var.reset(token)
        grellin.dw_log = own


def main(runs: int) -> int:
    host_log = grellin.dw_log
    one_answer(host_log)
    fast_tables, slow_tables = one_answer(host_log)[1], one_answer(drop)[1]
    if not all(a is b for a, b in zip(fast_tables, slow_tables)):
        print("the synonyms tables differ")
        return 1
    fast, slow = [], []
    for _ in range(runs):
        fast.append(one_answer(host_log)[0])
        slow.append(one_answer(drop)[0])
    f, s = statistics.median(fast), statistics.median(slow)
    print(f"{LOADS_PER_ANSWER} warm synonyms loads of an answer: {f * 1e6:.2f} us with dropped lines not put "
          f"together, {s * 1e6:.2f} us with every line put together; saved {(s - f) * 1e6:.2f} us, "
          f"ratio {s / f:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 3000))
