"""The synonyms-table readers of a query parse that read grellin's file-backed table once for the process:
the value-synonym augmentation and the schema-name lookups by synonym of one answer (one augmentation, nine
lookups), on the table grellin keeps for the packaged English synonyms file, beside the same calls on a copy
of it that grellin does not keep (its columns read at each call, as the kept table's were before; within a
query parse a table's columns are read once per parse, so there the saving is one read of each column per
parse, not one per call). Answers checked equal first.

Not a test. Run with `.venv/bin/python bench/bench_synonyms_table.py [runs]` (default 300)."""
from __future__ import annotations

import importlib
import os
import statistics
import sys
import time

from sample_host import seeded_sample_host

LOOKUPS = [("customers", ["entity_type"]), ("country", ["entity_type"]), ("sales", ["entity_type"]),
           ("clients", ["entity_type"]), ("Germany", ["entity_type"]), ("total", ["attribute"]),
           ("number", ["*"]), ("orders", ["entity_type"]), ("price", ["attribute", "entity_type"])]


def main(runs: int) -> int:
    seeded_sample_host("kestrum-bench-synonyms-")
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    stderr = sys.stderr
    sys.stderr = open(os.devnull, "w")
    try:
        kept = grellin.initialize_synonyms("en", None)
        assert any(v[1] is kept for v in grellin._synonyms_cache.values() if isinstance(v, tuple)), "not kept"
        plain = kept.copy()
        attributes = grellin.grellin_data_model_in_memory_db(None, None, None)[1]

        def answer(table):
            names = [ostrin.determine_schema_name_by_synonym(" ", t, k, table) for t, k in LOOKUPS]
            augmented, attrs = ostrin.augment_synonyms_with_attribute_value_synonyms(table, None, attributes, "en")
            return names, augmented.values.tolist(), attrs is attributes

        assert repr(answer(kept)) == repr(answer(plain)), "answers differ"
        times = {"kept": [], "plain": []}
        for _ in range(runs):
            for label, table in (("kept", kept), ("plain", plain)):
                started = time.perf_counter()
                answer(table)
                times[label].append(time.perf_counter() - started)
    finally:
        sys.stderr = stderr
    fast, slow = statistics.median(times["kept"]), statistics.median(times["plain"])
    print(f"augmentation + {len(LOOKUPS)} schema-name lookups: grellin's kept table {fast * 1e6:.0f} us, "
          f"a table read at each call {slow * 1e6:.0f} us; ratio {slow / fast:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 300))
