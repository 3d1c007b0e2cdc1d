"""Integer values against the columns that hold them. Request values (record ids in paths, numbers in
bodies and searches) are Python ints of any size; a database column holds a fixed range that differs by
dialect (SQLite keeps every INTEGER in 64 bits, PostgreSQL and MariaDB give INTEGER 32 bits). A value
outside its column's range names no stored record and cannot be stored: the host answers so (404 or
422) without sending it to the driver, which would fail on it."""
from __future__ import annotations

import sqlalchemy as sa

# OFFSET and LIMIT take a signed 64-bit count on every dialect the host runs on.
MAX_ROW_COUNT = 2**63 - 1


def integer_range(column_type, dialect) -> tuple[int, int] | None:
    """The (lowest, highest) value an integer column of `column_type` holds on `dialect`; None for a
    column that is not an integer one."""
    if isinstance(column_type, sa.types.TypeDecorator):
        column_type = column_type.impl_instance
    if not isinstance(column_type, sa.Integer):
        return None
    name = getattr(dialect, "name", "")
    if name == "sqlite" or isinstance(column_type, sa.BigInteger):
        bits = 64
    elif isinstance(column_type, sa.SmallInteger):
        bits = 16
    elif name in ("postgresql", "mysql", "mariadb", "mssql", "oracle"):
        bits = 32
    else:
        bits = 64
    if getattr(column_type, "unsigned", False):
        return 0, 2**bits - 1
    return -(2 ** (bits - 1)), 2 ** (bits - 1) - 1


def fits_column(column, value, dialect) -> bool:
    """Whether the int `value` lies in the range of `column` on `dialect` (always true for a column
    that is not an integer one, and for a value that is not an int)."""
    if isinstance(value, bool) or not isinstance(value, int):
        return True
    bounds = integer_range(column.type, dialect)
    return bounds is None or bounds[0] <= value <= bounds[1]


def get_by_key(session, model, key):
    """`session.get(model, key)` for a single-column primary key, None when no record can have the
    key (an int beyond the key column's range)."""
    mapper = sa.inspect(model)
    if len(mapper.primary_key) == 1 and not fits_column(mapper.primary_key[0], key,
                                                         session.get_bind(mapper=mapper).dialect):
        return None
    return session.get(model, key)
