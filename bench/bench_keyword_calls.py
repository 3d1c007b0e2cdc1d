"""Cost of the keyword calls of a native result's cards (the SQL run, the card appends, the support
content and badge numbers, the knowledge graph and its chart, block and node tables) placed at their
parameters' positions while the functions are the ones bound at load, against the keyword calls
themselves (`_positional_calls_direct` false), in one run (results checked equal first):

1. the knowledge graph of the three-schema Chinook sentence of bench_executors.py (show_knowledge_graph),
   median of interleaved calls;
2. the same sentence through execute_query_type_commands, median of interleaved calls;
3. the executor calls of warm answers of the table questions of bench_pipeline.py, each made again as
   the answer made it (new lists for its cards, data lake and registry), median of interleaved calls;
4. whole warm answers of the table questions of bench_pipeline.py, the same ways interleaved (see
   runner.py), with the self time by phase.

Not a test. Run with `.venv/bin/python bench/bench_keyword_calls.py [runs]` (default 100 per question and way)."""
from __future__ import annotations

import importlib
import random
import re
import shutil
import types
from pathlib import Path

from bench_executors import CHINOOK, chinook_sentence
from bench_native_cards import NOISE
from bench_pipeline import TABLE_QUESTIONS
import runner
from runner import AnswerHarness, run_and_report
from sample_host import seeded_sample_host


def ways(sorvik):
    """reference(on) switches the keyword calls on (True) or back off (False)."""
    def reference(on):
        sorvik._positional_calls_direct = not on
    return reference


def graph_section(sorvik, reference):
    entity = types.SimpleNamespace(eid=42, nl_sentence="artists, tracks and genres", maximum_chart_columns=2,
                                   dc_title=lambda: "d")
    schemas = chinook_sentence()

    def call(on):
        reference(on)
        random.seed(5)
        html = sorvik.show_knowledge_graph(None, entity, schemas, "artists and tracks", render_plot=False,
                                           database_query_text="SELECT 1")
        return NOISE.sub("U", html)
    try:
        return runner.measure("show_knowledge_graph, three-schema Chinook sentence",
                              {"now": lambda: call(False), "reference": lambda: call(True)}, 2000,
                              order="AB", saved=True, quieted=False, digits=3) is not None
    finally:
        reference(False)


def executor_section(sorvik, reference):
    from kestrum.modules.nlp.models import DbConnector
    folder = Path(runner.work_folder(prefix="bench-keyword-calls-"))
    try:
        shutil.copyfile(CHINOOK, folder / "chinook.sqlite")
        connector = DbConnector(database_alias="chinook", database_server_type="Sqlite",
                                database_name=str(folder / "chinook.sqlite"))
        entity = types.SimpleNamespace(eid=42, nl_sentence="artists, tracks and genres",
                                       show_nl_sentence_composition=True, maximum_chart_columns=2,
                                       nl_sentence_description="d", dc_title=lambda: "d")
        schemas = chinook_sentence()

        def call(on):
            reference(on)
            random.seed(5)
            out = sorvik.execute_query_type_commands(None, entity, "query", schemas, "artists and tracks", "",
                                                     DbConnector_entity=connector, SRO_to_SVO_match_probability=88.0,
                                                     dw_render_views_content=[])
            return out[0], out[4], [{k: NOISE.sub("U", v) if isinstance(v, str) else v for k, v in c.items()}
                                    for c in out[3]]
        times = runner.measure("execute_query_type_commands, three-schema Chinook sentence",
                               {"now": lambda: call(False), "reference": lambda: call(True)}, 200,
                               unit="ms", order="AB", saved=True, quieted=False, digits=3)
        reference(False)
        return times is not None
    finally:
        reference(False)
        shutil.rmtree(folder, ignore_errors=True)


def answer_calls_section(sorvik, harness, reference):
    """Each table question's executor call, taken from a warm answer, made again both ways."""
    real = sorvik.execute_query_type_commands
    taken = []

    def taking(*args, **kwargs):
        taken.append((args, kwargs))
        return real(*args, **kwargs)
    for text in TABLE_QUESTIONS:
        harness.answer(harness.store(text))
        sorvik.execute_query_type_commands = taking
        try:
            harness.answer(harness.store(text))
        finally:
            sorvik.execute_query_type_commands = real
        args, kwargs = taken[-1]

        def call(on, args=args, kwargs=kwargs):
            reference(on)
            random.seed(5)
            fresh = dict(kwargs, DF_DataLake=[], LLM_VuvedEdizIrid=[], dw_render_views_content=[])
            out = real(*args, **fresh)
            return (re.sub(r"[0-9]{4,}", "<n>", NOISE.sub("U", out[0])), out[4],
                    [{k: re.sub(r"[0-9]{4,}", "<n>", NOISE.sub("U", v)) if isinstance(v, str) else v
                      for k, v in c.items()} for c in out[3]])
        try:
            if not runner.measure(f"  {text!r}", {"now": lambda: call(False), "reference": lambda: call(True)}, 1000,
                                  order="AB", saved=True, quieted=False, digits=3):
                return False
        finally:
            reference(False)
    return True


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-keyword-calls-")
    sorvik = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.sorvik")
    harness = AnswerHarness(engine)
    reference = ways(sorvik)

    def answer_calls(_):
        print("the executor calls of warm answers, median of 1000 interleaved calls:")
        return answer_calls_section(sorvik, harness, reference)

    sections = [lambda _: graph_section(sorvik, reference), lambda _: executor_section(sorvik, reference),
                answer_calls]
    return run_and_report(harness, reference, runs, sections=sections, savings=True)


if __name__ == "__main__":
    runner.main(main, 100)
