"""The parser's log lines with the host's own log function: a line the host's level drops is not handed
to it at all (nor put together), and the lines printed are the same as when every line is handed over."""
from __future__ import annotations

import importlib

import pytest

SENTENCES = ["Show the customers in Germany whose invoices are larger than 10.",
             "If the price is high, show the vendors and count their items!"]


def printed_lines(vinsk, nlp, capsys, monkeypatch, log_function):
    monkeypatch.setattr(vinsk, "dw_log", log_function)  # the module's own comes back after the test
    capsys.readouterr()
    for text in SENTENCES:
        doc = nlp(vinsk.sanitize_sentence_for_parsing(text))
        vinsk.transform_sentence_corpus_into_SVO_structure(nlp, [], "", doc, "Sentence", "", 0, "")
        vinsk.split_sentence_into_intent_sentences(text, "en", None, nlp_pipeline=nlp)
    return capsys.readouterr().err


def test_lines_printed_by_the_hosts_log_equal_those_of_every_line_handed_over(vinsk, nlp, capsys, monkeypatch):
    host = importlib.import_module("corvane_framework.utils._log")
    own = host.dw_log
    handed = []

    def every_line(*values, **options):  # not the host's function: it is given every line
        handed.append(values[0])
        return own(*values, **options)

    monkeypatch.setattr(vinsk, "dw_log", own)
    seen = {}
    # The level variable applies at once: each level is the host's own test, read right after it is set.
    for level in ("0", "1", "2", "0"):
        monkeypatch.setenv("CORVANE_NLP_LOG_LEVEL", level)
        handed.clear()
        by_host = printed_lines(vinsk, nlp, capsys, monkeypatch, own)
        by_every = printed_lines(vinsk, nlp, capsys, monkeypatch, every_line)
        assert by_host == by_every, level
        assert handed and (level == "2" or any(r > int(level) for r in handed))  # and the dropped ones
        seen[level] = by_host
    assert seen["0"] == ""
    assert seen["1"].count("\n") > 20 and seen["2"].count("\n") > seen["1"].count("\n")


@pytest.mark.parametrize("name", ["dw_log"])
def test_a_function_named_like_the_hosts_elsewhere_is_given_every_line(vinsk, nlp, capsys, monkeypatch, name):
    """Only the host module's own function is asked about without a call: a function of the same name
    from another module gets every line."""
    got = []
    namespace = {"got": got}
    exec(f"def {name}(relevance, *values, text_color=None):\n    got.append(relevance)\n", namespace)
    monkeypatch.setenv("CORVANE_NLP_LOG_LEVEL", "0")
    printed_lines(vinsk, nlp, capsys, monkeypatch, namespace[name])
    assert got and set(got) >= {1, 2}
