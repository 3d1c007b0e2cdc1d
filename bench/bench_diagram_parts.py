"""The dependency diagrams of the parse details with the document settings read, the render ids written
from uuid4's random bytes and the arcs' levels worked out without their set by the module (and their
coordinates written as repr writes them) beside displaCy's get_doc_settings, uuid4().hex and the levels
over the set, run interleaved in one process: per diagram call
on the parsed questions, and per warm call of the parse entry (whose details draw two diagrams). The
diagrams of both ways are checked equal first, with the same random bytes.

Run: .venv/bin/python bench/bench_diagram_parts.py [runs]"""
from __future__ import annotations

import importlib
import os
import statistics
import sys
import time

from sample_host import seeded_sample_host, stored_sentence

QUESTIONS = ["show the number of customers per country", "list the customers in Germany",
             "show the total sales by country"]


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-diagram-parts-")
    from corvane_framework.orm import Session
    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    session = Session(engine, expire_on_commit=False)

    def mode(direct):
        vinsk._diagram_parts_direct = direct

    def parse(text):
        sentence = stored_sentence(session, text)
        started = time.perf_counter()
        vinsk.parse_NL_sentence_into_SVO_structures(None, sentence, text, None, None, False)
        return time.perf_counter() - started

    stderr = sys.stderr
    sys.stderr = open(os.devnull, "w")
    real_urandom = os.urandom
    try:
        for text in QUESTIONS:
            parse(text)
        nlp = vinsk._loaded_nlp_pipeline("en")
        docs = [nlp(text) for text in QUESTIONS]
        for doc in docs:
            seen = []
            for direct in (True, False):
                mode(direct)
                os.urandom = lambda n: bytes(range(200, 200 + n))
                try:
                    seen.append(vinsk._dependency_diagrams(doc))
                finally:
                    os.urandom = real_urandom
            if seen[0] != seen[1]:
                print(f"{doc.text!r}: the diagrams differ between the two ways")
                return 1
        report = []
        for text, doc in zip(QUESTIONS, docs):
            calls = {True: [], False: []}
            entry = {True: [], False: []}
            for _ in range(runs):
                for direct in (True, False):
                    mode(direct)
                    started = time.perf_counter()
                    for _ in range(20):
                        vinsk._dependency_diagrams(doc)
                    calls[direct].append((time.perf_counter() - started) / 20)
            for _ in range(runs):
                for direct in (True, False):
                    mode(direct)
                    entry[direct].append(parse(text))
            report.append((text, *(statistics.median(calls[d]) for d in (True, False)),
                           *(statistics.median(entry[d]) for d in (True, False))))
    finally:
        mode(True)
        os.urandom = real_urandom
        sys.stderr = stderr
    for text, fast, slow, entry_fast, entry_slow in report:
        print(f"{text!r}: diagrams {fast * 1e6:.1f} us, with displaCy's settings, uuid4 and the set {slow * 1e6:.1f} us, "
              f"ratio {slow / fast:.3f}x; parse entry {entry_fast * 1000:.2f} ms vs {entry_slow * 1000:.2f} ms, "
              f"saved {(entry_slow - entry_fast) * 1e6:.0f} us, ratio {entry_slow / entry_fast:.3f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 200))
