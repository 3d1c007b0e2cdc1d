"""Plan matching: semantic routing over names and descriptions with a floor and a margin, else fuzzy
similarity against the plan names alone."""
from __future__ import annotations

import pytest

PLANS = {"orders_of_customer": {"description": "list the orders of one customer"},
         "product details": {"description": None},
         "Vendor-ratings": {}}


def fixed_scores(monkeypatch, hovand, combined):
    seen = []

    def score(query_text, candidates):
        seen.append((query_text, list(candidates)))
        return [(1.0, c, c) for c in combined]

    monkeypatch.setattr(hovand, "score_candidates_by_semantic_and_word_overlap", score)
    return seen


def test_empty_registry_or_blank_text_reads_no_setting(hovand, hlog, workdir):
    # No settings file holds the switch: reading it would raise.
    (workdir / "dw_config.ini").write_text("[other]\n", encoding="utf-8")
    assert hovand.match_query_against_plan_names_and_descriptions("orders", {}) == (None, 0.0)
    assert hovand.match_query_against_plan_names_and_descriptions(" \t", PLANS) == (None, 0.0)
    assert hlog.lines == []


@pytest.mark.parametrize("combined, expected, line", [
    ([0.5], ("orders_of_customer", 0.5), ("🎯 Deterministic Plan: Matched 'orders_of_customer' (Combined score: 0.50)",
                                          "GREEN")),
    ([0.2, 0.8, 0.6], ("product details", 0.8), ("🎯 Deterministic Plan: Matched 'product details' "
                                                  "(Combined score: 0.80)", "GREEN")),
    ([0.80, 0.75, 0.1], None, ("⚠️ Deterministic Plan: Rejected (confidence or margin too low). "
                               "Best: 'orders_of_customer' (0.80)", "YELLOW")),
    ([0.3, 0.6, 0.6], None, ("⚠️ Deterministic Plan: Rejected (confidence or margin too low). "
                             "Best: 'product details' (0.60)", "YELLOW")),
    ([0.1, 0.2, 0.4], None, ("⚠️ Deterministic Plan: Rejected (confidence or margin too low). "
                             "Best: 'Vendor-ratings' (0.40)", "YELLOW")),
])
def test_semantic_gates(hovand, hlog, settings, monkeypatch, combined, expected, line):
    settings(enable_nlp_using_external_libraries="true")
    registry = dict(list(PLANS.items())[:len(combined)])
    seen = fixed_scores(monkeypatch, hovand, combined)
    result = hovand.match_query_against_plan_names_and_descriptions("zzz qqq", registry)
    # Candidates: underscores as blanks, a missing or null description as the empty text.
    assert seen == [("zzz qqq", [("orders of customer", "list the orders of one customer"), ("product details", ""),
                                 ("Vendor-ratings", "")][:len(combined)])]
    assert (1, *line) in hlog.lines
    if expected is not None:
        assert result == expected
    else:
        assert result == (None, 0.0)  # the lexical fallback finds nothing like "zzz qqq"


def test_a_lead_equal_to_the_margin_passes(hovand, settings, monkeypatch):
    settings(enable_nlp_using_external_libraries="true")
    fixed_scores(monkeypatch, hovand, [0.75, 0.5])
    result = hovand.match_query_against_plan_names_and_descriptions("zzz", dict(list(PLANS.items())[:2]),
                                                                   minimum_margin=0.25)
    assert result == ("orders_of_customer", 0.75)


def test_rejection_falls_back_to_the_names(hovand, hlog, settings, monkeypatch):
    settings(enable_nlp_using_external_libraries="true")
    fixed_scores(monkeypatch, hovand, [0.80, 0.75, 0.0])
    name, score = hovand.match_query_against_plan_names_and_descriptions("product details", PLANS)
    assert (name, score) == ("product details", 100)
    assert hlog.lines[-1] == (1, "🔎 Lexical Router: Fallback matched 'product details' (Score: 100)", "BLUE")


def test_a_scorer_error_is_logged_and_the_names_decide(hovand, hlog, settings, monkeypatch):
    settings(enable_nlp_using_external_libraries="true")

    def broken(query_text, candidates):
        raise RuntimeError("no model")

    monkeypatch.setattr(hovand, "score_candidates_by_semantic_and_word_overlap", broken)
    assert hovand.match_query_against_plan_names_and_descriptions("vendor ratings", PLANS)[0] == "Vendor-ratings"
    assert (1, "⚠️ Deterministic Plan Error: no model", "ORANGE") in hlog.lines


def test_a_plan_that_is_no_mapping_gives_the_error_line(hovand, hlog, settings):
    settings(enable_nlp_using_external_libraries="true")
    registry = {"orders of customer": "text", "product details": {}}
    name, score = hovand.match_query_against_plan_names_and_descriptions("orders of customer", registry)
    assert (name, score) == ("orders of customer", 100)
    assert [line for line in hlog.lines if line[2] == "ORANGE"][0][1].startswith("⚠️ Deterministic Plan Error: ")


@pytest.mark.parametrize("query, floor, expected", [
    ("orders of customer", 50, "orders_of_customer"),
    ("completely unrelated words", 50, None),
    ("product detail", 99, None),
])
def test_lexical_path_with_the_switch_off(hovand, hlog, settings, query, floor, expected):
    name, score = hovand.match_query_against_plan_names_and_descriptions(query, PLANS, minimum_lexical_score=floor)
    assert name == expected
    if expected is None:
        assert score == 0.0
    else:
        assert floor <= score <= 100


def test_lexical_floor_is_inclusive(hovand, settings, monkeypatch):
    monkeypatch.setattr(hovand, "best_text_match", lambda text, names, floor: (floor <= 50, names[0], 50))
    assert hovand.match_query_against_plan_names_and_descriptions("x", PLANS) == ("orders_of_customer", 50)


def test_switch_read_without_fallback(hovand, workdir):
    import configparser

    (workdir / "dw_config.ini").write_text("[nlp]\nenable_nlp_using_external_libraries =\n", encoding="utf-8")
    with pytest.raises((ValueError, configparser.Error)):
        hovand.match_query_against_plan_names_and_descriptions("x", PLANS)


def test_one_semantic_match_with_the_installed_sentence_model(hovand, hlog, settings):
    settings(enable_nlp_using_external_libraries="true")
    registry = {"customer_orders": {"description": "list every order that one customer placed"},
                "vendor_ratings": {"description": "show how vendors are rated"}}
    name, score = hovand.match_query_against_plan_names_and_descriptions("list the orders of a customer", registry)
    assert name == "customer_orders"
    assert 0.5 <= score <= 1.0
    assert any(line[1].startswith("🎯 Deterministic Plan: Matched 'customer_orders'") for line in hlog.lines)
