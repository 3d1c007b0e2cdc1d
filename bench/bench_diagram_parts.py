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

import runner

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

    pending = []

    def parse(text):
        vinsk.parse_NL_sentence_into_SVO_structures(None, pending.pop(), text, None, None, False)

    def setup(text):
        def set_up(way):
            mode(way == "ours")
            pending.append(stored_sentence(session, text))  # the host stores the question first: untimed
        return set_up

    real_urandom = os.urandom

    def diagrams(doc):
        return lambda: vinsk._dependency_diagrams(doc)

    def fixed_random(way):
        mode(way == "ours")
        os.urandom = lambda n: bytes(range(200, 200 + n))
    try:
        with runner.quiet():
            for text in QUESTIONS:
                setup(text)("ours")
                parse(text)
            nlp = vinsk._loaded_nlp_pipeline("en")
            docs = [nlp(text) for text in QUESTIONS]
        for doc in docs:
            try:
                if not runner.check_equal({"ours": diagrams(doc), "reference": diagrams(doc)}, setup=fixed_random,
                                          what="diagrams"):
                    return 1
            finally:
                os.urandom = real_urandom
        for text, doc in zip(QUESTIONS, docs):
            if not runner.measure(f"{text!r}: diagrams (ours; displaCy's settings, uuid4 and the set)",
                                  {"ours": diagrams(doc), "reference": diagrams(doc)}, runs, repeat=20, order="AB",
                                  setup=lambda way: mode(way == "ours"), check=None, digits=3):
                return 1
            if not runner.measure(f"{text!r}: parse entry", {"ours": lambda: parse(text), "reference": lambda: parse(text)},
                                  runs, unit="ms", order="AB", setup=setup(text), check=None, warm=False, saved=True,
                                  digits=3):
                return 1
    finally:
        mode(True)
        os.urandom = real_urandom
    return 0


if __name__ == "__main__":
    runner.main(main, 200)
