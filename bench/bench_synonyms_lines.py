"""The log lines of a warm synonyms table load (grellin.initialize_synonyms inside an answer's settings
scope, the file found and timed once for the answer, the table served from the process cache), as an
answer makes it three times, at the sample host's log level: with the host's dw_log, whose dropped lines are no longer put together, beside
the same loads with every line put together and handed to a function that drops it (the lines' values
built as each load built them before). Results are checked equal first; the two ways are measured
interleaved.

Not a test. Run with `.venv/bin/python bench/bench_synonyms_lines.py [runs]` (default 3000)."""
from __future__ import annotations

import os

# The sample host's log level (0): the loads' lines (relevance 1) are dropped.
os.environ["CORVANE_NLP_LOG_LEVEL"] = "0"

import kestrum.modules.nlp.nlp_chat_logic.grellin as grellin
import kestrum.modules.nlp.platform.tamberl as tamberl  # noqa: E402
import runner  # noqa: E402

LOADS_PER_ANSWER = 3


def drop(*values, **options):
    """Takes a line and drops it."""


def one_answer(dw_log):
    token = tamberl._begin_settings_answer()
    try:
        with runner.switched(grellin, "dw_log", dw_log):
            return [grellin.initialize_synonyms("en", None) for _ in range(LOADS_PER_ANSWER)]
    finally:
        tamberl._dw_config_answer_var.reset(token)


def main(runs: int) -> int:
    host_log = grellin.dw_log
    one_answer(host_log)
    times = runner.measure(f"{LOADS_PER_ANSWER} warm synonyms loads of an answer",
                           {"dropped lines not put together": lambda: one_answer(host_log),
                            "every line put together": lambda: one_answer(drop)},
                           runs, order="AB", saved=True, quieted=False, what="synonyms tables",
                           check=lambda a, b: all(x is y for x, y in zip(a, b)))
    return 0 if times else 1


if __name__ == "__main__":
    runner.main(main, 3000)
