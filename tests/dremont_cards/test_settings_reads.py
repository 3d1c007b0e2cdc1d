"""The card settings (badge thresholds, back of cards) read from the parser's sections directly
give what the parser's own typed reads give: on a table of settings texts and of parsers that
read differently (their own option names, interpolation, defaults, replaced reads, boolean words)."""
from __future__ import annotations

import configparser

import pytest

import kestrum.modules.nlp.platform.dremont as dremont

from . import reference
from .conftest import Sentence


class OwnNames(configparser.ConfigParser):
    def optionxform(self, optionstr):
        return optionstr


def plain(text):
    parser = configparser.ConfigParser(interpolation=None)
    parser.read_string(text)
    return parser


def interpolating(text):
    parser = configparser.ConfigParser(defaults={"base": "0.6"})
    parser.read_string(text)
    return parser


def own_names(text):
    parser = OwnNames(interpolation=None)
    parser.read_string(text)
    return parser


def replaced_reads(text):
    parser = plain(text)
    parser.getfloat = lambda section, option, **kw: 0.25
    parser.getint = lambda section, option, **kw: 7
    parser.getboolean = lambda section, option, **kw: False
    return parser


def own_words(text):
    parser = plain(text)
    parser.BOOLEAN_STATES = {"maybe": False, "si": True}
    return parser


def nlp_as_default_section(text):
    parser = configparser.ConfigParser(interpolation=None, default_section="nlp")
    parser.read_string(text.replace("[nlp]", "[other]"))
    return parser


def with_defaults(text):
    parser = configparser.ConfigParser(interpolation=None, allow_no_value=True,
                                       defaults={"answer_confidence_low_threshold": "0.1",
                                                 "show_back_of_cards": "off"})
    parser.read_string(text)
    return parser


PARSERS = [plain, interpolating, own_names, replaced_reads, own_words, nlp_as_default_section, with_defaults]

TEXTS = [
    "",
    "[nlp]\n",
    "[nlp]\nanswer_confidence_high_threshold = 0.9\ntoken_savings_consumption_medium_threshold = 500\n",
    "[nlp]\nanswer_confidence_medium_threshold = high\ntoken_savings_consumption_high_threshold = 10000.5\n",
    "[nlp]\nanswer_confidence_low_threshold\ntoken_savings_consumption_low_threshold = -5\n",
    "[nlp]\nanswer_confidence_high_threshold = %(base)s\ntoken_savings_consumption_low_threshold = 1_000\n",
    "[nlp]\nANSWER_CONFIDENCE_HIGH_THRESHOLD = 0.95\n[views]\nshow_back_of_cards = No\n",
    "[views]\nshow_back_of_cards = false\n",
    "[views]\nshow_back_of_cards = maybe\n",
    "[views]\nshow_back_of_cards = si\n",
    "[views]\nshow_back_of_cards\n",
    "[views]\nother = 1\n",
]


def library_read(call):
    try:
        return ("value", call())
    except Exception as error:  # noqa: BLE001 - the outcome compared is the exception's type
        return ("raises", type(error))


def parser_of(make, text):
    try:
        return make(text)
    except configparser.Error:
        return None


# Only the pairs whose parser reads the text (a parser without allow_no_value refuses a bare option).
READ_PAIRS = [pytest.param(make, text, id=f"{make.__name__}-{i}")
              for make in PARSERS for i, text in enumerate(TEXTS) if parser_of(make, text) is not None]


@pytest.mark.parametrize("make, text", READ_PAIRS)
def test_thresholds_are_those_of_the_parsers_reads(make, text):
    parser = make(text)
    got = dremont._resolve_answer_indicator_thresholds(parser)
    expected = reference.thresholds(parser)
    assert got == expected
    assert [type(v) for v in got.values()] == [type(v) for v in expected.values()]


@pytest.mark.parametrize("make, text", READ_PAIRS)
def test_back_of_cards_is_the_parsers_boolean_read(make, text, settings):
    parser = make(text)
    settings.parser = parser
    views = []
    dremont.dw_append_view_content(views, sentence_ask_text="Ask", element_to_render_as_view="<p>answer</p>",
                                   element_support_content="<p>Rows: 7</p>", row_column=[1, 1])
    expected = library_read(lambda: parser.getboolean("views", "show_back_of_cards", fallback=True))
    got = library_read(lambda: "Rows: 7" in dremont.dw_render_views(None, Sentence(), views))
    assert got == expected


def test_a_changed_parser_is_read_again():
    parser = plain("[nlp]\nanswer_confidence_high_threshold = 0.9\n")
    assert dremont._resolve_answer_indicator_thresholds(parser)["confidence_high"] == 0.9
    parser.set("nlp", "answer_confidence_high_threshold", "0.95")
    parser["nlp"]["token_savings_consumption_high_threshold"] = "12"
    got = dremont._resolve_answer_indicator_thresholds(parser)
    assert got["confidence_high"] == 0.95 and got["tokens_high"] == 12
    parser.remove_section("nlp")
    assert dremont._resolve_answer_indicator_thresholds(parser) == reference.thresholds(parser)


def test_a_replaced_library_read_is_honoured(monkeypatch):
    parser = plain("[nlp]\nanswer_confidence_high_threshold = 0.9\n")
    monkeypatch.setattr(configparser.RawConfigParser, "getfloat", lambda self, section, option, **kw: 0.5)
    assert dremont._resolve_answer_indicator_thresholds(parser)["confidence_high"] == 0.5
    monkeypatch.undo()
    monkeypatch.setattr(configparser.RawConfigParser, "_unify_values",
                        lambda self, section, vars: {"answer_confidence_high_threshold": "0.3"})
    assert dremont._resolve_answer_indicator_thresholds(parser)["confidence_high"] == 0.3
