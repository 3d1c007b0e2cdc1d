"""Goal, chain and plan of one ask over one read of the pool (what the answering entry runs): the same
results as the separate steps, and every tool attribute read afresh at each call, through getattr."""
from __future__ import annotations

import pytest

from chain_support import api_tool, attr

ASK = ("invoices of smith", 0.35, 0.1)
BUILD = (3, 0.0, 0.03)


def pool_of():
    goal = api_tool("get_invoices", params=["customer_id"], description="invoices of a customer")
    finder = api_tool("get_customers", output_fields=["customer_eid", "customer_name"], search_param="q",
                      optional=["q"])
    other = api_tool("get_orders", output_fields=["order_id"], route_group="orders")
    return [goal, finder, other]


def in_steps(merrit, query, pool, attributes):
    goal, score = merrit._select_goal_tool(query, pool, *ASK[1:])
    if goal is None:
        return None, score, None
    chain, literal, renames, used = [], {}, {}, {}
    if not merrit._build_chain(goal, pool, frozenset(), attributes, 0, *BUILD, chain, literal, renames, used) \
            or not chain:
        return goal, score, None
    return goal, score, chain, literal, renames, used, merrit._assemble_plan_dict(chain, renames)


def at_once(merrit, query, pool, attributes):
    goal, score, chain, literal, renames, used, plan = merrit._plan_of_ask(query, pool, attributes, *ASK[1:],
                                                                           *BUILD)
    if goal is None:
        return None, score, None
    if chain is None:
        return goal, score, None
    return goal, score, chain, literal, renames, used, plan


def outcome(result):
    return "no goal" if result[0] is None else "no chain" if result[2] is None else [t.name for t in result[2]]


@pytest.mark.parametrize("table, attributes, expected", [
    ({"get invoices": 0.9, "customer eid": 0.8}, [attr("name", "Smith", "customer")],
     ["get_customers", "get_invoices"]),  # a provider
    ({"get invoices": 0.9}, [attr("customer_id", "7")], ["get_invoices"]),  # from the sentence
    ({"get invoices": 0.9, "get customers": 0.85}, [], "no goal"),  # the margin gate
    ({"get invoices": 0.9}, [], "no chain"),  # two provider fields tie at 0.0
])
def test_the_same_as_the_steps(merrit, mlog, scorer, table, attributes, expected):
    scorer.table.update(table)
    pool = pool_of()
    steps = in_steps(merrit, ASK[0], pool, attributes)
    lines = list(mlog.lines)
    mlog.lines.clear()
    calls = list(scorer.calls)
    scorer.calls.clear()
    once = at_once(merrit, ASK[0], pool, attributes)
    assert outcome(once) == expected
    assert once == steps
    assert (mlog.lines, scorer.calls) == (lines, calls)


class Described(type(api_tool("x"))):
    """A tool whose output fields and route group are properties, and whose search parameter comes from
    __getattr__."""

    @property
    def output_fields(self):
        return [f"{self.stem}_eid"]

    @property
    def dw_tool_route_group(self):
        return self.stem

    def __getattr__(self, name):
        if name == "dw_free_text_search_param":
            return ""
        raise AttributeError(name)


def described(name, stem):
    base = api_tool(name)
    tool = Described.__new__(Described)
    tool.__dict__.update({k: v for k, v in vars(base).items()
                          if k not in ("output_fields", "dw_tool_route_group", "dw_free_text_search_param")})
    tool.stem = stem
    return tool


def test_attributes_are_read_afresh_at_each_call(merrit, mlog, scorer):
    scorer.table.update({"get invoices": 0.9, "customer eid": 0.8, "client eid": 0.8, "get bills": 0.9})
    pool = pool_of()
    first = at_once(merrit, ASK[0], pool, [])
    assert [t.name for t in first[2]] == ["get_customers", "get_invoices"]
    assert first[4] == {"get_invoices": {"customer_id": "customer_eid"}}
    # A caller changes the tools between two asks: the next ask sees the new values.
    pool[1].output_fields = ["client_eid"]
    pool[0].name = "get_bills"
    pool[0].description = ""
    second = at_once(merrit, ASK[0], pool, [])
    assert [t.name for t in second[2]] == ["get_customers", "get_bills"]
    assert second[4] == {"get_bills": {"customer_id": "client_eid"}}
    assert second[6]["description"] == "Auto-chained plan ending in get_bills"
    assert ("invoices of smith", [("get bills", ""), ("get customers", "get_customers"),
                                  ("get orders", "get_orders")]) in scorer.calls
    assert ("customer id", [("client eid", ""), ("order id", "")]) in scorer.calls


def test_properties_and_getattr_on_a_tool(merrit, mlog, scorer):
    scorer.table.update({"get invoices": 0.9, "account eid": 0.8})
    goal = api_tool("get_invoices", params=["customer_id"], route_group="invoices")
    finder = described("get_accounts", "account")
    pool = [goal, finder]
    got = at_once(merrit, ASK[0], pool, [])
    assert got[4] == {"get_invoices": {"customer_id": "account_eid"}}
    finder.stem = "member"
    scorer.table["member eid"] = 0.8
    assert at_once(merrit, ASK[0], pool, [])[4] == {"get_invoices": {"customer_id": "member_eid"}}


class Label(str):
    """A text of its own kind."""


@pytest.mark.parametrize("field, scored, mapped", [
    (Label("customer_eid"), "customer eid", "customer_eid"),
    (17, "17", 17),  # no text: scored and compared by str()
])
def test_fields_that_are_no_plain_text(merrit, mlog, scorer, field, scored, mapped):
    scorer.table.update({"get invoices": 0.9, scored: 0.8})
    goal = api_tool("get_invoices", params=["customer_id"])
    finder = api_tool("get_customers", output_fields=[field, "zz_other"])
    got = at_once(merrit, ASK[0], [goal, finder], [])
    assert got[4] == {"get_invoices": {"customer_id": mapped}}
    assert got[4] == in_steps(merrit, ASK[0], [goal, finder], [])[4]
