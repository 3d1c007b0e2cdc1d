"""LLM token capture: the usage-record reader against its plain-Python form, the fallback handler on
LLM results, and whole blocks around our chat and completion layers served by the fake LLM."""
from __future__ import annotations

import contextvars
import random
import subprocess
import sys
import textwrap
import threading

import pytest

import fake_llm as fk

PAIRS = (("input_tokens", "output_tokens"), ("prompt_tokens", "completion_tokens"),
         ("input_token_count", "generated_token_count"), ("prompt_token_count", "candidates_token_count"),
         ("prompt_eval_count", "eval_count"))


def reference_extract(usage):
    """The reader's plain-Python form."""
    from collections.abc import Mapping

    if not isinstance(usage, Mapping):
        return (0, 0)
    for i_key, o_key in PAIRS:
        if i_key in usage or o_key in usage:
            try:
                return (int(usage.get(i_key) or 0), int(usage.get(o_key) or 0))
            except Exception:
                return (0, 0)
    return (0, 0)


class Odd:
    def __int__(self):
        raise RuntimeError("no int")


@pytest.mark.parametrize("usage, expected", [
    (None, (0, 0)),
    ([("input_tokens", 3)], (0, 0)),
    ({}, (0, 0)),
    ({"input_tokens": 3, "output_tokens": 4}, (3, 4)),
    ({"output_tokens": 4}, (0, 4)),                                    # only the output key of a pair
    ({"prompt_tokens": 5, "input_tokens": 1}, (1, 0)),                 # the first convention with a key decides
    ({"prompt_eval_count": 3, "eval_count": 4}, (3, 4)),
    ({"input_token_count": "12", "generated_token_count": 7.9}, (12, 7)),  # text parsed, number truncated
    ({"input_tokens": "7.0", "output_tokens": 4}, (0, 0)),            # int("7.0") fails: the record gives 0
    ({"input_tokens": "many", "prompt_tokens": 5}, (0, 0)),            # later pairs are not tried
    ({"input_tokens": None, "output_tokens": ""}, (0, 0)),
    ({"input_tokens": True, "output_tokens": False}, (1, 0)),
    ({"input_tokens": 10 ** 30, "output_tokens": -2}, (10 ** 30, -2)),  # exact integers
    ({"input_tokens": Odd()}, (0, 0)),
    ({"input_tokens": float("nan")}, (0, 0)),
    ({"total_tokens": 9}, (0, 0)),
])
def test_usage_records_read_as_the_plain_form_reads_them(nodrin, usage, expected):
    assert nodrin._extract_tokens_from_usage_dict(usage) == expected == reference_extract(usage)
    assert all(type(v) is int for v in nodrin._extract_tokens_from_usage_dict(usage))


def test_random_usage_records_match_the_plain_form(nodrin):
    rng = random.Random(7)
    keys = [k for pair in PAIRS for k in pair] + ["total_tokens", "other"]
    values = [0, 1, 42, -3, 2.5, "17", " 8 ", "7.0", "x", "", None, True, [1], {}, 10 ** 20]
    for _ in range(2000):
        usage = {k: rng.choice(values) for k in rng.sample(keys, rng.randint(0, 5))}
        assert nodrin._extract_tokens_from_usage_dict(usage) == reference_extract(usage), usage


def test_module_state_of_the_fallback(nodrin):
    from langchain_core.callbacks.base import BaseCallbackHandler
    from langchain_core.tracers import context as hooks

    assert nodrin._TOKEN_USAGE_KEY_PAIRS == PAIRS
    assert nodrin._LEGACY_TOKEN_CAPTURE_AVAILABLE is True
    var = nodrin._legacy_llm_token_usage_var
    assert isinstance(var, contextvars.ContextVar) and var.name == "legacy_llm_token_usage_callback"
    assert var.get() is None
    assert [inheritable for v, inheritable in hooks._hooks if v is var] == [True]  # registered once
    handler = nodrin._LegacyLLMTokenUsageCallbackHandler()
    assert isinstance(handler, BaseCallbackHandler)
    assert (handler.input_tokens, handler.output_tokens) == (0, 0)


def result(llm_output=None, infos=()):
    from langchain_core.outputs import Generation, LLMResult

    generations = None if infos is None else [[Generation("t", info) for info in group] for group in infos]
    return LLMResult(generations, llm_output)


@pytest.mark.parametrize("response, expected", [
    (result({"token_usage": {"input_token_count": 3, "generated_token_count": 4}},
            [[{"input_token_count": 30, "generated_token_count": 40}]]), (3, 4)),   # generations not looked at
    (result({"prompt_eval_count": 5, "eval_count": 6, "model_name": "m"}), (5, 6)),  # the LLM output itself
    (result({"token_usage": None}, [[{"eval_count": 2}]]), (0, 2)),
    (result({"token_usage": {"input_tokens": "lots"}}, [[{"prompt_tokens": 1, "completion_tokens": 1}]]), (1, 1)),
    (result(None, [[{"eval_count": 0}, {"prompt_eval_count": 9, "eval_count": 1}]]), (9, 1)),  # second generation
    (result(None, [[], [None, {"prompt_tokens": 2}]]), (2, 0)),
    (result("not a mapping", None), (0, 0)),
    (object(), (0, 0)),
])
def test_fallback_handler_counts_one_record_per_run(nodrin, response, expected):
    handler = nodrin._LegacyLLMTokenUsageCallbackHandler()
    assert handler.on_llm_end(response, run_id="r") is None
    assert (handler.input_tokens, handler.output_tokens) == expected
    handler.on_llm_end(response)
    assert (handler.input_tokens, handler.output_tokens) == tuple(2 * v for v in expected)


def chat_openai(url):
    from langchain_openai import ChatOpenAI

    return ChatOpenAI(model="gpt-test", api_key="k", base_url=url + "/v1")


def ollama(url):
    from langchain_ollama.llms import OllamaLLM

    return OllamaLLM(model="llama-test", base_url=url)


def watsonx(url, fake):
    from langchain_ibm import WatsonxLLM

    fake.route("POST", "/identity/token", {"access_token": "t", "expires_in": 3600})
    fake.route("POST", "/ml/v1/text/generation", {"results": [
        {"generated_text": "done", "input_token_count": 13, "generated_token_count": 2}]}, repeat=True)
    return WatsonxLLM(model_id="g", apikey="wk", url=url, project_id="p", params={})


@pytest.fixture
def served(llm_hosts):
    llm_hosts.route("POST", "/v1/chat/completions", fk.chat_completion("ok", prompt_tokens=11, completion_tokens=7),
                    repeat=True)
    llm_hosts.route("POST", "/api/generate", {"response": "done", "prompt_eval_count": 3, "eval_count": 4},
                    repeat=True)
    return llm_hosts


def test_a_block_without_calls_and_the_mapping_inside_the_block(nodrin):
    capture = nodrin.capture_token_usage()
    with capture as usage:
        assert usage == {"input_tokens": 0, "output_tokens": 0}
    assert usage == {"input_tokens": 0, "output_tokens": 0}
    assert nodrin._legacy_llm_token_usage_var.get() is None


def test_chat_and_completion_models_each_counted_once(nodrin, served):
    chat, plain = chat_openai(served.url), ollama(served.url)
    with nodrin.capture_token_usage() as usage:
        chat.invoke("a")
        assert usage == {"input_tokens": 0, "output_tokens": 0}  # totals appear only after the block
        chat.invoke("b")
    # The chat model reports usage metadata and a token_usage record: counted once, from the metadata.
    assert usage == {"input_tokens": 22, "output_tokens": 14}
    with nodrin.capture_token_usage() as usage:
        plain.invoke("a")
        plain.invoke("b")
    assert usage == {"input_tokens": 6, "output_tokens": 8}
    # Both kinds in one block: the metadata recorded something, so the fallback is not added.
    with nodrin.capture_token_usage() as usage:
        plain.invoke("a")
        chat.invoke("b")
    assert usage == {"input_tokens": 11, "output_tokens": 7}


def test_watsonx_completion_counted_by_the_fallback(nodrin, llm_hosts):
    model = watsonx(llm_hosts.url, llm_hosts)
    with nodrin.capture_token_usage() as usage:
        assert model.invoke("go") == "done"
    assert usage == {"input_tokens": 13, "output_tokens": 2}


def test_zero_input_metadata_ignores_the_fallback(nodrin, served):
    served.route("POST", "/v1/chat/completions", fk.chat_completion("ok", prompt_tokens=0, completion_tokens=5))
    chat, plain = chat_openai(served.url), ollama(served.url)
    with nodrin.capture_token_usage() as usage:
        plain.invoke("x")
        chat.invoke("y")
    assert usage == {"input_tokens": 0, "output_tokens": 5}


def test_a_raising_block_has_its_mapping_filled(nodrin, served):
    plain = ollama(served.url)
    with pytest.raises(KeyError, match="boom"):
        with nodrin.capture_token_usage() as usage:
            plain.invoke("x")
            raise KeyError("boom")
    assert usage == {"input_tokens": 3, "output_tokens": 4}
    assert nodrin._legacy_llm_token_usage_var.get() is None


def test_nested_blocks_report_to_the_innermost(nodrin, served):
    plain = ollama(served.url)
    with nodrin.capture_token_usage() as outer:
        plain.invoke("1")
        outer_handler = nodrin._legacy_llm_token_usage_var.get()
        with nodrin.capture_token_usage() as inner:
            assert nodrin._legacy_llm_token_usage_var.get() is not outer_handler
            plain.invoke("2")
            plain.invoke("3")
        assert nodrin._legacy_llm_token_usage_var.get() is outer_handler
        plain.invoke("4")
    assert inner == {"input_tokens": 6, "output_tokens": 8}
    assert (outer_handler.input_tokens, outer_handler.output_tokens) == (6, 8)  # runs 1 and 4 only
    assert outer == {"input_tokens": 6, "output_tokens": 8}


def test_nested_raising_inner_block(nodrin, served):
    plain = ollama(served.url)
    with nodrin.capture_token_usage() as outer:
        with pytest.raises(ValueError):
            with nodrin.capture_token_usage() as inner:
                plain.invoke("1")
                raise ValueError("inner")
        plain.invoke("2")
        plain.invoke("3")
    assert inner == {"input_tokens": 3, "output_tokens": 4}
    assert outer == {"input_tokens": 6, "output_tokens": 8}


def test_blocks_in_threads_do_not_share_counters(nodrin, served):
    plain = ollama(served.url)
    results = {}

    def work(name, calls):
        with nodrin.capture_token_usage() as usage:
            for _ in range(calls):
                plain.invoke(name)
        results[name] = usage

    threads = [threading.Thread(target=work, args=(f"t{i}", i + 1)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {f"t{i}": {"input_tokens": 3 * (i + 1), "output_tokens": 4 * (i + 1)} for i in range(4)}


class FakeMetadata:
    """A usage-metadata context of our own making: what it yields, and what it answers on exit."""

    def __init__(self, usage_metadata, suppress=False, fail_on_enter=False):
        self.handler = type("H", (), {"usage_metadata": usage_metadata})()
        self.suppress = suppress
        self.fail_on_enter = fail_on_enter
        self.exits = []

    def __call__(self):
        return self

    def __enter__(self):
        if self.fail_on_enter:
            raise OSError("no callback context")
        return self.handler

    def __exit__(self, *exc):
        self.exits.append(exc[0])
        return self.suppress


def test_unusable_metadata_is_logged_and_everything_still_closes(nodrin, dw_log, monkeypatch):
    import langchain_core.callbacks as callbacks

    fake = FakeMetadata({"m": {"input_tokens": "lots"}})
    monkeypatch.setattr(callbacks, "get_usage_metadata_callback", fake)
    with pytest.raises(LookupError):
        with nodrin.capture_token_usage() as usage:
            raise LookupError("x")
    assert usage == {"input_tokens": 0, "output_tokens": 0}
    assert fake.exits == [LookupError]
    assert nodrin._legacy_llm_token_usage_var.get() is None
    [(relevance, text, colour)] = dw_log.lines
    assert (relevance, colour) == (1, "YELLOW")
    assert text.startswith("⚠️ Token usage capture failed: invalid literal for int()")


def test_metadata_sums_models_and_counts_leniently(nodrin, monkeypatch):
    import langchain_core.callbacks as callbacks

    fake = FakeMetadata({"a": {"input_tokens": "5", "output_tokens": None}, "b": {"input_tokens": 2.9,
                                                                                 "output_tokens": 4}})
    monkeypatch.setattr(callbacks, "get_usage_metadata_callback", fake)
    with nodrin.capture_token_usage() as usage:
        pass
    assert usage == {"input_tokens": 7, "output_tokens": 4}


def test_a_suppressing_metadata_context_suppresses(nodrin, monkeypatch):
    import langchain_core.callbacks as callbacks

    monkeypatch.setattr(callbacks, "get_usage_metadata_callback", FakeMetadata({}, suppress=True))
    with nodrin.capture_token_usage() as usage:
        raise RuntimeError("swallowed by the usage context")
    assert usage == {"input_tokens": 0, "output_tokens": 0}


def test_a_failing_metadata_context_undoes_the_fallback(nodrin, monkeypatch):
    import langchain_core.callbacks as callbacks

    monkeypatch.setattr(callbacks, "get_usage_metadata_callback", FakeMetadata({}, fail_on_enter=True))
    ran = []
    with pytest.raises(OSError, match="no callback context"):
        with nodrin.capture_token_usage():
            ran.append(True)
    assert ran == [] and nodrin._legacy_llm_token_usage_var.get() is None


def test_without_the_metadata_callback_the_totals_stay_zero(nodrin, dw_log, served, monkeypatch):
    import langchain_core.callbacks as callbacks

    monkeypatch.delattr(callbacks, "get_usage_metadata_callback")
    plain = ollama(served.url)
    with pytest.raises(ZeroDivisionError):
        with nodrin.capture_token_usage() as usage:
            assert nodrin._legacy_llm_token_usage_var.get() is None  # no fallback either
            plain.invoke("x")
            1 / 0
    assert usage == {"input_tokens": 0, "output_tokens": 0}
    assert not dw_log.calls


def test_without_the_fallback_only_the_metadata_counts(nodrin, served, monkeypatch):
    monkeypatch.setattr(nodrin, "_LEGACY_TOKEN_CAPTURE_AVAILABLE", False)
    chat, plain = chat_openai(served.url), ollama(served.url)
    with nodrin.capture_token_usage() as usage:
        plain.invoke("x")
        assert nodrin._legacy_llm_token_usage_var.get() is None
    assert usage == {"input_tokens": 0, "output_tokens": 0}
    with nodrin.capture_token_usage() as usage:
        chat.invoke("x")
    assert usage == {"input_tokens": 11, "output_tokens": 7}


def test_runs_of_one_block_ending_on_many_threads_are_all_counted(nodrin, served):
    plain = ollama(served.url)

    def calls():
        for _ in range(10):
            plain.invoke("x")

    with nodrin.capture_token_usage() as usage:
        threads = [threading.Thread(target=contextvars.copy_context().run, args=(calls,)) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert usage == {"input_tokens": 240, "output_tokens": 320}


def test_the_module_loads_without_the_callback_layer():
    code = textwrap.dedent("""
        import sys
        sys.modules["langchain_core.callbacks.base"] = None
        import kestrum.modules.nlp.nlp_agentic_logic.nodrin as nodrin
        with nodrin.capture_token_usage() as usage:
            pass
        print(nodrin._LEGACY_TOKEN_CAPTURE_AVAILABLE, nodrin._legacy_llm_token_usage_var, usage)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "False None {'input_tokens': 0, 'output_tokens': 0}"
