"""The link titles of a result's key cells, titled from the rows of the host's title query while its
title functions are its own, are those its `load_plain_titles` gives: on a table of models and titles
(default titles with an empty name, own titles of one column of several types, null values,
titles that raise), rows read through the session, and replaced title functions that are honoured."""
from __future__ import annotations

import datetime as dt
import sys

import pytest

import kestrum.modules.nlp.platform.dremont as dremont


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


def _title_reference(self):
    return self.reference


def _title_amount(self):
    return self.total_amount


def _title_date(self):
    return self.order_date


def _title_status(self):
    return self.status


def links(columns, rows, sql=""):
    columns, rows = list(columns), [dict(r) for r in rows]
    dremont._resolve_entity_eid_cells(columns, rows, sql)
    return columns, rows


def through_load_plain_titles(monkeypatch, run):
    """`run()` with the host's `load_plain_titles` called as a function of its own (the titles made by it)."""
    from corvane_framework import models

    own = models.load_plain_titles
    calls = []

    def wrapped(session, model, eids):
        calls.append(model.__name__)
        return own(session, model, eids)

    with monkeypatch.context() as m:
        m.setattr(models, "load_plain_titles", wrapped)
        result = run()
    return result, calls


def prepare(seeded_host, monkeypatch, case):
    from corvane_framework import sample_data
    from corvane_framework.orm import Session, select

    with Session(seeded_host) as s:
        customers = s.exec(select(sample_data.Customer).order_by(sample_data.Customer.eid)).all()
        orders = s.exec(select(sample_data.Order).order_by(sample_data.Order.eid)).all()
        customers[0].name = ""
        orders[0].status = None
        s.commit()
        customer_eids = [c.eid for c in customers[:6]] + [10 ** 9]
        order_eids = [o.eid for o in orders[:6]]
    if case.startswith("order_"):
        title = {"order_reference": _title_reference, "order_amount": _title_amount, "order_date": _title_date,
                 "order_status": _title_status}[case]
        monkeypatch.setattr(sample_data.Order, "dc_title", title)
    columns = ["customer__eid", "order__eid", "n"]
    rows = [{"customer__eid": c, "order__eid": o, "n": i}
            for i, (c, o) in enumerate(zip(customer_eids, order_eids + [order_eids[0]]))]
    rows += [{"customer__eid": customer_eids[2], "order__eid": None, "n": 99}]
    return columns, rows


CASES = ["default", "order_reference", "order_amount", "order_date", "order_status", "unprintable"]


@pytest.mark.parametrize("case", CASES)
def test_titles_are_those_of_load_plain_titles(seeded_host, monkeypatch, case):
    from corvane_framework import models

    columns, rows = prepare(seeded_host, monkeypatch, case)
    if case == "unprintable":
        # A title value whose str() raises: its record gets no title, as the host's loop gives it.
        own_rows = models._plain_title_rows

        def rows_with_unprintable(session, statement, parameter, eids):
            read = own_rows(session, statement, parameter, eids)
            return None if read is None else [(read[0][0], Unprintable()), *read[1:]]

        monkeypatch.setattr(models, "_plain_title_rows", rows_with_unprintable)
    expected, calls = through_load_plain_titles(monkeypatch, lambda: links(columns, rows))
    assert calls == ["Customer", "Order"]
    host_calls = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename == models.__file__:
            host_calls.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        got = links(columns, rows)
    finally:
        sys.setprofile(None)
    # Rows of the pooled read were titled here, not by the host's loop (a date's column is read
    # through the session, whose rows the host's loop titles).
    # (through the read that waits for the rendering's session while that session can wait)
    assert {"_plain_title_read", "_plain_title_read_waiting", "_title_query"} & set(host_calls)
    assert ("_titles_of_rows" in host_calls) == (case == "order_date")
    assert got == expected
    assert [type(v) for r in got[1] for v in r.values()] == [type(v) for r in expected[1] for v in r.values()]
    assert got[0] == ["Customer", "Order", "n"]
    assert "/customer/show/" in got[1][0]["Customer"] and "/sales_order/show/" in got[1][0]["Order"]


def test_titles_of_rows_read_through_the_session_and_replaced_titling(seeded_host, monkeypatch):
    from corvane_framework import models

    columns, rows = prepare(seeded_host, monkeypatch, "order_date")
    expected, _ = through_load_plain_titles(monkeypatch, lambda: links(columns, rows))
    # No pooled read: the rows are the session's own rows, titled by the host's function.
    monkeypatch.setattr(models, "_plain_title_rows", lambda *args: None)
    assert links(columns, rows) == expected
    monkeypatch.setattr(models, "_title_statement", lambda model, columns: (None, None))
    assert links(columns, rows) == expected
    # A replaced titling of the rows is the one called.
    seen = []

    def titles_of_rows(read_rows, own, name):
        seen.append(name)
        return [(row[0], f"{name}:{row[0]}") for row in read_rows]

    monkeypatch.setattr(models, "_titles_of_rows", titles_of_rows)
    _, got = links(columns, rows)
    assert seen == ["Customer", "Order"]
    assert f">Customer:{rows[0]['customer__eid']}</a>" in got[0]["Customer"]


def test_a_title_read_that_fails_is_met_as_before(seeded_host, monkeypatch):
    """A failing title read leaves the column to the per-cell lookups, both ways alike."""
    from corvane_framework import models

    columns, rows = prepare(seeded_host, monkeypatch, "order_date")

    def failing(*args):
        raise RuntimeError("no titles")

    monkeypatch.setattr(models, "_plain_title_read", failing)
    expected, _ = through_load_plain_titles(monkeypatch, lambda: links(columns, rows))
    got = links(columns, rows)
    assert got == expected and "/customer/show/" in got[1][0]["Customer"]


def test_the_date_title_is_its_text(seeded_host, monkeypatch):
    from corvane_framework.orm import Session
    from corvane_framework import sample_data

    columns, rows = prepare(seeded_host, monkeypatch, "order_date")
    with Session(seeded_host) as s:
        order = s.get(sample_data.Order, rows[0]["order__eid"])
        date = order.order_date
    _, got = links(columns, rows)
    assert isinstance(date, (dt.date, dt.datetime)) and f">{date}</a>" in got[0]["Order"]


def test_a_rendering_that_reads_titles_without_its_session_meets_later_listeners_and_a_bound(seeded_host, monkeypatch):
    """The links' titles read before the rendering's session is made are those read through it: a
    listener on the session class added after the first read sees the next read go through a session;
    the kept unused sessions stay at eight."""
    import sqlalchemy as sa
    from corvane_framework import models
    from corvane_framework.orm import Session

    columns, rows = prepare(seeded_host, monkeypatch, "default")
    expected, _ = through_load_plain_titles(monkeypatch, lambda: links(columns, rows))
    assert links(columns, rows) == expected
    assert any(engine is seeded_host for _, engine in models._title_probe_sessions)
    seen = []

    def listener(state):
        seen.append(state.statement)

    sa.event.listen(Session, "do_orm_execute", listener)
    try:
        assert links(columns, rows) == expected
    finally:
        sa.event.remove(Session, "do_orm_execute", listener)
    assert len(seen) == 2  # one title query per model, through the session
    monkeypatch.setattr(models, "_title_probe_sessions", {(object(), i): None for i in range(8)})
    assert links(columns, rows) == expected
    assert list(models._title_probe_sessions) == [(Session, seeded_host)]


@pytest.mark.parametrize("change", ["engine listener", "replaced check", "replaced form"])
def test_a_title_read_that_may_not_read_plainly_goes_through_the_session(seeded_host, monkeypatch, change):
    """While the engine is listened to, or the host's plainness check or form is replaced, the titles are
    read through the rendering's session (the host's steps honoured), with the same links."""
    import sqlalchemy as sa
    from corvane_framework import models

    columns, rows = prepare(seeded_host, monkeypatch, "default")
    expected, _ = through_load_plain_titles(monkeypatch, lambda: links(columns, rows))
    sent = []

    def listener(conn, cursor, statement, parameters, context, executemany):
        sent.append(statement)

    sa.event.listen(seeded_host, "before_cursor_execute", listener)
    try:
        if change != "engine listener":
            sa.event.remove(seeded_host, "before_cursor_execute", listener)
            monkeypatch.setattr(models, "_session_reads_plainly" if change == "replaced check" else "_plain_title_form",
                                lambda *args: sent.append(args) and None)
        assert links(columns, rows) == expected
    finally:
        if sa.event.contains(seeded_host, "before_cursor_execute", listener):
            sa.event.remove(seeded_host, "before_cursor_execute", listener)
    assert len(sent) >= 2  # each model's read seen: its statement on the engine, or the replaced step called
