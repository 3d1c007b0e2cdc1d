"""Cost of a native result's cards, the new ways against the reference ways in one run (results checked
equal first):

1. the three-schema Chinook sentence of bench_executors.py through execute_query_type_commands, median of
   interleaved calls: the composition card's support content taken from the result card just made, the
   knowledge graph's page addresses of the module's own record lookup given without asking it, and a
   savings report module that is not installed known missing until the import system could find it,
   against a new support content made for the composition card (a forwarding function bound in place
   of the support composer), the lookup asked for every node (a forwarding lookup) and the import tried
   at each card (no record of missing modules);
2. whole warm answers of the table questions of bench_pipeline.py, the same ways interleaved (see
   runner.py), with the self time by phase.

Not a test. Run with `.venv/bin/python bench/bench_native_cards.py [runs]` (default 100 per question and way)."""
from __future__ import annotations

import importlib
import re
import shutil
import types
from pathlib import Path

from bench_executors import CHINOOK, chinook_sentence
import runner
from runner import AnswerHarness, run_and_report
from sample_host import seeded_sample_host

VARRICK = "kestrum.modules.nlp.nlp_agentic_logic.varrick"
# The random parts of a card (element ids) read as the same.
NOISE = re.compile(r"(id|for)=\"[^\"]*\"|dw_[a-z_]*_[0-9a-f]{6,}|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
                   r"|[0-9a-f]{32}")


def ways(sorvik):
    """reference(on) switches the reference ways on (True) or back off (False)."""
    compose, lookup, missing = (sorvik._compose_database_reference_content, sorvik.obtain_entity_type,
                                sorvik._missing_modules)
    forwarding_compose = lambda *a, **k: compose(*a, **k)  # noqa: E731
    forwarding_lookup = lambda *a, **k: lookup(*a, **k)  # noqa: E731

    def reference(on):
        sorvik._compose_database_reference_content = forwarding_compose if on else compose
        sorvik.obtain_entity_type = forwarding_lookup if on else lookup
        sorvik._missing_modules = None if on else missing
    return reference


def executor_section(sorvik, reference):
    from kestrum.modules.nlp.models import DbConnector
    folder = Path(runner.work_folder(prefix="bench-native-cards-"))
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


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-native-cards-")
    sorvik = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.sorvik")
    runner.hide_module(VARRICK)  # measured as without the savings reports
    harness = AnswerHarness(engine)
    reference = ways(sorvik)
    return run_and_report(harness, reference, runs, sections=[lambda _: executor_section(sorvik, reference)])


if __name__ == "__main__":
    runner.main(main, 100)
