"""The suggestion locale, the timed LLM hop, LLM and documents access, the category budget and method shares."""
import sys
import threading
import time
import types

import pytest

from fake_llm import Reply, chat_completion
from suggestions_support import write_settings


@pytest.mark.parametrize("given, resolved", [
    ("es", "es"), ("ES", "es"), ("es-MX", "es"), ("ES-419", "es"), ("es_AR", "es"), ("  es  ", "es"),
    (" en_US ", "en"), ("pt-BR", "en"), ("fr", "en"), ("english", "en"), ("e", "en"), (None, "en"), ("", "en"),
    ("espanol", "es"),
])
def test_locale_resolution(kelvane, given, resolved):
    assert kelvane._resolve_suggestion_locale(given) == resolved


@pytest.mark.parametrize("value, limit", [
    (None, 25.0), ("2.5", 2.5), ("abc", 25.0), ("", 25.0), ("nan", 25.0), ("inf", 25.0), ("0", 0.0), ("-1", -1.0),
])
def test_time_limit_setting(kelvane, workdir, value, limit):
    write_settings(workdir, {} if value is None else {"kelvane_llm_timeout_seconds": value}, llm=False)
    assert kelvane._llm_timeout_seconds() == limit


def test_timed_hop_returns_raises_and_times_out(kelvane, workdir):
    write_settings(workdir, {"kelvane_llm_timeout_seconds": "0.2"}, llm=False)
    seen = {}

    def work():
        seen["thread"] = threading.current_thread()
        return None

    assert kelvane._run_with_timeout(work, "probe") is None
    assert seen["thread"].name == "kelvane-probe" and seen["thread"].daemon

    class Boom(ValueError):
        pass

    with pytest.raises(Boom, match="^bad value$"):
        kelvane._run_with_timeout(lambda: (_ for _ in ()).throw(Boom("bad value")), "LLM call")
    release = threading.Event()
    start = time.monotonic()
    with pytest.raises(TimeoutError) as caught:
        kelvane._run_with_timeout(lambda: release.wait(5), "LLM call")
    assert time.monotonic() - start < 2
    assert str(caught.value) == "LLM call did not respond within 0.2s (is the LLM provider reachable?)"
    release.set()


def test_the_limit_is_read_after_the_worker_starts(kelvane, workdir, monkeypatch):
    order = []
    monkeypatch.setattr(kelvane, "_llm_timeout_seconds", lambda: order.append("limit") or 25.0)
    kelvane._run_with_timeout(lambda: order.append("work"), "x")
    assert order in (["work", "limit"], ["limit", "work"]) and len(order) == 2
    # A worker that ends before the limit is read still has its answer read.
    assert kelvane._run_with_timeout(lambda: 7, "x") == 7


def test_a_blocked_client_build_counts_as_no_llm(kelvane, workdir, log, monkeypatch):
    write_settings(workdir, {"kelvane_llm_timeout_seconds": "2.5"}, llm=False)
    sorvik = sys.modules.get("kestrum.modules.nlp.nlp_chat_logic.sorvik") or __import__(
        "kestrum.modules.nlp.nlp_chat_logic.sorvik", fromlist=["x"])
    release = threading.Event()
    monkeypatch.setattr(sorvik, "obtain_chat_llm", lambda: release.wait(10))
    start = time.monotonic()
    assert kelvane._llm_and_availability() == (None, False)
    assert 2.4 < time.monotonic() - start < 5
    release.set()
    assert log.texts() == ["kelvane._llm_and_availability: obtain_chat_llm() failed: obtain_chat_llm() did not "
                           "respond within 2.5s (is the LLM provider reachable?)"]


@pytest.mark.parametrize("result, expected, logged", [
    (("client", True, "openai"), ("client", True), False),
    ((None, False, "openai"), (None, False), False),
    (("client", False, "openai"), ("client", False), False),
    (("client", True), (None, False), True),
])
def test_llm_access_takes_two_of_three(kelvane, workdir, log, monkeypatch, result, expected, logged):
    import kestrum.modules.nlp.nlp_chat_logic.sorvik as sorvik

    monkeypatch.setattr(sorvik, "obtain_chat_llm", lambda: result)
    assert kelvane._llm_and_availability() == expected
    assert bool(log.starting("kelvane._llm_and_availability: obtain_chat_llm() failed: ")) is logged


def test_real_client_through_the_fake_server(kelvane, llm, log):
    llm.route("POST", "/v1/chat/completions", chat_completion("hello"))
    client, available = kelvane._llm_and_availability()
    assert available and client.invoke("hi").content == "hello"


def test_a_provider_error_while_building_is_logged(kelvane, workdir, log, monkeypatch):
    import kestrum.modules.nlp.nlp_chat_logic.sorvik as sorvik

    def fail():
        raise RuntimeError("no provider")

    monkeypatch.setattr(sorvik, "obtain_chat_llm", fail)
    assert kelvane._llm_and_availability() == (None, False)
    assert log.texts() == ["kelvane._llm_and_availability: obtain_chat_llm() failed: no provider"]


@pytest.mark.parametrize("proportion", ["0", "-3"])
def test_zero_llm_weight_never_builds_a_client(kelvane, workdir, monkeypatch, proportion):
    write_settings(workdir, {"kelvane_llm_proportion": proportion}, llm=False)
    monkeypatch.setattr(kelvane, "_llm_and_availability", lambda: pytest.fail("client access called"))
    assert kelvane._llm_and_availability_for_suggestion_methods() == (None, False)
    assert kelvane._resolve_method_shares(5, llm_available=True) == {"llm": 0, "native": 3, "deterministic_plan": 2}


def test_llm_weight_that_is_no_number_fails_the_call(kelvane, workdir):
    write_settings(workdir, {"kelvane_llm_proportion": "many"}, llm=False)
    with pytest.raises(ValueError):
        kelvane._llm_and_availability_for_suggestion_methods()
    with pytest.raises(ValueError):
        kelvane._resolve_method_shares(5, llm_available=True)
    assert kelvane._resolve_method_shares(5, llm_available=False) == {"llm": 0, "native": 3, "deterministic_plan": 2}


SHARES = {  # count: (llm available), (llm unavailable), with the fallback weights
    1: ((0, 0, 0), (0, 1, 0)), 2: ((1, 1, 0), (0, 1, 1)), 3: ((1, 1, 1), (0, 2, 1)), 4: ((2, 1, 1), (0, 2, 2)),
    5: ((2, 2, 1), (0, 3, 2)), 6: ((2, 2, 2), (0, 4, 2)), 10: ((4, 4, 2), (0, 6, 4)), 0: ((0, 0, 0), (0, 0, 0)),
}


@pytest.mark.parametrize("count", sorted(SHARES))
def test_method_shares_table(kelvane, workdir, count):
    write_settings(workdir, llm=False)
    for available, expected in zip((True, False), SHARES[count]):
        shares = kelvane._resolve_method_shares(count, llm_available=available)
        assert list(shares) == ["llm", "native", "deterministic_plan"]
        assert tuple(shares.values()) == expected


@pytest.mark.parametrize("weights, count, expected", [
    (("1", "1", "1"), 5, (2, 2, 2)), (("0", "0", "0"), 5, (0, 0, 0)), (("-1", "-1", "-1"), 9, (0, 0, 0)),
    (("1", "1", "2"), 2, (0, 0, 1)), (("1", "3", "0"), 2, (0, 2, 0)), (("nan", "1", "1"), 4, (0, 2, 2)),
])
def test_method_shares_round_half_to_even(kelvane, workdir, weights, count, expected):
    keys = ("kelvane_llm_proportion", "kelvane_native_proportion", "kelvane_deterministic_plan_proportion")
    write_settings(workdir, dict(zip(keys, weights)), llm=False)
    assert tuple(kelvane._resolve_method_shares(count, llm_available=True).values()) == expected
    with pytest.raises(TypeError):
        kelvane._resolve_method_shares(count, True)  # the flag is keyword-only


@pytest.mark.parametrize("count, n, expected", [
    (5, 3, [2, 2, 1]), (7, 3, [3, 2, 2]), (2, 3, [1, 1, 0]), (0, 3, [0, 0, 0]), (6, 2, [3, 3]), (4, 1, [4]),
    (1, 3, [1, 0, 0]),
])
def test_split_budget(kelvane, count, n, expected):
    assert kelvane._split_budget(count, n) == expected
    assert kelvane._split_budget(count=count, num_categories=n) == expected


def test_split_budget_over_no_category_raises(kelvane):
    with pytest.raises(ZeroDivisionError):
        kelvane._split_budget(5, 0)


def test_documents_probe(kelvane, log, monkeypatch):
    name = "kestrum.modules.nlp.nlp_chat_logic.quavel"
    probe = types.SimpleNamespace(documents_capability_is_available=lambda: True)
    monkeypatch.setitem(sys.modules, name, probe)
    assert kelvane._documents_capability_is_available() is True
    probe.documents_capability_is_available = lambda: (_ for _ in ()).throw(OSError("disk"))
    assert kelvane._documents_capability_is_available() is False
    # A probe not there yet counts as no documents.
    monkeypatch.setitem(sys.modules, name, types.SimpleNamespace())
    assert kelvane._documents_capability_is_available() is False
    texts = log.starting("kelvane._documents_capability_is_available: probe failed: ")
    assert len(texts) == 2 and texts[0].endswith("disk")
