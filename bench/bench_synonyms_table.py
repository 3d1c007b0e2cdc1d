"""The synonyms-table readers of a query parse that read grellin's file-backed table once for the process:
the value-synonym augmentation and the schema-name lookups by synonym of one answer (one augmentation, nine
lookups), on the table grellin keeps for the packaged English synonyms file, beside the same calls on a copy
of it that grellin does not keep (its columns read at each call, as the kept table's were before; within a
query parse a table's columns are read once per parse, so there the saving is one read of each column per
parse, not one per call). Answers checked equal first.

Not a test. Run with `.venv/bin/python bench/bench_synonyms_table.py [runs]` (default 300)."""
from __future__ import annotations

import importlib

import runner
from sample_host import seeded_sample_host

LOOKUPS = [("customers", ["entity_type"]), ("country", ["entity_type"]), ("sales", ["entity_type"]),
           ("clients", ["entity_type"]), ("Germany", ["entity_type"]), ("total", ["attribute"]),
           ("number", ["*"]), ("orders", ["entity_type"]), ("price", ["attribute", "entity_type"])]


def main(runs: int) -> int:
    seeded_sample_host("kestrum-bench-synonyms-")
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    with runner.quiet():
        kept = grellin.initialize_synonyms("en", None)
        assert any(v[1] is kept for v in grellin._synonyms_cache.values() if isinstance(v, tuple)), "not kept"
        plain = kept.copy()
        attributes = grellin.grellin_data_model_in_memory_db(None, None, None)[1]

    def answer(table):
        names = [ostrin.determine_schema_name_by_synonym(" ", t, k, table) for t, k in LOOKUPS]
        augmented, attrs = ostrin.augment_synonyms_with_attribute_value_synonyms(table, None, attributes, "en")
        return names, augmented.values.tolist(), attrs is attributes

    times = runner.measure(f"augmentation + {len(LOOKUPS)} schema-name lookups",
                           {"grellin's kept table": lambda: answer(kept),
                            "a table read at each call": lambda: answer(plain)},
                           runs, check=lambda a, b: repr(a) == repr(b), order="AB")
    return 0 if times else 1


if __name__ == "__main__":
    runner.main(main, 300)
