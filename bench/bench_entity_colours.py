"""The highlighted sentence of the tokens table with the registered colours and displaCy's default label
colours kept while their dicts are unchanged beside them read at each render, run interleaved in one
process: per tokens table of the parsed questions and per warm call of the parse entry. The tables of
both ways are checked equal first (with the same ids).

Run: .venv/bin/python bench/bench_entity_colours.py [runs]"""
from __future__ import annotations

import importlib
import uuid

import runner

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

    pending = []

    def parse(text):
        vinsk.parse_NL_sentence_into_SVO_structures(None, pending.pop(), text, None, None, False)

    def setup(text):
        def set_up(way):
            mode(way == "ours")
            pending.append(stored_sentence(session, text))  # the host stores the question first: untimed
        return set_up

    def table(nlp, doc):
        return vinsk.create_tokens_list(nlp, doc, [], [doc[0]], [doc[-1]])[1]

    real = uuid.uuid4, style_render.uuid4

    def fixed_ids(way):
        mode(way == "ours")
        counter = iter(range(1, 1 << 30))
        uuid.uuid4 = style_render.uuid4 = lambda: uuid.UUID(int=next(counter))
    try:
        with runner.quiet() as stderr:
            for text in QUESTIONS:
                setup(text)("ours")
                parse(text)
            nlp = vinsk._loaded_nlp_pipeline("en")
            docs = [nlp(text) for text in QUESTIONS]
            for doc in docs:
                try:
                    if not runner.check_equal({"ours": lambda: table(nlp, doc), "reference": lambda: table(nlp, doc)},
                                              setup=fixed_ids, what="tokens tables", stderr=stderr):
                        return 1
                finally:
                    uuid.uuid4, style_render.uuid4 = real
        for text, doc in zip(QUESTIONS, docs):
            if not runner.measure(f"{text!r}: tokens table (ours; colours read at each render)",
                                  {"ours": lambda: table(nlp, doc), "reference": lambda: table(nlp, doc)}, runs,
                                  order="AB", setup=lambda way: mode(way == "ours"), check=None, saved=True, digits=3):
                return 1
            if not runner.measure(f"{text!r}: parse entry", {"ours": lambda: parse(text), "reference": lambda: parse(text)},
                                  runs, unit="ms", order="AB", setup=setup(text), check=None, warm=False, digits=3):
                return 1
    finally:
        mode(True)
    return 0


if __name__ == "__main__":
    runner.main(main, 200)
