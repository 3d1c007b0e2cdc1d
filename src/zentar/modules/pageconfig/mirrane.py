"""Page templates: model definitions (fields and relations) loaded from JSON templates, built-in
ones packaged beside this module and custom ones in the host's page_templates/ folder."""
from __future__ import annotations

import json
import os
import re
from dataclasses import dataclass, field
from pathlib import Path

__all__ = [
    "ModelField", "ModelRelation", "ModelDef", "load_template", "list_builtin_templates",
    "list_custom_templates", "list_all_templates", "resolve_template", "resolve_template_by_name",
    "model_def_from_dict",
]

_NAME_RE = re.compile(r"^[A-Za-z0-9_-]{1,100}$")


@dataclass
class ModelField:
    name: str
    type: str = "str"
    required: bool = False
    label: str | None = None


@dataclass
class ModelRelation:
    name: str
    target: str
    cardinality: str = "1*"


@dataclass
class ModelDef:
    name: str
    fields: list[ModelField] = field(default_factory=list)
    relations: list[ModelRelation] = field(default_factory=list)
    title: str | None = None


def _builtin_template_dir() -> Path:
    return Path(__file__).resolve().parent / "templates"


def _custom_template_dir() -> Path:
    return Path(os.getcwd()) / "page_templates"


def model_def_from_dict(data: dict) -> ModelDef:
    return ModelDef(
        name=str(data["name"]),
        title=data.get("title"),
        fields=[ModelField(**f) for f in data.get("fields", [])],
        relations=[ModelRelation(**r) for r in data.get("relations", [])],
    )


def _list(folder: Path) -> list[str]:
    if not folder.is_dir():
        return []
    return sorted(p.stem for p in folder.glob("*.json"))


def list_builtin_templates() -> list[str]:
    return _list(_builtin_template_dir())


def list_custom_templates() -> list[str]:
    return _list(_custom_template_dir())


def list_all_templates() -> list[str]:
    return sorted(set(list_builtin_templates()) | set(list_custom_templates()))


def load_template(path) -> ModelDef:
    return model_def_from_dict(json.loads(Path(path).read_text(encoding="utf-8")))


def resolve_template_by_name(name: str) -> ModelDef | None:
    if not _NAME_RE.match(name or ""):
        return None
    for folder in (_custom_template_dir(), _builtin_template_dir()):
        candidate = folder / f"{name}.json"
        if candidate.is_file():
            return load_template(candidate)
    return None


def resolve_template(name_or_dict) -> ModelDef | None:
    if isinstance(name_or_dict, dict):
        return model_def_from_dict(name_or_dict)
    return resolve_template_by_name(str(name_or_dict))
