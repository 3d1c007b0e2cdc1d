"""Generic create-read-update-delete routers for one ORM model: GET /<table> (free-text search
`q`), POST /<table>, and GET, PATCH, DELETE /<table>/{id}. Records go out as column dicts without
secret columns; reads need a login, writes the Admin role."""
from __future__ import annotations

import datetime as _dt

import sqlalchemy as sa
from fastapi import APIRouter, Body, Depends, HTTPException, Query

from corvane_framework.auth import require_admin, require_user
from corvane_framework.db import get_session
from corvane_framework.keys import MAX_ROW_COUNT, fits_column, integer_range
from corvane_framework.orm import Session
from corvane_framework.utils._log import dw_obtain_config

# The columns that hold a sentence's text, on every model that has them: what a client may store there is
# bounded by `[nlp] max_sentence_characters` (an answer's work grows with its sentence's length).
SENTENCE_TEXT_COLUMNS = frozenset({"nl_sentence", "nl_asks_sentence"})
DEFAULT_MAX_SENTENCE_CHARACTERS = 2000


def max_sentence_characters() -> int:
    """`[nlp] max_sentence_characters`, read now: the longest sentence text a client may store (2000 when
    missing or not a whole number; 0 or less: no limit)."""
    try:
        return int(dw_obtain_config().get("nlp", "max_sentence_characters",
                                          fallback=str(DEFAULT_MAX_SENTENCE_CHARACTERS)).strip())
    except (ValueError, TypeError, AttributeError):
        return DEFAULT_MAX_SENTENCE_CHARACTERS


def check_sentence_length(key: str, value) -> None:
    """422 naming the limit when `value`, stored in the sentence-text column `key`, is longer than the
    limit allows; other columns and values pass."""
    if key not in SENTENCE_TEXT_COLUMNS or not isinstance(value, str):
        return
    limit = max_sentence_characters()
    if 0 < limit < len(value):
        raise HTTPException(status_code=422, detail=f"{key} is longer than the {limit} characters allowed "
                                                    f"(it has {len(value)})")


def _columns(model):
    return list(sa.inspect(model).columns)


def _secret_columns(model) -> set[str]:
    """Columns kept out of the record's text form (passwords and the like) never leave the server."""
    fields = getattr(model, "model_fields", {}) or {}
    return {name for name, info in fields.items() if getattr(info, "repr", True) is False}


# Columns the server fills in itself (besides every dw_ stamp): what no client body may assign.
SERVER_SET_COLUMNS = ("creation_date",)


def server_set_column(column) -> bool:
    """Whether the server fills `column` in itself: the creation date, the asker and the other dw_
    stamps (by attribute key or stored column name)."""
    return (column.key in SERVER_SET_COLUMNS or column.key.startswith("dw_")
            or str(getattr(column, "name", "")).startswith("dw_"))


def _coerce(column, value, dialect=None):
    """A JSON value as the column's Python type; ValueError when it cannot be one (an integer beyond
    the column's range on `dialect` included)."""
    if value is None:
        if not column.nullable and not column.primary_key:
            raise ValueError(f"{column.key} may not be null")
        return None
    try:
        python_type = column.type.python_type
    except NotImplementedError:
        return value
    if python_type is bool:
        if isinstance(value, bool):
            return value
        raise ValueError(f"{column.key} must be a boolean")
    if python_type is int:
        if isinstance(value, float) and value.is_integer():
            value = int(value)  # a JSON number without a fraction is an integer (2.0 is 2)
        if isinstance(value, bool) or not isinstance(value, (int, str)):
            raise ValueError(f"{column.key} must be an integer")
        number = int(value)
        if dialect is not None and not fits_column(column, number, dialect):
            raise ValueError(f"{column.key} is out of range")
        return number
    if python_type is float:
        if isinstance(value, bool) or not isinstance(value, (int, float, str)):
            raise ValueError(f"{column.key} must be a number")
        return float(value)
    if python_type is str:
        if not isinstance(value, str):
            raise ValueError(f"{column.key} must be a string")
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            # JSON lets a lone surrogate through ("\ud800"); no database can store it.
            raise ValueError(f"{column.key} must not hold lone surrogates (it has no UTF-8 form)") from None
        return value
    if python_type in (_dt.datetime, _dt.date) and isinstance(value, str):
        return python_type.fromisoformat(value)
    return value


def _integer_text(text: str) -> int | None:
    """The integer a search text spells (an optional minus sign, then decimal digits), else None."""
    digits = text[1:] if text.startswith("-") else text
    if not digits or not digits.isdecimal() or len(digits) > 4000:
        return None
    return int(text)


class _NarrowestDialect:
    """Stands for the database with the narrowest integer columns the host runs on (PostgreSQL and
    MariaDB give INTEGER 32 bits), so that a documented range holds on every one."""
    name = "postgresql"


def column_schema(column) -> dict:
    """The JSON schema of the values `_coerce` takes for `column` and that fit it on every database
    the host runs on (an integer column also takes decimal text, which is not documented)."""
    try:
        python_type = column.type.python_type
    except NotImplementedError:
        python_type = None
    if python_type is bool:
        schema = {"type": "boolean"}
    elif python_type is int:
        schema = {"type": "integer"}
        bounds = integer_range(column.type, _NarrowestDialect)
        if bounds is not None:
            schema["minimum"], schema["maximum"] = bounds
    elif python_type is float:
        schema = {"type": "number"}
    elif python_type is str:
        schema = {"type": "string"}
        length = getattr(column.type, "length", None)
        if length:
            schema["maxLength"] = length
    elif python_type is _dt.datetime:
        schema = {"type": "string", "format": "date-time"}
    elif python_type is _dt.date:
        schema = {"type": "string", "format": "date"}
    else:
        schema = {}
    if column.nullable and schema:
        schema = {"anyOf": [schema, {"type": "null"}]}
    return schema


def record_body_schema(model, skip=(), required=False) -> dict:
    """The JSON schema of a body that sets columns of `model`: one member per writable column (not the
    key, not those in `skip`), typed as `column_schema` gives it; other members are ignored. With
    `required`, the columns a new record cannot do without (not null, no default) are required."""
    properties, needed = {}, []
    for column in _columns(model):
        if column.primary_key or column.key in skip or server_set_column(column):
            continue
        properties[column.key] = column_schema(column)
        if (required and not column.nullable and column.default is None and column.server_default is None):
            needed.append(column.key)
    schema = {"type": "object", "properties": properties}
    if needed:
        schema["required"] = needed
    return schema


# The 422 of a handler that checks a value itself: the framework's validation detail, or the
# handler's own message.
VALIDATION_OR_VALUE_ERROR = {"anyOf": [
    {"$ref": "#/components/schemas/HTTPValidationError"},
    {"type": "object", "properties": {"detail": {"type": "string"}}, "required": ["detail"]},
]}


def _answers(**statuses: str) -> dict:
    """A route's `responses` from status descriptions (`s404="..."`)."""
    out = {}
    for key, description in statuses.items():
        status = int(key[1:])
        out[status] = {"description": description}
        if status == 422:
            out[status]["content"] = {"application/json": {"schema": VALIDATION_OR_VALUE_ERROR}}
    return out


def create_crud_router(model) -> APIRouter:
    table = model.__tablename__
    mapper = sa.inspect(model)
    (pk,) = mapper.primary_key
    secret = _secret_columns(model)
    columns = [c for c in _columns(model) if c.key not in secret]
    writable = {c.key: c for c in _columns(model) if not c.primary_key and not server_set_column(c)}
    text_columns = [c for c in columns if isinstance(c.type, (sa.String, sa.Text))]
    router = APIRouter()

    def to_dict(obj) -> dict:
        return {c.key: getattr(obj, c.key) for c in columns}

    def assign(session, obj, body: dict) -> None:
        for key, value in body.items():  # checked before anything is set
            if key in writable:
                check_sentence_length(key, value)
        dialect = session.get_bind(mapper=mapper).dialect
        for key, value in body.items():
            column = writable.get(key)
            if column is None:
                continue  # members that name no column are ignored
            try:
                setattr(obj, key, _coerce(column, value, dialect))
            except (ValueError, TypeError) as error:
                raise HTTPException(status_code=422, detail=str(error)) from None

    def commit(session) -> None:
        try:
            session.commit()
        except sa.exc.IntegrityError:
            session.rollback()
            raise HTTPException(status_code=409, detail=f"The {table} record conflicts with stored data") from None

    def load(session, record_id: int):
        # An id beyond the key column's range names no record.
        in_range = fits_column(pk, record_id, session.get_bind(mapper=mapper).dialect)
        obj = session.get(model, record_id) if in_range else None
        if obj is None:
            raise HTTPException(status_code=404, detail=f"{table} {record_id} not found")
        return obj

    def list_records(q: str | None = Query(None), offset: int = Query(0, ge=0, le=MAX_ROW_COUNT),
                     limit: int = Query(100, ge=1, le=1000), session: Session = Depends(get_session)):
        statement = sa.select(model)
        if q and q.strip():
            needle = q.strip()
            conditions = [c.ilike(f"%{needle}%") for c in text_columns]
            number = _integer_text(needle)
            if number is not None:
                # A number matches the integer columns that can hold it.
                dialect = session.get_bind(mapper=mapper).dialect
                conditions += [c == number for c in columns
                               if isinstance(c.type, sa.Integer) and fits_column(c, number, dialect)]
            statement = statement.where(sa.or_(*conditions) if conditions else sa.false())
        total = session.execute(sa.select(sa.func.count()).select_from(statement.subquery())).scalar()
        rows = session.execute(statement.order_by(pk).offset(offset).limit(limit)).scalars().all()
        return {"data": [to_dict(r) for r in rows], "total": total}

    def create_record(body: dict = Body(...), session: Session = Depends(get_session)):
        obj = model()
        assign(session, obj, body)
        session.add(obj)
        commit(session)
        session.refresh(obj)
        return to_dict(obj)

    def read_record(id: int, session: Session = Depends(get_session)):  # noqa: A002 (the path key)
        return to_dict(load(session, id))

    def update_record(id: int, body: dict = Body(...), session: Session = Depends(get_session)):  # noqa: A002
        obj = load(session, id)
        assign(session, obj, body)
        commit(session)
        session.refresh(obj)
        return to_dict(obj)

    def delete_record(id: int, session: Session = Depends(get_session)):  # noqa: A002
        obj = load(session, id)
        session.delete(obj)
        commit(session)
        return {"deleted": id}

    reads, writes = [Depends(require_user)], [Depends(require_admin)]
    admin = "The Admin role is required."
    unreadable = "The body could not be read (it is not UTF-8 text)."
    missing = f"No {table} record has this id."
    conflict = "The change conflicts with stored data (a key, a reference or a required column)."
    unfit = ("A member's value does not fit its column (type, range or null), a sentence text is longer than "
             "allowed, or a parameter is invalid.")
    new_body = {"requestBody": {"content": {"application/json": {"schema": record_body_schema(model, required=True)}}}}
    changes = {"requestBody": {"content": {"application/json": {"schema": record_body_schema(model)}}}}
    for name, func in (("list", list_records), ("create", create_record), ("read", read_record),
                       ("update", update_record), ("delete", delete_record)):
        func.__name__ = func.__qualname__ = f"{name}_{table}"
    router.add_api_route(f"/{table}", list_records, methods=["GET"], tags=[table], dependencies=reads,
                         description=f"Lists {table} records, searched by `q`.")
    router.add_api_route(f"/{table}", create_record, methods=["POST"], tags=[table], dependencies=writes,
                         status_code=201, description=f"Creates a {table} record.",
                         responses=_answers(s400=unreadable, s403=admin, s409=conflict, s422=unfit),
                         openapi_extra=new_body)
    router.add_api_route(f"/{table}/{{id}}", read_record, methods=["GET"], tags=[table], dependencies=reads,
                         description=f"One {table} record by its id.", responses=_answers(s404=missing))
    router.add_api_route(f"/{table}/{{id}}", update_record, methods=["PATCH"], tags=[table], dependencies=writes,
                         description=f"Updates a {table} record.",
                         responses=_answers(s400=unreadable, s403=admin, s404=missing, s409=conflict, s422=unfit),
                         openapi_extra=changes)
    router.add_api_route(f"/{table}/{{id}}", delete_record, methods=["DELETE"], tags=[table], dependencies=writes,
                         description=f"Deletes a {table} record.",
                         responses=_answers(s403=admin, s404=missing, s409=conflict))
    return router
