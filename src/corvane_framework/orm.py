"""The ORM model base of the host: the subset of SQLModel's API that Corvane and Kestrum use, on
SQLAlchemy 2. Models are declared the SQLModel way::

    class Hero(SQLModel, table=True):
        eid: int | None = Field(default=None, primary_key=True)
        name: str = Field(index=True)

Table models are mapped classes: their class attributes serve in statements, instances load and
store through sessions. `Session.exec` returns scalars for single-entity selects."""
from __future__ import annotations

import copy
import datetime as _dt
import decimal
import enum
import re
import sys
import threading
import types
import typing
import uuid
from typing import Any, ClassVar

import sqlalchemy as sa
from sqlalchemy import orm as sa_orm
from sqlalchemy.sql.selectable import Select

from corvane_framework import db as _host_db

__all__ = ["SQLModel", "Field", "FieldInfo", "Relationship", "Session", "select", "update", "col", "text",
           "create_engine", "insert_values"]

select = sa.select
update = sa.update
text = sa.text
create_engine = sa.create_engine

_UNSET: Any = type("Undefined", (), {"__repr__": lambda self: "PydanticUndefined"})()


class FieldInfo:
    def __init__(
        self,
        default: Any = _UNSET,
        *,
        default_factory=None,
        primary_key: bool = False,
        nullable: Any = _UNSET,
        index: bool = False,
        unique: bool = False,
        foreign_key: str | None = None,
        max_length: int | None = None,
        sa_type: Any = None,
        sa_column: sa.Column | None = None,
        sa_column_args=(),
        sa_column_kwargs: dict | None = None,
        description: str | None = None,
        title: str | None = None,
        repr: bool = True,
        exclude: bool = False,
        annotation: Any = None,
        **extra,
    ):
        self.annotation = annotation
        self.default = default
        self.default_factory = default_factory
        self.primary_key = primary_key
        self.nullable = nullable
        self.index = index
        self.unique = unique
        self.foreign_key = foreign_key
        self.max_length = max_length
        self.sa_type = sa_type
        self.sa_column = sa_column
        self.sa_column_args = tuple(sa_column_args)
        self.sa_column_kwargs = dict(sa_column_kwargs or {})
        self.description = description
        self.title = title
        self.repr = repr
        self.exclude = exclude
        self.extra = extra

    def get_default(self):
        if self.default_factory is not None:
            return self.default_factory()
        return None if self.default is _UNSET else self.default

    @property
    def is_required(self) -> bool:
        return self.default is _UNSET and self.default_factory is None


def Field(default: Any = _UNSET, **kwargs) -> Any:  # noqa: N802 (SQLModel's name)
    return FieldInfo(default, **kwargs)


class RelationshipInfo:
    def __init__(self, *, back_populates=None, link_model=None, sa_relationship_kwargs=None):
        self.back_populates = back_populates
        self.link_model = link_model
        self.sa_relationship_kwargs = dict(sa_relationship_kwargs or {})


def Relationship(*, back_populates=None, link_model=None, sa_relationship_kwargs=None) -> Any:  # noqa: N802
    return RelationshipInfo(back_populates=back_populates, link_model=link_model,
                            sa_relationship_kwargs=sa_relationship_kwargs)


def col(attribute):
    return attribute


_SIMPLE_TYPES: list[tuple[type, Any]] = [
    (bool, sa.Boolean),
    (int, sa.Integer),
    (float, sa.Float),
    (decimal.Decimal, sa.Numeric),
    (_dt.datetime, sa.DateTime),
    (_dt.date, sa.Date),
    (_dt.time, sa.Time),
    (_dt.timedelta, sa.Interval),
    (bytes, sa.LargeBinary),
    (uuid.UUID, sa.Uuid),
]


def _unwrap_optional(tp) -> tuple[Any, bool]:
    origin = typing.get_origin(tp)
    if origin in (typing.Union, types.UnionType):
        args = [a for a in typing.get_args(tp) if a is not type(None)]
        optional = len(args) != len(typing.get_args(tp))
        if len(args) == 1:
            return args[0], optional
        return args[0] if args else str, optional
    return tp, False


# MySQL and MariaDB need a length for VARCHAR; elsewhere a text field has none.
MYSQL_DEFAULT_LENGTH = 255


def text_type(mysql_type=None):
    """The column type of a text field without a length: a String (so its type still reads as one)
    that becomes `mysql_type`, by default VARCHAR(255), on MySQL and MariaDB."""
    return sa.String().with_variant(mysql_type if mysql_type is not None else sa.String(MYSQL_DEFAULT_LENGTH),
                                    "mysql", "mariadb")


def _column_type(tp, info: FieldInfo):
    if info.sa_type is not None:
        return info.sa_type
    origin = typing.get_origin(tp) or tp
    if isinstance(origin, type):
        if issubclass(origin, enum.Enum):
            return sa.Enum(origin)
        if issubclass(origin, str):
            return sa.String(info.max_length) if info.max_length else text_type()
        for py_type, sa_type in _SIMPLE_TYPES:
            if issubclass(origin, py_type):
                return sa_type()
        if issubclass(origin, (dict, list, tuple)):
            return sa.JSON()
    return text_type()


_REL_TARGET = re.compile(r"(?:(?:list|List|Optional|typing\.List|typing\.Optional)\[)?\s*['\"]?(\w+)['\"]?")


def _type_hints(cls) -> dict[str, Any]:
    """Annotations of the class and its bases, evaluated one by one: a relationship may name a
    model that is defined later in its module, which stays a string here."""
    hints: dict[str, Any] = {}
    for base in reversed(cls.__mro__):
        annotations = base.__dict__.get("__annotations__", {})
        if not annotations:
            continue
        module = sys.modules.get(base.__module__)
        namespace = dict(vars(module)) if module else {}
        namespace.update({"ClassVar": ClassVar})
        for name, annotation in annotations.items():
            if isinstance(annotation, str):
                try:
                    annotation = eval(annotation, namespace, dict(vars(base)))  # noqa: S307 (source annotations)
                except Exception:
                    pass
            hints[name] = annotation
    return hints


def _relationship_target(annotation) -> str:
    if isinstance(annotation, str):
        match = _REL_TARGET.match(annotation.strip())
        return match.group(1) if match else annotation
    target, _ = _unwrap_optional(annotation)
    if typing.get_origin(target) in (list, typing.List):
        target = typing.get_args(target)[0]
    if isinstance(target, typing.ForwardRef):
        return target.__forward_arg__
    return target if isinstance(target, str) else target.__name__


class SQLModel:
    """Base of every host and package model. Subclasses declared with `table=True` are tables."""

    metadata: ClassVar[sa.MetaData] = sa.MetaData()
    _registry: ClassVar[sa_orm.registry] = sa_orm.registry(metadata=metadata)
    # SQLModel's own name for the mapper registry (readers walk its `mappers`).
    _sa_registry: ClassVar[sa_orm.registry] = _registry
    model_fields: ClassVar[dict[str, FieldInfo]] = {}
    __sqlmodel_relationships__: ClassVar[dict[str, RelationshipInfo]] = {}

    def __init_subclass__(cls, table: bool = False, **kwargs):
        super().__init_subclass__(**kwargs)
        hints = _type_hints(cls)
        fields: dict[str, FieldInfo] = {}
        relationships: dict[str, RelationshipInfo] = {}
        types_: dict[str, Any] = {}
        for base in reversed(cls.__mro__):
            for name in base.__dict__.get("__annotations__", {}):
                if name.startswith("_") or name not in hints:
                    continue
                hint = hints[name]
                if typing.get_origin(hint) is ClassVar or (isinstance(hint, str) and hint.startswith("ClassVar")):
                    continue
                raw = base.__dict__.get(name, _UNSET)
                if isinstance(raw, RelationshipInfo):
                    relationships[name] = raw
                    types_[name] = hint
                    continue
                if isinstance(raw, FieldInfo):
                    info = raw
                elif raw is _UNSET and name in fields:
                    info = fields[name]
                elif isinstance(raw, (sa_orm.attributes.InstrumentedAttribute, property)):
                    info = fields.get(name, FieldInfo())
                else:
                    info = FieldInfo(raw)
                if info.annotation != hint:
                    # The declared type of the field as this class sees it, on a copy: the declaration
                    # object may be a base class's, which keeps its own annotation.
                    info = copy.copy(info)
                    info.annotation = hint
                fields[name] = info
                types_[name] = hint
        cls.model_fields = fields
        cls.__sqlmodel_relationships__ = relationships
        cls.__sqlmodel_types__ = types_
        cls.__sqlmodel_table__ = bool(table)
        if table:
            cls._map_table(fields, types_, relationships)

    @classmethod
    def _map_table(cls, fields, types_, relationships):
        tablename = cls.__dict__.get("__tablename__") or cls.__name__.lower()
        columns = []
        props = {}
        for name, info in fields.items():
            if info.sa_column is not None:
                column = info.sa_column
                if column.name is None:
                    column.name = name
                columns.append(column)
                props[name] = column
                continue
            tp, optional = _unwrap_optional(types_[name])
            args = list(info.sa_column_args)
            if info.foreign_key:
                args.append(sa.ForeignKey(info.foreign_key))
            nullable = info.nullable
            if nullable is _UNSET:
                nullable = (optional or not info.is_required) and not info.primary_key
            columns.append(
                sa.Column(name, _column_type(tp, info), *args, primary_key=info.primary_key,
                          nullable=nullable, index=info.index or None, unique=info.unique or None,
                          **info.sa_column_kwargs)
            )
        table_args = cls.__dict__.get("__table_args__", {})
        if isinstance(table_args, tuple):
            extra_args, kw = (table_args[:-1], table_args[-1]) if table_args and isinstance(table_args[-1], dict) else (table_args, {})
        else:
            extra_args, kw = (), dict(table_args)
        table = sa.Table(tablename, cls.metadata, *columns, *extra_args, **kw)
        for name in list(fields) + list(relationships):
            if name in cls.__dict__:
                delattr(cls, name)
        for name, rel in relationships.items():
            target_name = _relationship_target(cls.__sqlmodel_types__.get(name))
            kw_rel = dict(rel.sa_relationship_kwargs)
            if rel.back_populates:
                kw_rel["back_populates"] = rel.back_populates
            if rel.link_model is not None:
                kw_rel["secondary"] = rel.link_model.__table__
            props[name] = sa_orm.relationship(target_name, **kw_rel)
        cls.__tablename__ = tablename
        cls.__table__ = table
        cls._registry.map_imperatively(cls, table, properties=props)

    def __init__(self, **data):
        fields = type(self).model_fields
        for name, info in fields.items():
            if name in data:
                value = data[name]
            elif info.default is not _UNSET or info.default_factory is not None:
                value = info.get_default()
                if value is None and info.primary_key:
                    continue
            else:
                continue
            setattr(self, name, value)
        for name in type(self).__sqlmodel_relationships__:
            if name in data:
                setattr(self, name, data[name])

    @classmethod
    def model_validate(cls, obj, *, update: dict | None = None):
        data = dict(obj) if isinstance(obj, dict) else {n: getattr(obj, n) for n in cls.model_fields if hasattr(obj, n)}
        if update:
            data.update(update)
        return cls(**{k: v for k, v in data.items() if k in cls.model_fields})

    def model_dump(self, *, include=None, exclude=None, exclude_none: bool = False, exclude_unset: bool = False,
                   mode: str = "python") -> dict[str, Any]:
        out = {}
        state = sa.inspect(self, raiseerr=False) if type(self).__sqlmodel_table__ else None
        for name, info in type(self).model_fields.items():
            if include is not None and name not in include:
                continue
            if (exclude is not None and name in exclude) or info.exclude:
                continue
            if exclude_unset and state is not None and name in state.unloaded:
                continue
            value = getattr(self, name, None)
            if exclude_none and value is None:
                continue
            if mode == "json" and isinstance(value, (_dt.date, _dt.datetime, _dt.time)):
                value = value.isoformat()
            elif mode == "json" and isinstance(value, (decimal.Decimal, uuid.UUID)):
                value = str(value)
            out[name] = value
        return out

    def sqlmodel_update(self, obj, *, update: dict | None = None):
        data = dict(obj) if isinstance(obj, dict) else obj.model_dump(exclude_unset=True)
        if update:
            data.update(update)
        for key, value in data.items():
            if key in type(self).model_fields:
                setattr(self, key, value)
        return self

    def __repr_args__(self):
        return [(n, getattr(self, n, None)) for n, info in type(self).model_fields.items() if info.repr]

    def __repr__(self):
        args = ", ".join(f"{n}={v!r}" for n, v in self.__repr_args__())
        return f"{type(self).__name__}({args})"


def _insert_columns(cls):
    """[(attribute key, column key, column keeps its own default, type evaluates None)] of a mapped class,
    or None when insert_values does not apply to it; kept per class while its mapper's column
    attributes stay the same objects (SQLAlchemy makes them anew when the mapper changes)."""
    mapper = sa.inspect(cls, raiseerr=False)
    if mapper is None:
        return None
    attrs = mapper.column_attrs
    kept = _INSERT_COLUMNS.get(cls)
    if kept is not None and kept[0] is attrs:
        return kept[1]
    columns = None
    if len(mapper.tables) == 1 and mapper.version_id_col is None and all(len(p.columns) == 1 for p in attrs):
        columns = []
        for prop in attrs:
            column = prop.columns[0]
            defaulted = column.primary_key or column.default is not None or column.server_default is not None
            columns.append((prop.key, column.key, defaulted, bool(column.type.should_evaluate_none)))
    _INSERT_COLUMNS[cls] = (attrs, columns)
    return columns


_INSERT_COLUMNS: dict = {}


def insert_values(instance) -> dict[str, Any] | None:
    """The parameters of the INSERT a flush of the new `instance` sends, keyed by column key, for running
    that INSERT on a connection: each set value, and None for each column without a default of its own
    (a column with a default, or a primary key, is left to it when its value is unset or None, as the
    flush does). None when the flush would do more than one plain INSERT of its values: a mapper over
    several tables or with a version counter, or a value that is an SQL expression."""
    columns = _insert_columns(type(instance))
    if columns is None:
        return None
    state = instance.__dict__
    values: dict[str, Any] = {}
    for key, column_key, defaulted, evaluates_none in columns:
        value = state.get(key)
        if value is None:
            if evaluates_none:
                if key in state:
                    values[column_key] = None
            elif not defaulted:
                values[column_key] = None
            continue
        if hasattr(value, "__clause_element__") or isinstance(value, sa.sql.ClauseElement):
            return None
        values[column_key] = value
    return values


class Session(sa_orm.Session):
    """An ORM session with SQLModel's `exec`. The pooled connections it takes are noted for the host's
    pool, which has them given back before the same thread takes another (see corvane_framework.db).

    A web request's session can be closed by one worker thread while the thread that last ran its
    statements, now serving another request, gives its connection back: the session's commit, rollback
    and close therefore take one lock of the session's own, and the give-back only takes it when it is
    free (corvane_framework.db.give_back_connection)."""

    # The thread that last took a connection for the session (None before its first).
    _dw_last_thread = None

    # No __init__ of its own: a session made later is then known to be the same as one made now (the
    # entity labelling makes its session only when it reads a title).
    @property
    def _dw_state_lock(self):
        """The session's own lock, made at its first use (one per session, whichever thread asks first)."""
        lock = self.__dict__.get("_dw_lock")
        if lock is None:
            lock = self.__dict__.setdefault("_dw_lock", threading.RLock())
        return lock

    def _connection_for_bind(self, engine, execution_options=None, **kw):
        connection = super()._connection_for_bind(engine, execution_options, **kw)
        self._dw_last_thread = threading.get_ident()
        _host_db.note_session_connection(self, connection)
        return connection

    def commit(self):
        with self._dw_state_lock:
            return super().commit()

    def rollback(self):
        with self._dw_state_lock:
            return super().rollback()

    def close(self):
        with self._dw_state_lock:
            return super().close()

    def exec(self, statement, *, params=None, execution_options=None, bind_arguments=None):
        result = self.execute(statement, params, execution_options=execution_options or {},
                              bind_arguments=bind_arguments)
        if isinstance(statement, Select) and len(statement.column_descriptions) == 1:
            return result.scalars()
        return result
