"""The one main of the benchmarks: quiets the log, checks the ways' results equal, times the ways
interleaved in one run, reports each figure beside its reference with the ratio, and records one summary
row per figure (benchmark, figure, ratio, goal, met) in the file named by $KESTRUM_BENCH_SUMMARY, which
`make bench` prints as one table after running every benchmark (`python bench/runner.py --summary FILE`).

A benchmark declares what it measures and hands it to `run`:

    def main(runs):
        ways = {"ours": fast, "reference": slow}        # the first way is ours, the others references
        return runner.measure("parse", ways, runs, unit="us", check=same_results)

    if __name__ == "__main__":
        runner.main(main, 300)

or, where its fast path is a module attribute, switches it with `runner.switched(module, name)`.
Benchmarks whose measurement is their own (phase splits, load levels, answer quality) keep it and report
their headline figure with `runner.record`."""
from __future__ import annotations

import atexit
import contextlib
import csv
import importlib
import os
import random
import re
import shutil
import statistics
import sys
import tempfile
import time
import uuid
from collections import defaultdict
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

SUMMARY_ENV = "KESTRUM_BENCH_SUMMARY"
UNITS = {"s": 1.0, "ms": 1e3, "us": 1e6, "ns": 1e9}


# ----------------------------------------------------------------------------------------------- goals


@dataclass(frozen=True)
class Goal:
    """What a figure must reach: a ratio of the reference's time over ours at least `at_least`, or a figure
    (in its own unit) at most `at_most` / at least `at_least` with `on="figure"`."""
    at_least: float | None = None
    at_most: float | None = None
    on: str = "ratio"

    def met(self, figure: float | None, ratio: float | None) -> bool | None:
        value = ratio if self.on == "ratio" else figure
        if value is None:
            return None
        if self.at_least is not None and not value >= self.at_least:
            return False
        if self.at_most is not None and not value <= self.at_most:
            return False
        return True

    def __str__(self):
        what = "ratio" if self.on == "ratio" else "figure"
        unit = "x" if self.on == "ratio" else ""
        parts = []
        if self.at_least is not None:
            parts.append(f"{what} >= {self.at_least:g}{unit}")
        if self.at_most is not None:
            parts.append(f"{what} <= {self.at_most:g}{unit}")
        return " and ".join(parts) or "-"


NOT_SLOWER = Goal(at_least=1.0)  # the usual goal: our way no slower than the reference way


# ------------------------------------------------------------------------------------------ the summary


def benchmark_name() -> str:
    return Path(sys.argv[0]).stem


def record(figure: str, value: str, ratio: float | None = None, goal: Goal | str | None = NOT_SLOWER,
           met: bool | None = None, benchmark: str | None = None) -> None:
    """Appends one summary row (when $KESTRUM_BENCH_SUMMARY names a file). `value` is the figure as
    printed; `met` is worked out from the goal where not given."""
    if met is None and isinstance(goal, Goal):
        met = goal.met(None, ratio) if goal.on == "ratio" else None
    path = os.environ.get(SUMMARY_ENV)
    if not path:
        return
    with open(path, "a", newline="") as out:
        csv.writer(out, delimiter="\t").writerow([
            benchmark or benchmark_name(), f"{figure}: {value}", "-" if ratio is None else f"{ratio:.2f}x",
            str(goal) if goal is not None else "-", {True: "met", False: "NOT MET", None: "-"}[met]])


def record_figure(figure: str, value: float, unit: str, goal: Goal, ratio: float | None = None) -> bool | None:
    """A figure with a goal on the figure itself (a latency bound, an overhead, a count)."""
    met = goal.met(value, ratio) if goal.on == "figure" else goal.met(None, ratio)
    shown_goal = f"{goal} {unit}".rstrip() if goal.on == "figure" and unit != "x" else f"{goal}{unit}".rstrip()
    record(figure, f"{value:.3g}{unit}" if unit == "x" else f"{value:.3g} {unit}".strip(), ratio, shown_goal, met)
    return met


def print_summary(path: str, benchmarks: list[str] = ()) -> int:
    """The table of every row recorded in `path`, the benchmarks named that recorded none listed after."""
    rows = []
    if os.path.exists(path):
        with open(path, newline="") as inp:
            rows = [r for r in csv.reader(inp, delimiter="\t") if len(r) == 5]
    header = ["benchmark", "figure", "ratio", "goal", "met"]
    widths = [max(len(x) for x in col) for col in zip(header, *rows)]
    widths[1] = min(widths[1], 90)
    line = lambda r: "  ".join(c[:w].ljust(w) for c, w in zip(r, widths)).rstrip()  # noqa: E731
    print("\n== summary")
    print(line(header))
    print(line(["-" * w for w in widths]))
    for r in rows:
        print(line(r))
    seen = {r[0] for r in rows}
    missing = [b for b in (Path(b).stem for b in benchmarks) if b not in seen]
    if missing:
        print(f"recorded no row: {', '.join(missing)}")
    not_met = sum(r[4] == "NOT MET" for r in rows)
    print(f"{len(rows)} figures, {sum(r[4] == 'met' for r in rows)} goals met, {not_met} not met")
    return 0


# -------------------------------------------------------------------------------------------- quieting


def work_folder(prefix: str | None = None, dir: str | None = None) -> str:
    """A new folder for one benchmark run's files (databases, settings, copies), removed with everything
    in it when the process exits, so that repeated runs leave nothing behind."""
    folder = tempfile.mkdtemp(prefix=prefix, dir=dir)
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    return folder


@contextlib.contextmanager
def quiet():
    """The log lines and warnings of the code measured silenced (stderr to /dev/null); yields the real
    stderr, to report problems on."""
    stderr = sys.stderr
    sink = open(os.devnull, "w")
    sys.stderr = sink
    try:
        yield stderr
    finally:
        sys.stderr = stderr
        sink.close()


@contextlib.contextmanager
def switched(module, name: str, value):
    """`module.name` set to `value` while inside, back to what it was after."""
    own = getattr(module, name)
    setattr(module, name, value)
    try:
        yield
    finally:
        setattr(module, name, own)


@contextlib.contextmanager
def switched_off(reference: Callable[[bool], object]):
    """Inside, whatever the code does with `reference(on)`; after, `reference(False)` (our ways on)."""
    try:
        yield
    finally:
        reference(False)


class RefusingFinder:
    """A meta path finder that refuses one module's own file as if it were not installed; a copy of it in
    another folder of its package is still found there (sys.modules entries win over both)."""

    def __init__(self, fullname: str):
        import importlib.machinery
        self.fullname = fullname
        self.path_finder = importlib.machinery.PathFinder
        self.own_folders = list(importlib.import_module(fullname.rpartition(".")[0]).__path__)

    def find_spec(self, fullname, path=None, target=None):
        if fullname != self.fullname:
            return None
        others = [folder for folder in (path or []) if folder not in self.own_folders]
        spec = self.path_finder.find_spec(fullname, others) if others else None
        if spec is not None:
            return spec
        raise ModuleNotFoundError(f"No module named {fullname!r}", name=fullname)


def hide_module(fullname: str) -> RefusingFinder:
    """Takes the module out of sys.modules and refuses its import for the rest of the run (a benchmark
    measuring the engine without an installed deliverable)."""
    finder = RefusingFinder(fullname)
    sys.modules.pop(fullname, None)
    sys.meta_path.insert(0, finder)
    return finder


def flag_way(module, name: str, value, fn: Callable):
    """A way that runs `fn` with `module.name` set to `value` (a fast path switched on or off)."""
    def way():
        with switched(module, name, value):
            return fn()
    return way


# ---------------------------------------------------------------------------------------------- timing


def interleaved(ways: dict[str, Callable], rounds: int, repeat: int = 1, order: str = "ABBA",
                best: bool = False, setup: Callable | None = None, raw: dict | None = None) -> dict[str, float]:
    """Each way's median (or best) seconds per call over `rounds` rounds, the ways taking turns within
    each round (ABBA: the order reversed every other round), each timing `repeat` calls. `setup(label)`
    runs untimed before each timing."""
    labels = list(ways)
    times = {label: [] for label in labels}
    for i in range(rounds):
        for label in (labels if order != "ABBA" or i % 2 == 0 else labels[::-1]):
            if setup is not None:
                setup(label)
            fn = ways[label]
            started = time.perf_counter()
            for _ in range(repeat):
                fn()
            times[label].append((time.perf_counter() - started) / repeat)
    if raw is not None:
        raw.update(times)
    pick = min if best else statistics.median
    return {label: pick(v) for label, v in times.items()}


def same(a, b) -> bool:
    """Equal results: by ==, falling back to repr for values whose == is not a truth value (frames)."""
    try:
        return bool(a == b)
    except (ValueError, TypeError):
        return repr(a) == repr(b)


def check_equal(ways: dict[str, Callable], check: Callable = same, stderr=None, what: str = "results",
                setup: Callable | None = None) -> bool:
    """Runs every way once (after `setup(label)`); True when every reference way's result equals ours
    (said on stderr when not)."""
    labels = list(ways)
    if setup is not None:
        setup(labels[0])
    ours = ways[labels[0]]()
    for label in labels[1:]:
        if setup is not None:
            setup(label)
        theirs = ways[label]()
        if not check(ours, theirs):
            print(f"{benchmark_name()}: the {what} of {labels[0]!r} and {label!r} differ",
                  file=stderr or sys.stderr)
            return False
    return True


def switch(reference: Callable[[bool], object], ours: str = "now"):
    """The `setup` of ways told apart by a switch: `reference(True)` before a reference way's call,
    `reference(False)` before our way's (`ours`)."""
    return lambda label: reference(label != ours)


def fmt(seconds: float, unit: str) -> str:
    value = seconds * UNITS[unit]
    digits = 0 if abs(value) >= 100 else 2 if abs(value) >= 1 else 3
    return f"{value:.{digits}f} {unit}"


def measure(figure: str, ways: dict[str, Callable], rounds: int, unit: str = "us", check: Callable | None = same,
            goal: Goal | None = NOT_SLOWER, repeat: int = 1, order: str = "ABBA", best: bool = False,
            quieted: bool = True, per: int = 1, per_unit: str = "", saved: bool = False,
            warm: bool = True, setup: Callable | None = None, what: str = "results", digits: int = 2,
            stderr=None, warmup: int = 0, paired: bool = False) -> dict[str, float] | None:
    """The usual measurement: the ways (ours first, then the references) checked equal with `check`
    (unless None), warmed by `warmup` untimed rounds, then timed interleaved; prints one line (each way's time, per `per` items when given,
    and the ratio of the first reference over ours; with `saved`, the difference of the medians, with
    `paired` the median of the rounds' differences) and records the summary row. Returns each way's
    seconds per call, or None when the results differ (said on `stderr`, the real stderr by default)."""
    labels = list(ways)
    ctx = quiet() if quieted else contextlib.nullcontext(sys.stderr)
    real_stderr = stderr
    with ctx as stderr:
        try:
            if check is not None and not check_equal(ways, check, real_stderr or stderr, what, setup):
                record(figure, "results differ", None, goal, False)
                return None
            if warm and check is None:
                for label, fn in ways.items():
                    if setup is not None:
                        setup(label)
                    fn()
            if warmup:
                interleaved(ways, warmup, 1, order, best, setup)
            raw = {}
            times = interleaved(ways, rounds, repeat, order, best, setup, raw)
        finally:
            if setup is not None:
                setup(labels[0])  # our way left on
    ours = times[labels[0]]
    ratio = times[labels[1]] / ours if len(labels) > 1 and ours > 0 else None
    extra = f" a {per_unit}" if per_unit else ""
    shown = ", ".join(f"{label} {fmt(times[label] / per, unit)}{extra}" for label in labels)
    line = f"{figure} ({f'best of {rounds}' if best else f'{rounds} rounds'}): {shown}"
    if saved and len(labels) > 1:
        line += f"; saved {fmt((times[labels[1]] - ours) / per, 'us' if unit in ('ms', 's') else unit)}"
    if paired and len(labels) > 1:
        pairs = statistics.median(b - a for a, b in zip(raw[labels[0]], raw[labels[1]]))
        line += (f"; saved {fmt(pairs / per, 'us' if unit in ('ms', 's') else unit)} "
                 "(median of the run pairs' differences)")
    if ratio is not None:
        line += f"; ratio {ratio:.{digits}f}x"
    print(line, flush=True)
    record(figure, f"{fmt(ours / per, unit)}{extra}", ratio, goal)
    return times


def report(figure: str, ours: float, reference: float | None, unit: str = "us", goal: Goal | None = NOT_SLOWER,
           labels: tuple[str, str] = ("ours", "reference"), per: int = 1, per_unit: str = "") -> float | None:
    """Prints and records a figure timed by the benchmark itself (seconds per call, ours and the
    reference's); returns the ratio."""
    ratio = reference / ours if reference is not None and ours > 0 else None
    extra = f" a {per_unit}" if per_unit else ""
    line = f"{figure}: {labels[0]} {fmt(ours / per, unit)}{extra}"
    if reference is not None:
        line += f", {labels[1]} {fmt(reference / per, unit)}{extra}; ratio {ratio:.2f}x"
    print(line, flush=True)
    record(figure, f"{fmt(ours / per, unit)}{extra}", ratio, goal)
    return ratio


# --------------------------------------------------------------------------------------- whole answers
# Whole answers of our ways beside answers of the reference ways, for the benchmarks that switch a fast
# path off and on: the answers are first checked equal both ways (frames, composed SQL, stored answer rows
# and the page, runs of four or more digits of the page read as the same, its random parts made the same
# for both ways), then timed in ABBA order with the phases' self times and the floor (the two spaCy calls
# and the composed SQL), and reported side by side.



class AnswerHarness:
    """Stores and answers questions on a seeded sample host, the phases' neighbours wrapped with timers."""

    def __init__(self, engine):
        import kestrum.modules.nlp.models as models
        from corvane_framework.orm import Session
        self.engine = engine
        self.models = models
        self.quavel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
        self.vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
        from bench_pipeline import Timers
        self.session = Session(engine, expire_on_commit=False)
        self.timers = Timers().wrap_phases()

    def store(self, text):
        sentence = self.models.NLSentence(nl_sentence=text, nl_sentence_language="en")
        self.session.add(sentence)
        self.session.commit()
        return sentence

    def answer(self, sentence):
        lake = []
        result = self.quavel.parse_and_execute_actions_for_all_sentences(
            None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=lake)
        return result, lake

    def outcome(self, sentence, result, lake):
        """What an answer gives and stores (the runs of digits of its HTML read as the same)."""
        import sqlalchemy as sa
        answers = self.models.NLAnswer.__table__
        links = self.models.is_interpreted_as.__table__
        with self.engine.connect() as conn:
            rows = conn.execute(sa.select(answers).join(links, links.c.eid_to == answers.c.eid)
                                .where(links.c.eid_from == sentence.eid).order_by(answers.c.eid)).all()
        # Eids, and element ids made of them, differ from answer to answer: every run of four or more
        # digits reads as the same (the frames and stored rows are compared exactly).
        html = re.sub(r"[0-9]{4,}", "<n>", result[0])
        stored = [{k: v for k, v in r._mapping.items() if k not in ("eid", "creation_date")} for r in rows]
        commands = [s.sentence_executable_command for e in result[1] for s in (e or [])
                    if getattr(s, "sentence_executable_command", "")]
        frames = [f.to_dict("split") if hasattr(f, "to_dict") else repr(f) for f in lake]
        return commands, frames, stored, html

    def compare(self, reference, runs, stderr):
        """Answers each table question both ways (`reference(True)` switches the reference ways on,
        `reference(False)` back off): checked equal first, then timed interleaved. Returns the report's
        rows, or None when the ways' answers differ (said on stderr)."""
        import sqlalchemy as sa
        from bench_pipeline import PHASES, TABLE_QUESTIONS
        report = []
        for text in TABLE_QUESTIONS:  # warm every cache, both ways
            for on in (True, False):
                reference(on)
                self.answer(self.store(text))
        for text in TABLE_QUESTIONS:
            seen = {}
            real_uuid4 = uuid.uuid4
            for on in (True, False):
                reference(on)
                sentence = self.store(text)
                # The random parts of the page (graph progress values, element ids) made the same for both.
                random.seed(20261217)
                made = iter(range(1, 1 << 30))
                uuid.uuid4 = lambda: uuid.UUID(int=next(made))
                try:
                    seen[on] = self.outcome(sentence, *self.answer(sentence))
                finally:
                    uuid.uuid4 = real_uuid4
            if seen[True] != seen[False]:
                for part, a, b in zip(("commands", "frames", "stored", "html"), seen[True], seen[False]):
                    if a != b:
                        print(f"{text!r}: the answers' {part} differ between the ways", file=stderr)
                        if os.environ.get("BENCH_DIFF"):
                            import difflib
                            for line in list(difflib.unified_diff(str(a).split("><"), str(b).split("><"),
                                                                  lineterm=""))[:40]:
                                print(line[:300], file=stderr)
                return None
            commands = seen[False][0]
            nlp = self.vinsk.__dict__.get("nlp")
            totals, phases, floors = defaultdict(list), defaultdict(lambda: defaultdict(list)), []
            for i in range(2 * runs):
                on = bool(i % 2) if (i // 2) % 2 else not (i % 2)  # ABBA order
                reference(on)
                self.timers.totals.clear()
                sentence = self.store(text)
                started = time.perf_counter()
                self.answer(sentence)
                total = time.perf_counter() - started
                totals[on].append(total)
                for phase in PHASES:
                    phases[on][phase].append(self.timers.totals.get(phase, 0.0))
                phases[on]["glue"].append(total - sum(self.timers.totals.get(p, 0.0) for p in PHASES))
                if on:
                    started = time.perf_counter()
                    if nlp is not None:
                        nlp(text)
                        nlp(text)
                    with self.engine.connect() as conn:
                        for command in commands:
                            conn.execute(sa.text(command)).fetchall()
                    floors.append(time.perf_counter() - started)
            report.append((text, totals, phases, statistics.median(floors)))
        return report


def print_report(report, runs, goal=NOT_SLOWER, label=""):
    """Prints each question's totals both ways, the floor and the ratio of the total - floor, with the
    phases' self times, and records each question's row in the summary."""
    for text, totals, phases, floor in report:
        new, ref = statistics.median(totals[False]), statistics.median(totals[True])
        ratio = (ref - floor) / (new - floor)
        print(f"{text!r} ({runs} runs per way): median {new * 1000:.1f} ms, reference {ref * 1000:.1f} ms; "
              f"floor {floor * 1000:.1f} ms; total - floor {(new - floor) * 1000:.1f} ms, reference "
              f"{(ref - floor) * 1000:.1f} ms, ratio {ratio:.2f}x")
        record(f"{label}answer {text!r}, total - floor", f"{(new - floor) * 1000:.1f} ms", ratio, goal)
        for way, on in (("now", False), ("reference", True)):
            parts = ", ".join(f"{p} {statistics.median(v) * 1000:.2f}" for p, v in phases[on].items())
            print(f"    {way:9s} self ms: {parts}")


def quiet_stderr():
    """Silences the answers' log lines; returns the stream to restore (and to report on)."""
    stderr = sys.stderr
    sys.stderr = open(os.devnull, "w")
    return stderr


def compare_answers(harness, reference, runs):
    """`harness.compare` quieted, our ways switched back on after: the report, or None."""
    with quiet() as stderr, switched_off(reference):
        return harness.compare(reference, runs, stderr)


def run_and_report(harness, reference, runs, sections=(), savings=False, goal=NOT_SLOWER):
    """The usual main of an A/B bench: its own sections first (each called with the stream to report
    on; a false result stops with status 1), then whole answers both ways, the reference way switched off
    and the log stream restored whatever happens; prints the report (and each question's saving per
    answer, with `savings`). Returns the exit status."""
    stderr = quiet_stderr()
    try:
        for section in sections:
            if not section(stderr):
                return 1
        report = harness.compare(reference, runs, stderr)
    finally:
        reference(False)
        sys.stderr = stderr
    if report is None:
        return 1
    print_report(report, runs, goal)
    if savings:
        for text, totals, _, _ in report:
            saved = statistics.median(totals[True]) - statistics.median(totals[False])
            print(f"  {text!r}: {saved * 1e6:.1f} us saved per answer")
    return 0


# ------------------------------------------------------------------------------------------------ main


def main(run: Callable[..., int | None], *defaults, types: tuple = ()) -> None:
    """Calls `run` with the command line's arguments (each converted like its default, `defaults` used
    for those not given) and exits with its status (0 for None)."""
    args = list(defaults)
    for i, text in enumerate(sys.argv[1:len(defaults) + 1]):
        kind = types[i] if i < len(types) else type(defaults[i]) if defaults[i] is not None else str
        args[i] = kind(text)
    status = run(*args)
    sys.exit(status or 0)


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--summary":
        sys.exit(print_summary(sys.argv[2], sys.argv[3:]))
    print("usage: runner.py --summary FILE [BENCHMARK ...]", file=sys.stderr)
    sys.exit(2)
