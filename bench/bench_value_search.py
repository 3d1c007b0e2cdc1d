"""The value search of a term over the host database (`determine_attribute_in_schema_from_classification_
or_attribute_value_search`, method "value_search") on the seeded sample host: its statements run on one
pooled DBAPI connection of the SQLite host engine (nothing observes it) and leave unsearched the rows that
could no longer beat the best match, the names of vinsk's kept classification lists read once for the
process, against four references: the same search with its statements through a Connection of the engine
and the classification names read at each call (the way before the DBAPI reads), the same on one
connection searching every row, and every statement handed to the ORM executor `dw_execute_orm` (a
session and a result table per statement). All are run side by side on the same terms, their answers
checked equal first. Warm, log level 0. Then, given a second count, whole answers to the table questions
with the DBAPI reads and kept names beside answers through a Connection reading the names at each call,
interleaved, checked equal first (see runner.py).

Not a test. Run with `.venv/bin/python bench/bench_value_search.py [runs] [answer runs]` (default 200 per
term; no answers)."""
from __future__ import annotations

import importlib
import statistics
import time
import types

import runner
from sample_host import seeded_sample_host

TERMS = ["Germany", "Paris", "shipped", "Beverages", "Zzqx", "Berlin"]


def main(runs: int, answer_runs: int = 0) -> int:
    _, engine = seeded_sample_host("kestrum-bench-value-search-")
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    attributes = grellin.grellin_data_model_in_memory_db(None, None, None)[1]
    whole_entity = ostrin.obtain_whole_entity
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

    classified_texts = ostrin._value_search_classified_texts

    def previous(on):
        """The way before the DBAPI reads (on) or the way now (off)."""
        ostrin._value_search_plain_reads = not on
        ostrin._value_search_classified_texts = None if on else classified_texts

    def through_connection(text):
        previous(True)
        try:
            return search(text)
        finally:
            previous(False)

    for text in TERMS:
        fast, before, whole, reference = search(text), through_connection(text), every_row(text), through_executor(text)
        assert fast == before == whole == reference, (text, fast, before, whole, reference)
    ratios, whole_ratios, before_ratios = [], [], []
    ways = (("now", search), ("Connection", through_connection), ("every row", every_row),
            ("ORM executor", through_executor))
    for text in TERMS:
        times = {label: [] for label, _ in ways}
        for run in range(runs):
            for label, fn in ways[run % 4:] + ways[:run % 4]:  # each way first in turn
                started = time.perf_counter()
                fn(text)
                times[label].append(time.perf_counter() - started)
        fast, before, whole, reference = (statistics.median(times[label]) for label, _ in ways)
        ratios.append(reference / fast)
        whole_ratios.append(whole / fast)
        before_ratios.append(before / fast)
        print(f"{text!r} -> {search(text)}: now {fast * 1000:.3f} ms, through a Connection {before * 1000:.3f} ms "
              f"(ratio {before / fast:.2f}x), every row {whole * 1000:.3f} ms (ratio {whole / fast:.2f}x), "
              f"ORM executor {reference * 1000:.3f} ms (ratio {reference / fast:.2f}x)")
    print(f"median ratio against a Connection (the way before) {statistics.median(before_ratios):.2f}x")
    print(f"median ratio against every row {statistics.median(whole_ratios):.2f}x")
    print(f"median ratio {statistics.median(ratios):.2f}x")
    runner.record("value search, median over the terms against a Connection (the way before)", "-",
                  statistics.median(before_ratios))
    runner.record("value search, median over the terms against every row", "-", statistics.median(whole_ratios))
    runner.record("value search, median over the terms against the ORM executor", "-", statistics.median(ratios))
    if answer_runs <= 0:
        return 0
    # Whole answers: the obtain_whole_entity stand-in above put back first.
    ostrin.obtain_whole_entity = whole_entity
    report = runner.compare_answers(runner.AnswerHarness(engine), previous, answer_runs)
    if report is None:
        return 1
    runner.print_report(report, answer_runs)
    return 0


if __name__ == "__main__":
    runner.main(main, 200, 0)
