"""Fixtures of the savings tests: varrick with a recording log, host databases on each backend, and
the savings columns' guard and date filter of nodrin (the real ones once nodrin provides them)."""
from __future__ import annotations

import types

import pytest
import sqlalchemy as sa

from host_backends import host_backend  # noqa: F401  (fixture)

from varrick_support import SAVINGS_COLUMNS, ColourLog


def _filter_df_by_date_range(df, start_date=None, end_date=None):
    import pandas as pd

    if df is None or len(df) == 0 or (start_date is None and end_date is None):
        return df
    out = df.copy()
    out["creation_date"] = pd.to_datetime(out["creation_date"], errors="coerce")
    for bound, keep in ((start_date, lambda d, b: d >= b), (end_date, lambda d, b: d < b + pd.Timedelta(days=1))):
        if bound is None:
            continue
        try:
            day = pd.Timestamp(bound).normalize()
        except Exception:
            continue
        out = out[keep(out["creation_date"], day)]
    return out


def _stand_in_nodrin():
    """nodrin's column guard and date filter as the savings tests rely on them, for as long as nodrin lacks them."""
    module = types.SimpleNamespace()

    def ensure_savings_columns():
        import corvane_framework.db as host_db

        engine = host_db.get_engine()
        present = {c["name"] for c in sa.inspect(engine).get_columns("dw_nlanswer")}
        kinds = {"INTEGER": "INTEGER", "VARCHAR": "VARCHAR(255)"}
        with engine.begin() as conn:
            for name in SAVINGS_COLUMNS:
                if name not in present:
                    kind = "VARCHAR" if name in ("dw_executed_plan_name", "dw_execution_mode",
                                                 "dw_baseline_source") else "INTEGER"
                    conn.execute(sa.text(f"ALTER TABLE dw_nlanswer ADD COLUMN {name} {kinds[kind]}"))

    module.ensure_savings_columns = ensure_savings_columns
    module._filter_df_by_date_range = _filter_df_by_date_range
    return module


@pytest.fixture
def varrick(monkeypatch):
    import kestrum.modules.nlp.nlp_agentic_logic.varrick as module

    real = module.nodrin
    if not (hasattr(real, "ensure_savings_columns") and hasattr(real, "_filter_df_by_date_range")):
        monkeypatch.setattr(module, "nodrin", _stand_in_nodrin())
    else:
        # A fresh column guard: each test's database is a new one.
        for flag, fresh in (("_savings_columns_ensured", False), ("_savings_columns_retry_at", 0.0)):
            if hasattr(real, flag):
                monkeypatch.setattr(real, flag, fresh)
    return module


@pytest.fixture
def log(varrick, monkeypatch):
    recorder = ColourLog()
    monkeypatch.setattr(varrick, "dw_log", recorder)
    return recorder


@pytest.fixture
def settings(workdir):
    """Writes the [nlp] section of dw_config.ini in the working directory."""
    def write(**values):
        lines = ["[nlp]"] + [f"{k} = {v}" for k, v in values.items()]
        (workdir / "dw_config.ini").write_text("\n".join(lines) + "\n", encoding="utf-8")
    write()
    return write
