"""Confidence settings and the PandasAI and native heuristics."""
from __future__ import annotations

import types

import pandas as pd
import pytest

GETTERS = ["get_too_low_answering_confidence_threshold", "get_too_low_answering_confidence_retries",
           "get_zero_row_delegation_max_confidence", "get_llm_default_confidence", "get_pandasai_default_confidence"]


@pytest.fixture
def settings(workdir, calvet, monkeypatch):
    """Writes [nlp] settings into the working directory's dw_config.ini; the packaged file is
    replaced by an empty settings object so that only these keys count."""
    import configparser

    def write(**keys):
        parser = configparser.ConfigParser(interpolation=None)
        parser.add_section("nlp")
        for key, value in keys.items():
            parser.set("nlp", key, value)
        monkeypatch.setattr(calvet, "dw_obtain_config", lambda: parser)

    return write


@pytest.mark.parametrize("keys, expected", [
    ({}, [0.55, 1, 0.85, 0.6, 1.0]),
    ({"too_low_answering_confidence": "high", "too_low_answering_confidence_retries": "2.5"}, [0.55, 1, 0.85, 0.6, 1.0]),
    ({"too_low_answering_confidence": "1.5", "too_low_answering_confidence_retries": "-1",
      "llm_answer_default_confidence": "0.7", "pandasai_answer_default_confidence": "0.9"}, [1.5, -1, 0.85, 0.7, 0.9]),
    ({"zero_row_delegation_max_confidence": "  ", "answer_confidence_high_threshold": "0.9"}, [0.55, 1, 0.9, 0.6, 1.0]),
    ({"zero_row_delegation_max_confidence": "0.7"}, [0.55, 1, 0.7, 0.6, 1.0]),
    ({"zero_row_delegation_max_confidence": "1.5"}, [0.55, 1, 1.5, 0.6, 1.0]),
    ({"zero_row_delegation_max_confidence": "word", "answer_confidence_high_threshold": "0.9"}, [0.55, 1, 0.85, 0.6, 1.0]),
])
def test_settings_getters(calvet, settings, keys, expected, dw_log):
    settings(**keys)
    assert [getattr(calvet, name)() for name in GETTERS] == expected
    assert dw_log.calls == []


def test_getters_without_settings_give_their_defaults(calvet, monkeypatch):
    def broken():
        raise OSError("no settings")

    monkeypatch.setattr(calvet, "dw_obtain_config", broken)
    assert [getattr(calvet, name)() for name in GETTERS] == [0.55, 1, 0.85, 0.6, 1.0]


def test_packaged_settings_are_read_at_each_call(calvet, workdir):
    assert calvet.get_too_low_answering_confidence_threshold() == 0.55
    (workdir / "dw_config.ini").write_text("[nlp]\ntoo_low_answering_confidence = 0.3\n")
    assert calvet.get_too_low_answering_confidence_threshold() == 0.3


def response(type_=..., value=...):
    """A PandasAI response object with a type and/or a value."""
    fields = {}
    if type_ is not ...:
        fields["type"] = type_
    if value is not ...:
        fields["value"] = value
    return types.SimpleNamespace(**fields)


def smart(df):
    from pandasai import SmartDataframe

    return SmartDataframe(df)


def three():
    return pd.DataFrame({"a": [1, 2, 3]})


def empty():
    return pd.DataFrame({"a": []})


# Each case builds its result when it runs (SmartDataframe comes from the layer).
@pytest.mark.parametrize("make, expected", [
    (three, 0.95), (empty, 0.0),
    (lambda: smart(three()), 0.95), (lambda: smart(empty()), 0.0),
    (lambda: response("CHART"), 0.9), (lambda: response("error", 42), 0.0),
    (lambda: response("dataframe", empty()), 0.0), (lambda: response(value=smart(three())), 0.95),
    (lambda: response("number", 42), 0.92), (lambda: response("string", "text"), 0.8),
    (lambda: response("x", [1]), 0.9), (lambda: response("x", set()), 0.0),
    (lambda: response(None, None), 0.9), (lambda: response("x", True), 0.9),
    (lambda: 3.5, 0.92), (lambda: 7, 0.92), (lambda: 2j, 0.92), (lambda: True, 0.9), (lambda: False, 0.0),
    (lambda: None, 0.0), (lambda: "", 0.8), (lambda: "yes", 0.8), (lambda: (), 0.0), (lambda: (1,), 0.9),
    (lambda: [], 0.0), (lambda: [1], 0.9), (lambda: {1}, 0.9), (lambda: {}, 0.0), (lambda: {"a": 1}, 0.9),
])
def test_pandasai_tiers(calvet, make, expected):
    assert calvet.compute_pandasai_confidence(make()) == expected
    assert calvet.compute_pandasai_confidence(make(), {"answer": 1}) == expected


def test_smart_dataframe_without_to_df_is_no_frame(calvet, monkeypatch):
    import pandasai

    class Bare:
        pass

    monkeypatch.setattr(pandasai, "SmartDataframe", Bare)
    assert calvet.compute_pandasai_confidence(Bare()) == 0.0


@pytest.mark.parametrize("aggregate, entities, expected", [
    (0, [{"match_probability": 80}, {"match_probability": 0}], 0.4),
    (0, [{"match_probability": 150}], 1.0),
    (0, [{"match_probability": 80}, {}], 0.4),
    (0, None, 1.0), (65, None, 0.65), (65, [], 0.65), (250, None, 1.0), (-5, None, 1.0),
    (90, [{"match_probability": 0}], 0.0),
])
def test_native_confidence(calvet, aggregate, entities, expected):
    assert calvet.compute_native_svo_sro_confidence(aggregate, entities) == pytest.approx(expected)


def test_native_confidence_of_a_bad_entry_fails(calvet):
    with pytest.raises((TypeError, AttributeError)):
        calvet.compute_native_svo_sro_confidence(0, [5])


def parser_of(interpolation=None, defaults=None, subclass=False, allow_no_value=False, **keys):
    import configparser

    cls = type("OwnParser", (configparser.ConfigParser,), {}) if subclass else configparser.ConfigParser
    parser = cls(interpolation=interpolation, defaults=defaults, allow_no_value=allow_no_value)
    if keys.pop("no_section", False):
        return parser
    parser.add_section("nlp")
    for key, value in keys.items():
        parser.set("nlp", key, value)
    return parser


def basic():
    import configparser

    return configparser.BasicInterpolation()


def nlp_as_default_section(**defaults):
    import configparser

    return configparser.ConfigParser(interpolation=None, default_section="nlp", defaults=defaults)


# (label, the settings object); the two confidence reads of each, against the parser's own typed reads.
PARSERS = [
    ("plain values", lambda: parser_of(too_low_answering_confidence="0.4", too_low_answering_confidence_retries="3")),
    ("spaces and underscores", lambda: parser_of(too_low_answering_confidence=" 1_0.5 ",
                                                 too_low_answering_confidence_retries=" 1_2 ")),
    ("no such options", lambda: parser_of()),
    ("no such section", lambda: parser_of(no_section=True)),
    ("from the defaults", lambda: parser_of(defaults={"too_low_answering_confidence": "0.3",
                                                      "too_low_answering_confidence_retries": "0"})),
    ("not numbers", lambda: parser_of(too_low_answering_confidence="1e400x", too_low_answering_confidence_retries="0x10")),
    ("infinite and empty", lambda: parser_of(too_low_answering_confidence="inf", too_low_answering_confidence_retries="")),
    ("interpolated", lambda: parser_of(interpolation=basic(), too_low_answering_confidence="%(x)s", x="0.25",
                                       too_low_answering_confidence_retries="2%%")),
    ("a parser of its own class", lambda: parser_of(subclass=True, too_low_answering_confidence="0.2",
                                                   too_low_answering_confidence_retries="4")),
    ("an option without a value", lambda: parser_of(allow_no_value=True, too_low_answering_confidence=None,
                                                    too_low_answering_confidence_retries=None)),
    ("nlp as the default section", lambda: nlp_as_default_section(too_low_answering_confidence="0.35")),
]


def own_read(read, fallback):
    try:
        return read()
    except Exception:
        return fallback


@pytest.mark.parametrize("label,make", PARSERS, ids=[c[0] for c in PARSERS])
def test_confidence_reads_are_the_parsers_typed_reads(calvet, monkeypatch, label, make):
    parser = make()
    monkeypatch.setattr(calvet, "dw_obtain_config", lambda: parser)
    expected = (own_read(lambda: parser.getfloat("nlp", "too_low_answering_confidence", fallback=0.55), 0.55),
                own_read(lambda: parser.getint("nlp", "too_low_answering_confidence_retries", fallback=1), 1))
    got = (calvet.get_too_low_answering_confidence_threshold(), calvet.get_too_low_answering_confidence_retries())
    assert got == expected and [type(v) for v in got] == [type(v) for v in expected]


def test_confidence_reads_follow_a_replaced_parser_function(calvet, monkeypatch):
    import configparser

    parser = parser_of(too_low_answering_confidence="0.4", too_low_answering_confidence_retries="3")
    monkeypatch.setattr(calvet, "dw_obtain_config", lambda: parser)
    monkeypatch.setattr(parser, "optionxform", lambda option: option.upper())  # no option is found now
    assert (calvet.get_too_low_answering_confidence_threshold(), calvet.get_too_low_answering_confidence_retries()) == (0.55, 1)
    monkeypatch.undo()
    monkeypatch.setattr(calvet, "dw_obtain_config", lambda: parser)
    monkeypatch.setattr(configparser.RawConfigParser, "get", lambda self, *a, **k: "0.125")
    assert calvet.get_too_low_answering_confidence_threshold() == 0.125
