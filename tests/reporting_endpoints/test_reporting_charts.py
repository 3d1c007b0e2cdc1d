"""The reporting chart and KPI summary routes over the real savings and confidence builders: answers,
the date range handed on, the request locale and its restoration, and the 500 details."""
from __future__ import annotations

import json

import pytest

from reporting_support import REPORTS, builder_module

CHARTS = [r for r in REPORTS if r[4] == "chart"]
SUMMARIES = [r for r in REPORTS if r[4] == "summary"]

SUMMARY_KEYS = {
    "executions_savings_summary": ["total_tokens_used", "total_tokens_saved", "total_monetary_value_used",
                                   "total_monetary_value_saved", "input_rate", "output_rate", "currency"],
    "deterministic_plans_savings_summary": ["total_tokens_saved_input", "total_tokens_saved_output",
                                            "total_tokens_saved", "active_plan_count", "total_executions"],
    "nl_analytical_queries_savings_summary": ["total_tokens_saved", "total_tokens_saved_input",
                                              "total_tokens_saved_output", "total_queries_answered"],
    "nl_answers_confidence_summary": ["average_confidence", "deterministic_confidence", "probabilistic_confidence",
                                      "total_answers", "deterministic_pct"],
    "deterministic_plans_confidence_summary": ["average_confidence", "deterministic_confidence",
                                               "probabilistic_confidence", "total_answers"],
}


class Recorder:
    """Stands in for a builder: keeps each call's arguments and the locale in force, then answers or raises."""

    def __init__(self, result=None, error=None):
        self.calls = []
        self.result = "<div>stand-in chart</div>" if result is None else result
        self.error = error

    def __call__(self, *args, **kwargs):
        from corvane_framework.utils import orrin

        self.calls.append((args, kwargs, orrin.request_locale.get()))
        if self.error is not None:
            raise self.error
        return self.result


def stand_in(monkeypatch, report, **kw):
    recorder = Recorder(**kw)
    monkeypatch.setattr(builder_module(report[2]), report[3], recorder)
    return recorder


@pytest.mark.parametrize("report", CHARTS, ids=[r[0] for r in CHARTS])
def test_chart_routes_answer_the_builders_own_offline_chart(client, report):
    response = client.get("/api" + report[1], headers=client.admin)
    assert response.status_code == 200
    body = response.json()
    assert list(body) == ["chart_html"]
    html = body["chart_html"]
    assert '<script src="/ext/kestrum/plotly.min.js"' in html or "/ext/kestrum/plotly.min.js" in html
    assert "Plotly.newPlot" in html
    assert "cdn.plot.ly" not in html and "cdn.jsdelivr" not in html


@pytest.mark.parametrize("report", REPORTS, ids=[r[0] for r in REPORTS])
def test_the_builders_result_is_the_answer_unchanged(client, monkeypatch, report):
    result = "<div>empty</div>" if report[4] == "chart" else {"z": 1, "a": 2.5, "m": "EUR"}
    stand_in(monkeypatch, report, result=result)
    response = client.get("/api" + report[1], headers=client.admin)
    assert response.status_code == 200
    if report[4] == "chart":
        assert response.json() == {"chart_html": result}
    else:
        assert list(json.loads(response.text).items()) == list(result.items())


@pytest.mark.parametrize("report", SUMMARIES, ids=[r[0] for r in SUMMARIES])
def test_summary_routes_answer_the_builders_mapping_in_its_order(client, report):
    response = client.get("/api" + report[1], headers=client.admin)
    assert response.status_code == 200
    expected = getattr(builder_module(report[2]), report[3])(start_date=None, end_date=None)
    got = json.loads(response.text)  # object order as sent
    assert list(got) == SUMMARY_KEYS[report[0]] == list(expected)
    assert got == expected


def test_the_two_savings_summaries_come_from_their_own_deliverables(client):
    plans = client.get("/api/deterministic-plans-savings-summary", headers=client.admin).json()
    native = client.get("/api/nl-analytical-queries-savings-summary", headers=client.admin).json()
    assert plans["total_executions"] == 2 and plans["total_tokens_saved"] > 0
    assert native["total_queries_answered"] == 2


@pytest.mark.parametrize("query, start, end", [
    ("", None, None),
    ("?start_date=&end_date=", "", ""),
    ("?start_date=2025-03-01", "2025-03-01", None),
    ("?end_date=2025-01-31&start_date=2025-03-01", "2025-03-01", "2025-01-31"),
    ("?start_date=not-a-date&end_date=2025-13-45", "not-a-date", "2025-13-45"),
    ("?start_date=%20%C3%A9%20", " é ", None),
])
def test_dates_reach_every_builder_by_keyword_as_received(client, monkeypatch, query, start, end):
    recorders = [stand_in(monkeypatch, r) for r in REPORTS]
    for report in REPORTS:
        assert client.get("/api" + report[1] + query, headers=client.admin).status_code == 200
    for recorder in recorders:
        assert recorder.calls == [((), {"start_date": start, "end_date": end}, None)]


@pytest.mark.parametrize("query, executions, answers", [
    ("", 2, 3),
    ("?start_date=2025-03-01", 1, 2),
    ("?end_date=2025-03-01", 1, 1),
    ("?start_date=2025-03-31&end_date=2025-03-31", 0, 1),   # the whole end day counts
    ("?start_date=2025-04-01&end_date=2025-01-01", 0, 0),   # an empty range
    ("?start_date=garbage&end_date=2025-01-31", 1, 1),      # a bound that is no date is ignored
])
def test_the_range_filters_the_real_summaries(client, query, executions, answers):
    plans = client.get("/api/deterministic-plans-savings-summary" + query, headers=client.admin).json()
    confidence = client.get("/api/nl-answers-confidence-summary" + query, headers=client.admin).json()
    assert plans["total_executions"] == executions
    assert confidence["total_answers"] == answers
    if answers == 0:
        assert set(confidence.values()) == {0}


@pytest.fixture
def spanish(workdir):
    """A host catalogue ./locales/es.json translating the texts the savings and confidence charts use."""
    (workdir / "locales").mkdir()
    (workdir / "locales" / "es.json").write_text(json.dumps({
        "Tokens": "Fichas-ES", "Confidence probability": "Probabilidad-ES"}, ensure_ascii=False), encoding="utf-8")
    return workdir


@pytest.mark.parametrize("query, headers, spanish_text", [
    ("?lang=es", {}, True),
    ("?lang=es", {"Accept-Language": "en"}, True),
    ("?lang=en", {"Accept-Language": "es"}, False),
    ("?lang=", {"Accept-Language": "es-ES,es;q=0.9"}, True),   # an empty lang falls to the header
    ("", {"Accept-Language": "es"}, True),
    ("?lang=", {}, False),
])
def test_chart_texts_come_in_the_pages_language(client, spanish, query, headers, spanish_text):
    for path, text in [("/api/deterministic-plans-savings-chart", "Fichas-ES"),
                       ("/api/nl-answers-confidence-by-month-chart", "Probabilidad-ES")]:
        response = client.get(path + query, headers={**client.admin, **headers})
        assert response.status_code == 200
        assert (text in response.json()["chart_html"]) is spanish_text, path


@pytest.mark.parametrize("lang, accept, in_force", [
    ("es", "fr", "es"),
    ("", "fr-CH, fr;q=0.9", "fr-ch"),
    (None, None, None),
    ("", "", None),
])
def test_the_locale_is_in_force_while_building_and_restored_after(client, monkeypatch, lang, accept, in_force):
    from starlette.requests import Request

    from corvane_framework.utils import orrin
    from kestrum.modules.nlp import pelmar

    headers = [] if accept is None else [(b"accept-language", accept.encode())]
    request = Request({"type": "http", "method": "GET", "path": "/", "headers": headers, "query_string": b""})
    for error in (None, RuntimeError("boom")):
        recorder = stand_in(monkeypatch, REPORTS[0], error=error)
        token = orrin.set_request_locale("de")
        try:
            if error is None:
                assert pelmar.deterministic_plans_savings_chart(request=request, lang=lang, start_date=None,
                                                               end_date=None) == {"chart_html": recorder.result}
            else:
                with pytest.raises(Exception) as raised:
                    pelmar.deterministic_plans_savings_chart(request=request, lang=lang, start_date=None,
                                                            end_date=None)
                assert raised.value.status_code == 500
            assert recorder.calls[0][2] == in_force
            assert orrin.request_locale.get() == "de"
        finally:
            orrin.reset_request_locale(token)


def test_an_interruption_passes_through_after_the_reset(client, monkeypatch):
    from corvane_framework.utils import orrin
    from kestrum.modules.nlp import pelmar

    class Stop(BaseException):
        pass

    recorder = stand_in(monkeypatch, SUMMARIES[0], error=Stop())
    token = orrin.set_request_locale("de")
    try:
        with pytest.raises(Stop):
            pelmar.executions_savings_summary(request=None, lang="es", start_date=None, end_date=None)
        assert recorder.calls[0][2] == "es" and orrin.request_locale.get() == "de"
    finally:
        orrin.reset_request_locale(token)


@pytest.mark.parametrize("report", [REPORTS[0], REPORTS[6], REPORTS[15], REPORTS[18], REPORTS[19]],
                         ids=lambda r: r[0])
@pytest.mark.parametrize("error, text", [
    (RuntimeError("no plotly today"), "no plotly today"),
    (ValueError(""), ""),
    (KeyError("start"), "'start'"),
])
def test_a_builder_failure_is_a_500_naming_what_could_not_be_built(client, monkeypatch, report, error, text):
    stand_in(monkeypatch, report, error=error)
    response = client.get("/api" + report[1] + "?lang=es", headers=client.admin)
    assert response.status_code == 500
    assert response.json() == {"detail": report[5] + text}


def test_an_http_error_of_a_builder_becomes_the_500_too(client, monkeypatch):
    from fastapi import HTTPException

    error = HTTPException(status_code=404, detail="gone")
    stand_in(monkeypatch, REPORTS[16], error=error)
    response = client.get("/api/nl-answers-confidence-summary", headers=client.admin)
    assert response.status_code == 500
    assert response.json() == {"detail": "Could not build confidence summary: " + str(error)}


def test_a_failure_resolving_the_locale_is_the_frameworks_own(client, monkeypatch):
    from kestrum.modules.nlp import pelmar

    resets = []
    real_reset = pelmar.reset_request_locale

    def failing_resolve(lang, request):
        raise RuntimeError("no locale")

    monkeypatch.setattr(pelmar, "reset_request_locale", lambda token: resets.append(token) or real_reset(token))
    monkeypatch.setattr(pelmar, "_resolve_request_locale", failing_resolve)
    recorder = stand_in(monkeypatch, REPORTS[0])
    with pytest.raises(RuntimeError, match="no locale"):
        pelmar.deterministic_plans_savings_chart(request=None, lang="es", start_date=None, end_date=None)
    assert recorder.calls == [] and resets == []
    response = client.get("/api/deterministic-plans-savings-chart", headers=client.admin)
    assert response.status_code == 500 and "Could not build" not in response.text


def test_a_failing_reset_after_a_good_build_replaces_the_answer(client, monkeypatch):
    from kestrum.modules.nlp import pelmar

    real_reset = pelmar.reset_request_locale
    stand_in(monkeypatch, REPORTS[0])

    def failing_reset(token):
        real_reset(token)
        raise RuntimeError("cannot reset")

    monkeypatch.setattr(pelmar, "reset_request_locale", failing_reset)
    with pytest.raises(RuntimeError, match="cannot reset"):
        pelmar.deterministic_plans_savings_chart(request=None, lang="es", start_date=None, end_date=None)


def test_every_request_builds_again(client, monkeypatch):
    recorder = stand_in(monkeypatch, REPORTS[9])
    for _ in range(3):
        client.get("/api/nl-answers-confidence-by-month-chart", headers=client.admin)
    assert len(recorder.calls) == 3


def test_a_plan_key_path_never_reaches_the_reporting_routes(client, monkeypatch):
    recorder = stand_in(monkeypatch, REPORTS[0])
    client.get("/api/deterministic-plans/savings-chart", headers=client.admin)
    assert recorder.calls == []
