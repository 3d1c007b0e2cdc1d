"""Runs one module-map scenario in a fresh interpreter, so the host models it declares never join the
model registry that other tests read. Usage: module_map_probe.py SCENARIO FOLDER"""
from __future__ import annotations

import importlib
import sys
import textwrap
import time
import types
from pathlib import Path

SALES = '''
from sqlalchemy import Column, Integer
from corvane_framework.orm import Field, SQLModel


class Product(SQLModel, table=True):
    __tablename__ = "cw_product"
    eid: int | None = Field(default=None, primary_key=True)
    name: str | None = Field(default=None)


class ProductTag(SQLModel, table=True):
    __tablename__ = "cw_product_tag"
    eid: int | None = Field(default=None, primary_key=True)
    eid_from: int = Field(index=True)
    eid_to: int = Field(index=True)


class HalfLink(SQLModel, table=True):
    __tablename__ = "half_link"
    eid: int | None = Field(default=None, primary_key=True)
    eid_from: int = Field(index=True)


class KeyedLink(SQLModel, table=True):
    __tablename__ = "keyed_link"
    eid: int | None = Field(default=None, primary_key=True)
    eid_from: int = Field(index=True)
    eid_to: int | None = Field(default=None, sa_column=Column("dw_target", Integer, key="eid_to"))
'''

CRM = '''
from corvane_framework.orm import Field, SQLModel


class Customer(SQLModel, table=True):
    __tablename__ = "customer"
    eid: int | None = Field(default=None, primary_key=True)


class Region(SQLModel, table=True):
    __tablename__ = "cw_region"
    eid: int | None = Field(default=None, primary_key=True)
'''

EXTRA = '''
from corvane_framework.orm import Field, SQLModel


class Latecomer(SQLModel, table=True):
    __tablename__ = "latecomer"
    eid: int | None = Field(default=None, primary_key=True)
'''


def write_host(folder: Path) -> None:
    for package, source in (("sales", SALES), ("crm", CRM), ("extra", EXTRA)):
        target = folder / "app" / "modules" / package
        target.mkdir(parents=True)
        for init in (folder / "app", folder / "app" / "modules", target):
            (init / "__init__.py").touch()
        (target / "models.py").write_text(textwrap.dedent(source))
    sys.path.insert(0, str(folder))


def use_model_walk() -> None:
    """The schema module's model walk; a stand-in of the same walk while that module is not built."""
    name = "kestrum.modules.nlp.nlp_chat_logic.grellin"
    try:
        importlib.import_module(name)
        return
    except ImportError:
        pass
    from corvane_framework.orm import SQLModel

    def _iter_sqlmodel_models():
        seen, stack = set(), [SQLModel]
        while stack:
            for sub in stack.pop().__subclasses__():
                if sub in seen:
                    continue
                seen.add(sub)
                if "__table__" in vars(sub):
                    yield sub
                stack.append(sub)

    stand_in = types.ModuleType(name)
    stand_in._iter_sqlmodel_models = _iter_sqlmodel_models
    sys.modules[name] = stand_in


def scenario_map(wendle):
    mapping = wendle.build_module_to_models_map()
    assert mapping["app.modules.sales"] == ["Product", "cw_product", "product", "HalfLink", "half_link"], mapping
    assert mapping["app.modules.crm"] == ["Customer", "customer", "Region", "cw_region", "region"], mapping
    assert wendle.list_model_names_for_module("app.modules.sales") == ["HalfLink", "Product"]
    assert wendle.list_model_names_for_module("app.modules.nosuch") == []
    assert wendle.list_model_names_for_module("app.modules.sales.models") == []


def scenario_cache(wendle):
    clock = [100.0]
    time.monotonic = lambda: clock[0]  # looked up at each call
    assert wendle._module_to_models_cache is None
    first = wendle.build_module_to_models_map()
    assert wendle._module_to_models_cache == (160.0, first)
    importlib.import_module("app.modules.extra.models")
    clock[0] = 159.9
    assert wendle.build_module_to_models_map() is first and "app.modules.extra" not in first
    clock[0] = 160.0
    second = wendle.build_module_to_models_map()
    assert second is not first and second["app.modules.extra"] == ["Latecomer", "latecomer"]
    clock[0] = 160.5
    third = wendle.build_module_to_models_map(force_refresh=True)
    assert third is not second and wendle._module_to_models_cache == (220.5, third)
    clock[0] = 220.4
    assert wendle.build_module_to_models_map() is third


def scenario_filter(wendle):
    import pandas as pd

    entity_types = pd.DataFrame({"ENTITY_TYPE_NAME": ["Product", "Customer", "product", "Region", "Other"],
                                 "LABEL": ["a", "b", "c", "d", "e"]}, index=[10, 11, 12, 13, 14])
    attributes = pd.DataFrame({"ENTITY_TYPE_NAME": ["Customer", "Product", "Product", "Other"],
                               "ATTRIBUTE_NAME": ["eid", "eid", "name", "x"]})
    relations = pd.DataFrame({"SUBJECT_ENTITY_TYPE_NAME": ["Product", "Product", "Customer"],
                              "OBJECT_ENTITY_TYPE_NAME": ["Customer", "HalfLink", "Region"],
                              "RELATION_NAME": ["bought_by", "linked", "lives_in"]})
    before = [frame.copy() for frame in (entity_types, attributes, relations)]
    types_, attrs, rels = wendle.filter_schema_by_modules(entity_types, attributes, relations, {"app.modules.sales", None})
    assert list(types_.index) == [10, 12] and list(types_["LABEL"]) == ["a", "c"]
    assert list(attrs["ATTRIBUTE_NAME"]) == ["eid", "name"] and list(attrs.index) == [1, 2]
    assert list(rels["RELATION_NAME"]) == ["linked"]
    types_, attrs, rels = wendle.filter_schema_by_modules(entity_types, attributes, relations,
                                                          {"app.modules.sales", "app.modules.crm"})
    assert list(rels["RELATION_NAME"]) == ["bought_by", "linked", "lives_in"] and len(types_) == 4
    for allowed in (set(), {"app.modules.nosuch"}):
        empty = wendle.filter_schema_by_modules(entity_types, attributes, relations, allowed)
        assert [len(frame) for frame in empty] == [0, 0, 0]
        assert [list(frame.columns) for frame in empty] == [list(f.columns) for f in before]
    for frame, original in zip((entity_types, attributes, relations), before):
        assert frame.equals(original)
    try:
        wendle.filter_schema_by_modules(entity_types, attributes, relations, {3})
    except TypeError:
        pass
    else:
        raise AssertionError("a non-text module id was accepted")


def main() -> None:
    scenario, folder = sys.argv[1], Path(sys.argv[2])
    write_host(folder)
    use_model_walk()
    importlib.import_module("app.modules.sales.models")
    importlib.import_module("app.modules.crm.models")
    wendle = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.wendle")
    globals()[f"scenario_{scenario}"](wendle)
    print("scenario passed")


if __name__ == "__main__":
    main()
