"""Answer indicator badges: levels by the configured thresholds, the exact badge HTML, rounding
and grouping as Python does them, absent values and bad ones."""
from __future__ import annotations

import configparser
import decimal
import math

import pytest

import kestrum.modules.nlp.platform.dremont as dremont

DEFAULTS = {"confidence_high": 0.85, "confidence_medium": 0.7, "confidence_low": 0.5,
            "tokens_high": 10000, "tokens_medium": 0, "tokens_low": -10000}
STYLE = ("height:24px; min-width:24px; padding:0 4px; border-radius:6px; display:inline-flex; align-items:center; "
         "justify-content:center; font-size:12px; line-height:1; cursor:default;")
WRAP = '<span style="display:inline-flex; align-items:center; gap:4px; margin-left:8px;">'
COLOR = {"green": "#52c41a", "yellow": "#fadb14", "orange": "#fa8c16", "red": "#f5222d"}


def card(confidence=None, si=None, so=None, ci=None, co=None):
    return {"answer_confidence": confidence, "saved_input_tokens": si, "saved_output_tokens": so,
            "consumed_input_tokens": ci, "consumed_output_tokens": co}


def badge(level, title, emoji):
    cls = "dw-indicator-green" if level in ("green", "yellow") else "dw-indicator-nongreen"
    c = COLOR[level]
    return (f'<span class="dw-answer-indicator {cls}" title="{title}" style="{STYLE} background:{c}40; '
            f'color:{c};">{emoji}</span>')


@pytest.mark.parametrize(
    "confidence, level, shown",
    [
        (0.85, "green", "85%"), (0.7, "yellow", "70%"), (0.69, "orange", "69%"), (0.5, "orange", "50%"),
        (0.49, "red", "49%"), (0.125, "red", "12%"), (1.0, "green", "100%"), (0, "red", "0%"), (1, "green", "100%"),
        (0.135, "red", "14%"), (decimal.Decimal("0.125"), "red", "12%"),
        (math.nan, "red", "n/a"),  # unknown: red, and no number to show
    ],
)
def test_confidence_badge(confidence, level, shown):
    html = dremont.render_answer_indicator_badges(card(confidence), DEFAULTS)
    assert html == WRAP + badge(level, f"Confidence: {shown}", "🎯") + "</span>"


@pytest.mark.parametrize(
    "counts, level, shown",
    [
        ((12000, None, 0, None), "green", "12,000"),
        ((5, 5, 6, 4), "yellow", "0"),
        ((0, 0, 1, 0), "orange", "-1"),
        ((None, None, 10000, None), "orange", "-10,000"),
        ((None, None, 10000, 1), "red", "-10,001"),
        ((None, None, None, 250), "orange", "-250"),
        ((10**20, None, None, None), "green", "100,000,000,000,000,000,000"),
        ((1.9, 10000.5, None, None), "green", "10,002"),  # int() drops the fraction
        ((None, None, 0.5, 0.4), "yellow", "0"),  # -0.9 goes toward zero
    ],
)
def test_token_badge(counts, level, shown):
    html = dremont.render_answer_indicator_badges(card(None, *counts), DEFAULTS)
    assert html == WRAP + badge(level, f"Token Savings-Consumption: {shown}", "💰") + "</span>"


def test_both_badges_confidence_first_and_titles_translated(catalogue):
    catalogue.update({"Confidence": "Confiance", "Token Savings-Consumption": "Jetons"})
    html = dremont.render_answer_indicator_badges(card(0.9, 1, None, None, 2), DEFAULTS)
    assert html == (WRAP + badge("green", "Confiance: 90%", "🎯") + badge("yellow", "Jetons: -1", "💰")
                    .replace("yellow", "orange").replace(COLOR["yellow"], COLOR["orange"])
                    .replace("dw-indicator-green", "dw-indicator-nongreen") + "</span>")


@pytest.mark.parametrize("value", [card(), {}, {"answer_confidence": None}])
def test_no_values_give_no_badge(value):
    assert dremont.render_answer_indicator_badges(value, DEFAULTS) == ""


@pytest.mark.parametrize(
    "value, high, medium, low, level",
    [(0.85, 0.85, 0.7, 0.5, "green"), (0.7, 0.85, 0.7, 0.5, "yellow"), (0.5, 0.85, 0.7, 0.5, "orange"),
     (-1, 0.85, 0.7, 0.5, "red"), (math.nan, 0.85, 0.7, 0.5, "red"), (10, 10, 0, -10, "green"),
     (2**70, 2**70 + 1, 2**70, 0, "yellow"), (decimal.Decimal("0.7"), 0.85, 0.7, 0.5, "yellow")],
)
def test_level(value, high, medium, low, level):
    # Decimal("0.7") >= 0.7: the float lies a little below 7/10, and Python compares them exactly
    assert dremont._answer_indicator_level(value, high, medium, low) == level


def test_bad_values_raise_as_python_does():
    with pytest.raises(TypeError):
        dremont.render_answer_indicator_badges(card("0.9"), DEFAULTS)
    with pytest.raises(TypeError):
        dremont.render_answer_indicator_badges(card(None, "5"), DEFAULTS)
    with pytest.raises(KeyError):
        dremont.render_answer_indicator_badges(card(0.9), {"tokens_high": 1})
    with pytest.raises(ValueError):
        dremont.render_answer_indicator_badges(card(None, math.nan), DEFAULTS)
    # a thresholds mapping without the token keys is enough for a confidence-only card
    assert "🎯" in dremont.render_answer_indicator_badges(card(0.9), {k: v for k, v in DEFAULTS.items() if "conf" in k})


def settings(text):
    parser = configparser.ConfigParser(interpolation=None)
    parser.read_string(text)
    return parser


@pytest.mark.parametrize(
    "text, changed",
    [
        ("", {}),
        ("[nlp]\nanswer_confidence_high_threshold = high\n", {}),
        ("[nlp]\ntoken_savings_consumption_high_threshold = 10000.5\n", {}),
        ("[nlp]\nanswer_confidence_high_threshold = 0.9\ntoken_savings_consumption_medium_threshold = 500\n",
         {"confidence_high": 0.9, "tokens_medium": 500}),
        ("[nlp]\nanswer_confidence_low_threshold = 1\ntoken_savings_consumption_low_threshold = -5\n",
         {"confidence_low": 1.0, "tokens_low": -5}),
    ],
)
def test_thresholds_from_settings(text, changed):
    got = dremont._resolve_answer_indicator_thresholds(settings(text))
    assert list(got) == list(DEFAULTS) and got == {**DEFAULTS, **changed}
    assert [type(v) for v in got.values()] == [float, float, float, int, int, int]


def test_thresholds_without_a_settings_object():
    assert dremont._resolve_answer_indicator_thresholds(None) == DEFAULTS


def test_a_raised_medium_threshold_moves_the_token_boundary():
    th = dremont._resolve_answer_indicator_thresholds(
        settings("[nlp]\ntoken_savings_consumption_medium_threshold = 500\n"))
    assert "dw-indicator-nongreen" in dremont.render_answer_indicator_badges(card(None, 499), th)
    assert "dw-indicator-green" in dremont.render_answer_indicator_badges(card(None, 500), th)
