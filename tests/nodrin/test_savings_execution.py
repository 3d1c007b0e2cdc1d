"""Execution savings against their plain-Python form, the savings-column guard on SQLite, PostgreSQL
and MariaDB, and the stamp on NL Answers."""
from __future__ import annotations

import random
import time

import pytest
import sqlalchemy as sa

from host_backends import column_names, host_backend  # noqa: F401  (fixture)

SAVINGS_COLUMNS = ("dw_executed_plan_name", "dw_execution_mode", "dw_agentic_baseline_input_tokens",
                   "dw_agentic_baseline_output_tokens", "dw_saved_input_tokens", "dw_saved_output_tokens",
                   "dw_baseline_source", "dw_consumed_input_tokens", "dw_consumed_output_tokens")


def reference_savings(plan_dict, execution_mode):
    """The savings of one execution, in plain Python."""
    def count(block, key):
        value = block.get(key)
        return int(value) if value else 0

    p = plan_dict or {}
    f = p.get("full_agentic_tokens") or {}
    b = p.get("agentic_planner_tokens") or {}
    source = p.get("baseline_source") or "none"
    f_in, f_out, b_in, b_out = count(f, "input_tokens"), count(f, "output_tokens"), count(b, "input_tokens"), \
        count(b, "output_tokens")
    if f_in > 0 or f_out > 0:
        if execution_mode == "agentic_planner_deterministic":
            saved = (max(f_in - b_in, 0), max(f_out - b_out, 0))
        else:
            saved = (f_in, f_out)
        return {"baseline_input_tokens": f_in, "baseline_output_tokens": f_out, "saved_input_tokens": saved[0],
                "saved_output_tokens": saved[1], "baseline_source": "promoted" if source == "none" else source}
    if execution_mode == "full_deterministic" and (b_in > 0 or b_out > 0):
        return {"baseline_input_tokens": b_in, "baseline_output_tokens": b_out, "saved_input_tokens": b_in,
                "saved_output_tokens": b_out, "baseline_source": "planner"}
    return {"baseline_input_tokens": 0, "baseline_output_tokens": 0, "saved_input_tokens": 0,
            "saved_output_tokens": 0, "baseline_source": "none"}


def block(i, o):
    return {"input_tokens": i, "output_tokens": o}


APD, FD, MERRIT = "agentic_planner_deterministic", "full_deterministic", "merrit"


@pytest.mark.parametrize("plan, mode, expected", [
    ({"full_agentic_tokens": block(30000, 1500), "agentic_planner_tokens": block(12000, 1000),
      "baseline_source": "measured"}, APD, (30000, 1500, 18000, 500, "measured")),
    ({"full_agentic_tokens": block(30000, 1500), "agentic_planner_tokens": block(12000, 1000),
      "baseline_source": "measured"}, FD, (30000, 1500, 30000, 1500, "measured")),
    ({"full_agentic_tokens": block(10000, 100), "agentic_planner_tokens": block(12000, 50)}, APD,
     (10000, 100, 0, 50, "promoted")),                                   # each side clamped on its own
    ({"full_agentic_tokens": block(20000, 800)}, MERRIT, (20000, 800, 20000, 800, "promoted")),
    ({"full_agentic_tokens": block(20000, 800), "baseline_source": "none"}, MERRIT,
     (20000, 800, 20000, 800, "promoted")),
    ({"agentic_planner_tokens": block(12000, 1000)}, FD, (12000, 1000, 12000, 1000, "planner")),
    ({"agentic_planner_tokens": block(12000, 1000)}, APD, (0, 0, 0, 0, "none")),
    ({"agentic_planner_tokens": block(12000, 1000)}, MERRIT, (0, 0, 0, 0, "none")),
    (None, FD, (0, 0, 0, 0, "none")),
    ({}, FD, (0, 0, 0, 0, "none")),
    ({"full_agentic_tokens": block("5000", "200")}, FD, (5000, 200, 5000, 200, "promoted")),
    ({"full_agentic_tokens": block(0, 0), "baseline_source": "estimated"}, MERRIT, (0, 0, 0, 0, "none")),
    ({"full_agentic_tokens": block(9000, 300), "agentic_planner_tokens": block(4000, 100),
      "baseline_source": "estimated"}, MERRIT, (9000, 300, 9000, 300, "estimated")),
    ({"full_agentic_tokens": block(9000, 300)}, "Agentic_Planner_Deterministic", (9000, 300, 9000, 300, "promoted")),
    ({"full_agentic_tokens": block(7.9, None), "baseline_source": ""}, FD, (7, 0, 7, 0, "promoted")),
    ({"full_agentic_tokens": block(10 ** 25, 1), "agentic_planner_tokens": block(1, 2)}, APD,
     (10 ** 25, 1, 10 ** 25 - 1, 0, "promoted")),
])
def test_execution_savings(nodrin, plan, mode, expected):
    got = nodrin.compute_execution_savings(plan, mode)
    assert list(got) == ["baseline_input_tokens", "baseline_output_tokens", "saved_input_tokens",
                         "saved_output_tokens", "baseline_source"]
    assert tuple(got.values()) == expected
    assert got == reference_savings(plan, mode)
    assert nodrin.compute_execution_savings(plan_dict=plan, execution_mode=mode) == got


def test_random_plans_match_the_plain_form(nodrin):
    rng = random.Random(3)
    counts = [0, 1, 500, 12000, 30000, "40", "0", None, "", 2.5, True]
    modes = [APD, FD, MERRIT, "direct_llm", "x"]
    for _ in range(3000):
        plan = {}
        for key in ("full_agentic_tokens", "agentic_planner_tokens"):
            if rng.random() < 0.7:
                plan[key] = {k: rng.choice(counts) for k in ("input_tokens", "output_tokens") if rng.random() < 0.9}
        if rng.random() < 0.6:
            plan["baseline_source"] = rng.choice(["measured", "estimated", "promoted", "none", "", None])
        mode = rng.choice(modes)
        assert nodrin.compute_execution_savings(plan, mode) == reference_savings(plan, mode), (plan, mode)


@pytest.mark.parametrize("plan, error", [
    ([("full_agentic_tokens", 1)], AttributeError),
    ({"full_agentic_tokens": [1, 2]}, AttributeError),
    ({"full_agentic_tokens": block("many", 1)}, ValueError),
    ({"agentic_planner_tokens": block(1, "7.0")}, ValueError),
])
def test_bad_plan_records_raise_to_the_caller(nodrin, plan, error):
    with pytest.raises(error):
        nodrin.compute_execution_savings(plan, FD)
    with pytest.raises(error):
        reference_savings(plan, FD)


# ---- The column guard ----

@pytest.fixture
def fresh_guard(nodrin, monkeypatch):
    monkeypatch.setattr(nodrin, "_savings_columns_ensured", False)
    monkeypatch.setattr(nodrin, "_savings_columns_retry_at", 0.0)
    return nodrin


def test_savings_columns_and_their_types(nodrin):
    assert list(nodrin._NLANSWER_SAVINGS_COLUMNS) == list(SAVINGS_COLUMNS)
    assert {t for t in nodrin._NLANSWER_SAVINGS_COLUMNS.values()} == {"VARCHAR(255)", "INTEGER"}
    assert [c for c, t in nodrin._NLANSWER_SAVINGS_COLUMNS.items() if t.startswith("VARCHAR")] == [
        "dw_executed_plan_name", "dw_execution_mode", "dw_baseline_source"]


def add_answers(engine, *eids):
    from kestrum.modules.nlp.models import NLAnswer

    with engine.begin() as conn:
        for eid in eids:
            conn.execute(sa.insert(NLAnswer.__table__).values(eid=eid, nl_answer_name=f"a{eid}"))


def stored(engine, eid):
    with engine.connect() as conn:
        return tuple(conn.execute(sa.text(f"SELECT {', '.join(SAVINGS_COLUMNS)} FROM dw_nlanswer WHERE eid = :e"),
                                  {"e": eid}).one())


def test_guard_adds_two_missing_columns_then_stamps_write(fresh_guard, dw_log, host_backend):
    nodrin = fresh_guard
    db = host_backend(drop={"dw_nlanswer": SAVINGS_COLUMNS[7:]})
    add_answers(db.engine, 5)
    nodrin.ensure_savings_columns()
    assert dw_log.lines == [
        (1, "🧱 Added NLAnswer savings columns: dw_consumed_input_tokens, dw_consumed_output_tokens", "GREEN")]
    assert nodrin._savings_columns_ensured is True
    assert column_names(db.engine, "dw_nlanswer")[-2:] == list(SAVINGS_COLUMNS[7:])
    assert stored(db.engine, 5)[7:] == (None, None)  # rows that existed hold null
    nodrin.ensure_savings_columns()
    assert len(dw_log.lines) == 1
    dw_log.lines.clear()
    savings = nodrin.compute_execution_savings({"full_agentic_tokens": block(30000, 1500),
                                                "agentic_planner_tokens": block(12000, 1000),
                                                "baseline_source": "measured"}, APD)
    nodrin.stamp_nlanswer_savings(5, plan_name="orders_by_customer", execution_mode=APD, savings=savings,
                                  consumed_input_tokens=12000, consumed_output_tokens="1000")
    assert stored(db.engine, 5) == ("orders_by_customer", APD, 30000, 1500, 18000, 500, "measured", 12000, 1000)
    assert dw_log.lines == [
        (1, "📊 Stamped savings on NLAnswer 5 (plan 'orders_by_customer', mode 'agentic_planner_deterministic').",
         "BLUE")]


def test_guard_adds_all_nine_on_an_older_table(fresh_guard, dw_log, host_backend):
    db = host_backend(drop={"dw_nlanswer": SAVINGS_COLUMNS})
    fresh_guard.ensure_savings_columns()
    assert dw_log.texts() == ["🧱 Added NLAnswer savings columns: " + ", ".join(SAVINGS_COLUMNS)]
    assert set(SAVINGS_COLUMNS) <= set(column_names(db.engine, "dw_nlanswer"))
    add_answers(db.engine, 1)
    fresh_guard.stamp_nlanswer_savings(1, plan_name="p" * 200, execution_mode=FD, savings={})
    assert stored(db.engine, 1) == ("p" * 200, FD, 0, 0, 0, 0, "none", 0, 0)


def test_held_read_times_the_guard_out_and_it_is_retried_a_minute_later(fresh_guard, dw_log, host_backend):
    nodrin = fresh_guard
    db = host_backend(drop={"dw_nlanswer": SAVINGS_COLUMNS[:2]})
    release = db.hold_read()
    try:
        started = time.monotonic()
        nodrin.ensure_savings_columns()
        assert time.monotonic() - started < 8
    finally:
        release()
    [(relevance, text, colour)] = dw_log.lines
    assert (relevance, colour) == (1, "YELLOW") and text.startswith("⚠️ Could not ensure NLAnswer savings columns: ")
    assert nodrin._savings_columns_ensured is False
    assert nodrin._savings_columns_retry_at > time.monotonic() + 50
    nodrin.ensure_savings_columns()  # too soon: nothing is tried
    assert len(dw_log.calls) == 1
    nodrin._savings_columns_retry_at = 0.0
    nodrin.ensure_savings_columns()
    assert nodrin._savings_columns_ensured is True
    assert dw_log.texts()[1] == "🧱 Added NLAnswer savings columns: dw_executed_plan_name, dw_execution_mode"


def test_guard_on_a_current_table_and_on_a_missing_one(fresh_guard, dw_log, host_engine):
    fresh_guard.ensure_savings_columns()
    assert dw_log.calls == [] and fresh_guard._savings_columns_ensured is True
    fresh_guard._savings_columns_ensured = False
    with host_engine.begin() as conn:
        conn.execute(sa.text("DROP TABLE dw_nlanswer"))
    fresh_guard.ensure_savings_columns()
    [line] = dw_log.texts()
    assert line.startswith("⚠️ Could not ensure NLAnswer savings columns: ")
    assert fresh_guard._savings_columns_ensured is False


# ---- The stamp ----

@pytest.fixture
def sqlite_host(host_engine, fresh_guard):
    add_answers(host_engine, 1, 2)
    return host_engine


@pytest.mark.parametrize("eid", [None, 0, "", []])
def test_empty_eid_touches_nothing(fresh_guard, dw_log, eid, monkeypatch):
    import corvane_framework.db as host_db

    monkeypatch.setattr(host_db, "get_engine", lambda: pytest.fail("no database access"))
    fresh_guard.stamp_nlanswer_savings(eid, plan_name="p", execution_mode=FD, savings={})
    assert dw_log.calls == [] and fresh_guard._savings_columns_ensured is False


def test_stamp_defaults_and_text_eids(fresh_guard, sqlite_host, dw_log):
    nodrin = fresh_guard
    nodrin.stamp_nlanswer_savings("2", plan_name=None, execution_mode=MERRIT,
                                  savings={"saved_input_tokens": "40", "baseline_source": None})
    assert stored(sqlite_host, 2) == (None, MERRIT, 0, 0, 40, 0, None, 0, 0)
    assert dw_log.texts() == ["📊 Stamped savings on NLAnswer 2 (plan 'None', mode 'merrit')."]


@pytest.mark.parametrize("eid, savings, consumed, reason", [
    (1, None, None, "'NoneType' object has no attribute 'get'"),
    (1, {"saved_input_tokens": "7.0"}, None, "invalid literal for int()"),
    (1, {}, "many", "invalid literal for int()"),
    ("abc", {}, None, "invalid literal for int()"),
    (99, {}, None, "no NL Answer has this eid"),
])
def test_stamp_failures_are_one_warning(fresh_guard, sqlite_host, dw_log, eid, savings, consumed, reason):
    before = stored(sqlite_host, 1)
    fresh_guard.stamp_nlanswer_savings(eid, plan_name="p", execution_mode=FD, savings=savings,
                                       consumed_input_tokens=consumed)
    [(relevance, text, colour)] = dw_log.lines
    assert (relevance, colour) == (1, "YELLOW")
    assert text.startswith(f"⚠️ Could not stamp savings on NLAnswer {eid}: {reason}")
    assert stored(sqlite_host, 1) == before


def test_stamp_of_a_row_naming_no_row_is_never_stamped_on_each_backend(fresh_guard, dw_log, host_backend):
    db = host_backend()
    add_answers(db.engine, 3)
    fresh_guard.stamp_nlanswer_savings(4, plan_name="p", execution_mode=FD, savings={})
    fresh_guard.stamp_nlanswer_savings(3, plan_name="p", execution_mode=FD, savings={"saved_output_tokens": 9})
    fresh_guard.stamp_nlanswer_savings(3, plan_name="p", execution_mode=FD, savings={"saved_output_tokens": 9})
    assert dw_log.texts() == ["⚠️ Could not stamp savings on NLAnswer 4: no NL Answer has this eid",
                              "📊 Stamped savings on NLAnswer 3 (plan 'p', mode 'full_deterministic').",
                              "📊 Stamped savings on NLAnswer 3 (plan 'p', mode 'full_deterministic')."]


def test_stamp_of_a_failing_update_adds_no_line_of_its_own(fresh_guard, host_engine, dw_log, monkeypatch):
    import kestrum.modules.nlp.platform.tamberl as tamberl

    executor_lines = []
    monkeypatch.setattr(tamberl, "dw_log", lambda relevance, *values, **kw: executor_lines.append(values))
    add_answers(host_engine, 1)
    fresh_guard._savings_columns_ensured = True
    with host_engine.begin() as conn:
        conn.execute(sa.text("ALTER TABLE dw_nlanswer DROP COLUMN dw_saved_input_tokens"))
    fresh_guard.stamp_nlanswer_savings(1, plan_name="p", execution_mode=FD, savings={})
    assert executor_lines and dw_log.lines == []  # the executor reports the failure with its statement


def test_host_start_up_runs_the_savings_guard(fresh_guard, tmp_path):
    import corvane_framework.app as app
    import corvane_framework.db as host_db

    assert ("kestrum.modules.nlp.nlp_agentic_logic.nodrin", "ensure_savings_columns") in app.ENGINE_COLUMN_GUARDS
    previous = host_db._engine
    try:
        app._setup_database(f"sqlite:///{tmp_path / 'app.db'}", seed=False)
    finally:
        engine = host_db._engine
        host_db.set_engine(previous)
    engine.dispose()
    assert fresh_guard._savings_columns_ensured is True
