"""What a sentence's query parse keeps for its whole length, warm, beside the reference ways in the same run:

- settings: the settings object the module's own dw_obtain_config first gives is kept for the parse's
  other reads (the match threshold, the verb-lemma fallback, the attribute-value synonyms, attributes by
  classification), against dw_obtain_config asked at each read;
- log level: the host's log level tested by the parse's first Logger kept for the parse's other Loggers,
  against the host's test made by each Logger (the module's `_log_level_per_scope` off).

The settings reference way replaces the module's function by a forwarding one, which the kept object is
never taken for. Both ways are checked equal first: whole answers of the table questions (commands,
frames, stored answers, page; see interleaved_answers.py), then timed interleaved with the phases' self
times (the parse's reads count in match+compose); then the query parse alone (its commands and score
checked equal first), where the difference is not lost in the whole answer's spread. One comparison per
kept item.

The builtins and sqlalchemy modules kept for the attribute search and the primary keys, and a file-backed
synonyms table's attribute-value column known from its kept column, have no reference way left to switch
to: bench_pipeline.py before and after shows them.

Not a test. Run with `.venv/bin/python bench/bench_parse_scope.py [runs]` (default 100 per question and
way)."""
from __future__ import annotations

import importlib
import statistics
import sys
import time
from collections import defaultdict

from bench_pipeline import TABLE_QUESTIONS
from interleaved_answers import AnswerHarness, print_report, quiet_stderr
from sample_host import seeded_sample_host


def forwarding(function):
    def forward(*args, **kwargs):
        return function(*args, **kwargs)
    return forward


class ParseAlone:
    """One sentence's query parse alone (the driver's entry, as the pipeline calls it), on a fresh parse of
    the sentence each time (the driver writes the chosen terms back into the structures it is given)."""

    def __init__(self, harness, text):
        self.vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
        self.ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
        self.grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
        self.text = text
        self.sentence = harness.store(text)

    def run(self):
        """(seconds the parse took, its commands and score)."""
        items, _, locale = self.vinsk.parse_NL_sentence_into_SVO_structures(None, self.sentence, self.text, None, None)
        svos = items[0]["SVO_sub_sentences_structures_in_a_sentence"]
        types, attributes, relations = self.grellin.grellin_data_model_in_memory_db(None, self.sentence, None)
        synonyms = self.grellin.initialize_synonyms(locale, None)
        started = time.perf_counter()
        schemas, _, score = self.ostrin.parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence(
            None, self.sentence, svos, types, attributes, relations, synonyms, locale=locale, sentence_text=self.text,
            sentence_action_to_execute="query", DbConnector_entity=None, sentence_executable_command_type="ORM SQL")
        spent = time.perf_counter() - started
        return spent, ([s.sentence_executable_command for s in schemas], score)


def parse_alone(harness, reference, runs, label):
    """The query parse of each table question both ways: checked equal, then timed in ABBA order."""
    for text in TABLE_QUESTIONS:
        parse = ParseAlone(harness, text)
        made = {}
        for on in (True, False):
            reference(on)
            parse.run()
            made[on] = parse.run()[1]
        if made[True] != made[False]:
            reference(False)
            print(f"{label}: the parses of {text!r} differ between the ways", file=sys.stderr)
            return False
        spent = defaultdict(list)
        for i in range(4 * runs):
            on = bool(i % 2) if (i // 2) % 2 else not (i % 2)
            reference(on)
            spent[on].append(parse.run()[0])
        reference(False)
        new, ref = statistics.median(spent[False]), statistics.median(spent[True])
        print(f"    the query parse alone, {text!r} ({2 * runs} runs per way): {new * 1000:.3f} ms, reference "
              f"{ref * 1000:.3f} ms, saved {(ref - new) * 1e6:.0f} us, ratio {ref / new:.3f}x")
    return True


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-parse-scope-")
    harness = AnswerHarness(engine)
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    ways = (("settings", "dw_obtain_config", forwarding(ostrin.dw_obtain_config)),
            ("log level", "_log_level_per_scope", False))
    for label, attribute, replacement in ways:
        own = getattr(ostrin, attribute)

        def reference(on, attribute=attribute, own=own, replacement=replacement):
            setattr(ostrin, attribute, replacement if on else own)

        stderr = quiet_stderr()
        try:
            report = harness.compare(reference, runs, stderr)
            if report is None:
                return 1
        finally:
            reference(False)
            sys.stderr = stderr
        print(f"== {label}: {attribute} {'on' if own is True else 'kept for the parse'}, reference "
              f"{'off' if replacement is False else 'asked at each read'}")
        print_report(report, runs)
        stderr = quiet_stderr()
        try:
            alone = parse_alone(harness, reference, runs, label)
        finally:
            reference(False)
            sys.stderr = stderr
        if not alone:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 100))
