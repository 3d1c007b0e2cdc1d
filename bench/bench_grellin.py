"""Cost of the schema builders: the host-model build over the sample host models and the Chinook build
on SQLite, cold and from their caches, next to a plain-Python form of both builders measured side by
side in one run. The results are checked equal to the plain-Python form's first.

Run with `make bench` (or `PYTHONPATH=src .venv/bin/python bench/bench_grellin.py`)."""
from __future__ import annotations

import json
import os
import re
import statistics
import sys
import time
from pathlib import Path

import pandas as pd
import sqlalchemy as sa

import corvane_framework.sample_data  # noqa: F401  (the sample host models)
import kestrum.modules.nlp.models as models
from corvane_framework.orm import SQLModel
from kestrum.modules.nlp.nlp_chat_logic import grellin
from kestrum.modules.nlp.platform import tamberl

import runner

CHINOOK = Path(__file__).resolve().parent.parent / "tests" / "data" / "chinook" / "Chinook_Sqlite.sqlite"


def quiet(*_args, **_kwargs):
    return None


# ---------------------------------------------------------------------------------------------
# Plain-Python forms of the two builders.


def _obj(values):
    return pd.Series(values, dtype=object)


def _catalog(locale):
    if not locale or locale == "en":
        return {}
    path = os.path.join(os.getcwd(), "..", "frontend", "public", "i18n", f"{locale}.json")
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        return data if isinstance(data, dict) else {}
    except Exception:
        return {}


def _humanize(name):
    text = re.sub(r"(?<=[a-z0-9])(?=[A-Z])", " ", str(name).replace("_", " "))
    return " ".join(w.capitalize() for w in text.split())


def _entity_label(name, locale):
    if not name:
        return name
    cat = _catalog(locale)
    if name in cat:
        return cat[name]
    return cat.get(_humanize(name), name)


def _attr_label(name, locale):
    if not name:
        return name
    return _catalog(locale).get(_humanize(name), name)


def _iter_models():
    stack, seen = [SQLModel], set()
    while stack:
        cls = stack.pop()
        for sub in cls.__subclasses__():
            if sub in seen:
                continue
            seen.add(sub)
            stack.append(sub)
            if hasattr(sub, "__table__"):
                yield sub


def _col(columns, target):
    for c in columns:
        if c.key == target or c.name == target:
            return c
    return None


def python_host_build(self, entity):
    models_ = list(_iter_models())
    table_map = {m.__table__.name: m for m in models_}
    et = {k: [] for k in ("ENTITY_TYPE", "ENTITY_TYPE_NAME", "ENTITY_TYPE_DB_NAME", "ENTITY_TYPE_DESC",
                          "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES")}
    at = {k: [] for k in ("ENTITY_TYPE_NAME", "ENTITY_ATTR", "ENTITY_ATTR_NAME", "ENTITY_ATTR_DB_NAME", "ENTITY_ATTR_DESC",
                          "ATTR_TYPE_ENTITY_TYPE", "ATTR_TYPE_ENTITY_TYPE_NAME", "CARDINALITY", "FORMULA", "CONST",
                          "ENTITY_ATTR_DEFAULT_VALUE", "ATTRIBUTE_TYPE_NAME", "CONSTRAINT_VALUE",
                          "ENTITY_ATTR_VALID_VALUES")}
    rl = {k: [] for k in ("SUBJECT_ENTITY_TYPE_NAME", "SUBJECT_ENTITY_TYPE_COLUMNS", "ENTITY_RELATION",
                          "ENTITY_RELATION_NAME", "ENTITY_RELATION_DB_NAME", "OBJECT_ENTITY_TYPE",
                          "OBJECT_ENTITY_TYPE_NAME", "OBJECT_ENTITY_TYPE_COLUMNS", "CARDINALITY", "COMPOSITE")}

    def rel(subject, scols, name, db_name, obj, ocols, card):
        for k, v in zip(rl, (subject, scols, name, name, db_name, obj, obj, ocols, card, "")):
            rl[k].append(v)

    def side(columns, key):
        column = _col(columns, key)
        if column is None:
            return ""
        try:
            targets = [fk.column for fk in column.foreign_keys]
        except sa.exc.NoReferencedTableError:
            targets = []
        table = targets[0].table.name if targets else None
        if table:
            model = table_map.get(table)
            return model.__name__ if model is not None else table
        return ""

    for i, model in enumerate(models_):
        mapper = sa.inspect(model)
        columns = list(mapper.columns)
        keys = {c.key for c in columns} | {c.name for c in columns}
        name, table = model.__name__, model.__table__.name
        if "eid_from" in keys and "eid_to" in keys:
            rel(side(columns, "eid_from"), [], name, table, side(columns, "eid_to"), [], "**")
            continue
        et["ENTITY_TYPE"].append(i)
        et["ENTITY_TYPE_NAME"].append(name)
        et["ENTITY_TYPE_DB_NAME"].append(table)
        et["ENTITY_TYPE_DESC"].append((model.__doc__ or "").strip() or name)
        for column in columns:
            if column.foreign_keys:
                continue
            try:
                field = mapper.get_property_by_column(column).key
            except Exception:
                field = column.key
            blank = [""]
            default = column.default
            value = None if default is None else grellin._serialize_default_value(getattr(default, "arg", default))
            valid = grellin._extract_literal_field_valid_values(model, field)
            for k, v in zip(at, (name, field, field, column.name, column.comment or "", i, table, "11", blank, blank,
                                 value, type(column.type).__name__, blank, json.dumps(valid) if valid else "")):
                at[k].append(v)
        main = [(_col(columns, n).name if _col(columns, n) is not None else n)
                for n in tamberl.obtain_model_main_attribute_names(model, 1)]
        et["ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"].append(",".join(main))
        for column in columns:
            for fk in column.foreign_keys:
                referred = fk.column.table.name
                target = table_map.get(referred)
                referred_name = target.__name__ if target is not None else referred
                if not referred_name or referred_name == name:
                    continue
                rel(name, [column.name], referred_name, referred_name, referred_name, [fk.column.name], "*1")
                rel(referred_name, [fk.column.name], name, name, name, [column.name], "1*")

    locale = getattr(entity, "nl_sentence_language", None)
    types = pd.DataFrame({
        "ENTITY_TYPE": pd.Series(et["ENTITY_TYPE"], dtype="int64"), "ENTITY_TYPE_NAME": _obj(et["ENTITY_TYPE_NAME"]),
        "ENTITY_TYPE_DB_NAME": _obj(et["ENTITY_TYPE_DB_NAME"]), "ENTITY_TYPE_DESC": _obj(et["ENTITY_TYPE_DESC"]),
        "ENTITY_TYPE_NAME_LOCALE": _obj([_entity_label(n, locale) for n in et["ENTITY_TYPE_NAME"]]),
        "ENTITY_TYPE_DESC_LOCALE": _obj(et["ENTITY_TYPE_DESC"]),
        "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES": _obj(et["ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"])})
    grellin.dw_log(2, ""), grellin.dw_log(2, "schema_entity_types:"), grellin.dw_log(2, types.head(10)), grellin.dw_log(2, "")
    data = {k: _obj(v) for k, v in at.items() if k != "ENTITY_ATTR_VALID_VALUES"}
    data["ATTR_TYPE_ENTITY_TYPE"] = pd.Series(at["ATTR_TYPE_ENTITY_TYPE"], dtype="int64")
    data["ENTITY_ATTR_DESC_LOCALE"] = _obj(at["ENTITY_ATTR_DESC"])
    data["ENTITY_TYPE_NAME_LOCALE"] = _obj([_entity_label(n, locale) for n in at["ENTITY_TYPE_NAME"]])
    data["ENTITY_ATTR_NAME_LOCALE"] = _obj([_attr_label(n, locale) for n in at["ENTITY_ATTR_NAME"]])
    data["ENTITY_ATTR_VALID_VALUES"] = _obj(at["ENTITY_ATTR_VALID_VALUES"])
    attrs = pd.DataFrame({k: data[k] for k in list(at)[:13] + ["ENTITY_ATTR_DESC_LOCALE", "ENTITY_TYPE_NAME_LOCALE",
                                                              "ENTITY_ATTR_NAME_LOCALE", "ENTITY_ATTR_VALID_VALUES"]})
    grellin.dw_log(2, ""), grellin.dw_log(2, "schema_entity_attributes:"), grellin.dw_log(2, attrs.head(10)), grellin.dw_log(2, "")
    rel_data = {k: _obj(v) for k, v in rl.items()}
    rel_data["SUBJECT_ENTITY_TYPE_NAME_LOCALE"] = _obj([_entity_label(n, locale) for n in rl["SUBJECT_ENTITY_TYPE_NAME"]])
    rel_data["ENTITY_RELATION_NAME_LOCALE"] = _obj(rl["ENTITY_RELATION_NAME"])
    rel_data["OBJECT_ENTITY_TYPE_NAME_LOCALE"] = _obj([_entity_label(n, locale) for n in rl["OBJECT_ENTITY_TYPE_NAME"]])
    relations = pd.DataFrame(rel_data)
    grellin.dw_log(2, ""), grellin.dw_log(2, "schema_relations:"), grellin.dw_log(2, relations.head(10)), grellin.dw_log(2, "")
    return types, attrs, relations


def _schema_name(name):
    return name[3:] if name.startswith("cw_") else name


def python_db_build(connector, locale=None):
    engine = sa.create_engine(tamberl._external_sqlalchemy_url(connector))
    try:
        inspector = sa.inspect(engine)
        et = {k: [] for k in ("n", "name", "db", "desc", "main")}
        at = {k: [] for k in range(14)}
        rl = {k: [] for k in range(10)}

        def rel(subject, scols, relation, obj, ocols, card):
            for k, v in zip(rl, (_schema_name(subject), scols, relation, _schema_name(relation), relation,
                                 _schema_name(obj), _schema_name(obj), ocols, card, "")):
                rl[k].append(v)

        for table in inspector.get_table_names():
            columns = inspector.get_columns(table)
            names = {c["name"] for c in columns}
            try:
                description = (inspector.get_table_comment(table) or {}).get("text")
            except Exception:
                description = None
            fks = inspector.get_foreign_keys(table)
            fk_cols = {c for fk in fks for c in fk.get("constrained_columns") or []}
            try:
                pk_cols = set(inspector.get_pk_constraint(table).get("constrained_columns") or [])
            except Exception:
                pk_cols = set()
            if "eid_from" in names and "eid_to" in names:
                def side(col):
                    for fk in fks:
                        if col in (fk.get("constrained_columns") or []):
                            return fk.get("referred_table") or ""
                    return ""
                rel(side("eid_from"), [], table, side("eid_to"), [], "**")
                continue
            number = len(et["n"])
            for k, v in zip(et, (number, _schema_name(table), table, description)):
                et[k].append(v)
            for c in columns:
                valid = grellin._extract_enum_column_valid_values(c["type"])
                for k, v in zip(at, (_schema_name(table), c["name"], _schema_name(c["name"]), c["name"], c.get("comment"),
                                     number, table, "11", [""], c.get("default"), c["type"], c["name"] in pk_cols,
                                     c["name"] in fk_cols, json.dumps(valid) if valid else "")):
                    at[k].append(v)
            main = tamberl.obtain_table_main_attribute_names(table, inspector, 1, excluded_column_names=pk_cols | fk_cols)
            et["main"].append(",".join(main))
            for fk in fks:
                referred = fk.get("referred_table")
                if not referred or referred == table:
                    continue
                cols, rcols = list(fk.get("constrained_columns") or []), list(fk.get("referred_columns") or [])
                rel(table, cols, referred, referred, rcols, "*1")
                rel(referred, list(rcols), table, table, list(cols), "1*")
        types = pd.DataFrame({
            "ENTITY_TYPE": pd.Series(et["n"], dtype="int64"), "ENTITY_TYPE_NAME": _obj(et["name"]),
            "ENTITY_TYPE_DB_NAME": _obj(et["db"]), "ENTITY_TYPE_DESC": _obj(et["desc"]),
            "ENTITY_TYPE_NAME_LOCALE": _obj([_entity_label(n, locale) for n in et["name"]]),
            "ENTITY_TYPE_DESC_LOCALE": _obj(et["desc"]), "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES": _obj(et["main"])})
        grellin.dw_log(2, ""), grellin.dw_log(2, "db_schema_entity_types:"), grellin.dw_log(2, types.head(10)), grellin.dw_log(2, "")
        attrs = pd.DataFrame({
            "ENTITY_TYPE_NAME": _obj(at[0]), "ENTITY_ATTR": _obj(at[1]), "ENTITY_ATTR_NAME": _obj(at[2]),
            "ENTITY_ATTR_DB_NAME": _obj(at[3]), "ENTITY_ATTR_DESC": _obj(at[4]),
            "ATTR_TYPE_ENTITY_TYPE": pd.Series(at[5], dtype="int64"), "ATTR_TYPE_ENTITY_TYPE_NAME": _obj(at[6]),
            "CARDINALITY": _obj(at[7]), "FORMULA": _obj([[""] for _ in at[8]]), "CONST": _obj([[""] for _ in at[8]]),
            "ENTITY_ATTR_DEFAULT_VALUE": _obj(at[9]), "ATTRIBUTE_TYPE_NAME": _obj(at[10]),
            "CONSTRAINT_VALUE": _obj([[""] for _ in at[8]]), "ENTITY_ATTR_DESC_LOCALE": _obj(at[4]),
            "ENTITY_TYPE_NAME_LOCALE": _obj([_entity_label(n, locale) for n in at[0]]),
            "ENTITY_ATTR_NAME_LOCALE": _obj([_attr_label(n, locale) for n in at[2]]),
            "ENTITY_ATTR_IS_PK": pd.Series(at[11], dtype=bool), "ENTITY_ATTR_IS_FK": pd.Series(at[12], dtype=bool),
            "ENTITY_ATTR_VALID_VALUES": _obj(at[13])})
        grellin.dw_log(2, ""), grellin.dw_log(2, "db_schema_entity_attributes:"), grellin.dw_log(2, attrs.head(10)), grellin.dw_log(2, "")
        relations = pd.DataFrame({
            "SUBJECT_ENTITY_TYPE_NAME": _obj(rl[0]), "SUBJECT_ENTITY_TYPE_COLUMNS": _obj(rl[1]),
            "ENTITY_RELATION": _obj(rl[2]), "ENTITY_RELATION_NAME": _obj(rl[3]), "ENTITY_RELATION_DB_NAME": _obj(rl[4]),
            "OBJECT_ENTITY_TYPE": _obj(rl[5]), "OBJECT_ENTITY_TYPE_NAME": _obj(rl[6]),
            "OBJECT_ENTITY_TYPE_COLUMNS": _obj(rl[7]), "CARDINALITY": _obj(rl[8]), "COMPOSITE": _obj(rl[9]),
            "SUBJECT_ENTITY_TYPE_NAME_LOCALE": _obj([_entity_label(n, locale) for n in rl[0]]),
            "ENTITY_RELATION_NAME_LOCALE": _obj(rl[3]),
            "OBJECT_ENTITY_TYPE_NAME_LOCALE": _obj([_entity_label(n, locale) for n in rl[6]])})
        grellin.dw_log(2, ""), grellin.dw_log(2, "db_schema_relations:"), grellin.dw_log(2, relations.head(10)), grellin.dw_log(2, "")
        overrides = grellin.load_connector_schema_overrides(connector.database_alias or connector.database_name or "unknown")
        if overrides:
            return grellin.merge_connector_schema_overrides(types, attrs, relations, overrides, connector.database_alias)
        return types, attrs, relations
    finally:
        engine.dispose()


# ---------------------------------------------------------------------------------------------


def comparable(triple):
    """The tables as plain values: reflected type objects by their text."""
    out = []
    for frame in triple:
        out.append((list(frame.columns), [str(t) for t in frame.dtypes],
                    [[repr(v) if isinstance(v, sa.types.TypeEngine) else v for v in row]
                     for row in frame.itertuples(index=False)]))
    return out


def timed(fn, repeat):
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main() -> int:
    grellin.dw_log = quiet
    chinook = models.DbConnector(database_alias="chinook_bench", database_server_type="Sqlite", database_name=str(CHINOOK))
    if not CHINOOK.exists():
        print(f"Chinook SQLite file not found: {CHINOOK}")
        return 1
    sentence = type("Sentence", (), {"nl_sentence_language": "en"})()

    if comparable(grellin.grellin_data_model_from_apps_models(None, sentence)) != comparable(python_host_build(None, sentence)):
        print("host-model build differs from the plain-Python form")
        return 1
    if comparable(grellin.grellin_data_model_from_db(chinook)) != comparable(python_db_build(chinook)):
        print("Chinook build differs from the plain-Python form")
        return 1
    print("results equal to the plain-Python forms")

    rounds = 30
    rows = []
    for label, native, reference in [
        ("host models, cold build", lambda: grellin.grellin_data_model_from_apps_models(None, sentence),
         lambda: python_host_build(None, sentence)),
        ("Chinook on SQLite, cold build", lambda: grellin.grellin_data_model_from_db(chinook),
         lambda: python_db_build(chinook)),
    ]:
        # interleaved rounds, so that both forms see the same machine load
        n_samples, r_samples = [], []
        for _ in range(rounds):
            n_samples.append(timed(native, 1))
            r_samples.append(timed(reference, 1))
        n, r = statistics.median(n_samples), statistics.median(r_samples)
        rows.append((label, n, r))

    grellin._schema_cache.clear()
    sys.modules.setdefault("kestrum.modules.nlp.nlp_chat_logic.rostane",
                           type(sys)("rostane_bench_stand_in"))
    sys.modules["kestrum.modules.nlp.nlp_chat_logic.rostane"].precompute_schema_embeddings = quiet
    grellin.grellin_data_model_in_memory_db(None, sentence, None)
    grellin.grellin_data_model_from_db_cached(chinook, ttl_seconds=3600)
    hits = 20000
    start = time.perf_counter()
    for _ in range(hits):
        grellin.grellin_data_model_in_memory_db(None, sentence, None)
    host_hit = (time.perf_counter() - start) / hits
    start = time.perf_counter()
    for _ in range(hits):
        grellin.grellin_data_model_from_db_cached(chinook, ttl_seconds=3600)
    db_hit = (time.perf_counter() - start) / hits

    print(f"{'case':34s} {'native ms':>10s} {'python ms':>10s} {'ratio':>7s}")
    for label, n, r in rows:
        print(f"{label:34s} {n * 1e3:10.2f} {r * 1e3:10.2f} {r / n:7.2f}")
        runner.record(label.strip(), f"{n * 1e3:.2f} ms", r / n)
    print(f"host-model cache hit: {host_hit * 1e6:.2f} us; connector cache hit: {db_hit * 1e6:.2f} us")
    runner.record("host-model cache hit", f"{host_hit * 1e6:.2f} us", goal=None)
    runner.record("connector cache hit", f"{db_hit * 1e6:.2f} us", goal=None)
    return 0


if __name__ == "__main__":
    runner.main(main)
