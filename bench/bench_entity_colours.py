"""The highlighted sentence of the tokens table with the registered colours and displaCy's default label
colours kept while their dicts are unchanged beside them read at each render, run interleaved in one
process: per tokens table of the parsed questions and per warm call of the parse entry. The tables of
both ways are checked equal first (with the same ids).

Run: .venv/bin/python bench/bench_entity_colours.py [runs]"""
from __future__ import annotations

import importlib
import os
import statistics
import sys
import time
import uuid

from sample_host import seeded_sample_host, stored_sentence

QUESTIONS = ["show the number of customers per country", "list the customers in Germany",
             "show the total sales by country"]


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-entity-colours-")
    import pandas.io.formats.style_render as style_render

    from corvane_framework.orm import Session
    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    session = Session(engine, expire_on_commit=False)

    def mode(kept):
        vinsk._entity_colors_kept = kept

    def parse(text):
        sentence = stored_sentence(session, text)
        started = time.perf_counter()
        vinsk.parse_NL_sentence_into_SVO_structures(None, sentence, text, None, None, False)
        return time.perf_counter() - started

    def table(nlp, doc):
        return vinsk.create_tokens_list(nlp, doc, [], [doc[0]], [doc[-1]])[1]

    stderr = sys.stderr
    sys.stderr = open(os.devnull, "w")
    try:
        for text in QUESTIONS:
            parse(text)
        nlp = vinsk._loaded_nlp_pipeline("en")
        docs = [nlp(text) for text in QUESTIONS]
        for doc in docs:
            seen = []
            for kept in (True, False):
                mode(kept)
                counter = iter(range(1, 1 << 30))
                real = uuid.uuid4, style_render.uuid4
                uuid.uuid4 = style_render.uuid4 = lambda: uuid.UUID(int=next(counter))
                try:
                    seen.append(table(nlp, doc))
                finally:
                    uuid.uuid4, style_render.uuid4 = real
            if seen[0] != seen[1]:
                print(f"{doc.text!r}: the tokens tables differ between the two ways")
                return 1
        report = []
        for text, doc in zip(QUESTIONS, docs):
            tables = {True: [], False: []}
            entry = {True: [], False: []}
            for _ in range(runs):
                for kept in (True, False):
                    mode(kept)
                    started = time.perf_counter()
                    table(nlp, doc)
                    tables[kept].append(time.perf_counter() - started)
            for _ in range(runs):
                for kept in (True, False):
                    mode(kept)
                    entry[kept].append(parse(text))
            report.append((text, *(statistics.median(tables[k]) for k in (True, False)),
                           *(statistics.median(entry[k]) for k in (True, False))))
    finally:
        mode(True)
        sys.stderr = stderr
    for text, fast, slow, entry_fast, entry_slow in report:
        print(f"{text!r}: tokens table {fast * 1e6:.0f} us, colours read at each render {slow * 1e6:.0f} us, "
              f"saved {(slow - fast) * 1e6:.1f} us, ratio {slow / fast:.3f}x; parse entry {entry_fast * 1000:.2f} ms "
              f"vs {entry_slow * 1000:.2f} ms, ratio {entry_slow / entry_fast:.3f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 200))
