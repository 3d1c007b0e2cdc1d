"""The value search of a term over the host database (`determine_attribute_in_schema_from_classification_
or_attribute_value_search`, method "value_search") on the seeded sample host: its statements run on one
connection of the host engine, against the reference, the same search with every statement handed to the
ORM executor `dw_execute_orm` (a session and a result table per statement). Both are run side by side on
the same terms, their answers checked equal first. Warm, log level 0.

Not a test. Run with `.venv/bin/python bench/bench_value_search.py [runs]` (default 200 per term)."""
from __future__ import annotations

import importlib
import statistics
import sys
import time
import types

from sample_host import seeded_sample_host

TERMS = ["Germany", "Paris", "shipped", "Beverages", "Zzqx"]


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

    for text in TERMS:
        fast, reference = search(text), through_executor(text)
        assert fast == reference, (text, fast, reference)
    ratios = []
    for text in TERMS:
        times = {"one connection": [], "ORM executor": []}
        for _ in range(runs):
            for label, fn in (("one connection", search), ("ORM executor", through_executor)):
                started = time.perf_counter()
                fn(text)
                times[label].append(time.perf_counter() - started)
        fast, reference = statistics.median(times["one connection"]), statistics.median(times["ORM executor"])
        ratios.append(reference / fast)
        print(f"{text!r} -> {search(text)}: one connection {fast * 1000:.2f} ms, ORM executor "
              f"{reference * 1000:.2f} ms, ratio {reference / fast:.2f}x")
    print(f"median ratio {statistics.median(ratios):.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 200))
