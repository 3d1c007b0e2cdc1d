"""Colloquial-term records and the context-local sentence context."""
from __future__ import annotations

import contextvars
import copy
import dataclasses
import threading

import pytest


def test_match_record_is_a_plain_dataclass(lurrow):
    fields = [f.name for f in dataclasses.fields(lurrow.ColloquialTermMatch)]
    assert fields == ["term", "synonym", "interpretation", "matched_text", "replacement_text", "start_char", "end_char"]
    match = lurrow.ColloquialTermMatch("Item", "premium priced item", "Delimit ...", "premium priced items", "items", 9, 29)
    assert match == copy.copy(match) == copy.deepcopy(match)
    assert match != dataclasses.replace(match, end_char=30)
    assert repr(match).startswith("ColloquialTermMatch(term='Item', synonym='premium priced item'")
    with pytest.raises(TypeError):
        lurrow.ColloquialTermMatch("Item", "premium priced item")


def test_context_record_defaults_and_fresh_lists(lurrow):
    fields = [f.name for f in dataclasses.fields(lurrow.ColloquialSentenceContext)]
    assert fields == ["sentence_text", "matches", "replaced_text", "SVO_structures", "unapplied_delimit_texts"]
    first, second = lurrow.ColloquialSentenceContext("a"), lurrow.ColloquialSentenceContext("b")
    assert (first.matches, first.replaced_text, first.SVO_structures, first.unapplied_delimit_texts) == ([], "", [], [])
    for name in ("matches", "SVO_structures", "unapplied_delimit_texts"):
        assert getattr(first, name) is not getattr(second, name)
    clone = copy.deepcopy(first)
    assert clone == first and clone.matches is not first.matches
    assert lurrow.COLLOQUIAL_TERM_KEYWORD_TYPE == "colloquial_term"
    assert lurrow.INTERPRETATIONS_HTML_MARKER == "<!--dw-colloquial-interpretations-->"
    assert lurrow.COLLOQUIAL_PREVIEW_SAMPLE_ROWS == 5


def test_nothing_current(lurrow):
    var = lurrow._current_sentence_context_var
    assert isinstance(var, contextvars.ContextVar) and var.name == "dw_colloquial_sentence_context"

    class Unreadable:
        def __iter__(self):
            raise AssertionError("read without a context")

    def probe():
        assert lurrow.current_sentence_context() is None
        assert lurrow.current_colloquial_SVO_structures() == []
        lurrow.note_unapplied_delimit_texts(Unreadable())

    contextvars.Context().run(probe)


def test_noting_delimits_and_copying_structures(lurrow):
    context = lurrow.ColloquialSentenceContext("Find the items", SVO_structures=["s1", "s2"])
    with lurrow.use_sentence_context(context) as given:
        assert given is context
        lurrow.note_unapplied_delimit_texts(["Delimit the vendors.", "", None, "Delimit the vendors."])
        lurrow.note_unapplied_delimit_texts(("Delimit the stores.", "Delimit the vendors."))
        structures = lurrow.current_colloquial_SVO_structures()
        structures.append("mine")
    assert context.unapplied_delimit_texts == ["Delimit the vendors.", "Delimit the stores."]
    assert context.SVO_structures == ["s1", "s2"] and structures == ["s1", "s2", "mine"]


def test_guard_hides_outer_context_and_restores_after_an_exception(lurrow):
    outer = lurrow.ColloquialSentenceContext("outer")
    with lurrow.use_sentence_context(outer):
        with pytest.raises(KeyError, match="inner failure"):
            with lurrow.use_sentence_context(None):
                assert lurrow.current_sentence_context() is None
                raise KeyError("inner failure")
        assert lurrow.current_sentence_context() is outer
    assert lurrow.current_sentence_context() is None


def test_loop_of_sets_and_one_reset(lurrow):
    before = lurrow.ColloquialSentenceContext("before")
    first = lurrow.set_sentence_context(before)
    token = lurrow.set_sentence_context(None)
    for text in ("one", "two"):
        lurrow.set_sentence_context(lurrow.ColloquialSentenceContext(text))
    assert lurrow.current_sentence_context().sentence_text == "two"
    lurrow.reset_sentence_context(token)
    assert lurrow.current_sentence_context() is before
    with pytest.raises(RuntimeError):
        lurrow.reset_sentence_context(token)  # a token serves one reset
    lurrow.reset_sentence_context(first)
    assert lurrow.current_sentence_context() is None


def test_requests_on_two_threads_see_their_own_context(lurrow):
    seen = {}
    barrier = threading.Barrier(2)

    def request(name):
        with lurrow.use_sentence_context(lurrow.ColloquialSentenceContext(name)):
            barrier.wait()
            seen[name] = lurrow.current_sentence_context().sentence_text

    threads = [threading.Thread(target=request, args=(name,)) for name in ("first", "second")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert seen == {"first": "first", "second": "second"}
    assert lurrow.current_sentence_context() is None
