"""Cost of validating a synonyms file's colloquial terms: a file with five new and five unchanged
colloquial_term rows (besides the packaged vocabulary), against answering the same five
interpretations once through the native query parse (schema load, pipeline, interpretation parse,
action, query parse), measured side by side in one run on the sample host database. The validation
adds two small preview queries per new row and nothing for unchanged rows: its ratio to the
reference should stay at or below 1.5.

Run with `make bench` (or `.venv/bin/python bench/bench_colloquial_check.py`)."""
from __future__ import annotations

import importlib
import os
import sys
import time
from pathlib import Path

import pandas as pd

import runner

COLUMNS = ["term", "synonym", "keyword_type", "interpretation"]
NEW = [
    ("Product", "premium product", "Delimit the product which has the unit_price higher than 20."),
    ("Product", "cheap product", "Delimit the product which has the unit_price smaller than 5."),
    ("Product", "large stock product", "Delimit the product which has the stock_quantity higher than 300."),
    ("Order", "large order", "Delimit the order which has the total_amount higher than 500."),
    ("Employee", "well paid employee", "Delimit the employee which has the salary higher than 80000."),
]
UNCHANGED = [
    ("Product", "mid priced product", "Delimit the product which has the unit_price higher than 10."),
    ("Product", "low stock product", "Delimit the product which has the stock_quantity lower than 20."),
    ("Customer", "berlin customer", "Delimit the customer which has the city equal to Berlin."),
    ("Employee", "junior employee", "Delimit the employee which has the salary lower than 40000."),
    ("Invoice", "large invoice", "Delimit the invoice which has the amount higher than 500."),
]


def module(name):
    return importlib.import_module(name)


def set_up_host(folder: Path):
    import corvane_framework.db as host_db
    import kestrum.modules.nlp.models  # noqa: F401
    from corvane_framework import sample_data
    from corvane_framework.orm import SQLModel

    engine = host_db.create_host_engine(f"sqlite:///{folder / 'host.db'}")
    SQLModel.metadata.create_all(engine)
    sample_data.seed(engine, customers=100, orders=300)
    host_db.set_engine(engine)
    return engine


def the_file():
    grellin = module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    packaged = Path(module("kestrum.modules.nlp").__file__).parent / "config" / "synonyms" / "synonyms_en.csv"
    table = grellin.read_synonyms_csv(str(packaged))
    rows = [dict(zip(COLUMNS, values)) for values in table[COLUMNS].itertuples(index=False, name=None)]
    unchanged = list(range(len(rows)))
    for term, synonym, interpretation in UNCHANGED:
        unchanged.append(len(rows))
        rows.append(dict(zip(COLUMNS, (term, synonym, "colloquial_term", interpretation))))
    for term, synonym, interpretation in NEW:
        rows.append(dict(zip(COLUMNS, (term, synonym, "colloquial_term", interpretation))))
    return rows, pd.DataFrame(rows, columns=COLUMNS), unchanged


def answer_once(interpretation, synonyms_df, locale="en"):
    """The native query parse of one interpretation, as answering runs it; returns its commands."""
    tamberl = module("kestrum.modules.nlp.platform.tamberl")
    quavel = module("kestrum.modules.nlp.nlp_chat_logic.quavel")
    vinsk = module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    ostrin = module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    lurrow = module("kestrum.modules.nlp.nlp_chat_logic.lurrow")
    sentence = module("kestrum.modules.nlp.models").NLSentence(nl_sentence=interpretation, nl_sentence_language=locale)
    name = tamberl.dw_obtain_config().get("nlp", "default_database_name", fallback="")
    connector, _ = tamberl.dw_obtain_db_connector(sentence, name)
    types, attributes, relations, command_type, answering = quavel.load_answering_schema(sentence, sentence, connector)
    nlp, _ = vinsk.initialize_nlp(sentence, None, attributes, include_dbpedia=False)
    structures = lurrow.parse_interpretation_into_SVO_structures(interpretation, nlp)
    first = next(s for s in structures if "Sentence" in s.type and s.verb_tokens)
    action, specifics = quavel.determine_action_to_execute(first.verb_tokens[0].lemma_, first.objects or [],
                                                           first.object_modifiers or [], locale,
                                                           synonyms_df=synonyms_df)
    schemas, _, _ = ostrin.parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence(
        sentence, sentence, structures, types, attributes, relations, synonyms_df, locale=locale,
        sentence_text=interpretation, sentence_executable_command_type=command_type, DbConnector_entity=answering,
        sentence_action_to_execute=action, sentence_action_specifics=specifics)
    return [c for c in ((s.sentence_executable_command or "").strip() for s in schemas) if c]


def best_of(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    folder = Path(runner.work_folder(prefix="bench-colloquial-"))
    os.chdir(folder)
    (folder / "dw_config.ini").write_text("[logging]\nlog_up_to_relevance = 0\n", encoding="utf-8")
    engine = set_up_host(folder)
    lurrow = module("kestrum.modules.nlp.nlp_chat_logic.lurrow")
    rows, table, unchanged = the_file()

    def validate():
        return lurrow.validate_colloquial_term_definitions(rows, "en", table, unchanged)

    def reference():
        return [answer_once(interpretation, table) for _, _, interpretation in NEW]

    # Warm-up (models, schema caches), then the results must agree.
    results, commands = validate(), reference()
    if len(results) != len(NEW) or [r["sql"] for r in results] != ["\n".join(c) for c in commands]:
        print("the validation and the reference parse disagree:", file=sys.stderr)
        for result, command in zip(results, commands):
            print(" ", repr(result["sql"]), "!=", repr("\n".join(command)), result["errors"], file=sys.stderr)
        return 1
    valid = sum(1 for r in results if r["valid"])
    validation_time = best_of(validate, 5)
    reference_time = best_of(reference, 5)
    engine.dispose()
    print(f"colloquial-term validation, {len(NEW)} new and {len(UNCHANGED)} unchanged rows "
          f"({len(rows)} rows in the file, {valid} of the new ones valid):")
    print(f"  validate_colloquial_term_definitions : {validation_time * 1e3:9.1f} ms per file")
    print(f"  the five interpretations answered once: {reference_time * 1e3:9.1f} ms")
    print(f"  ratio validation / answering: {validation_time / reference_time:.2f} (bound 1.5)")
    runner.record_figure("colloquial-term validation over answering the interpretations, best of 5",
                         validation_time / reference_time, "x", runner.Goal(at_most=1.5, on="figure"))
    return 0


if __name__ == "__main__":
    runner.main(main)
