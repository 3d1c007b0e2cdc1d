"""Cost of loading the two classification lists (entity types, attribute names) as an answer does, warm:
the direct file lookup (one stat of the host copy, the packaged and absolute paths kept, once per answer
inside the answer's settings scope) against the functions' steps (tamberl's resolver, os.path.abspath,
os.path.getmtime at every load), interleaved in one run. The reference is taken by putting grellin's
`_safe_mtime` (a native function of the same behaviour) in place of vinsk's, which makes every load take
the functions. Both ways' tables, caches and printed log lines (at log levels 0 and 1) are checked equal
first. Per answer: the settings scope opened and closed, each list loaded `loads` times.

Not a test. Run with `.venv/bin/python bench/bench_classification_lists.py [rounds]` (default 200)."""
from __future__ import annotations

import contextlib
import importlib
import io
import os
import time

import runner


def main(rounds: int) -> int:
    work = runner.work_folder(prefix="kestrum-bench-lists-")
    os.chdir(work)
    os.environ["CORVANE_NLP_LOG_LEVEL"] = "0"
    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    vinsk.dw_log = importlib.import_module("corvane_framework.utils._log").dw_log
    own_mtime = vinsk._safe_mtime

    def use(way):
        vinsk._safe_mtime = own_mtime if way == "new" else grellin._safe_mtime

    def answer(loads):
        token = tamberl._begin_settings_answer()
        try:
            for _ in range(loads):
                a = vinsk.initialize_entity_types_classification(None)
                b = vinsk.initialize_attribute_types_classification(None)
        finally:
            tamberl._dw_config_answer_var.reset(token)
        return a, b

    def observed(way, level):
        os.environ["CORVANE_NLP_LOG_LEVEL"] = level
        use(way)
        vinsk._entity_types_classification_cache.clear()
        vinsk._attribute_types_classification_cache.clear()
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            first = answer(1)
            second = answer(2)
        caches = [sorted((k, float.hex(v[0])) for k, v in c.items())
                  for c in (vinsk._entity_types_classification_cache, vinsk._attribute_types_classification_cache)]
        tables = [t.iloc[:, 0].tolist() for t in first + second]
        return tables, caches, err.getvalue()

    for level in ("0", "1", "2"):
        new, old = observed("new", level), observed("old", level)
        if new != old:
            print("the two ways differ at log level", level)
            return 1
    os.environ["CORVANE_NLP_LOG_LEVEL"] = "0"
    # the log level is re-read at most once a second: let level 0 apply before timing
    time.sleep(1.1)
    answer(1)

    for loads in (1, 2):
        times = runner.measure(f"per answer, each list loaded {loads}x",
                               {"direct lookup": lambda: answer(loads), "functions' steps": lambda: answer(loads)},
                               rounds, repeat=20, setup=lambda way: use("new" if way == "direct lookup" else "old"),
                               check=None, warm=False, saved=True, quieted=False)
        use("new")
        if times is None:
            return 1
    return 0


if __name__ == "__main__":
    runner.main(main, 200)
