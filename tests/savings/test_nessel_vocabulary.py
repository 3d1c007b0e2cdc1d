"""The answering-method buckets, the series keys, the empty-state message and the money settings."""
from __future__ import annotations

import subprocess
import sys

import pytest

from nessel_support import log, nessel, nlp_settings, spanish  # noqa: F401  (fixtures)

BUCKETS = ("native", "detplan", "toolchain", "hybrid", "workflow", "direct_llm")


def test_buckets_are_built_from_the_stamping_deliverables_constants(nessel):
    import kestrum.modules.nlp.nlp_agentic_logic.nodrin as nodrin
    import kestrum.modules.nlp.nlp_agentic_logic.varrick as varrick

    assert nessel._BUCKET_ORDER == BUCKETS and isinstance(nessel._BUCKET_ORDER, tuple)
    assert list(nessel._BUCKET_KEY_TO_EXECUTION_MODE.items()) == [
        ("native", varrick.EXECUTION_MODE_NATIVE_NL_QUERY), ("detplan", nodrin.EXECUTION_MODE_FULL_DETERMINISTIC),
        ("toolchain", nodrin.EXECUTION_MODE_MERRIT), ("hybrid", nodrin.EXECUTION_MODE_AGENTIC_PLANNER_DETERMINISTIC),
        ("workflow", nodrin.EXECUTION_MODE_WORKFLOW_AGENT), ("direct_llm", nodrin.EXECUTION_MODE_DIRECT_LLM)]
    assert list(nessel._BUCKET_KEY_TO_EXECUTION_MODE.values()) == [
        "native_nl_query", "full_deterministic", "merrit", "agentic_planner_deterministic", "workflow_agent",
        "direct_llm"]
    assert nessel._BUCKET_COLORS["native"] == {"used_in": "#1677ff", "used_out": "#69b1ff", "saved_in": "#0958d9",
                                               "saved_out": "#91caff"}
    assert nessel._BUCKET_COLORS["direct_llm"]["saved_out"] == "#ffadd2"
    assert list(nessel._BUCKET_COLORS) == list(BUCKETS)
    assert list(nessel._CURRENCY_SYMBOLS) == ["USD", "EUR", "GBP", "JPY", "CNY", "CHF", "CAD", "AUD", "INR", "BRL",
                                              "MXN", "KRW"]


def test_series_keys(nessel):
    import nessel_reference as reference

    keys = nessel._series_keys()
    assert keys == reference.series_keys() and len(keys) == 26
    assert keys[:4] == ["used_native_in", "used_native_out", "saved_native_in", "saved_native_out"]
    assert keys[-6:] == ["used_direct_llm_in", "used_direct_llm_out", "saved_direct_llm_in", "saved_direct_llm_out",
                         "baseline_input_total", "baseline_output_total"]
    keys.append("x")
    assert len(nessel._series_keys()) == 26  # a new list at every call


@pytest.mark.parametrize("mode, key", [
    ("native_nl_query", "native"), ("merrit", "toolchain"), ("direct_llm", "direct_llm"), ("pandasai", None),
    ("Merrit", None), (" merrit", None), ("", None), (None, None), (float("nan"), None)])
def test_bucket_key_for_mode(nessel, mode, key):
    assert nessel._bucket_key_for_mode(mode) == key


@pytest.mark.parametrize("keys, rates, currency, symbol", [
    ({}, (5e-7, 1.5e-6), "USD", "$"),
    ({"estimate_monetary_value_currency": "  eur "}, (5e-7, 1.5e-6), "EUR", "€"),
    ({"estimate_monetary_value_currency": "chf"}, (5e-7, 1.5e-6), "CHF", "CHF "),
    ({"estimate_monetary_value_currency": "JPY"}, (5e-7, 1.5e-6), "JPY", "¥"),
    ({"estimate_monetary_value_currency": "cny"}, (5e-7, 1.5e-6), "CNY", "¥"),
    ({"estimate_monetary_value_currency": "SEK"}, (5e-7, 1.5e-6), "SEK", "SEK "),
    ({"estimate_monetary_value_currency": ""}, (5e-7, 1.5e-6), "USD", "$"),
    ({"estimate_monetary_value_per_input_token": "0", "estimate_monetary_value_per_output_token": "-2e-6"},
     (0.0, -2e-6), "USD", "$"),
    ({"estimate_monetary_value_per_input_token": "1e-6", "estimate_monetary_value_per_output_token": "2"},
     (1e-6, 2.0), "USD", "$"),
])
def test_money_settings(nessel, nlp_settings, log, keys, rates, currency, symbol):
    for key, value in keys.items():
        nlp_settings[key] = value
    got = nessel.get_monetary_rates()
    assert got == rates and all(type(r) is float for r in got)
    assert nessel.get_monetary_currency() == currency
    assert nessel.get_monetary_currency_symbol() == symbol
    assert log.calls == []


def test_one_bad_rate_gives_both_defaults_and_one_warning(nessel, nlp_settings, log):
    nlp_settings["estimate_monetary_value_per_input_token"] = "0.000002"
    nlp_settings["estimate_monetary_value_per_output_token"] = "cheap"
    assert nessel.get_monetary_rates() == (5e-7, 1.5e-6)
    assert len(log.calls) == 1 and log.calls[0][0] == 1
    assert log.texts()[0].startswith("⚠️ Could not read monetary rates, using defaults: ")
    assert "cheap" in log.texts()[0]


def test_unreadable_settings(nessel, log, monkeypatch):
    def broken():
        raise OSError("settings unreadable")

    monkeypatch.setattr(nessel, "dw_obtain_config", broken)
    assert nessel.get_monetary_rates() == (5e-7, 1.5e-6)
    assert nessel.get_monetary_currency() == "USD" and nessel.get_monetary_currency_symbol() == "$"
    assert log.texts() == ["⚠️ Could not read monetary rates, using defaults: settings unreadable"]


def test_the_host_settings_file_is_read_at_each_call(nessel, workdir):
    (workdir / "dw_config.ini").write_text("[nlp]\nestimate_monetary_value_currency =  eur \n"
                                           "estimate_monetary_value_per_input_token = 0.000001\n", encoding="utf-8")
    assert (nessel.get_monetary_currency(), nessel.get_monetary_currency_symbol()) == ("EUR", "€")
    assert nessel.get_monetary_rates() == (1e-6, 1.5e-6)
    (workdir / "dw_config.ini").write_text("[nlp]\nestimate_monetary_value_currency = chf\n", encoding="utf-8")
    assert nessel.get_monetary_currency_symbol() == "CHF "


def test_labels_follow_each_request_and_the_empty_message_stays(nessel, spanish):
    english = nessel._bucket_labels()
    assert list(english.items())[0] == ("native", "Native SVO/SRO")
    assert list(english) == list(BUCKETS)
    spanish("es")
    labels = nessel._bucket_labels()
    assert labels["native"] == "SVO/SRO nativo" and labels["toolchain"] == "Deterministic Tool-Chaining"
    assert nessel._EMPTY_MESSAGE == ("No executions with token-savings data yet across native, deterministic, "
                                     "hybrid, or workflow-agent answers.")
    spanish("en")
    assert nessel._bucket_labels() == english


def test_loading_binds_neighbours_and_imports_no_heavy_library(tmp_path):
    """A fresh interpreter: the module binds its neighbours' functions and its empty message is
    translated in the locale in force while it loads; pandas and Plotly wait, also for the empty state."""
    import json

    (tmp_path / "locales").mkdir()
    message = ("No executions with token-savings data yet across native, deterministic, hybrid, or "
               "workflow-agent answers.")
    (tmp_path / "locales" / "es.json").write_text(json.dumps({message: "Sin datos"}), encoding="utf-8")
    code = (
        "import sys\n"
        "from corvane_framework.utils import orrin\n"
        "orrin.set_request_locale('es')\n"
        "import kestrum.modules.nlp.nlp_agentic_logic.nessel as n\n"
        "import kestrum.modules.nlp.platform.tamberl as t, kestrum.modules.nlp.platform.orrin as o\n"
        "import kestrum.modules.nlp.nlp_agentic_logic.nodrin as nod\n"
        "import kestrum.modules.nlp.nlp_agentic_logic.varrick as var\n"
        "assert n.dw_log is t.dw_log and n.dw_obtain_config is t.dw_obtain_config and n._ is o._\n"
        "assert n.nodrin is nod and n.varrick is var\n"
        "orrin.set_request_locale('en')\n"
        "print(n._EMPTY_MESSAGE)\n"
        "empty = n._build_execution_overview_figure_html([], {}, {}, 'T', 'C', n._EMPTY_MESSAGE)\n"
        "assert empty.endswith('>Sin datos</div>'), empty\n"
        "heavy = [m for m in ('pandas', 'plotly') if m in sys.modules]\n"
        "print(heavy)\n"
        "print(n.build_execution_overview_chart_html.__doc__ is not None)\n")
    import os

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "Sin datos"
    assert lines[1] == "[]"  # neither at load nor for the empty state
