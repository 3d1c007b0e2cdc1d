"""Cost of the calls of the query-type executor and of the answer view's composer with their callers'
keywords: their own entries binding them to their parameters, against their pybind11 functions binding
them (`_query_entry_direct`, `_compose_entry_direct` false), in one run (results checked equal first):

1. the call the answer pipeline makes (six arguments by position, eight by keyword) of a sentence whose
   commands are not run, median of interleaved calls: the binding alone;
2. the three-schema Chinook sentence of bench_executors.py, the same call, median of interleaved calls;
3. the answer view's composer called as the card renderer calls it, for a card of a warm answer's page,
   median of interleaved calls;
4. whole warm answers of the table questions of bench_pipeline.py, the same ways interleaved (see
   runner.py).

Not a test. Run with `.venv/bin/python bench/bench_query_entry.py [runs]` (default 100 per question and way)."""
from __future__ import annotations

import importlib
import random
import shutil
import types
from pathlib import Path

from bench_executors import CHINOOK, chinook_sentence
from bench_native_cards import NOISE
import runner
from runner import AnswerHarness, run_and_report
from sample_host import seeded_sample_host


def ways(sorvik):
    """reference(on) switches the pybind11 function's binding on (True) or back off (False)."""
    def reference(on):
        sorvik._query_entry_direct = not on
        sorvik._compose_entry_direct = not on
    return reference


def calls_section(sorvik, reference):
    from kestrum.modules.nlp.models import DbConnector
    folder = Path(runner.work_folder(prefix="bench-query-entry-"))
    try:
        shutil.copyfile(CHINOOK, folder / "chinook.sqlite")
        connector = DbConnector(database_alias="chinook", database_server_type="Sqlite",
                                database_name=str(folder / "chinook.sqlite"))
        entity = types.SimpleNamespace(eid=42, nl_sentence="artists, tracks and genres",
                                       show_nl_sentence_composition=True, maximum_chart_columns=2,
                                       nl_sentence_description="d", dc_title=lambda: "d")
        schemas = chinook_sentence()
        for label, execute, calls in (("commands not run", False, 20000), ("Chinook, commands run", True, 200)):
            def call(on, execute=execute):
                reference(on)
                random.seed(5)
                out = sorvik.execute_query_type_commands(
                    None, entity, "query", schemas, "artists and tracks", "", DF_DataLake=[],
                    DbConnector_entity=connector, LLM_VuvedEdizIrid=[], SRO_to_SVO_match_probability=88.0,
                    SVO_structure_sequence=0, action_specifics=[], dw_render_views_content=[],
                    execute_dw_commands=execute)
                return out[0], out[4], [{k: NOISE.sub("U", v) if isinstance(v, str) else v for k, v in c.items()}
                                        for c in out[3]]
            if not runner.measure(f"execute_query_type_commands, {label}",
                                  {"now": lambda: call(False), "reference": lambda: call(True)}, calls,
                                  order="AB", saved=True, quieted=False, digits=3):
                return False
        return True
    finally:
        reference(False)
        shutil.rmtree(folder, ignore_errors=True)


def compose_section(sorvik, harness, reference):
    page = harness.answer(harness.store("list the customers in Germany"))[0][0]
    card = {"sentence_ask_text": "sub ask", "answer_view_content": page}

    def call(on):
        reference(on)
        return sorvik.compose_view_content_for_nl_sentence(card, view_content="",
                                                           complete_nl_ask_sentence_text="list the customers")
    try:
        return runner.measure(f"compose_view_content_for_nl_sentence, a card of {len(page)} characters",
                              {"now": lambda: call(False), "reference": lambda: call(True)}, 5000,
                              order="AB", saved=True, quieted=False, digits=3) is not None
    finally:
        reference(False)


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-query-entry-")
    sorvik = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.sorvik")
    harness = AnswerHarness(engine)
    reference = ways(sorvik)
    return run_and_report(harness, reference, runs, sections=[lambda _: calls_section(sorvik, reference),
                                    lambda _: compose_section(sorvik, harness, reference)], savings=True)


if __name__ == "__main__":
    runner.main(main, 100)
