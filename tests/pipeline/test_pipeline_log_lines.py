"""Lines of the bookkeeping around the answering phases (grellin's synonyms loads, calvet's attempt
banners) with the host's own dw_log at each level: printed exactly as when a forwarding function hands
every line to the host's function, and none that the level drops."""
from __future__ import annotations

import importlib

import pytest

GRELLIN = "kestrum.modules.nlp.nlp_chat_logic.grellin"
CALVET = "kestrum.modules.nlp.nlp_agentic_logic.calvet"

# (label, module, call, a text the printed lines hold at level 1)
CASES = [
    ("synonyms load", GRELLIN, lambda m: len(m.initialize_synonyms("en", None, cache_synonyms=True)),
     "[1] Loading Synonyms for locale: en"),
    ("synonyms of no language", GRELLIN, lambda m: len(m.initialize_synonyms("e/n", None)),
     "no synonyms file found for locale: e/n"),
    ("attempt banner", CALVET, lambda m: m.log_answering_method_attempt("native_svo_sro", "list the customers"),
     "Input: 'list the customers'"),
    ("attempt banner with parameters", CALVET,
     lambda m: m.log_answering_method_attempt("native_svo_sro", "list", parameters={"Customer country": "x"}),
     "   Parameters: {'Customer country': 'x'}"),
]


@pytest.mark.parametrize("level", ["0", "1", "2"])
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_printed_lines_as_when_every_line_reaches_the_host_log(case, level, workdir, monkeypatch, capsys):
    _, module_name, call, expected = case
    module = importlib.import_module(module_name)
    host_log = importlib.import_module("corvane_framework.utils._log")
    (workdir / "dw_config.ini").write_text(f"[logging]\nlog_up_to_relevance = {level}\n")
    host_log.refresh_log_level()
    call(module)  # whatever an earlier test left loaded, both runs find the caches loaded
    printed = {}
    for forwarding in (False, True):
        monkeypatch.setattr(module, "dw_log",
                            (lambda *a, **k: host_log.dw_log(*a, **k)) if forwarding else host_log.dw_log)
        capsys.readouterr()
        result = call(module)
        printed[forwarding] = (result, capsys.readouterr().err)
    assert printed[False] == printed[True]
    if level == "0":
        assert printed[False][1] == ""
    else:
        assert expected in printed[False][1]


@pytest.mark.parametrize("text", ["list the customers in Germany", "show the number of customers per country"])
def test_an_answers_tables_print_as_pandas_prints_them(text, host_engine, workdir, monkeypatch, capsys):
    """The parse hands its tables to the host's own dw_log as the text str() gives them, made without
    pandas' formatter for the usual shapes: the printed lines are those printed while pandas renders every
    table (its own __repr__ wrapped, which the parse leaves every table to)."""
    import re

    import corvane_framework.models  # noqa: F401  (registers the sample domain's tables)
    import pandas as pd
    from corvane_framework import sample_data
    from corvane_framework.orm import Session, SQLModel
    from pandas.io.formats import format as pandas_format

    from kestrum.modules.nlp.models import NLSentence

    SQLModel.metadata.create_all(host_engine)
    sample_data.seed(host_engine, customers=60, orders=200)
    quavel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
    host_log = importlib.import_module("corvane_framework.utils._log")
    (workdir / "dw_config.ini").write_text("[logging]\nlog_up_to_relevance = 1\n")
    host_log.refresh_log_level()
    formatted = []
    own_init, own_repr = pandas_format.DataFrameFormatter.__init__, pd.DataFrame.__repr__

    def counted_init(self, frame, *args, **kwargs):
        formatted.append(frame.shape)
        own_init(self, frame, *args, **kwargs)

    monkeypatch.setattr(pandas_format.DataFrameFormatter, "__init__", counted_init)

    def answer():
        session = Session(host_engine, expire_on_commit=False)
        sentence = NLSentence(nl_sentence=text, nl_sentence_language="en")
        session.add(sentence)
        session.commit()
        quavel.parse_and_execute_actions_for_all_sentences(None, sentence, reuse_existing_db_query_sentences=False)
        session.close()

    answer()  # the caches loaded, as for both answers below
    printed, tables = {}, {}
    for by_pandas in (False, True):
        monkeypatch.setattr(pd.DataFrame, "__repr__", (lambda self: own_repr(self)) if by_pandas else own_repr)
        capsys.readouterr()
        formatted.clear()
        answer()
        printed[by_pandas] = re.sub(r"\d+", "#", capsys.readouterr().err)  # the new records' keys aside
        tables[by_pandas] = len(formatted)
    assert printed[False] == printed[True]
    assert "Empty DataFrame\nColumns: [ENTITY_TYPE, " in printed[False]
    assert tables[False] < tables[True]
