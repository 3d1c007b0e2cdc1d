"""The log lines of sorvik's query executor at the sample host's log level (0, where they are dropped): the
executor over a sentence's composed commands (two schemas, each logged with its rule lines, and not run),
with the host's dw_log, whose dropped lines are no longer handed over, beside the same calls with every
line handed to the host's dw_log through a forwarding partial (which drops it, as each line went before).
Results are checked equal first; the two ways are measured interleaved.

Not a test. Run with `.venv/bin/python bench/bench_executor_lines.py [runs]` (default 3000)."""
from __future__ import annotations

import functools
import os
from types import SimpleNamespace

# The sample host's log level (0): the executor's lines (relevance 1 and 2) are dropped.
os.environ["CORVANE_NLP_LOG_LEVEL"] = "0"

import kestrum.modules.nlp.nlp_chat_logic.sorvik as sorvik  # noqa: E402
import runner  # noqa: E402

SCHEMAS = [SimpleNamespace(sentence_executable_command=f"SELECT * FROM customers WHERE country = 'Germany' -- {i}",
                           sentence_executable_command_type="SQL",
                           sentence_executable_command_any_clause_labels=[("c", "Name")]) for i in range(2)]
ENTITY = SimpleNamespace(eid=7, nl_sentence="list the customers in Germany")


def one_call(dw_log):
    with runner.switched(sorvik, "dw_log", dw_log):
        return sorvik.execute_query_type_commands(None, ENTITY, "query", SCHEMAS, ENTITY.nl_sentence, "<p>doc</p>",
                                                  execute_dw_commands=False, render_dw_commands_results=False)


def main(runs: int) -> int:
    host_log = sorvik.dw_log
    forwarding = functools.partial(host_log)
    times = runner.measure("query executor, two schemas not run",
                           {"dropped lines not handed over": lambda: one_call(host_log),
                            "handing each to dw_log": lambda: one_call(forwarding)},
                           runs, check=lambda a, b: repr(a) == repr(b), order="AB", saved=True, quieted=False,
                           what="executor's results")
    return 0 if times else 1


if __name__ == "__main__":
    runner.main(main, 3000)
