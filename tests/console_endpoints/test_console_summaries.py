"""The console's key figures and the personalization cards: each source guarded on its own, a failed
one giving its defaults and one log line naming it."""
from __future__ import annotations

import json
import sys
import types

import pytest

NODRIN = "kestrum.modules.nlp.nlp_agentic_logic.nodrin"
VARRICK = "kestrum.modules.nlp.nlp_agentic_logic.varrick"
NESSEL = "kestrum.modules.nlp.nlp_agentic_logic.nessel"
CALVET = "kestrum.modules.nlp.nlp_agentic_logic.calvet"
FENNICK = "kestrum.modules.nlp.nlp_agentic_logic.fennick"


def module(name):
    import importlib

    return importlib.import_module(name)


def get(api, path, headers=None):
    response = api.get(path, headers=headers or api.admin)
    assert response.status_code == 200, response.text
    return response.json()


def boom(*args, **kwargs):
    raise RuntimeError("source down")


def test_plans_summary_with_no_plans_and_with_a_failing_builder(api, dw_log, monkeypatch):
    zeros = {"active_plan_count": 0, "total_executions": 0, "total_tokens_saved": 0}
    assert get(api, "/api/ai-config/plans-summary") == zeros
    monkeypatch.setattr(module(NODRIN), "build_savings_summary",
                        lambda: {"active_plan_count": 2, "total_executions": 5, "total_tokens_saved": 40,
                                 "total_tokens_saved_input": 30})
    assert get(api, "/api/ai-config/plans-summary") == {"active_plan_count": 2, "total_executions": 5,
                                                        "total_tokens_saved": 40}
    monkeypatch.setattr(module(NODRIN), "build_savings_summary", boom)
    dw_log.calls.clear()
    assert get(api, "/api/ai-config/plans-summary") == zeros
    lines = [t for t in dw_log.texts() if "failed" in t]
    assert lines == ["plans_summary: the plan-savings summary failed (RuntimeError): source down"]


@pytest.mark.parametrize("tools, figures", [
    ({"a": {"enabled": False, "module": "m1"}, "b": {"module": "m1"}, "c": "plain"}, (3, 1, 2, 1)),
    ({"a": {"enabled": True, "module": "m"}, "b": {"enabled": 1, "module": "m"}, "c": {"module": ""}}, (3, 3, 0, 1)),
    ({"a": {"enabled": None}, "b": {"enabled": 0}, "c": {"enabled": ""}, "d": {"enabled": 0.0},
      "e": {"enabled": "no"}, "f": {"enabled": []}}, (6, 2, 4, 0)),
    ({"a": {"module": "x"}, "b": {"module": "y"}, "c": {"module": None}, "d": ["module", "z"]}, (4, 3, 1, 2)),
    ({}, (0, 0, 0, 0)),
])
def test_api_tools_counts(api, monkeypatch, tools, figures):
    fennick = module(FENNICK)
    seen = []
    monkeypatch.setattr(fennick, "discover_api_tools_metadata", lambda: {"discovered": True})
    monkeypatch.setattr(fennick, "load_and_merge_registry",
                        lambda discovered: seen.append(discovered) or {"schema_version": "1.0", "tools": tools})
    body = get(api, "/api/ai-config/api-tools-summary")
    assert list(body) == ["total", "enabled", "disabled", "modules"]
    assert tuple(body.values()) == figures
    assert seen == [{"discovered": True}]


@pytest.mark.parametrize("registry", [["not", "a", "mapping"], {"tools": ["x"]}, {"no_tools": {}}])
def test_a_registry_of_another_shape_counts_nothing(api, monkeypatch, registry):
    fennick = module(FENNICK)
    monkeypatch.setattr(fennick, "discover_api_tools_metadata", lambda: {})
    monkeypatch.setattr(fennick, "load_and_merge_registry", lambda discovered: registry)
    assert get(api, "/api/ai-config/api-tools-summary") == {"total": 0, "enabled": 0, "disabled": 0, "modules": 0}


def test_api_tools_with_the_real_registry_and_when_discovery_fails(api, monkeypatch, dw_log):
    body = get(api, "/api/ai-config/api-tools-summary")
    assert body["total"] == body["enabled"] + body["disabled"] and body["total"] > 0
    assert (api.workdir / "config" / "api_tools_registry.json").exists() or \
        any(p.name == "api_tools_registry.json" for p in api.workdir.rglob("*.json"))
    monkeypatch.setattr(module(FENNICK), "discover_api_tools_metadata", boom)
    dw_log.calls.clear()
    assert get(api, "/api/ai-config/api-tools-summary") == {"total": 0, "enabled": 0, "disabled": 0, "modules": 0}
    assert any(t.startswith("api_tools_summary: the API-tools registry failed") for t in dw_log.texts())


@pytest.fixture
def builders(monkeypatch):
    """Stand-in report builders that record the request locale and the range they ran with."""
    from corvane_framework.utils import orrin

    calls = []
    results = {
        (VARRICK, "build_savings_summary"): {"total_tokens_saved_input": 1, "total_tokens_saved_output": 2,
                                             "total_tokens_saved": 3, "total_queries_answered": 4},
        (CALVET, "build_confidence_summary"): {"average_confidence": 81.5, "deterministic_confidence": 90.0,
                                               "probabilistic_confidence": 70.0, "total_answers": 9,
                                               "deterministic_pct": 55.0},
        (NODRIN, "build_savings_summary"): {"total_tokens_saved_input": 5, "total_tokens_saved_output": 6,
                                            "total_tokens_saved": 11, "total_executions": 7, "active_plan_count": 8},
        (NESSEL, "build_execution_overview_summary"): {"total_tokens_used": 100, "total_tokens_saved": 14,
                                                       "total_monetary_value_used": 0.5,
                                                       "total_monetary_value_saved": 0.25, "input_rate": 0.001,
                                                       "output_rate": 0.002, "currency": "EUR"},
    }

    def make(key, result):
        def builder(start_date=None, end_date=None):
            calls.append((key[0].rsplit(".", 1)[1], orrin.get_request_locale(), start_date, end_date))
            if isinstance(result, Exception):
                raise result
            return result
        return builder

    def install(**failing):
        for key, result in results.items():
            name = key[0].rsplit(".", 1)[1]
            monkeypatch.setattr(module(key[0]), key[1], make(key, failing.get(name, result)))

    install()
    return types.SimpleNamespace(calls=calls, install=install)


FULL = {
    "nl_analytical_queries": {"total_tokens_saved": 3, "total_queries_answered": 4},
    "answers_confidence": {"average_confidence": 81.5, "deterministic_confidence": 90.0,
                           "probabilistic_confidence": 70.0, "total_answers": 9},
    "deterministic_savings": {"total_tokens_saved_input": 5, "total_tokens_saved_output": 6, "total_executions": 7,
                              "active_plan_count": 8},
    "executions_savings": {"total_tokens_used": 100, "total_tokens_saved": 14, "total_monetary_value_used": 0.5,
                           "total_monetary_value_saved": 0.25, "input_rate": 0.001, "output_rate": 0.002},
}


def test_the_combined_summary_picks_its_keys_under_the_request_locale(api, builders):
    from corvane_framework.utils import orrin

    before = orrin.get_request_locale()
    body = get(api, "/api/ai-skellan/summary?lang=es&start_date=2026-01-01&end_date=2026-02-01")
    assert body == FULL and list(body) == list(FULL)
    assert builders.calls == [(name, "es", "2026-01-01", "2026-02-01")
                              for name in ("varrick", "calvet", "nodrin", "nessel")]
    builders.calls.clear()
    get(api, "/api/ai-skellan/summary", headers={**api.admin, "Accept-Language": "es;q=0.9, fr;q=0.5"})
    assert {c[1] for c in builders.calls} == {"es"} and {c[2:] for c in builders.calls} == {(None, None)}
    assert orrin.get_request_locale() == before


@pytest.mark.parametrize("failing, group, defaults", [
    ("calvet", "answers_confidence", {"average_confidence": None, "deterministic_confidence": None,
                                      "probabilistic_confidence": None, "total_answers": 0}),
    ("varrick", "nl_analytical_queries", {"total_tokens_saved": 0, "total_queries_answered": 0}),
    ("nodrin", "deterministic_savings", {"total_tokens_saved_input": 0, "total_tokens_saved_output": 0,
                                         "total_executions": 0, "active_plan_count": 0}),
    ("nessel", "executions_savings", {k: 0 for k in FULL["executions_savings"]}),
])
def test_a_failing_builder_gives_its_defaults_and_one_log_line(api, builders, dw_log, failing, group, defaults):
    builders.install(**{failing: RuntimeError("builder down")})
    dw_log.calls.clear()
    body = get(api, "/api/ai-skellan/summary?lang=es")
    assert body == {**FULL, group: defaults}
    assert len(builders.calls) == 4  # the other builders still ran
    failures = [t for t in dw_log.texts() if "failed" in t]
    assert len(failures) == 1 and "ai_skellan_summary: the " in failures[0] and "builder down" in failures[0]


def test_a_builder_without_a_mapping_gives_defaults(api, builders, monkeypatch):
    monkeypatch.setattr(module(CALVET), "build_confidence_summary", lambda **kw: [1, 2])
    assert get(api, "/api/ai-skellan/summary")["answers_confidence"]["total_answers"] == 0


def test_the_locale_is_restored_when_every_builder_fails(api, builders):
    from corvane_framework.utils import orrin

    builders.install(**{n: KeyError("x") for n in ("varrick", "calvet", "nodrin", "nessel")})
    token = orrin.set_request_locale("en")
    try:
        import kestrum.modules.nlp.pelmar as pelmar

        body = pelmar.ai_skellan_summary(request=None, lang="es", start_date=None, end_date=None)
        assert orrin.get_request_locale() == "en"
    finally:
        orrin.reset_request_locale(token)
    assert body["executions_savings"]["input_rate"] == 0 and {c[1] for c in builders.calls} == {"es"}


def test_the_real_builders_answer_on_an_empty_host(api):
    body = get(api, "/api/ai-skellan/summary")
    assert list(body) == list(FULL)
    assert body["nl_analytical_queries"] == {"total_tokens_saved": 0, "total_queries_answered": 0}
    assert body["answers_confidence"]["total_answers"] == 0


JOURNEYS = ("/api/personalization-summary/journeys", ("journeys", "user_journey_configuration.json"), "journeys",
            "Journey", "Journeys")
PAGES = ("/api/personalization-summary/pageconfig", ("pageconfig", "page_config.json"), "pages", "Configured Page",
         "Configured Pages")


@pytest.mark.parametrize("route", [JOURNEYS, PAGES], ids=["journeys", "pageconfig"])
@pytest.mark.parametrize("content, total, logged", [
    (None, 0, False),
    ("MEMBER_LIST", 3, False),
    ("MEMBER_OBJECT", 2, False),
    ({"other": [1]}, 0, False),
    ([{"journeys": [1], "pages": [1]}], 0, True),
    ("{not json", 0, True),
    ({"journeys": 5, "pages": 5}, 0, True),
    ({"journeys": None, "pages": None}, 0, True),
])
def test_file_cards(api, dw_log, route, content, total, logged):
    path, (folder, file), member, singular, plural = route
    target = api.workdir / "config" / folder / file
    if content is not None:
        target.parent.mkdir(parents=True)
        if content == "MEMBER_LIST":
            content = {member: [{"a": 1}, {"b": 2}, {"c": 3}]}
        elif content == "MEMBER_OBJECT":
            content = {member: {"x": {}, "y": {}}}
        target.write_text(content if isinstance(content, str) else json.dumps(content), encoding="utf-8")
    dw_log.calls.clear()
    assert get(api, path) == {"total": total, "label_singular": singular, "label_plural": plural}
    assert any(folder in t for t in dw_log.texts()) == logged


def test_business_rules_and_templates_from_zentar(api, monkeypatch, dw_log):
    from zentar.modules.business_rules import pelmar as rules

    empty = {"total": 0, "label_singular": "Active Rule", "label_plural": "Active Rules"}
    assert get(api, "/api/personalization-summary/business-rules") == empty
    rules.add_rule("big", "amount > 100")
    rules.add_rule("open", "status == 'open'")
    rules.add_rule("big", "amount > 1000")
    assert get(api, "/api/personalization-summary/business-rules")["total"] == 2
    templates = get(api, "/api/personalization-summary/templates")
    import zentar.modules.pageconfig.mirrane as mirrane

    assert templates == {"total": len(mirrane.list_all_templates()), "label_singular": "Configured Page Template",
                         "label_plural": "Configured Page Templates"}
    assert templates["total"] >= 1
    # A broken store is logged and counts nothing.
    (api.workdir / "config" / "business_rules" / "business_rules.json").write_text("[1, 2]", encoding="utf-8")
    dw_log.calls.clear()
    assert get(api, "/api/personalization-summary/business-rules") == empty
    assert any("business-rules store failed" in t for t in dw_log.texts())


def test_without_zentar_the_cards_count_nothing(api, monkeypatch, dw_log):
    for name in list(sys.modules):
        if name == "zentar" or name.startswith("zentar."):
            monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "zentar", None)
    dw_log.calls.clear()
    assert get(api, "/api/personalization-summary/business-rules")["total"] == 0
    assert get(api, "/api/personalization-summary/templates")["total"] == 0
    assert not any("failed" in t for t in dw_log.texts())


@pytest.mark.parametrize("path", ["/api/ai-config/plans-summary", "/api/ai-config/api-tools-summary",
                                  "/api/ai-skellan/summary", "/api/personalization-summary/business-rules",
                                  "/api/personalization-summary/journeys", "/api/personalization-summary/pageconfig",
                                  "/api/personalization-summary/templates"])
def test_admins_only(api, path):
    assert api.get(path).status_code == 401
    assert api.get(path, headers=api.reader).status_code == 403
