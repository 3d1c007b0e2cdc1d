"""Time of the entity links of a warm answer's result (`_resolve_entity_eid_cells` on the columns, rows and
statement of "list the customers in Germany" and "show the total sales by country", as the answers hand
them over) with `_entity_links_direct` on beside off, interleaved in one run. The linked columns and rows
of both are checked equal first.

Run: PYTHONPATH=build/bench/site .venv/bin/python bench/bench_dremont_links.py [runs]
"""
from __future__ import annotations

import runner
from sample_host import answer_afresh, seeded_sample_host

QUESTIONS = ["list the customers in Germany", "show the total sales by country"]


def main(runs: int) -> int:
    seeded_sample_host("kestrum-bench-links-")
    from corvane_framework.orm import Session

    import corvane_framework.db as host_db
    import kestrum.modules.nlp.platform.dremont as dremont

    session = Session(host_db.get_engine(), expire_on_commit=False)
    with runner.quiet():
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

    def run(text):
        columns, rows, sql = inputs[text]
        columns, rows = list(columns), [dict(r) for r in rows]
        dremont._resolve_entity_eid_cells(columns, rows, sql)
        return columns, [[(k, type(v), v) for k, v in row.items()] for row in rows]

    def setup(way):
        dremont._entity_links_direct = way == "direct"

    try:
        for text in QUESTIONS:
            if not runner.measure(text, {"direct": lambda: run(text), "plain": lambda: run(text)}, runs,
                                  setup=setup, warmup=20, saved=True, digits=3, quieted=False, what="links"):
                return 1
    finally:
        dremont._entity_links_direct = True
    return 0


if __name__ == "__main__":
    runner.main(main, 2000)
