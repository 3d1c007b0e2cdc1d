"""Connector model definitions over a larger, interleaved schema, beside a per-entity-type pandas filter."""
import random

import pandas as pd
import sqlalchemy as sa


def interleaved_schema(n_types=40, n_columns=400, n_relations=90, seed=7):
    rng = random.Random(seed)
    names = [f"t{i}" for i in range(n_types)] + ["Mixed Case", "ñandú"]
    types = pd.DataFrame({"ENTITY_TYPE_NAME": names})
    kinds = [sa.Integer(), sa.String(), sa.DateTime(), sa.Date(), sa.Boolean()]
    attributes = pd.DataFrame([{"ENTITY_TYPE_NAME": rng.choice(names + ["orphan"]), "ENTITY_ATTR_DB_NAME": f"c{i}",
                                "ATTRIBUTE_TYPE_NAME": rng.choice(kinds)} for i in range(n_columns)])
    relations = pd.DataFrame([{"SUBJECT_ENTITY_TYPE_NAME": (s := rng.choice(names)),
                               "OBJECT_ENTITY_TYPE_NAME": s if i % 9 == 0 else rng.choice(names),
                               "ENTITY_RELATION_NAME": f"r{i}"} for i in range(n_relations)])
    return types, attributes, relations


def by_filter(types, attributes, relations):
    """(name, field keys, related resources with relation names) for every type, by a filter per type."""
    out = []
    for name in types["ENTITY_TYPE_NAME"]:
        keys = list(attributes[attributes["ENTITY_TYPE_NAME"] == name]["ENTITY_ATTR_DB_NAME"])
        forward = relations[relations["SUBJECT_ENTITY_TYPE_NAME"] == name]
        reverse = relations[(relations["OBJECT_ENTITY_TYPE_NAME"] == name) &
                            (relations["SUBJECT_ENTITY_TYPE_NAME"] != name)]
        links = [(o, r) for o, r in zip(forward["OBJECT_ENTITY_TYPE_NAME"], forward["ENTITY_RELATION_NAME"])]
        links += [(s, r + "_reverse") for s, r in zip(reverse["SUBJECT_ENTITY_TYPE_NAME"], reverse["ENTITY_RELATION_NAME"])]
        out.append((name, keys, links))
    return out


def test_grouped_rows_keep_row_order_and_match_a_filter_per_type(tarrow):
    schema = interleaved_schema()
    defs = tarrow.build_connector_model_defs(*schema)
    got = [(d["name"], [f["key"] for f in d["fields"]], [(r["resource"], r["relationName"]) for r in d["relations"]])
           for d in defs]
    assert got == by_filter(*schema)
    assert any(len(keys) > 5 for _, keys, _ in got) and any(links for *_, links in got)
