"""The verb-lemma setting of identify_keywords outside a query parse (the chat's lead-in check and the
action determination ask for keywords word by word, each call reading the setting at its first word not
found), warm: the module's own keyword_verb_lemma_fallback_is_enabled run directly and the settings read
from the ConfigParser's sections, against `_lemma_setting_direct = False` (the function called through its
binding, the settings object's getboolean asked).

First whole answers of both ways are checked equal (see interleaved_answers.AnswerHarness) and timed
interleaved (noisy: the saving is small beside an answer). Then the identify_keywords calls one answer makes
outside its query parse are replayed both ways, their results checked equal, then timed in ABBA order; it
prints the ratio and the saving per answer.

Not a test. Run with `PYTHONPATH=build/bench/site .venv/bin/python bench/bench_ostrin_lemma_setting.py [runs]`
(default 300 replays per question and way, a tenth of it whole answers)."""
from __future__ import annotations

import importlib
import statistics
import sys
import time

from bench_pipeline import TABLE_QUESTIONS
from interleaved_answers import AnswerHarness, print_report, quiet_stderr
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

    stderr = quiet_stderr()
    replays = []
    try:
        report = harness.compare(reference, max(runs // 10, 5), stderr)
        if report is None:
            return 1
        for text in TABLE_QUESTIONS:
            calls = outside_parse_calls(ostrin, lambda: harness.answer(harness.store(text)))

            def replay():
                return [ostrin.identify_keywords(*a, **k) for a, k in calls]
            seen = {}
            for on in (True, False):
                reference(on)
                seen[on] = replay()
            if seen[True] != seen[False]:
                print(f"{text!r}: the keywords differ between the ways", file=stderr)
                return 1
            times = {True: [], False: []}
            for i in range(2 * runs):
                on = bool(i % 2) if (i // 2) % 2 else not (i % 2)  # ABBA order
                reference(on)
                started = time.perf_counter()
                replay()
                times[on].append(time.perf_counter() - started)
            replays.append((text, len(calls), statistics.median(times[False]), statistics.median(times[True])))
    finally:
        reference(False)
        sys.stderr = stderr
    print_report(report, max(runs // 10, 5))
    for text, n, new, ref in replays:
        print(f"{text!r}: {n} identify_keywords calls outside the parse: {new * 1e6:.0f} us, reference "
              f"{ref * 1e6:.0f} us, ratio {ref / new:.2f}x, {(ref - new) * 1e6:.0f} us saved per answer")
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 300))
