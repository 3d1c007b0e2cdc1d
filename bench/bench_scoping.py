"""Cost of scoping a raw result table to the chat's target entities: 200,000 mixed cells (ints,
floats, id texts, labels, None) in the entity-key column, the native one-pass mask against the plain
pandas form `df[col].map(coerce).isin(ids)` with the cell coercion written in Python, measured side
by side in one run (median of 20).

Run with `make bench` (or `.venv/bin/python bench/bench_scoping.py`)."""
from __future__ import annotations

import random
import sys
import types

import pandas as pd

import runner

ROWS = 200_000
RUNS = 20


def coerce(value):
    """An integer eid from a cell, or None (truth values never; integral floats; digit texts)."""
    try:
        if isinstance(value, bool):
            return None
        if isinstance(value, int):
            return int(value)
        if isinstance(value, float):
            if value != value or value in (float("inf"), float("-inf")) or not value.is_integer():
                return None
            return int(value)
        text = str(value).strip()
        return int(text) if text.isdecimal() else None
    except Exception:
        return None


def workload(seed=11):
    rng = random.Random(seed)
    cells = []
    for _ in range(ROWS):
        kind = rng.randrange(5)
        n = rng.randrange(1, 5000)
        cells.append([n, float(n), f" {n} ", f"Supplier {n}", None][kind])
    df = pd.DataFrame({"supplier__eid": cells, "amount": range(ROWS)})
    ids = set(rng.sample(range(1, 5000), 400))
    return df, ids


def registry_for(jaspel, ids, monkeypatch_models):
    registry = jaspel.NamedDatasetRegistry()
    registry.append(pd.DataFrame({"entity_type": ["Supplier"] * len(ids), "eid": sorted(ids), "label": ["s"] * len(ids)}),
                    name="_target_entities", entity_type_map={"eid": "Supplier"})
    return registry


def main() -> int:
    try:
        import kestrum.modules.nlp.nlp_chat_logic.jaspel as jaspel
    except ImportError as exc:
        print(f"cannot run: {exc}", file=sys.stderr)
        return 1
    supplier = types.new_class("Supplier")
    jaspel.dw_obtain_model_by_name = lambda token: supplier if str(token).lower() == "supplier" else None
    df, ids = workload()
    registry = registry_for(jaspel, ids, None)

    def native():
        return jaspel.scope_dataframe_to_target_entities(df, registry)

    def reference():
        return df[df["supplier__eid"].map(coerce).isin(ids)]

    times = runner.measure(f"scoping {ROWS} mixed cells, {len(native())} rows kept",
                           {"native one-pass mask": native, "pandas map(coerce).isin(ids)": reference}, RUNS,
                           unit="ms", order="AB", quieted=False,
                           check=lambda a, b: a.equals(b) and a.index.tolist() == b.index.tolist())
    return 0 if times else 1


if __name__ == "__main__":
    runner.main(main)
