"""The parse entry's own work per answer, warm, with the parse details written from the parse (the
classified tokens written by the formatter from their columns, the dependency diagrams' words and arcs
read without a merged copy and their SVG markup written from them, the highlighted sentence written from
its spans, the structure tables written from the records, a sentence without a chat told by the link
table) beside the reference ways (the classified rows' table formatted, each sentence copied and merged
as displaCy's converter does and rendered by displacy.render, the highlighted sentence by the kept
entity renderer, the records' JSON texts by json2html, the chats read by the relationship's lazy load),
the two interleaved run by run in one process. The
items (HTML with fixed ids, records, texts) are checked equal first, the styled table's colour codes
left out: those of a token column come from the tokens' hashes, which name their document, and each
parse makes its own (the tests check them on one parse). The spaCy calls are the same in
both and are counted in.

Run: .venv/bin/python bench/bench_parse_details.py [runs]"""
from __future__ import annotations

import importlib
import re
import uuid

import runner

from sample_host import seeded_sample_host

QUESTIONS = ["show the number of customers per country", "list the customers in Germany",
             "show the total sales by country"]


def main(runs: int) -> int:
    work, engine = seeded_sample_host("kestrum-bench-parse-")
    import pandas.io.formats.style_render as style_render

    import kestrum.modules.nlp.models as models
    from corvane_framework.orm import Session
    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    session = Session(engine, expire_on_commit=False)
    own_formatter = vinsk.dw_pretty_df

    def formatted_as_a_table(df, *args, **kwargs):
        return own_formatter(df, *args, **kwargs)

    def mode(direct):
        vinsk._dependency_words_direct = direct
        vinsk._dependency_svg_direct = direct
        vinsk._entity_markup_direct = direct
        vinsk._structure_tables_direct = direct
        vinsk._chat_link_check = direct
        vinsk.dw_pretty_df = own_formatter if direct else formatted_as_a_table

    pending = []

    def parse(text):
        return vinsk.parse_NL_sentence_into_SVO_structures(None, pending.pop(), text, None, None, False)[0]

    def store(text):
        sentence = models.NLSentence(nl_sentence=text, nl_sentence_language="en")
        session.add(sentence)
        session.commit()
        pending.append(sentence)

    def fixed_ids():
        counter = iter(range(1, 1 << 30))
        return lambda: uuid.UUID(int=next(counter))

    def details(items):
        return [(re.sub(r"color: #[0-9a-f]{6}", "color: #", i["sentence_doc_as_html"]), i["sentence_text"],
                 [str(r) for r in i["SVO_sub_sentences_structures_in_a_sentence"]]) for i in items]

    real = uuid.uuid4, style_render.uuid4
    try:
        for text in QUESTIONS:  # warm, then the items of both ways with the same ids
            def same_ids(way, text=text):
                mode(way == "parse entry")
                store(text)
                uuid.uuid4 = style_render.uuid4 = fixed_ids()

            with runner.quiet() as stderr:
                try:
                    ok = runner.check_equal({"parse entry": lambda: details(parse(text)),
                                             "reference ways": lambda: details(parse(text))},
                                            setup=same_ids, stderr=stderr, what=f"parse details of {text!r}")
                finally:
                    uuid.uuid4, style_render.uuid4 = real
            if not ok:
                return 1
        for text in QUESTIONS:
            def setup(way, text=text):
                mode(way == "parse entry")
                store(text)  # the host stores the question first: untimed
            if not runner.measure(repr(text), {"parse entry": lambda: parse(text), "reference ways": lambda: parse(text)},
                                  runs, unit="ms", order="AB", setup=setup, check=None, saved=True, digits=3):
                return 1
    finally:
        mode(True)
    return 0


if __name__ == "__main__":
    runner.main(main, 100)
