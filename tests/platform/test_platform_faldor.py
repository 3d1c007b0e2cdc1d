"""The NL chat and sentence rendering entry points, against a stand-in show-page driver."""
import sys
import types

import pytest

from kestrum.modules.nlp import faldor

DRIVER = "kestrum.modules.nlp.views.quillet"


class Driver:
    """A show-page driver that records what it was asked and answers one chunk per sentence."""

    def __init__(self):
        self.calls = []
        self.answered = []
        self.closed = False
        self.module = types.ModuleType(DRIVER)
        self.module.iter_nlchat_custom_view_content = self.iter_chat
        self.module.get_nlchat_custom_view_content = lambda chat, target_entities=None: "".join(
            self.iter_chat(chat, target_entities=target_entities))
        self.module.get_nlsentence_custom_view_content = self.sentence

    def iter_chat(self, chat, target_entities=None):
        self.calls.append(("iter", chat, target_entities))
        try:
            for sentence in chat["sentences"]:
                if sentence == "boom":
                    raise ValueError("driver failed")
                self.answered.append(sentence)
                received = yield f"<div>{sentence}</div>"
                if received is not None:
                    self.answered.append(("sent", received))
            return "dropped"
        finally:
            self.closed = True

    def sentence(self, sentence, results_only=False, target_entities=None):
        self.calls.append(("sentence", sentence, results_only, target_entities))
        return f"<p>{sentence}</p>"


@pytest.fixture
def driver(monkeypatch):
    d = Driver()
    monkeypatch.setitem(sys.modules, DRIVER, d.module)
    return d


def test_stream_computes_nothing_before_the_first_chunk(driver):
    stream = faldor.get_nlchat_custom_view_content_stream({"sentences": ["a", "b"]}, None)
    assert driver.calls == []
    assert next(stream) == "<div>a</div>"
    assert driver.calls == [("iter", {"sentences": ["a", "b"]}, None)]


def test_stream_failure_is_raised_at_the_first_chunk(monkeypatch):
    monkeypatch.setitem(sys.modules, DRIVER, None)  # the show-page driver cannot be imported
    stream = faldor.get_nlchat_custom_view_content_stream({"sentences": []}, None)  # no error yet
    with pytest.raises(ImportError):
        next(stream)
    with pytest.raises(StopIteration):
        next(stream)


def test_closing_the_stream_closes_the_driver(driver):
    stream = faldor.get_nlchat_custom_view_content_stream({"sentences": ["a", "b", "c"]}, None)
    assert next(stream) == "<div>a</div>"
    stream.close()
    assert driver.closed
    assert driver.answered == ["a"]
    with pytest.raises(StopIteration):
        next(stream)


def test_dropping_a_started_stream_closes_the_driver(driver):
    stream = faldor.get_nlchat_custom_view_content_stream({"sentences": ["a", "b"]}, None)
    next(stream)
    del stream
    assert driver.closed


def test_stream_equals_the_whole_content_and_drops_the_return_value(driver):
    chat = {"sentences": ["a", "b", "c"]}
    targets = [object()]
    chunks = list(faldor.get_nlchat_custom_view_content_stream(chat, None, target_entities=targets))
    assert "".join(chunks) == faldor.get_nlchat_custom_view_content(chat, None, targets)
    assert chunks == ["<div>a</div>", "<div>b</div>", "<div>c</div>"]
    assert all(call[2] is targets for call in driver.calls)


def test_send_and_throw_reach_the_driver(driver):
    stream = faldor.get_nlchat_custom_view_content_stream({"sentences": ["a", "b", "c"]}, None)
    fresh = faldor.get_nlchat_custom_view_content_stream({"sentences": ["z"]}, None)
    with pytest.raises(TypeError, match="just-started"):
        fresh.send("x")
    assert next(fresh) == "<div>z</div>"  # refused, and still unstarted
    assert next(stream) == "<div>a</div>"
    assert stream.send("hello") == "<div>b</div>"
    assert ("sent", "hello") in driver.answered
    with pytest.raises(KeyError):
        stream.throw(KeyError("stop"))
    assert driver.closed


def test_driver_exception_ends_the_stream(driver):
    stream = faldor.get_nlchat_custom_view_content_stream({"sentences": ["a", "boom", "c"]}, None)
    assert next(stream) == "<div>a</div>"
    with pytest.raises(ValueError, match="driver failed"):
        next(stream)
    with pytest.raises(StopIteration):
        next(stream)


def test_sentence_content_defaults_and_keywords(driver):
    assert faldor.get_nlsentence_custom_view_content("s1", None) == "<p>s1</p>"
    assert driver.calls[-1] == ("sentence", "s1", False, None)
    faldor.get_nlsentence_custom_view_content(sentence="s2", session=object(), results_only=True, target_entities=[1])
    assert driver.calls[-1] == ("sentence", "s2", True, [1])
