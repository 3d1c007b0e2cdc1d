"""Host model services: the `entities` table (every object's eid and type), the model base that
gives objects their eid, title and show-page address, and `build_model_str_label`."""
from __future__ import annotations

import inspect
import re
import types

import sqlalchemy as sa
from sqlalchemy import event
from sqlalchemy import orm as sa_orm

from corvane_framework.orm import Field, SQLModel

# One row per stored object: eids are unique across all entity types.
entities_table = sa.Table(
    "entities",
    SQLModel.metadata,
    sa.Column("eid", sa.Integer, primary_key=True, autoincrement=True),
    sa.Column("type", sa.String(128), nullable=False, index=True),
    # The user name of whoever created the object (None for objects made outside a request).
    sa.Column("creator", sa.String(150), nullable=True),
)

_TITLE_FIELDS = ("dc_title", "title", "name", "full_name", "label", "nl_sentence", "database_alias", "code")


class CorvaneModel(SQLModel):
    """Base of the host's entity models: an `eid` key allocated from the entities table."""

    eid: int | None = Field(default=None, primary_key=True)

    def dc_title(self) -> str:
        for name in _TITLE_FIELDS[1:]:
            if name in type(self).model_fields:
                value = getattr(self, name, None)
                if value not in (None, ""):
                    return str(value)
        return f"{type(self).__name__} #{self.eid}"

    def absolute_url(self) -> str:
        return f"/{type(self).__name__.lower()}/show/{self.eid}"


class StoredFile(SQLModel, table=True):
    """A stored file of the legacy file table: its description, name, media type and content."""

    __tablename__ = "cw_file"
    cw_eid: int | None = Field(default=None, primary_key=True)
    cw_description: str | None = None
    cw_data_name: str | None = None
    cw_data_format: str | None = None
    cw_data: bytes | None = None


def build_model_str_label(instance) -> str | None:
    """The plain-text title of an ORM instance, or None when it has none."""
    title = getattr(instance, "dc_title", None)
    if callable(title):
        try:
            value = title()
        except Exception:
            return None
        return None if value is None else str(value)
    return None


_default_model_str_label = build_model_str_label


def _reads_one_attribute(self):
    return self.attribute


_ONE_ATTRIBUTE_CODE = _reads_one_attribute.__code__
# The flags that change how a function's code runs (compiler-future flags aside).
_RUN_FLAGS = (inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS | inspect.CO_VARARGS | inspect.CO_VARKEYWORDS
              | inspect.CO_GENERATOR | inspect.CO_COROUTINE | inspect.CO_ITERABLE_COROUTINE
              | inspect.CO_ASYNC_GENERATOR)


def _own_title_attribute(title):
    """The name of the attribute `title` returns when it is a plain function whose whole body is
    `return self.<name>` (the same code as `_reads_one_attribute`, one name read, nothing else); None
    otherwise."""
    if type(title) is not types.FunctionType or title.__closure__ is not None:
        return None
    code, template = title.__code__, _ONE_ATTRIBUTE_CODE
    if (code.co_code != template.co_code or code.co_argcount != 1 or code.co_posonlyargcount
            or code.co_kwonlyargcount or (code.co_flags & _RUN_FLAGS) != (template.co_flags & _RUN_FLAGS)
            or len(code.co_names) != 1 or code.co_freevars or code.co_cellvars
            or code.co_exceptiontable != template.co_exceptiontable):
        return None
    name = code.co_names[0]
    return name if isinstance(name, str) else None


_DEFAULT_TITLE = CorvaneModel.__dict__["dc_title"]


def _plain_title_columns(model):
    """The column attributes the title of objects of `model` reads, key first, in the order the title
    reads them, when that title is what `build_model_str_label` gives them and each read is a plain
    column read of a freshly loaded object: CorvaneModel's own `dc_title` (its title fields), or a
    model's own `dc_title` that only returns one attribute (`return self.reference`). None otherwise
    (any other own title, load hooks, inheritance mapped polymorphically, a title field that is no plain
    column)."""
    if not (isinstance(model, type) and issubclass(model, CorvaneModel)):
        return None
    title = getattr(model, "dc_title", None)
    if title is _DEFAULT_TITLE:
        names = [name for name in _TITLE_FIELDS[1:] if name in model.model_fields]
    else:
        own = _own_title_attribute(title)
        if own is None or "dc_title" in model.model_fields:
            return None
        names = [own]
    if model.__getattribute__ is not object.__getattribute__ or hasattr(model, "__getattr__"):
        return None
    try:
        mapper = sa.inspect(model)
    except sa.exc.NoInspectionAvailable:
        return None
    if mapper.polymorphic_on is not None or len(mapper.self_and_descendants) != 1:
        return None
    dispatch = mapper.class_manager.dispatch
    if dispatch.load or dispatch.refresh:
        return None
    key = mapper.primary_key
    if len(key) != 1 or mapper.get_property_by_column(key[0]).key != "eid":
        return None
    columns = [getattr(model, "eid")]
    for name in names:
        prop = mapper.attrs.get(name)
        attribute = getattr(model, name, None)
        if (not isinstance(prop, sa_orm.ColumnProperty) or len(prop.columns) != 1
                or not isinstance(attribute, sa_orm.attributes.InstrumentedAttribute)
                or attribute.property is not prop):
            return None
        columns.append(attribute)
    return columns


# The title query of each model, built once: `key IN (...)` with the eids bound at run time through the
# expanding parameter, named and typed as the one a literal list of eids makes, so that the SQL sent and
# its parameters are the same as those of the query built afresh. Kept with the columns it reads and
# rebuilt when they change; a few dozen models at most.
_title_statements: dict = {}
_PLAIN_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")


def _fresh_title_statement(columns, eids):
    return sa.select(*columns).where(columns[0].in_(eids))


def _title_statement(model, columns):
    """(statement, parameter name) of the title query of `model` reading `columns`."""
    kept = _title_statements.get(model)
    if kept is not None and len(kept[0]) == len(columns) and all(a is b for a, b in zip(kept[0], columns)):
        return kept[1], kept[2]
    key = columns[0]
    column_key = key.expression.key
    if not (isinstance(column_key, str) and _PLAIN_NAME.match(column_key)):
        return None, None
    parameter = f"{column_key}_1"
    statement = sa.select(*columns).where(key.in_(sa.bindparam(parameter, expanding=True, type_=key.type)))
    if len(_title_statements) >= 64:
        _title_statements.clear()
    _title_statements[model] = (tuple(columns), statement, parameter)
    return statement, parameter


_SESSION_EVENTS = ("do_orm_execute", "after_transaction_create", "after_transaction_end", "after_begin",
                   "after_rollback", "after_soft_rollback")
_ENGINE_EVENTS = ("before_execute", "after_execute", "before_cursor_execute", "after_cursor_execute",
                  "engine_connect", "begin", "commit", "rollback")
_DIALECT_EVENTS = ("do_execute", "do_execute_no_params", "do_executemany")
_SESSION_METHODS = frozenset(("execute", "_execute_internal", "get_bind", "connection", "_connection_for_bind",
                              "_autoflush", "flush"))


def _session_reads_plainly(session):
    """The engine when `session.execute` of a read would only run it on a connection of that engine and
    hand back its rows: a session of SQLAlchemy's own execution path (none of its methods replaced on the
    class or the object), holding no transaction and nothing
    to flush, with one engine and no per-model binds, no listener on its or the engine's execution and
    transaction events, an engine on SQLite's own driver that logs no SQL and has no execution options,
    and a dialect that runs statements with the default `do_execute`. None otherwise."""
    cls = type(session)
    if not isinstance(session, sa_orm.Session) or (
            cls.execute is not sa_orm.Session.execute or cls.get_bind is not sa_orm.Session.get_bind
            or cls._execute_internal is not sa_orm.Session._execute_internal
            or not _SESSION_METHODS.isdisjoint(vars(session))):
        return None
    if session.in_transaction() or session.binds or session._new or session._deleted:
        return None
    if session.identity_map.check_modified():
        return None
    dispatch = session.dispatch
    if any(getattr(dispatch, event) for event in _SESSION_EVENTS):
        return None
    engine = session.bind
    if not isinstance(engine, sa.engine.Engine):
        return None
    dispatch = engine.dispatch
    if any(getattr(dispatch, event) for event in _ENGINE_EVENTS):
        return None
    if engine._execution_options or engine._should_log_info() or engine._should_log_debug():
        return None
    dialect = engine.dialect
    if dialect.name != "sqlite" or dialect.driver != "pysqlite":  # the driver the plain reads are checked on
        return None
    if any(getattr(dialect.dispatch, event) for event in _DIALECT_EVENTS):
        return None
    if type(dialect).do_execute is not sa.engine.default.DefaultDialect.do_execute:
        return None
    return engine


# (SQL, parameter names) of a title query with a given number of keys, per statement and dialect: kept
# only where the compiled query passes the keys on as they are (no bind or result processing, one
# expanding parameter, positional placeholders). A few dozen entries at most.
_plain_title_forms: dict = {}


def _plain_title_form(statement, parameter, dialect, count):
    key = (statement, dialect, count)
    form = _plain_title_forms.get(key, False)
    if form is not False:
        return form
    form = None
    compiled = statement.compile(dialect=dialect)
    binds = compiled.post_compile_params
    if (compiled.positional and not compiled._bind_processors and not compiled.literal_execute_params
            and not compiled.escaped_bind_names and len(binds) == 1 and next(iter(binds)).key == parameter
            and len(compiled.binds) == 1
            and all(column[3]._cached_result_processor(dialect, None) is None
                    for column in compiled._result_columns)):
        expanded = compiled._process_parameters_for_postcompile(
            compiled.construct_params({parameter: list(range(count))}, escape_names=False))
        names = tuple(expanded.positiontup or ())
        if names == tuple(f"{parameter}_{i}" for i in range(1, count + 1)):
            form = expanded.statement
    if len(_plain_title_forms) >= 64:
        _plain_title_forms.clear()
    _plain_title_forms[key] = form
    return form


def _plain_title_rows(session, statement, parameter, eids):
    """The rows of the title query on a pooled DBAPI connection of the session's engine, while that is
    all `session.execute` would do with it (see `_session_reads_plainly` and `_plain_title_form`); None
    when it cannot run there or anything failed on the way (the query through the session then meets the
    same failure and reports it as it always did). The connection is returned through the pool, whose
    reset rolls the read's transaction back, as the session's close does."""
    engine = _session_reads_plainly(session)
    if engine is None or not eids:
        return None
    sql = _plain_title_form(statement, parameter, engine.dialect, len(eids))
    if sql is None:
        return None
    try:
        raw = engine.raw_connection()
    except Exception:
        return None
    try:
        cursor = raw.cursor()
        try:
            cursor.execute(sql, tuple(eids))
            rows = cursor.fetchall()
        finally:
            cursor.close()
    except Exception:
        rows = None
    finally:
        raw.close()
    return rows


def _title_query(model):
    """(title columns, kept statement or None, its parameter) of `model`'s titles while the host's own
    labelling makes them; None when the titles need the objects themselves."""
    if build_model_str_label is not _default_model_str_label:
        return None
    columns = _plain_title_columns(model)
    if columns is None:
        return None
    return (columns, *_title_statement(model, columns))


def _plain_title_read(session, model, eids):
    """(rows, own, name) of the title query of `model` for `eids`: the rows (key first, then the title
    columns), whether the model's own title returns their one column, and the model's name; None when
    the titles need the objects themselves (see `_plain_title_columns`)."""
    query = _title_query(model)
    if query is None:
        return None
    columns, statement, parameter = query
    if statement is None:
        rows = session.execute(_fresh_title_statement(columns, eids)).all()
    else:
        eids = list(eids)
        rows = _plain_title_rows(session, statement, parameter, eids)
        if rows is None:
            rows = session.execute(statement, {parameter: eids}).all()
    return rows, getattr(model, "dc_title", None) is not _DEFAULT_TITLE, model.__name__


# A session never used per (session class, engine): what `_session_reads_plainly` tells of it is what it
# tells of a session of that class made on that engine now, while its construction is SQLAlchemy's own
# (its listeners are the class's, read live). Eight pairs at most, then emptied.
_title_probe_sessions: dict = {}


def _plain_title_read_waiting(session_class, engine, model, eids):
    """`_plain_title_read` of a session of `session_class` on `engine` not made yet (the caller makes it
    only when it is needed), while the read needs no session: the rows read plainly on a pooled
    connection of the engine, as a session made now would have them read. None when the read needs the
    session (the caller then makes it and reads through `_plain_title_read`)."""
    query = _title_query(model) if eids else None
    if query is None or query[1] is None:
        return None
    _, statement, parameter = query
    key = (session_class, engine)
    probe = _title_probe_sessions.get(key)
    if probe is None:
        if len(_title_probe_sessions) >= 8:
            _title_probe_sessions.clear()
        probe = _title_probe_sessions[key] = session_class(engine)
    rows = _plain_title_rows(probe, statement, parameter, list(eids))
    if rows is None:
        return None
    return rows, getattr(model, "dc_title", None) is not _DEFAULT_TITLE, model.__name__


def _titles_of_rows(rows, own, name):
    """[(eid, title)] of the rows of a title query (see `_plain_title_read`), each title the one
    `build_model_str_label` gives the loaded object."""
    if own:
        # The model's own title returns its one column: `build_model_str_label` gives str() of it.
        return [(eid, None if value is None else str(value)) for eid, value in rows]
    titles = []
    for eid, *values in rows:
        try:
            for value in values:
                if value not in (None, ""):
                    title = str(value)
                    break
            else:
                title = f"{name} #{eid}"
        except Exception:
            title = None
        titles.append((eid, title))
    return titles


def load_plain_titles(session, model, eids):
    """[(eid, title)] of the objects of `model` among `eids`, read in one query of the few columns the
    model's title is made of, each title the one `build_model_str_label` gives the loaded object; None
    when the titles need the objects themselves (see `_plain_title_columns`)."""
    read = _plain_title_read(session, model, eids)
    if read is None:
        return None
    return _titles_of_rows(*read)


# The title functions as defined here: a caller that finds them still bound may title the rows of
# `_plain_title_read` itself, as `_titles_of_rows` does (and read them through
# `_plain_title_read_waiting` while `_plain_title_read` is the one defined here, or do what
# `_plain_title_read_waiting` does itself while it, `_plain_title_rows` and `_session_reads_plainly` are).
_own_load_plain_titles = load_plain_titles
_own_plain_title_read = _plain_title_read
_own_titles_of_rows = _titles_of_rows
_own_plain_title_read_waiting = _plain_title_read_waiting
_own_plain_title_rows = _plain_title_rows
_own_session_reads_plainly = _session_reads_plainly


def entity_creator() -> str | None:
    """The creator an entities row gets when none is given: the user name of the request being served."""
    from corvane_framework.auth import current_user_var

    user = current_user_var.get()
    return user.get("username") if user else None


def allocate_eids(connection, type_names: list[str], creator: str | None = None) -> list[int]:
    """Inserts one entities row per type name and returns the new eids, in order. `creator`
    defaults to the user of the request being served."""
    if creator is None:
        creator = entity_creator()
    eids = []
    for type_name in type_names:
        # One statement object for every row: its compiled form is found by the key it carries.
        result = connection.execute(_INSERT_ENTITY, {"type": type_name, "creator": creator})
        eids.append(int(result.inserted_primary_key[0]))
    return eids


_INSERT_ENTITY = entities_table.insert()


def ensure_entities_creator_column(engine) -> None:
    """Adds the `creator` column to an entities table made before it existed."""
    inspector = sa.inspect(engine)
    if not inspector.has_table("entities"):
        return
    if "creator" not in {c["name"] for c in inspector.get_columns("entities")}:
        with engine.begin() as conn:
            conn.execute(sa.text("ALTER TABLE entities ADD COLUMN creator VARCHAR(150)"))


@event.listens_for(sa_orm.Session, "before_flush")
def _assign_eids(session, _flush_context, _instances):
    pending = [obj for obj in session.new
               if isinstance(obj, CorvaneModel) and getattr(obj, "eid", None) is None]
    if not pending:
        return
    connection = session.connection()
    for obj, eid in zip(pending, allocate_eids(connection, [type(o).__name__ for o in pending])):
        obj.eid = eid


@event.listens_for(sa_orm.Session, "after_flush")
def _drop_entities(session, _flush_context):
    deleted = [obj.eid for obj in session.deleted if isinstance(obj, CorvaneModel) and obj.eid]
    if deleted:
        session.connection().execute(entities_table.delete().where(entities_table.c.eid.in_(deleted)))


def get_pk_field_name(model_cls) -> str:
    """The name of the model's (first) primary-key column."""
    table = getattr(model_cls, "__table__", None)
    if table is not None:
        for column in table.columns:
            if column.primary_key:
                return column.name
    return "id"
