"""The verb-lemma setting of identify_keywords outside a query parse (the chat's lead-in check and the
action determination ask for keywords word by word, each call reading the setting at its first word not
found), warm: the module's own keyword_verb_lemma_fallback_is_enabled run directly and the settings read
from the ConfigParser's sections, against `_lemma_setting_direct = False` (the function called through its
binding, the settings object's getboolean asked).

First whole answers of both ways are checked equal (see runner.AnswerHarness) and timed
interleaved (noisy: the saving is small beside an answer). Then the identify_keywords calls one answer makes
outside its query parse are replayed both ways, their results checked equal, then timed in ABBA order; it
prints the ratio and the saving per answer.

Not a test. Run with `PYTHONPATH=build/bench/site .venv/bin/python bench/bench_ostrin_lemma_setting.py [runs]`
(default 300 replays per question and way, a tenth of it whole answers)."""
from __future__ import annotations

import importlib

import runner
from bench_pipeline import TABLE_QUESTIONS
from runner import AnswerHarness, print_report
from sample_host import seeded_sample_host

PARSE = "parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence"


def outside_parse_calls(ostrin, run):
    """The (args, kwargs) of the identify_keywords calls made while `run()` runs, outside the query parse."""
    own_keywords, own_parse = ostrin.identify_keywords, getattr(ostrin, PARSE)
    calls, depth = [], [0]

    def keywords(*args, **kwargs):
        if not depth[0]:
            calls.append((args, kwargs))
        return own_keywords(*args, **kwargs)

    def parse(*args, **kwargs):
        depth[0] += 1
        try:
            return own_parse(*args, **kwargs)
        finally:
            depth[0] -= 1
    ostrin.identify_keywords = keywords
    setattr(ostrin, PARSE, parse)
    try:
        run()
    finally:
        ostrin.identify_keywords = own_keywords
        setattr(ostrin, PARSE, own_parse)
    return calls


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-lemma-setting-")
    harness = AnswerHarness(engine)
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")

    def reference(on):
        ostrin._lemma_setting_direct = not on

    with runner.quiet() as stderr, runner.switched_off(reference):
        report = harness.compare(reference, max(runs // 10, 5), stderr)
        if report is None:
            return 1
        replays = []
        for text in TABLE_QUESTIONS:
            calls = outside_parse_calls(ostrin, lambda: harness.answer(harness.store(text)))
            replays.append((text, calls, lambda calls=calls: [ostrin.identify_keywords(*a, **k) for a, k in calls]))
    print_report(report, max(runs // 10, 5))
    for text, calls, replay in replays:
        if not runner.measure(f"{text!r}: {len(calls)} identify_keywords calls outside the parse",
                              {"now": replay, "reference": replay}, runs, setup=runner.switch(reference),
                              saved=True, what="keywords"):
            return 1
    return 0


if __name__ == "__main__":
    runner.main(main, 300)
