"""The extraction's own work on one sentence, warm, each way below against its reference, the two
interleaved run by run in one process, the other ways left on.

- "texts from the snapshots": the texts of the sentence and its root written from the snapshots the
  extraction took, against each text read from its document (`_corpus_texts_direct` False).
- "document bounds": a document taken as its whole, against looking for a span's start, end,
  start_char and as_doc on it (`_document_bounds_direct` False).
- "log runs": runs of log lines dropped with their first line by the host's dw_log (the sample host's
  level drops them all), against every line decided by itself (`_log_runs_direct` False).
- "html escape": the HTML blocks' texts escaped here, against each handed to html.escape
  (`_html_escape_direct` False).

The pipeline hands back the document it made for a text before, so that both ways read the same
documents and the spaCy calls drop out: what is timed is transform_sentence_corpus_into_SVO_structure's
own work (cut, extraction, diagrams, tokens table, records). The results (records, SVOs, HTML with fixed
ids, texts, log lines) are checked equal first. The saving is the median of the differences of the
interleaved pairs.

Run: .venv/bin/python bench/bench_extraction_reads.py [runs]"""
from __future__ import annotations

import importlib
import uuid

import runner

from sample_host import seeded_sample_host, stored_sentence

QUESTIONS = ["show the number of customers per country", "list the customers in Germany",
             "show the total sales by country"]
WAYS = {"texts from the snapshots": "_corpus_texts_direct", "document bounds": "_document_bounds_direct",
        "log runs": "_log_runs_direct", "html escape": "_html_escape_direct"}


class SameParses:
    """The pipeline, giving one document per text."""

    def __init__(self, nlp):
        self.nlp, self.docs = nlp, {}

    def __call__(self, text):
        if text not in self.docs:
            self.docs[text] = self.nlp(text)
        return self.docs[text]

    def __getattr__(self, name):
        return getattr(self.nlp, name)


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-extraction-reads-")
    import pandas.io.formats.style_render as style_render

    from corvane_framework.orm import Session
    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    nlp, _locale = vinsk.initialize_nlp(stored_sentence(Session(engine, expire_on_commit=False), QUESTIONS[0]), None, None, False)
    pipeline = SameParses(nlp)

    def extract(text):
        doc = pipeline(vinsk.sanitize_sentence_for_parsing(text))
        return lambda: vinsk.transform_sentence_corpus_into_SVO_structure(pipeline, [], "", doc, "Sentence", "", 0, "")

    def fixed_ids():
        counter = iter(range(1, 1 << 30))
        return lambda: uuid.UUID(int=next(counter))

    def seen(out):
        records, svos, html, structure_text, included = out
        return ([str(r) for r in records], [(r.nl_sentence_text, r.nl_sub_sentence_text) for r in records],
                svos, html, structure_text, included)

    real = uuid.uuid4, style_render.uuid4
    try:
        for way, switch in WAYS.items():
            for text in QUESTIONS:
                call = extract(text)

                def same_ids(label, switch=switch, call=call):
                    setattr(vinsk, switch, label == "extraction")
                    call()
                    uuid.uuid4 = style_render.uuid4 = fixed_ids()
                with runner.quiet() as stderr:
                    try:
                        ok = runner.check_equal({"extraction": lambda: seen(call()), "reference": lambda: seen(call())},
                                                setup=same_ids, stderr=stderr, what=f"{way}, {text!r}: results")
                    finally:
                        uuid.uuid4, style_render.uuid4 = real
                if not ok:
                    return 1
            for text in QUESTIONS:
                call = extract(text)
                if not runner.measure(f"{way}, {text!r}", {"extraction": call, "reference": call}, runs, order="AB",
                                      setup=lambda label, switch=switch: setattr(vinsk, switch, label == "extraction"),
                                      check=None, paired=True, digits=3):
                    return 1
            setattr(vinsk, switch, True)
    finally:
        for switch in WAYS.values():
            setattr(vinsk, switch, True)
    return 0


if __name__ == "__main__":
    runner.main(main, 500)
