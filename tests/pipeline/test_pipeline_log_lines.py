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
