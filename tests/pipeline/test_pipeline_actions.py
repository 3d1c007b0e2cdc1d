"""Action determination: the action a sub-sentence asks for and its specifics, from the synonyms."""
from __future__ import annotations

import pytest

OSTRIN = "kestrum.modules.nlp.nlp_chat_logic.ostrin"

# keyword type -> {word: keyword}; words not listed are no keyword.
KEYWORDS = {
    "action_to_execute": {"show": "query", "plot": "chart", "make": "create", "apply": "apply", "use": "use",
                          "propose": "agentic_action", "employ": "use agentic_action"},
    "object_modifier": {"sorted": "apply_order", "summary": "summary", "table": "table", "agent": "agent",
                        "previous": "previous", "first": "first"},
    "chart_type": {"bar plot": "bar plot", "forecast": "forecast", "dashboard": "dashboard"},
}


@pytest.fixture
def keywords(monkeypatch):
    import importlib

    calls = []

    def identify_keywords(from_lang, text, match_probability_threshold=85, use_translator_if_needed=False,
                          include_keyword_types=("*",), synonyms_df=None):
        calls.append((text, tuple(include_keyword_types)))
        found = []
        table = {}
        for kind in include_keyword_types:
            table.update(KEYWORDS.get(kind, {}))
        if text in table:
            return table[text], []
        return "", [w for w in text.split() if w]

    monkeypatch.setattr(importlib.import_module(OSTRIN), "identify_keywords", identify_keywords)
    return calls


@pytest.mark.parametrize("verb, objects, modifiers, action", [
    ("", [], [], "query"),
    ("wander", ["customers"], [], "query"),
    ("plot", ["sales"], [], "chart"),
    ("make", ["bar plot"], [], "chart"),
    ("make", ["dashboard"], [], "card"),
    ("make", ["forecast"], [], "insert"),
    ("make", ["customers"], [], "query"),
    ("make", ["summary", "table"], [], "query"),   # the family tested last wins
    ("make", ["table", "summary"], [], "summarize"),
    ("apply", ["sorted"], [], "apply_order"),
    ("apply", ["customers"], [], "query"),
    ("use", ["agent"], [], "agentic_action"),
    ("use", ["the previous results"], [], "from_prior_conversation_responses_action"),
    ("use", ["chinook"], [], "connect"),
])
def test_actions(quavel, keywords, dw_log, verb, objects, modifiers, action):
    assert quavel.determine_action_to_execute(verb, objects, modifiers, "en", None)[0] == action


def test_specifics_order_and_modifier_groups(quavel, keywords, dw_log):
    action, specifics = quavel.determine_action_to_execute(
        "show", ["bar plot", "top customers"], [[["first", "25"]], [["summary"], ["big", "table"]]], "en", None)
    assert action == "query"
    # object keywords, modifier keywords, non-keyword object words, non-keyword modifier words
    assert specifics == ["bar plot", "first", "summary", "table", "top", "customers", "25", "big"]
    texts = dw_log.texts()
    assert "action_to_execute: query " + str(specifics) in texts
    assert "_" * 88 in texts


def test_verb_is_lower_cased(quavel, keywords, dw_log):
    assert quavel.determine_action_to_execute("PLOT", [], [], "en", None)[0] == "chart"
    assert keywords[0] == ("plot", ("action_to_execute",))


@pytest.mark.parametrize("setting, action, verb, expected", [
    ("false", "agentic_action", "propose", False),
    ("true", "agentic_action", "propose", True),
    ("true", "agentic_action", "employ", False),   # resolves to "use ...": goes to the agents
    ("true", "query", "show", False),
    ("true", "agentic_action", "", True),
])
def test_agentic_actions_deterministically_first(quavel, keywords, settings, setting, action, verb, expected):
    settings(answer_asks_via_deterministic_plan_and_execution=setting)
    assert quavel.answers_agentic_action_deterministically_first(action, verb, "en", None) is expected


def test_with_the_packaged_english_synonyms(quavel, workdir, dw_log):
    import kestrum.modules.nlp.nlp_chat_logic.grellin as grellin

    synonyms = grellin.initialize_synonyms("en", None)
    action, _ = quavel.determine_action_to_execute("list", ["invoices"], [], "en", synonyms)
    assert action == "query"


def test_agentic_first_setting_missing(quavel, keywords, monkeypatch):
    import configparser

    empty = configparser.ConfigParser()
    empty.read_string("[nlp]\n")
    monkeypatch.setattr(quavel, "dw_obtain_config", lambda: empty)
    assert quavel.answers_agentic_action_deterministically_first("agentic_action", "propose", "en", None) is False


@pytest.mark.parametrize("level", ["0", "1", "2"])
def test_lines_printed_as_when_every_line_reaches_the_host_log(quavel, keywords, workdir, monkeypatch, capsys, level):
    """With the host's own dw_log, the lines the level keeps are printed exactly as when a forwarding
    function hands every line to it, and none when the level drops them; the action is the same."""
    import importlib

    host_log = importlib.import_module("corvane_framework.utils._log")
    (workdir / "dw_config.ini").write_text(f"[logging]\nlog_up_to_relevance = {level}\n")
    host_log.refresh_log_level()
    printed = {}
    for forwarding in (False, True):
        monkeypatch.setattr(quavel, "dw_log",
                            (lambda *a, **k: host_log.dw_log(*a, **k)) if forwarding else host_log.dw_log)
        capsys.readouterr()
        result = quavel.determine_action_to_execute("make", ["table", "summary"], [[["first", "sales"]]], "en", None)
        printed[forwarding] = (result, capsys.readouterr().err)
    assert printed[False] == printed[True]
    if level == "0":
        assert printed[False][1] == ""
    else:
        assert "[1] action_to_execute: summarize ['table', 'summary', 'first', 'sales']\n" in printed[False][1]
