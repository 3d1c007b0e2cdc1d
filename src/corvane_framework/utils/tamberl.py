"""Host utilities: the settings reader, the log function and the data helpers the renderers bind."""
from __future__ import annotations

import importlib
import os
import re

from corvane_framework.utils._log import dw_log, dw_obtain_config

__all__ = [
    "dw_log",
    "dw_obtain_config",
    "dw_obtain_model_by_name",
    "dw_execute_orm",
    "_parse_entity_type_from_column",
    "replace_query_results_with_object_labels",
    "dw_extract_column_names_from_SQL",
    "dw_identify_date_period_columns",
    "absolute_url",
]

_ENGINE_UTILS = "kestrum.modules.nlp.platform.tamberl"
# A key column named after its entity type: "HORSE__id", "horse_id", "customer_eid".
_KEY_COLUMN_RE = re.compile(r"^([A-Za-z][A-Za-z0-9_]*?)_{1,2}e?id$", re.IGNORECASE)


def _engine(name):
    # The engine's helpers are reached when called, never at import: the renderers bind this
    # module's names while they load, before the engine's modules are imported.
    return getattr(importlib.import_module(_ENGINE_UTILS), name)


def dw_obtain_model_by_name(model_name):
    """The ORM model class whose class name or table name is `model_name` (any case), or None."""
    return _engine("dw_obtain_model_by_name")(model_name)


def _parse_entity_type_from_column(col):
    """The entity type a key column's name denotes, in lower case ("HORSE__id" gives "horse"),
    or None when the name follows no key-column convention."""
    if not isinstance(col, str):
        return None
    match = _KEY_COLUMN_RE.match(col.strip().strip('"'))
    return match.group(1).lower() if match else None


def dw_execute_orm(self, entity, orm_command, orm_command_parameters={}, session=None,  # noqa: B006
                   commit_session=False, log_level=1):
    """Runs an ORM statement (a select, or an insert, update or delete) on `session`, or on a session of
    the host's engine opened and closed here, and gives (rows, None, None, None, ok). The rows are model
    instances when the statement selects one entity (else the result rows), an empty list for a
    statement that returns none. `commit_session` commits afterwards. An error is logged at relevance
    `log_level` and gives ([], None, None, None, False); the caller's session is left as the error left
    it. `self` and `entity` are accepted for call compatibility and not read."""
    own = session is None
    if own:
        from corvane_framework.db import get_engine
        from corvane_framework.orm import Session

        session = Session(get_engine(), expire_on_commit=False)
    try:
        from sqlalchemy.sql import Select

        result = session.execute(orm_command, orm_command_parameters or None)
        rows = []
        if getattr(result, "returns_rows", True):
            if isinstance(orm_command, Select) and len(orm_command.column_descriptions) == 1:
                rows = list(result.scalars())
            else:
                rows = result.all()
        if commit_session:
            session.commit()
        return rows, None, None, None, True
    except Exception as error:  # the runner reports failures as its flag
        if own:
            session.rollback()
        dw_log(log_level, "dw_execute_orm: the ORM command failed:", error)
        return [], None, None, None, False
    finally:
        if own:
            session.close()


def replace_query_results_with_object_labels(sql_statement=None, sql_columns=None, sql_rows=None):
    """The rows to show; this host offers no labels of its own, so the rows come back unchanged."""
    return sql_rows


def dw_extract_column_names_from_SQL(sql_statement):
    """The names or aliases of the SELECT list of an SQL text, in order."""
    return _engine("dw_extract_column_names_from_SQL")(sql_statement)


def dw_identify_date_period_columns(df):
    """The labels of a DataFrame's date and period columns."""
    return _engine("dw_identify_date_period_columns")(df)


def public_base_url() -> str:
    """The address under which browsers reach this application, without a trailing slash:
    `[views] public_base_url`, else the empty text (root-relative links)."""
    try:
        value = dw_obtain_config().get("views", "public_base_url", fallback="")
    except Exception:
        value = ""
    value = (value or "").strip() or os.environ.get("CORVANE_PUBLIC_BASE_URL", "").strip()
    return value.rstrip("/")


def absolute_url(path_or_object="") -> str:
    """The absolute address of a host page: a model object's show page or a root-relative path,
    behind `public_base_url()` (the path itself when no public address is set)."""
    if isinstance(path_or_object, str):
        path = path_or_object
    else:
        path = _engine("absolute_url")(path_or_object)
    if path.startswith("/"):
        return public_base_url() + path
    return path
