"""`SQLDatabase`: a SQLAlchemy engine with the table descriptions an SQL-writing model is shown
(`get_table_info`, CREATE TABLE texts, sample rows only when asked) and `run`, which gives the rows as
the text of a list of tuples. `run` works inside a transaction that is always rolled back."""
from __future__ import annotations

from typing import Any, Iterable

__all__ = ["SQLDatabase"]


class SQLDatabase:
    def __init__(self, engine: Any, include_tables: Iterable[str] | None = None, sample_rows_in_table_info: int = 3,
                 **_: Any) -> None:
        from sqlalchemy import inspect
        self._engine = engine
        self._inspector = inspect(engine)
        all_tables = list(self._inspector.get_table_names())
        self._include = [t for t in all_tables if include_tables is None or t in set(include_tables)]
        self._sample_rows = int(sample_rows_in_table_info or 0)

    @classmethod
    def from_uri(cls, uri: str, **kwargs: Any) -> "SQLDatabase":
        from sqlalchemy import create_engine
        return cls(create_engine(uri), **kwargs)

    @property
    def dialect(self) -> str:
        return self._engine.dialect.name

    def get_usable_table_names(self) -> list[str]:
        return sorted(self._include)

    def _create_table(self, table: str) -> str:
        columns = []
        for c in self._inspector.get_columns(table):
            columns.append(f"\t{c['name']} {c['type']}{'' if c.get('nullable', True) else ' NOT NULL'}")
        pk = (self._inspector.get_pk_constraint(table) or {}).get("constrained_columns") or []
        if pk:
            columns.append(f"\tPRIMARY KEY ({', '.join(pk)})")
        for fk in self._inspector.get_foreign_keys(table):
            columns.append(f"\tFOREIGN KEY({', '.join(fk['constrained_columns'])}) REFERENCES "
                           f"{fk['referred_table']} ({', '.join(fk['referred_columns'])})")
        return f"CREATE TABLE {table} (\n" + ",\n".join(columns) + "\n)"

    def get_table_info(self, table_names: list[str] | None = None) -> str:
        tables = [t for t in self.get_usable_table_names() if table_names is None or t in table_names]
        parts = []
        for t in tables:
            text = self._create_table(t)
            if self._sample_rows > 0:
                from sqlalchemy import MetaData, Table, select
                table = Table(t, MetaData(), autoload_with=self._engine)
                with self._engine.connect() as conn:
                    rows = conn.execute(select(table).limit(self._sample_rows)).fetchall()
                    conn.rollback()
                text += (f"\n\n/*\n{self._sample_rows} rows from {t} table:\n" +
                         "\t".join(c.name for c in table.columns) + "\n" +
                         "\n".join("\t".join(str(v) for v in r) for r in rows) + "\n*/")
            parts.append(text)
        return "\n\n".join(parts)

    @property
    def table_info(self) -> str:
        return self.get_table_info()

    def run(self, command: str, fetch: str = "all", **_: Any) -> str:
        with self._engine.connect() as conn:
            try:
                result = conn.exec_driver_sql(command)
                rows = [tuple(r) for r in result.fetchall()] if result.returns_rows else []
            finally:
                conn.rollback()
        if not rows:
            return ""
        return str(rows[:1] if fetch == "one" else rows)

    def run_no_throw(self, command: str, fetch: str = "all", **kwargs: Any) -> str:
        try:
            return self.run(command, fetch, **kwargs)
        except Exception as exc:
            return f"Error: {exc}"
