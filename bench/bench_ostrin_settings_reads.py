"""The query parse's settings (the match threshold, the attribute determination from classification,
the value synonyms and their cap), warm: read from the ConfigParser's section dicts, against
`_settings_direct = False` (the settings object's getint, getboolean and get asked).

First whole answers of both ways are checked equal (see interleaved_answers.AnswerHarness) and timed
interleaved (noisy: the saving is small beside an answer). Then each question's query parse (its arguments
those of a warm answer) is run both ways, the composed commands checked equal, then timed in ABBA order; it
prints the ratio and the saving per answer.

Not a test. Run with `PYTHONPATH=build/bench/site .venv/bin/python bench/bench_ostrin_settings_reads.py [runs]`
(default 300 parses per question and way, a tenth of it whole answers)."""
from __future__ import annotations

import importlib
import statistics
import sys
import time

from bench_pipeline import TABLE_QUESTIONS
from interleaved_answers import AnswerHarness, print_report, quiet_stderr
from sample_host import calls_during, seeded_sample_host

PARSE = "parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence"


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-settings-reads-")
    harness = AnswerHarness(engine)
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")

    def reference(on):
        ostrin._settings_direct = not on

    stderr = quiet_stderr()
    parses = []
    try:
        whole = max(runs // 10, 5)
        report = harness.compare(reference, whole, stderr)
        if report is None:
            return 1
        parse = getattr(ostrin, PARSE)
        for text in TABLE_QUESTIONS:
            args, kwargs = calls_during(ostrin, PARSE, lambda: harness.answer(harness.store(text)))[0]

            def run():
                schemas, _, score = parse(*args, **kwargs)
                return [s.sentence_executable_command for s in schemas], score
            seen = {}
            for on in (True, False):
                reference(on)
                seen[on] = run()
            if seen[True] != seen[False] or not seen[False][0]:
                print(f"{text!r}: the parses differ between the ways", file=stderr)
                return 1
            times = {True: [], False: []}
            for i in range(2 * runs):
                on = bool(i % 2) if (i // 2) % 2 else not (i % 2)  # ABBA order
                reference(on)
                started = time.perf_counter()
                parse(*args, **kwargs)
                times[on].append(time.perf_counter() - started)
            parses.append((text, statistics.median(times[False]), statistics.median(times[True])))
    finally:
        reference(False)
        sys.stderr = stderr
    print_report(report, whole)
    for text, new, ref in parses:
        print(f"{text!r}: query parse {new * 1e3:.3f} ms, reference {ref * 1e3:.3f} ms, ratio {ref / new:.3f}x, "
              f"{(ref - new) * 1e6:.0f} us saved per answer")
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 300))
