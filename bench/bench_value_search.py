"""The value search of a term over the host database (`determine_attribute_in_schema_from_classification_
or_attribute_value_search`, method "value_search") on the seeded sample host: its statements run on one
connection of the host engine and leave unsearched the rows that could no longer beat the best match,
against two references: the same search on one connection searching every row, and every statement handed
to the ORM executor `dw_execute_orm` (a session and a result table per statement). All are run side by
side on the same terms, their answers checked equal first. Warm, log level 0.

Not a test. Run with `.venv/bin/python bench/bench_value_search.py [runs]` (default 200 per term)."""
from __future__ import annotations

import importlib
import statistics
import sys
import time
import types

from sample_host import seeded_sample_host

TERMS = ["Germany", "Paris", "shipped", "Beverages", "Zzqx", "Berlin"]


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-value-search-")
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    attributes = grellin.grellin_data_model_in_memory_db(None, None, None)[1]
    ostrin.obtain_whole_entity = lambda token: (token, token.text)  # the term is the token's text

    def search(text):
        token = types.SimpleNamespace(text=text, pos_="PROPN", dep_="pobj")
        sub = types.SimpleNamespace(subject_tokens=[], object_tokens=[token])
        return ostrin.determine_attribute_in_schema_from_classification_or_attribute_value_search(
            0, sub, "en", attributes, "value_search", [], [], "Object", 50, entity=object())

    executor = ostrin.dw_execute_orm

    def through_executor(text):
        ostrin.dw_execute_orm = lambda *a, **k: executor(*a, **k)
        try:
            return search(text)
        finally:
            ostrin.dw_execute_orm = executor

    def every_row(text):
        ostrin._value_search_skips_losing_rows = False
        try:
            return search(text)
        finally:
            ostrin._value_search_skips_losing_rows = True

    for text in TERMS:
        fast, whole, reference = search(text), every_row(text), through_executor(text)
        assert fast == whole == reference, (text, fast, whole, reference)
    ratios, whole_ratios = [], []
    ways = (("skipping", search), ("every row", every_row), ("ORM executor", through_executor))
    for text in TERMS:
        times = {label: [] for label, _ in ways}
        for run in range(runs):
            for label, fn in ways[run % 3:] + ways[:run % 3]:  # each way first in turn
                started = time.perf_counter()
                fn(text)
                times[label].append(time.perf_counter() - started)
        fast, whole, reference = (statistics.median(times[label]) for label, _ in ways)
        ratios.append(reference / fast)
        whole_ratios.append(whole / fast)
        print(f"{text!r} -> {search(text)}: skipping {fast * 1000:.2f} ms, every row {whole * 1000:.2f} ms "
              f"(ratio {whole / fast:.2f}x), ORM executor {reference * 1000:.2f} ms (ratio {reference / fast:.2f}x)")
    print(f"median ratio against every row {statistics.median(whole_ratios):.2f}x")
    print(f"median ratio {statistics.median(ratios):.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 200))
