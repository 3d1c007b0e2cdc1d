"""Cost of the titles of a result's entity column (300 customers): the title columns read alone
(`load_plain_titles`) against the objects loaded and titled one by one, results checked equal first;
then, for the few titles of one answer (9 customers), the title query kept per model against the same
query built afresh for each call (the SQL sent checked equal first); then the titles of one answer's
column read on a pooled DBAPI connection against the same read through the session (titles checked
equal first; the SQL and values the driver receives are checked equal by the tests); then the titles
of a model with its own title returning one column (`Order`) read from that column against the objects
loaded and titled (titles checked equal first); then the links of one answer's key column (52 customers)
made by the result view, its title rows titled natively against the titles of `load_plain_titles` (links
checked equal first).

Not a test. Run with `.venv/bin/python bench/bench_titles.py [runs]` (default 200)."""
from __future__ import annotations

import statistics
import time
from pathlib import Path

import runner


def main(runs: int) -> int:
    import corvane_framework.db as host_db
    from corvane_framework import models, sample_data
    from corvane_framework.orm import Session, SQLModel, select

    work = Path(runner.work_folder(prefix="kestrum-bench-titles-"))
    engine = host_db.create_host_engine(f"sqlite:///{work / 'host.db'}")
    SQLModel.metadata.create_all(engine)
    sample_data.seed(engine)
    model = sample_data.Customer
    with Session(engine) as s:
        eids = [e for (e,) in s.execute(select(model.eid)).all()]

    def by_objects():
        with Session(engine) as s:
            return [(o.eid, models.build_model_str_label(o))
                    for o in s.execute(select(model).where(model.eid.in_(eids))).scalars().all()]

    def by_columns():
        with Session(engine) as s:
            return models.load_plain_titles(s, model, eids)

    assert sorted(by_objects()) == sorted(by_columns()), "titles differ"
    timings = {}
    for name, fn in (("objects", by_objects), ("columns", by_columns)):
        samples = []
        for _ in range(runs):
            started = time.perf_counter()
            fn()
            samples.append(time.perf_counter() - started)
        timings[name] = statistics.median(samples)
    print(f"{len(eids)} customer titles: objects {timings['objects'] * 1000:.2f} ms, "
          f"columns {timings['columns'] * 1000:.2f} ms; ratio {timings['objects'] / timings['columns']:.2f}x")
    runner.record(f"{len(eids)} customer titles by columns", f"{timings['columns'] * 1000:.2f} ms",
                  timings["objects"] / timings["columns"])

    # The title query kept per model against the query built afresh (the path taken without one).
    import sqlalchemy as sa

    few = eids[:9]
    kept_statement = models._title_statement

    def fresh(*_):
        return None, None

    sent = []

    def record(_conn, _cursor, statement, parameters, _context, _many):
        sent.append((statement, parameters))

    sa.event.listen(engine, "before_cursor_execute", record)
    results = []
    for statement_of in (kept_statement, fresh):
        models._title_statement = statement_of
        with Session(engine) as s:
            results.append(models.load_plain_titles(s, model, few))
    models._title_statement = kept_statement
    assert results[0] == results[1] and sent[-1] == sent[-2], "kept and fresh title queries differ"
    sa.event.remove(engine, "before_cursor_execute", record)
    timings = {"kept": [], "fresh": []}
    with Session(engine) as s:
        for _ in range(runs):
            for name, statement_of in (("kept", kept_statement), ("fresh", fresh)):
                models._title_statement = statement_of
                started = time.perf_counter()
                models.load_plain_titles(s, model, few)
                timings[name].append(time.perf_counter() - started)
    models._title_statement = kept_statement
    kept, built = statistics.median(timings["kept"]), statistics.median(timings["fresh"])
    print(f"{len(few)} customer titles: query built afresh {built * 1e6:.0f} us, kept query {kept * 1e6:.0f} us; "
          f"ratio {built / kept:.2f}x")
    runner.record(f"{len(few)} customer titles, kept query", f"{kept * 1e6:.0f} us", built / kept)

    # The titles of one answer's column (52 customers), each in a fresh session as the labelling steps
    # open one: the query on a pooled DBAPI connection against the same query through the session.
    some = eids[:52]
    plain_rows = models._plain_title_rows

    def through_session(*_):
        return None

    def titles_with(rows_of):
        models._plain_title_rows = rows_of
        try:
            with Session(engine) as s:
                return models.load_plain_titles(s, model, some)
        finally:
            models._plain_title_rows = plain_rows

    assert titles_with(plain_rows) == titles_with(through_session), "pooled and session title reads differ"
    timings = {"pooled": [], "session": []}
    for _ in range(runs):
        for name, rows_of in (("pooled", plain_rows), ("session", through_session)):
            started = time.perf_counter()
            titles_with(rows_of)
            timings[name].append(time.perf_counter() - started)
    pooled, through = statistics.median(timings["pooled"]), statistics.median(timings["session"])
    print(f"{len(some)} customer titles in a fresh session: through the session {through * 1e6:.0f} us, "
          f"on a pooled connection {pooled * 1e6:.0f} us; ratio {through / pooled:.2f}x")
    runner.record(f"{len(some)} customer titles in a fresh session, pooled connection", f"{pooled * 1e6:.0f} us",
                  through / pooled)

    # A model with its own title that returns one column (an order's reference), for one answer's column
    # (9 orders) and for every order, each in a fresh session: its column read alone against the objects
    # loaded and titled, as `load_titles_by_key` does when the title needs them.
    orders = sample_data.Order
    with Session(engine) as s:
        order_eids = [e for (e,) in s.execute(select(orders.eid)).all()]
    own_title = models._own_title_attribute

    def order_titles(eids_wanted, by_column):
        models._own_title_attribute = own_title if by_column else (lambda _: None)
        try:
            with Session(engine) as s:
                titles = models.load_plain_titles(s, orders, eids_wanted)
                if titles is None:
                    loaded = s.execute(select(orders).where(orders.eid.in_(eids_wanted))).scalars().all()
                    titles = [(o.eid, models.build_model_str_label(o)) for o in loaded]
                return titles
        finally:
            models._own_title_attribute = own_title

    for wanted in (order_eids[:9], order_eids):
        assert sorted(order_titles(wanted, True)) == sorted(order_titles(wanted, False)), "order titles differ"
        timings = {True: [], False: []}
        for _ in range(runs):
            for by_column in (True, False):
                started = time.perf_counter()
                order_titles(wanted, by_column)
                timings[by_column].append(time.perf_counter() - started)
        column, objects = statistics.median(timings[True]), statistics.median(timings[False])
        print(f"{len(wanted)} order titles (own title) in a fresh session: objects {objects * 1e6:.0f} us, "
              f"its column {column * 1e6:.0f} us; ratio {objects / column:.2f}x")
        runner.record(f"{len(wanted)} order titles (own title), its column", f"{column * 1e6:.0f} us",
                      objects / column)
    return link_titles(engine, some, runs)


def link_titles(engine, eids, runs):
    """The key column's links of one answer, its title rows titled by the view (the host's title
    functions its own) against the titles `load_plain_titles` makes (called as a function of its own)."""
    import corvane_framework.db as host_db
    import kestrum.modules.nlp.platform.dremont as dremont
    from corvane_framework import models

    host_db.set_engine(engine)
    own = models.load_plain_titles

    def by_function(session, model, wanted):
        return own(session, model, wanted)

    def resolve(plain_titles):
        models.load_plain_titles = plain_titles
        try:
            columns, rows = ["customer__eid", "country"], [{"customer__eid": e, "country": "Germany"} for e in eids]
            dremont._resolve_entity_eid_cells(columns, rows, "")
            return columns, rows
        finally:
            models.load_plain_titles = own

    assert resolve(own) == resolve(by_function) and "</a>" in resolve(own)[1][0]["Customer"], "links differ"
    timings = {"rows": [], "titles": []}
    for _ in range(runs):
        for name, plain_titles in (("rows", own), ("titles", by_function)):
            started = time.perf_counter()
            resolve(plain_titles)
            timings[name].append(time.perf_counter() - started)
    rows, titles = statistics.median(timings["rows"]), statistics.median(timings["titles"])
    print(f"links of {len(eids)} customer cells: titles of load_plain_titles {titles * 1e6:.0f} us, title rows "
          f"titled by the view {rows * 1e6:.0f} us; ratio {titles / rows:.2f}x")
    runner.record(f"links of {len(eids)} customer cells, title rows titled by the view", f"{rows * 1e6:.0f} us",
                  titles / rows)
    return 0


if __name__ == "__main__":
    runner.main(main, 200)
