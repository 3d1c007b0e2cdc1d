"""Goal-tool selection: one scorer call for the whole pool, route siblings left out, the two gates, the
purpose-built tie-break and the logged diagnosis."""
from __future__ import annotations

import pytest

from chain_support import api_tool

FLOORS = (0.35, 0.1)


def pool_of(*specs):
    """Tools from (name, score, route group, generic) and the scorer table giving those scores."""
    tools, table = [], {}
    for name, score, group, generic in specs:
        tools.append(api_tool(name, route_group=group, generic=generic))
        table[name.replace("_", " ").replace("-", " ")] = score
    return tools, table


def test_empty_pool_scores_nothing(merrit, mlog, scorer):
    assert merrit._select_goal_tool("anything", [], *FLOORS) == (None, 0.0)
    assert scorer.calls == [] and mlog.lines == []


def test_one_call_with_name_texts_and_descriptions(merrit, mlog, scorer):
    tools = [api_tool("get__orders-by_id", description=""), api_tool("list_x", description="Lists x.")]
    merrit._select_goal_tool("Show Orders", tools, *FLOORS)
    assert scorer.calls == [("Show Orders", [("get  orders by id", ""), ("list x", "Lists x.")])]


@pytest.mark.parametrize("specs, chosen, score, lines", [
    # a single tool: the floor only (an equal score passes)
    ([("only", 0.35, "", False)], "only", 0.35, ["🎯 Deterministic Tool-Chaining: goal tool 'only' (combined score 0.35)."]),
    ([("only", 0.3, "", False)], None, 0.3,
     ["⚠️ Deterministic Tool-Chaining: no goal tool cleared the gates for 'q'. Best: 'only' (0.30) -- "
      "confidence 0.30 < floor 0.35."]),
    # route siblings are not compared
    ([("get__customers", 0.61, "customers", True), ("get__customers__id", 0.60, "customers", True)],
     "get__customers", 0.61, ["🎯 Deterministic Tool-Chaining: goal tool 'get__customers' (combined score 0.61)."]),
    # two CRUD tools of different tables: the margin fails, no purpose-built tool
    ([("get__customers", 0.61, "customers", True), ("get__orders", 0.60, "orders", True)], None, 0.61,
     ["⚠️ Deterministic Tool-Chaining: no goal tool cleared the gates for 'q'. Best: 'get__customers' (0.61) -- "
      "margin 0.01 < floor 0.10 against runner-up 'get__orders' (0.60)."]),
    # a purpose-built tool against a CRUD tool of another resource
    ([("get__reports__overdue", 0.58, "reports", False), ("get__orders", 0.55, "orders", True)],
     "get__reports__overdue", 0.58,
     ["🎯 Deterministic Tool-Chaining: 'get__reports__overdue' (0.58) tied with 1 generic CRUD tool(s) within the "
      "0.10 margin floor; the purpose-built tool wins."]),
    # two purpose-built tools of different resources tied with a CRUD tool: ambiguous
    ([("a", 0.58, "ra", False), ("b", 0.57, "rb", False), ("c", 0.55, "rc", True)], None, 0.58,
     ["⚠️ Deterministic Tool-Chaining: no goal tool cleared the gates for 'q'. Best: 'a' (0.58) -- "
      "margin 0.01 < floor 0.10 against runner-up 'b' (0.57)."]),
    # purpose-built tools of the winner's own resource do not block it
    ([("a", 0.58, "ra", False), ("b", 0.57, "ra", False), ("c", 0.55, "rc", True)], "a", 0.58,
     ["🎯 Deterministic Tool-Chaining: 'a' (0.58) tied with 1 generic CRUD tool(s) within the 0.10 margin floor; "
      "the purpose-built tool wins."]),
    # a winner without a route group tied with another purpose-built tool
    ([("a", 0.58, "", False), ("b", 0.57, "", False), ("c", 0.55, "rc", True)], None, 0.58, None),
    # purpose-built only: nothing to decide
    ([("a", 0.58, "ra", False), ("b", 0.57, "rb", False)], None, 0.58, None),
    # equal scores: the first in the pool is best, the next equal one the runner-up
    ([("a", 0.5, "ra", True), ("b", 0.5, "rb", True), ("c", 0.5, "rc", True)], None, 0.5,
     ["⚠️ Deterministic Tool-Chaining: no goal tool cleared the gates for 'q'. Best: 'a' (0.50) -- "
      "margin 0.00 < floor 0.10 against runner-up 'b' (0.50)."]),
])
def test_selection_table(merrit, mlog, scorer, specs, chosen, score, lines):
    tools, table = pool_of(*specs)
    scorer.table.update(table)
    tool, got = merrit._select_goal_tool("q", tools, *FLOORS)
    assert (None if tool is None else tool.name) == chosen
    assert got == pytest.approx(score)
    if lines is not None:
        assert mlog.texts() == lines
    assert all(c == ("GREEN" if t.startswith("🎯") else "YELLOW") for _, t, c in mlog.lines)


def test_a_lead_equal_to_the_margin_passes_and_is_no_tie(merrit, mlog, scorer):
    tools, table = pool_of(("a", 0.75, "ra", False), ("b", 0.5, "rb", True))
    scorer.table.update(table)
    tool, _ = merrit._select_goal_tool("q", tools, 0.35, 0.25)
    assert tool.name == "a" and "goal tool 'a'" in mlog.texts()[0]
    # the tie-break alone: a difference equal to the margin is not a tie, so no CRUD tool is tied
    assert merrit._break_goal_tie_by_preferring_purpose_built(tools, [0, 1], [0.75, 0.5], 0.35, 0.25) is None


def test_a_replaced_gate_is_what_runs(merrit, mlog, scorer, monkeypatch):
    tools, table = pool_of(("a", 0.9, "", False), ("b", 0.1, "", False))
    scorer.table.update(table)
    seen = []
    monkeypatch.setattr(merrit, "select_best_candidate_by_combined_score",
                        lambda scores, c, m: seen.append(list(scores)) or (1, scores[1]))
    tool, score = merrit._select_goal_tool("q", tools, *FLOORS)
    assert (tool.name, score, seen) == ("b", 0.1, [[0.9, 0.1]])


@pytest.mark.parametrize("groups, scores, kept", [
    (["x", "x", "y", ""], [0.2, 0.9, 0.5, 0.4], [1, 2, 3]),
    (["", "x", "x"], [0.9, 0.5, 0.5], [0, 1, 2]),
    (["x", "x", "x"], [0.5, 0.5, 0.1], [0]),
    ([], [], []),
])
def test_indices_without_route_siblings(merrit, groups, scores, kept):
    tools = [api_tool(f"t{i}", route_group=g) for i, g in enumerate(groups)]
    assert merrit._indices_without_route_siblings(tools, scores) == kept


@pytest.mark.parametrize("names, scores, line", [
    (["a"], [0.8], "⚠️ P. Best: 'a' (0.80) -- rejected."),
    (["a", "b"], [0.2, 0.3], "⚠️ P. Best: 'b' (0.30) -- confidence 0.30 < floor 0.35."),
    ([], [], None),
])
def test_diagnose_rejection(merrit, mlog, names, scores, line):
    merrit._diagnose_rejection("P", names, scores, *FLOORS)
    assert mlog.lines == ([] if line is None else [(1, line, "YELLOW")])


def test_missing_name_or_description_raises(merrit, scorer):
    class NoDescription:
        name = "x"
        dw_tool_module = ""
    with pytest.raises(AttributeError):
        merrit._select_goal_tool("q", [NoDescription()], *FLOORS)
