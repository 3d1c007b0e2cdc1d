"""Cost of the tables an answer's log prints at the default level (1), made as the text str() gives them
without pandas' formatter, next to pandas rendering each (DataFrame.__repr__ wrapped, which leaves every
table to pandas), measured side by side in one run: the two tables every parse logs (the schema's
entity types without a matching row, a classification list), then whole answers on the sample host
with the log printed into memory. The texts, and each answer's printed lines (the new records' keys
aside), are checked equal first.

Run with `make bench`."""
from __future__ import annotations

import importlib
import io
import re
import sys

import runner
from sample_host import seeded_sample_host

QUESTIONS = ["list the customers in Germany", "show the total sales by country"]


def main(rounds: int) -> int:
    work, engine = seeded_sample_host("kestrum-bench-log-tables-")
    (work / "dw_config.ini").write_text("[logging]\nlog_up_to_relevance = 1\n")
    import pandas as pd

    import kestrum.modules.nlp.models as models
    from corvane_framework.orm import Session
    from corvane_framework.utils import _log
    from kestrum.modules.nlp.platform import tamberl

    _log.refresh_log_level()
    quavel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
    session = Session(engine, expire_on_commit=False)
    own_repr = pd.DataFrame.__repr__

    def by_pandas(on: bool):
        pd.DataFrame.__repr__ = (lambda self: own_repr(self)) if on else own_repr

    schema = pd.DataFrame(columns=["ENTITY_TYPE", "ENTITY_TYPE_NAME", "ENTITY_TYPE_DB_NAME", "ENTITY_TYPE_DESC",
                                   "ENTITY_TYPE_NAME_LOCALE", "ENTITY_TYPE_DESC_LOCALE",
                                   "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"])
    listed = pd.DataFrame({"entity_type_name": ["Customer", "Employee", "Product", "Order"]})
    for label, frame in (("entity types without a row", schema), ("classification list, 4 rows", listed)):
        runner.measure(f"log text of the {label}",
                       {"now": lambda f=frame: tamberl._frame_log_text(f), "pandas": lambda f=frame: str(f)},
                       rounds * 20, unit="us")

    def answer(text):
        sentence = models.NLSentence(nl_sentence=text, nl_sentence_language="en")
        session.add(sentence)
        session.commit()
        stream, real = io.StringIO(), sys.stderr
        sys.stderr = stream
        try:
            quavel.parse_and_execute_actions_for_all_sentences(None, sentence, reuse_existing_db_query_sentences=False,
                                                               LLM_VuvedEdizIrid=[])
        finally:
            sys.stderr = real
        return re.sub(r"\d+", "#", stream.getvalue())

    try:
        for text in QUESTIONS:
            answer(text)  # the caches loaded
            runner.measure(f"answer {text!r} at log level 1", {"now": lambda t=text: answer(t),
                                                                "pandas": lambda t=text: answer(t)},
                           rounds, unit="ms", setup=runner.switch(by_pandas), what="printed lines",
                           quieted=False)
    finally:
        by_pandas(False)
    return 0


if __name__ == "__main__":
    runner.main(main, 40)
