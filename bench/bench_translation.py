"""Cost of the executors' texts through the host's `_` in the default locale: told to be the texts
themselves while `_` and its locale reader are the ones bound at load, against `_` asked for each text
(`_translation_direct` false), in one run (results checked equal first):

1. the support content of a native card (_compose_database_reference_content: eight texts), median of
   interleaved calls;
2. the knowledge graph of the three-schema Chinook sentence of bench_executors.py (four texts), median
   of interleaved calls;
3. whole warm answers of the table questions of bench_pipeline.py, the same ways interleaved (see
   runner.py).

Not a test. Run with `.venv/bin/python bench/bench_translation.py [runs]` (default 100 per question and way)."""
from __future__ import annotations

import importlib
import random
import types

from bench_executors import chinook_sentence
from bench_native_cards import NOISE
import runner
from runner import AnswerHarness, run_and_report
from sample_host import seeded_sample_host


def ways(sorvik):
    """reference(on) switches asking `_` for each text on (True) or back off (False)."""
    def reference(on):
        sorvik._translation_direct = not on
    return reference


def calls_section(sorvik, reference):
    entity = types.SimpleNamespace(eid=42, nl_sentence="artists, tracks and genres", maximum_chart_columns=2,
                                   dc_title=lambda: "d")
    schemas = chinook_sentence()
    entries = sorvik._extract_per_entity_probabilities(schemas)
    connector = types.SimpleNamespace(database_name="chinook", database_alias="c")
    sections = {
        "_compose_database_reference_content": lambda: sorvik._compose_database_reference_content(
            connector, 88.0, entries, "query"),
        "show_knowledge_graph": lambda: NOISE.sub("U", sorvik.show_knowledge_graph(
            None, entity, schemas, "artists and tracks", render_plot=False, database_query_text="SELECT 1")),
    }
    try:
        for name, make in sections.items():
            def call(on, make=make):
                reference(on)
                random.seed(5)
                return make()
            if not runner.measure(name, {"now": lambda: call(False), "reference": lambda: call(True)}, 3000,
                                  order="AB", saved=True, quieted=False, digits=3):
                return False
    finally:
        reference(False)
    return True


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-translation-")
    sorvik = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.sorvik")
    harness = AnswerHarness(engine)
    reference = ways(sorvik)
    return run_and_report(harness, reference, runs, sections=[lambda _: calls_section(sorvik, reference)], savings=True)


if __name__ == "__main__":
    runner.main(main, 100)
