"""Fixtures of the answer-confidence tests: the module with a fresh guard state, host databases on
each backend, and a stand-in of the savings module (its date filter and its column guard)."""
from __future__ import annotations

import sys
import types

import pytest

from host_backends import host_backend  # noqa: F401  (fixture)


@pytest.fixture
def calvet(monkeypatch):
    import kestrum.modules.nlp.nlp_agentic_logic.calvet as module

    monkeypatch.setattr(module, "_confidence_columns_ensured", False)
    monkeypatch.setattr(module, "_confidence_columns_retry_at", 0.0)
    return module


def _filter_df_by_date_range(df, start_date, end_date):
    """The savings module's date filter: whole days, a bound that does not parse is skipped."""
    import pandas as pd

    if df is None or len(df) == 0 or (start_date is None and end_date is None):
        return df
    out = df.copy()
    out["creation_date"] = pd.to_datetime(out["creation_date"], errors="coerce")
    if start_date is not None:
        try:
            out = out[out["creation_date"] >= pd.Timestamp(start_date).normalize()]
        except Exception:
            pass
    if end_date is not None:
        try:
            out = out[out["creation_date"] < pd.Timestamp(end_date).normalize() + pd.Timedelta(days=1)]
        except Exception:
            pass
    return out


@pytest.fixture
def savings(monkeypatch):
    """A savings module in sys.modules: the date filter, and a guard adding the plan-name column."""
    module = types.ModuleType("kestrum.modules.nlp.nlp_agentic_logic.nodrin")
    module.guard_calls = 0

    def ensure_savings_columns():
        import sqlalchemy as sa

        import corvane_framework.db as host_db

        module.guard_calls += 1
        engine = host_db.get_engine()
        names = {c["name"] for c in sa.inspect(engine).get_columns("dw_nlanswer")}
        if "dw_executed_plan_name" not in names:
            with engine.begin() as conn:
                conn.execute(sa.text("ALTER TABLE dw_nlanswer ADD COLUMN dw_executed_plan_name VARCHAR(255)"))

    module._filter_df_by_date_range = _filter_df_by_date_range
    module.ensure_savings_columns = ensure_savings_columns
    monkeypatch.setitem(sys.modules, module.__name__, module)
    import kestrum.modules.nlp.nlp_agentic_logic as package

    monkeypatch.setattr(package, "nodrin", module, raising=False)
    return module
