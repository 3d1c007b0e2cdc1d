"""Time of the entity links of a warm answer's result (`_resolve_entity_eid_cells` on the columns, rows and
statement of "list the customers in Germany" and "show the total sales by country", as the answers hand
them over) with `_entity_links_direct` on beside off, interleaved in one run. The linked columns and rows
of both are checked equal first.

Run: PYTHONPATH=build/bench/site .venv/bin/python bench/bench_dremont_links.py [runs]
"""
from __future__ import annotations

import os
import sys
import time

from sample_host import answer_afresh, seeded_sample_host

QUESTIONS = ["list the customers in Germany", "show the total sales by country"]


def main(runs: int) -> int:
    seeded_sample_host("kestrum-bench-links-")
    from corvane_framework.orm import Session

    import corvane_framework.db as host_db
    import kestrum.modules.nlp.platform.dremont as dremont

    session = Session(host_db.get_engine(), expire_on_commit=False)
    stderr, sys.stderr = sys.stderr, open(os.devnull, "w")
    try:
        inputs = {}
        for text in QUESTIONS:
            answer_afresh(session, text)  # warm
        # The call's inputs as the answer hands them over, copied on entry (the call changes them in place).
        own = dremont._resolve_entity_eid_cells
        for text in QUESTIONS:
            def capture(columns, rows, sql="", text=text):
                inputs[text] = (list(columns), [dict(r) for r in rows], sql)
                return own(columns, rows, sql)
            dremont._resolve_entity_eid_cells = capture
            answer_afresh(session, text)
        dremont._resolve_entity_eid_cells = own
    finally:
        sys.stderr = stderr

    def run(text, direct):
        columns, rows, sql = inputs[text]
        columns, rows = list(columns), [dict(r) for r in rows]
        dremont._entity_links_direct = direct
        dremont._resolve_entity_eid_cells(columns, rows, sql)
        return columns, [[(k, type(v), v) for k, v in row.items()] for row in rows]

    try:
        for text in QUESTIONS:
            if run(text, True) != run(text, False):
                print(f"{text}: the links differ between the paths")
                return 1
        for text in QUESTIONS:
            times = {True: [], False: []}
            for _ in range(20):
                run(text, True), run(text, False)
            for i in range(runs):
                for direct in ((True, False) if i % 2 == 0 else (False, True)):
                    started = time.perf_counter()
                    run(text, direct)
                    times[direct].append(time.perf_counter() - started)
            on, off = (sorted(times[d])[len(times[d]) // 2] for d in (True, False))
            print(f"{text}: direct {on * 1e6:.0f} us, plain {off * 1e6:.0f} us (medians of {runs}), "
                  f"ratio {off / on:.3f}x, saved {(off - on) * 1e6:.0f} us per answer")
    finally:
        dremont._entity_links_direct = True
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 2000))
