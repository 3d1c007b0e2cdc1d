"""Cost of a connector's model definitions (tarrow's build_connector_model_defs) and of the tables
route's listing (pelmar's search, label order and paging) over a large schema: 2,000 tables, 40,000
columns and 3,000 foreign keys (a forward and a reverse row each), against a plain-Python form that
filters the pandas tables once per entity type and sorts the labelled items. Results checked equal
first; one run each by default.

Not a test. Run with `.venv/bin/python bench/bench_connector_models.py [runs]` (default 1)."""
from __future__ import annotations

import importlib
import random

import runner

TABLES, COLUMNS, FOREIGN_KEYS = 2000, 40000, 3000
GOAL = runner.Goal(at_least=5.0)


def schema():
    import pandas as pd
    from sqlalchemy import types as sa

    rng = random.Random(11)
    kinds = [sa.INTEGER(), sa.VARCHAR(40), sa.NUMERIC(10, 2), sa.TIMESTAMP(), sa.BOOLEAN(), sa.DATE(), sa.TEXT()]
    names = [f"table_{i:04d}" if i % 3 else f"Area{i}_Items" for i in range(TABLES)]
    entity_types = pd.DataFrame({
        "ENTITY_TYPE_NAME": names,
        "ENTITY_TYPE_NAME_LOCALE": [n if i % 5 else f"Tabla {i}" for i, n in enumerate(names)],
        "ENTITY_TYPE_DESC": ["" if i % 2 else f"About {n}" for i, n in enumerate(names)],
        "ENTITY_TYPE_DESC_LOCALE": [""] * TABLES,
    })
    owners = [names[rng.randrange(TABLES)] for _ in range(COLUMNS)]
    columns = [f"col_{i}" for i in range(COLUMNS)]
    attributes = pd.DataFrame({
        "ENTITY_TYPE_NAME": owners, "ENTITY_ATTR_DB_NAME": columns, "ENTITY_ATTR_NAME_LOCALE": columns,
        "ATTRIBUTE_TYPE_NAME": [kinds[i % len(kinds)] for i in range(COLUMNS)],
        "ENTITY_ATTR_IS_PK": [i % 20 == 0 for i in range(COLUMNS)],
        "ENTITY_ATTR_DESC": [""] * COLUMNS, "ENTITY_ATTR_DESC_LOCALE": [""] * COLUMNS,
    })
    rows = []
    for k in range(FOREIGN_KEYS):
        a, b = names[rng.randrange(TABLES)], names[rng.randrange(TABLES)]
        rows.append((a, [f"fk_{k}"], f"fk_{k}", b, ["id"], "*1"))
        rows.append((b, ["id"], f"fk_{k}", a, [f"fk_{k}"], "1*"))
    relations = pd.DataFrame(rows, columns=["SUBJECT_ENTITY_TYPE_NAME", "SUBJECT_ENTITY_TYPE_COLUMNS",
                                            "ENTITY_RELATION_NAME", "OBJECT_ENTITY_TYPE_NAME",
                                            "OBJECT_ENTITY_TYPE_COLUMNS", "CARDINALITY"])
    relations["ENTITY_RELATION_NAME_LOCALE"] = relations["ENTITY_RELATION_NAME"]
    return entity_types, attributes, relations


def plain_model_defs(tarrow, types, attrs, rels):
    """The model definitions as written: a pandas filter of the attributes and two of the relations per type."""
    label, desc, kind = tarrow._connector_display_label, tarrow._connector_desc, tarrow._map_connector_field_type
    out = []
    for _, row in types.iterrows():
        name = row["ENTITY_TYPE_NAME"]
        fields = [{"key": a["ENTITY_ATTR_DB_NAME"], "label": label(a["ENTITY_ATTR_DB_NAME"], a["ENTITY_ATTR_NAME_LOCALE"]),
                   "type": kind(a["ATTRIBUTE_TYPE_NAME"]), "isPk": bool(a["ENTITY_ATTR_IS_PK"]),
                   "description": desc(a["ENTITY_ATTR_DESC"], a["ENTITY_ATTR_DESC_LOCALE"])}
                  for _, a in attrs[attrs["ENTITY_TYPE_NAME"] == name].iterrows()]
        forward = [{"resource": r["OBJECT_ENTITY_TYPE_NAME"], "otherResource": r["OBJECT_ENTITY_TYPE_NAME"],
                    "targetKey": ",".join(r["SUBJECT_ENTITY_TYPE_COLUMNS"]),
                    "otherKey": ",".join(r["OBJECT_ENTITY_TYPE_COLUMNS"]), "relationName": r["ENTITY_RELATION_NAME"],
                    "label": label(r["ENTITY_RELATION_NAME"], r["ENTITY_RELATION_NAME_LOCALE"])}
                   for _, r in rels[rels["SUBJECT_ENTITY_TYPE_NAME"] == name].iterrows()]
        reverse_rows = rels[(rels["OBJECT_ENTITY_TYPE_NAME"] == name) & (rels["SUBJECT_ENTITY_TYPE_NAME"] != name)]
        reverse = [{"resource": r["SUBJECT_ENTITY_TYPE_NAME"], "otherResource": r["SUBJECT_ENTITY_TYPE_NAME"],
                    "targetKey": ",".join(r["OBJECT_ENTITY_TYPE_COLUMNS"]),
                    "otherKey": ",".join(r["SUBJECT_ENTITY_TYPE_COLUMNS"]),
                    "relationName": str(r["ENTITY_RELATION_NAME"]) + "_reverse",
                    "label": label(r["ENTITY_RELATION_NAME"], r["ENTITY_RELATION_NAME_LOCALE"])}
                   for _, r in reverse_rows.iterrows()]
        out.append({"name": name, "label": label(name, row["ENTITY_TYPE_NAME_LOCALE"]),
                    "description": desc(row["ENTITY_TYPE_DESC"], row["ENTITY_TYPE_DESC_LOCALE"]),
                    "fields": fields, "relations": forward + reverse})
    return out


def plain_tables_page(tarrow, types, q, page, page_size):
    """The tables listing as written: items row by row, a filter, a sort by the lower-cased label, a slice."""
    items = [{"name": row["ENTITY_TYPE_NAME"], "label": tarrow._connector_display_label(
        row["ENTITY_TYPE_NAME"], row["ENTITY_TYPE_NAME_LOCALE"])} for _, row in types.iterrows()]
    if q:
        needle = q.strip().lower()
        items = [i for i in items if needle in i["name"].lower() or needle in i["label"].lower()]
    items.sort(key=lambda i: i["label"].lower())
    start = (page - 1) * page_size
    return {"total": len(items), "tables": items[start:start + page_size]}


def main(runs: int) -> int:
    tarrow = importlib.import_module("kestrum.modules.nlp.nlp_agentic_logic.tarrow")
    pelmar = importlib.import_module("kestrum.modules.nlp.pelmar")
    types, attrs, rels = schema()
    failed = False
    models = runner.measure("model definitions, 2,000 tables", {
        "grouped once": lambda: tarrow.build_connector_model_defs(types, attrs, rels),
        "pandas filter per type": lambda: plain_model_defs(tarrow, types, attrs, rels),
    }, runs, unit="ms", goal=GOAL, warm=False)
    failed |= models is None
    for q, page in ((None, 1), ("  ITEMS ", 3)):
        listing = runner.measure(f"tables listing q={q!r} page={page}", {
            "plain core": lambda q=q, page=page: pelmar._connector_tables_page(types, q, page, 20),
            "python sort": lambda q=q, page=page: plain_tables_page(tarrow, types, q, page, 20),
        }, runs, unit="ms", goal=GOAL, warm=False)
        failed |= listing is None
    return 1 if failed else 0


if __name__ == "__main__":
    runner.main(main, 1)
