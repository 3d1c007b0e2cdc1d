"""The parse entry's own reads per answer, warm, on the three table questions: each way below against its
reference, the two interleaved run by run in one process, the other ways left on.

- "chat look on the cursor": a sentence without a chat told by one look at the link table read on the
  session connection's DBAPI cursor, against the look run through Connection.execute
  (`_chat_link_plain_reads` False).
- "snapshots shared": the dependency diagrams and the tokens table reading the snapshots of the sentence
  and its root the extraction took, against each taking its own (`_extraction_snapshots_shared` False).
- "texts from the snapshots": the texts of the sentence and its root the extraction's records, log
  line, diagrams and tokens table read, written from the shared snapshots, against each read from its
  document (`_corpus_texts_direct` False).
- "log runs": runs of log lines (the entry's and the extraction's) dropped with their first line by the
  host's dw_log, against every line decided by itself (`_log_runs_direct` False).

The saving is the median of the differences of the interleaved pairs (steadier than the difference of
the medians on a busy machine). The items (HTML with fixed ids and the styled table's colour codes left out, as bench_parse_details does,
records, texts) and the sentence's chats are checked equal first. The spaCy calls are the same in both and
are counted in.

Run: .venv/bin/python bench/bench_parse_entry_reads.py [runs]"""
from __future__ import annotations

import importlib
import re
import uuid

import runner

from sample_host import seeded_sample_host, stored_sentence

QUESTIONS = ["show the number of customers per country", "list the customers in Germany",
             "show the total sales by country"]
WAYS = {"chat look on the cursor": ["_chat_link_plain_reads"],
        "snapshots shared": ["_extraction_snapshots_shared"],
        "texts from the snapshots": ["_corpus_texts_direct"],
        "log runs": ["_log_runs_direct"]}


def main(runs: int) -> int:
    work, engine = seeded_sample_host("kestrum-bench-entry-reads-")
    import pandas.io.formats.style_render as style_render

    from corvane_framework.orm import Session
    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    session = Session(engine, expire_on_commit=False)

    def mode(switches, on):
        for name in switches:
            setattr(vinsk, name, on)

    pending = []

    def parse(text):
        sentence = pending.pop()
        items = vinsk.parse_NL_sentence_into_SVO_structures(None, sentence, text, None, None, False)[0]
        return items, sentence

    def fixed_ids():
        counter = iter(range(1, 1 << 30))
        return lambda: uuid.UUID(int=next(counter))

    def seen(result):
        items, sentence = result
        return ([(re.sub(r"color: #[0-9a-f]{6}", "color: #", i["sentence_doc_as_html"]),
                  i["sentence_text"], [str(r) for r in i["SVO_sub_sentences_structures_in_a_sentence"]])
                 for i in items], [c.eid for c in sentence.nlchat_parents])

    real = uuid.uuid4, style_render.uuid4
    try:
        for way, switches in WAYS.items():
            for text in QUESTIONS:  # warm, then the items of both with the same ids
                def same_ids(label, switches=switches, text=text):
                    mode(switches, label == "parse entry")
                    pending.append(stored_sentence(session, text))
                    uuid.uuid4 = style_render.uuid4 = fixed_ids()
                with runner.quiet() as stderr:
                    for on in (True, False):
                        mode(switches, on)
                        pending.append(stored_sentence(session, text))
                        parse(text)
                    try:
                        ok = runner.check_equal({"parse entry": lambda: seen(parse(text)),
                                                 "reference": lambda: seen(parse(text))},
                                                setup=same_ids, stderr=stderr, what=f"{way}, {text!r}: items")
                    finally:
                        uuid.uuid4, style_render.uuid4 = real
                if not ok:
                    return 1
            for text in QUESTIONS:
                def setup(label, switches=switches, text=text):
                    mode(switches, label == "parse entry")
                    pending.append(stored_sentence(session, text))  # the host stores the question first: untimed
                if not runner.measure(f"{way}, {text!r}", {"parse entry": lambda: parse(text),
                                                          "reference": lambda: parse(text)},
                                      runs, unit="ms", order="AB", setup=setup, check=None, warm=False,
                                      paired=True, digits=3):
                    return 1
            mode(switches, True)
    finally:
        for switches in WAYS.values():
            mode(switches, True)
    return 0


if __name__ == "__main__":
    runner.main(main, 100)
