"""The query parse's direct paths, each against its module switch turned off, warm:

- `settings`: its settings (the match threshold, the attribute determination from classification, the
  value synonyms and their cap) read from the ConfigParser's section dicts, against `_settings_direct =
  False` (the settings object's getint, getboolean and get asked);
- `candidate_start`: the start of each candidate database on the module's own parser (its connector,
  tables, dialect, synonyms, lists and sequences set directly), against `_direct_candidate_start = False`
  (reset_for_candidate called by keyword and each field set through the parser's Python attributes);
- `aggregate_words`: each aggregate-word question of a conversion pass answered once per word text,
  against `_pass_aggregate_words = False` (each check asks the keyword identification again);
- `verb_matches`: the order and group verb matches calling the module's own best_text_match directly,
  against `_direct_verb_matches = False` (each match called through its Python binding).

For each path asked for, first whole answers of both ways are checked equal (see runner.AnswerHarness) and
timed interleaved (noisy: the saving is small beside an answer). Then each question's query parse (its
arguments those of a warm answer) is run both ways, the composed commands checked equal, then timed in ABBA
order; it prints the ratio and the saving per answer.

Not a test. Run with `PYTHONPATH=build/bench/site .venv/bin/python bench/bench_ostrin_switches.py [runs]
[path]` (default 300 parses per question and way, a tenth of it whole answers; every path in turn)."""
from __future__ import annotations

import importlib

from bench_pipeline import TABLE_QUESTIONS
import runner
from runner import AnswerHarness, print_report
from sample_host import calls_during, seeded_sample_host

PARSE = "parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence"

# path -> the module switch that turns it off
SWITCHES = {"settings": "_settings_direct", "candidate_start": "_direct_candidate_start",
            "aggregate_words": "_pass_aggregate_words", "verb_matches": "_direct_verb_matches"}


def main(runs: int, path: str) -> int:
    paths = list(SWITCHES) if path == "all" else [path]
    if any(p not in SWITCHES for p in paths):
        print(f"unknown path {path!r}; one of: {', '.join(SWITCHES)} (or all)")
        return 2
    _, engine = seeded_sample_host("kestrum-bench-ostrin-switches-")
    harness = AnswerHarness(engine)
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    parse = getattr(ostrin, PARSE)

    def commands(result):
        schemas, _, score = result
        return [s.sentence_executable_command for s in schemas], score

    for name in paths:
        switch = SWITCHES[name]
        print(f"== {name} ({switch})", flush=True)

        def reference(on, switch=switch):
            setattr(ostrin, switch, not on)

        whole = max(runs // 10, 5)
        report = runner.compare_answers(harness, reference, whole)
        if report is None:
            return 1
        print_report(report, whole)
        for text in TABLE_QUESTIONS:
            with runner.quiet():
                args, kwargs = calls_during(ostrin, PARSE, lambda: harness.answer(harness.store(text)))[0]
            if not runner.measure(f"{name}, {text!r}: query parse", {"now": lambda: parse(*args, **kwargs),
                                                                    "reference": lambda: parse(*args, **kwargs)},
                                  runs, unit="ms", setup=runner.switch(reference), saved=True, digits=3,
                                  check=lambda a, b: commands(a) == commands(b) and bool(commands(a)[0]),
                                  what="parses"):
                return 1
    return 0


if __name__ == "__main__":
    runner.main(main, 300, "all")
