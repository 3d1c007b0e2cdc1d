"""A new question as fast as a repeated one: each question asked once, over the seeded sample host, Chinook
and the shipping company's database as connectors, in one warm process (models loaded, caches warm from
other questions, stored-answer reuse off). The questions: both visible evaluation sets
(eval_questions.QUESTIONS, eval_questions_unseen.QUESTIONS) and 100 distinct questions made by a seeded
generator below over the host and Chinook (lists, filters on values read from the data, counts, sums,
tops, dates and charts of several kinds).

Each question is answered both ways, figures written directly and the old way (Plotly's figures,
`dremont._figure_json_direct = False`), in alternating order from question to question (so that neither
way always meets a question first); the two answers are checked equal (composed SQL, frames, stored
answer rows, the page with its random parts made the same for both) before any figure is printed.
Prints per way the median, p90 and max time per question, and the share of each phase in the total
(the neighbours' self times: parse, spaCy, match and compose, execution, recording, rendering, the
answering schema's reading, charts, copies, bookkeeping, and the pipeline's glue), with the old way's ratio to the new, and the
answers' median over the median of each question's own spaCy time in the same run. Goals: median <= 20 ms, p90 <= 50 ms,
median <= 2.5x the spaCy median.

Not a test. Run with `.venv/bin/python bench/bench_distinct_questions.py [-v]` (-v: every question's time)."""
from __future__ import annotations

import copy
import importlib
import os
import random
import resource
import shutil
import statistics
import sys
import time
import uuid
from collections import defaultdict
from pathlib import Path

import eval_questions
import eval_questions_unseen
import runner
from bench_pipeline import PHASES, percentile
from runner import AnswerHarness, quiet_stderr

GENERATED = 100
SEED = 40
GOAL_MEDIAN_MS, GOAL_P90_MS = 20.0, 50.0
GOAL_OVER_SPACY = 2.5  # the answers' median over the median of their own spaCy time

# phase -> (module, attribute) of the further neighbours timed here (spaCy and copy.deepcopy apart)
MORE_PHASES = {
    "schema": [("kestrum.modules.nlp.nlp_chat_logic.grellin", "grellin_data_model_for_answering"),
               ("kestrum.modules.nlp.nlp_chat_logic.grellin", "grellin_data_model_in_memory_db")],
    "charts": [("kestrum.modules.nlp.nlp_chat_logic.sorvik", "dw_plot_chart_from_DataFrame"),
               ("kestrum.modules.nlp.nlp_chat_logic.sorvik", "plot_cause_effect_chart"),
               ("kestrum.modules.nlp.platform.dremont", "dw_plot_chart_from_DataFrame"),
               ("kestrum.modules.nlp.platform.dremont", "plot_cause_effect_chart")],
}
WARM_UP = {"host": ["chart total sales by country", "list the customers in France"],
           "chinook": ["list the media types"], "logistics": ["list the vehicles"]}


def distinct_values(engine, sql):
    import sqlalchemy as sa
    with engine.connect() as conn:
        return sorted({r[0] for r in conn.execute(sa.text(sql)) if r[0] not in (None, "")})


def generated_questions(engines, taken, n=GENERATED, seed=SEED):
    """n distinct (database, question) pairs, none of them in `taken`, from templates over values read
    from the databases."""
    rng = random.Random(seed)
    host, chinook = engines["host"], engines["chinook"]
    values = {
        "country": distinct_values(host, "SELECT country FROM customer"),
        "city": distinct_values(host, "SELECT city FROM customer"),
        "category": distinct_values(host, "SELECT category FROM product"),
        "status": distinct_values(host, "SELECT status FROM sales_order"),
        "title": distinct_values(host, "SELECT job_title FROM employee"),
        "c_country": distinct_values(chinook, "SELECT Country FROM Customer"),
        "c_billing": distinct_values(chinook, "SELECT BillingCountry FROM Invoice"),
        "artist": distinct_values(chinook, "SELECT Name FROM Artist WHERE ArtistId <= 60"),
        "genre": distinct_values(chinook, "SELECT Name FROM Genre"),
        "c_title": distinct_values(chinook, "SELECT Title FROM Employee"),
    }
    pick = rng.choice
    charts = ["chart", "bar chart", "line chart", "pie chart", "area chart", "scatter chart", "stacked chart"]
    templates = [
        ("host", lambda: f"list the customers in {pick(values['country'])}"),
        ("host", lambda: f"show the customers whose city is {pick(values['city'])}"),
        ("host", lambda: f"show the products of category {pick(values['category'])}"),
        ("host", lambda: f"how many customers are in {pick(values['country'])}"),
        ("host", lambda: f"list the orders with status {pick(values['status'])}"),
        ("host", lambda: f"list the employees whose job title is {pick(values['title'])}"),
        ("host", lambda: pick(["show the number of customers per city", "count the products per category",
                               "show the number of employees per job title", "count the customers per segment",
                               "show the number of orders per status", "count the invoices per customer"])),
        ("host", lambda: f"show the top {rng.randint(2, 12)} {pick(['countries', 'cities'])} by total sales"),
        ("host", lambda: f"show the {rng.randint(2, 12)} most expensive products"),
        ("host", lambda: f"list the orders of {rng.randint(2021, 2025)}"),
        ("host", lambda: f"show the employees hired after {rng.randint(2012, 2023)}"),
        ("host", lambda: f"{pick(charts)} total sales by {pick(['country', 'city', 'status'])}"),
        ("host", lambda: f"{pick(charts)} the number of customers per {pick(['country', 'city', 'segment'])}"),
        ("host", lambda: f"{pick(charts)} the average unit price per category"),
        ("chinook", lambda: f"list the customers in {pick(values['c_country'])}"),
        ("chinook", lambda: f"show the invoices with billing country {pick(values['c_billing'])}"),
        ("chinook", lambda: f"list the albums of the artist {pick(values['artist'])}"),
        ("chinook", lambda: f"list the tracks of the genre {pick(values['genre'])}"),
        ("chinook", lambda: f"list the employees whose title is {pick(values['c_title'])}"),
        ("chinook", lambda: f"show the {rng.randint(2, 15)} longest tracks"),
        ("chinook", lambda: f"list the invoices of {rng.randint(2021, 2025)}"),
        ("chinook", lambda: pick(["count the albums per artist", "show the number of invoices per billing country",
                                  "count the customers per country", "show the number of tracks per media type",
                                  "show the total of invoices per billing city"])),
        ("chinook", lambda: f"{pick(charts)} the total sales by {pick(['billing country', 'billing city'])}"),
        ("chinook", lambda: f"{pick(charts)} the number of tracks per genre"),
    ]
    out, seen = [], set(taken)
    while len(out) < n:
        database, make = pick(templates)
        question = make()
        if (database, question) not in seen:
            seen.add((database, question))
            out.append(("generated", database, question))
    return out


class DistinctHarness(AnswerHarness):
    """The answer harness with the connectors, the further phases and one timed answer per call."""

    def __init__(self, engine):
        super().__init__(engine)
        for phase, targets in MORE_PHASES.items():
            for module_name, attr in targets:
                module = importlib.import_module(module_name)
                if hasattr(module, attr):
                    setattr(module, attr, self.timers.wrap(phase, getattr(module, attr)))
        from spacy.language import Language
        Language.__call__ = self.timers.wrap("spaCy", Language.__call__)
        batch = Language.pipe
        timed_batch = self.timers.wrap("spaCy", lambda nlp, texts, **options: list(batch(nlp, texts, **options)))
        Language.pipe = lambda nlp, texts, **options: iter(timed_batch(nlp, texts, **options))
        # copy.deepcopy recurses through its own name: only the outermost call is timed
        deep, timed = copy.deepcopy, self.timers.wrap("copies", copy.deepcopy)
        depth = [0]

        def deepcopy(x, memo=None, _nil=[]):  # noqa: B006 (copy.deepcopy's own signature)
            if depth[0]:
                return deep(x, memo, _nil)
            depth[0] += 1
            try:
                return timed(x, memo, _nil)
            finally:
                depth[0] -= 1
        copy.deepcopy = deepcopy
        self.connector = None

    def answer(self, sentence):
        lake = []
        result = self.quavel.parse_and_execute_actions_for_all_sentences(
            None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=lake,
            DbConnector_entity=self.connector)
        return result, lake

    def timed_outcome(self, text):
        """One answer of a new sentence: (seconds, phase self times, what it gives), its random parts fixed."""
        sentence = self.store(text)
        random.seed(20261218)
        made = iter(range(1, 1 << 30))
        real_uuid4, uuid.uuid4 = uuid.uuid4, lambda: uuid.UUID(int=next(made))
        self.timers.totals.clear()
        try:
            started = time.perf_counter()
            result, lake = self.answer(sentence)
            total = time.perf_counter() - started
        finally:
            uuid.uuid4 = real_uuid4
        phases = dict(self.timers.totals)
        return total, phases, self.outcome(sentence, result, lake)


ALL_PHASES = list(PHASES) + ["spaCy", "schema", "charts", "copies"]


def main(verbose: bool) -> int:
    cap = 6 << 30  # a composed cross product ends as a MemoryError, not the machine's memory
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    work = Path(runner.work_folder(prefix="kestrum-bench-distinct-"))
    os.chdir(work)
    (work / "dw_config.ini").write_text("[logging]\nlog_up_to_relevance = 0\n")
    import sqlalchemy as sa

    import corvane_framework.db as host_db
    import corvane_framework.models  # noqa: F401
    import kestrum.modules.nlp.models as models
    from corvane_framework import sample_data
    from corvane_framework.orm import SQLModel

    engine = host_db.create_host_engine(f"sqlite:///{work / 'host.db'}")
    SQLModel.metadata.create_all(engine)
    host_db.set_engine(engine)
    sample_data.seed(engine)
    # What the host does at start-up, before it serves.
    import kestrum.modules.nlp.platform.tamberl as tamberl

    tamberl.dw_warm_up_date_parsing()
    files = {"chinook": eval_questions.CHINOOK, "logistics": eval_questions_unseen.LOGISTICS}
    engines = {"host": engine}
    for alias, source in list(files.items()):
        files[alias] = work / f"{alias}.sqlite"
        shutil.copyfile(source, files[alias])
        engines[alias] = sa.create_engine(f"sqlite:///{files[alias]}")

    questions = [("eval", q[1], q[2]) for q in eval_questions.QUESTIONS]
    questions += [("unseen", q[1], q[2]) for q in eval_questions_unseen.QUESTIONS]
    questions += generated_questions(engines, {(q[1], q[2]) for q in questions} |
                                     {(db, t) for db, texts in WARM_UP.items() for t in texts})
    # The host's questions first, before any connector is registered (as the evaluation runs them).
    order = ["host", "chinook", "logistics"]
    questions.sort(key=lambda q: order.index(q[1]))

    import kestrum.modules.nlp.platform.dremont as dremont
    harness = DistinctHarness(engine)

    def old_charts(on):
        dremont._figure_json_direct = not on

    times = {True: [], False: []}
    spacy_times = {True: [], False: []}  # each question's own spaCy time, per way
    phases = {True: defaultdict(float), False: defaultdict(float)}
    per_set = defaultdict(lambda: {True: [], False: []})
    rows = []
    stderr = quiet_stderr()
    try:
        database = None
        for i, (origin, db, text) in enumerate(questions):
            if db != database:
                database = db
                if db != "host":
                    harness.connector = models.DbConnector(database_alias=db, database_server_type="Sqlite",
                                                           database_name=str(files[db]))
                    harness.session.add(harness.connector)
                    harness.session.commit()
                for warm in WARM_UP[db]:  # model loads, the connector's schema: not measured
                    for on in (False, True):
                        old_charts(on)
                        harness.answer(harness.store(warm))
            seen = {}
            for on in ((False, True) if i % 2 == 0 else (True, False)):
                old_charts(on)
                total, spent, seen[on] = harness.timed_outcome(text)
                times[on].append(total)
                spacy_times[on].append(spent.get("spaCy", 0.0))
                per_set[origin][on].append(total)
                for phase in ALL_PHASES:
                    phases[on][phase] += spent.get(phase, 0.0)
                phases[on]["glue"] += total - sum(spent.get(p, 0.0) for p in ALL_PHASES)
            if seen[True] != seen[False]:
                for part, a, b in zip(("commands", "frames", "stored", "html"), seen[True], seen[False]):
                    if a != b:
                        print(f"{db} {text!r}: the answers' {part} differ between the ways", file=stderr)
                return 1
            rows.append((origin, db, text, times[False][-1], times[True][-1]))
    finally:
        old_charts(False)
        sys.stderr = stderr

    if verbose:
        for origin, db, text, new, old in rows:
            print(f"  {origin:9s} {db:9s} {new * 1e3:7.1f} ms  old way {old * 1e3:7.1f} ms  {text!r}")
    print(f"{len(questions)} distinct questions, each answered once per way (warm process, reuse off):")

    def figures(values):
        return statistics.median(values) * 1e3, percentile(values, 0.9) * 1e3, max(values) * 1e3

    for origin in ("eval", "unseen", "generated"):
        n_new, n_old = figures(per_set[origin][False]), figures(per_set[origin][True])
        print(f"  {origin:9s} ({len(per_set[origin][False])}): median {n_new[0]:.1f} ms, p90 {n_new[1]:.1f} ms, "
              f"max {n_new[2]:.1f} ms; old way {n_old[0]:.1f}, {n_old[1]:.1f}, {n_old[2]:.1f} ms")
    new, old = figures(times[False]), figures(times[True])
    print(f"all: median {new[0]:.1f} ms, p90 {new[1]:.1f} ms, max {new[2]:.1f} ms; old chart way: median "
          f"{old[0]:.1f} ms, p90 {old[1]:.1f} ms, max {old[2]:.1f} ms; ratio median {old[0] / new[0]:.2f}x, "
          f"p90 {old[1] / new[1]:.2f}x")
    for label, on in (("now", False), ("old way", True)):
        whole = sum(times[on])
        parts = ", ".join(f"{p} {100 * v / whole:.0f}%" for p, v in phases[on].items())
        print(f"  share of the time, {label}: {parts}")
    spacy_median = statistics.median(spacy_times[False]) * 1e3
    over_spacy = new[0] / spacy_median if spacy_median else float("nan")
    print(f"spaCy per question (this run): median {spacy_median:.1f} ms; the answers' median is {over_spacy:.2f}x it "
          f"(goal <= {GOAL_OVER_SPACY:g}x: {'met' if over_spacy <= GOAL_OVER_SPACY else 'not met'})")
    print(f"goal: median <= {GOAL_MEDIAN_MS:.0f} ms ({'met' if new[0] <= GOAL_MEDIAN_MS else 'not met'}), "
          f"p90 <= {GOAL_P90_MS:.0f} ms ({'met' if new[1] <= GOAL_P90_MS else 'not met'})")
    runner.record_figure(f"{len(questions)} distinct questions, median", new[0], "ms",
                         runner.Goal(at_most=GOAL_MEDIAN_MS, on="figure"), old[0] / new[0])
    runner.record_figure(f"{len(questions)} distinct questions, median over the median spaCy time", over_spacy, "x",
                         runner.Goal(at_most=GOAL_OVER_SPACY, on="figure"))
    runner.record_figure(f"{len(questions)} distinct questions, p90", new[1], "ms",
                         runner.Goal(at_most=GOAL_P90_MS, on="figure"), old[1] / new[1])
    return 0


if __name__ == "__main__":
    sys.exit(main("-v" in sys.argv[1:]))
