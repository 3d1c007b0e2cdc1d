"""SimpleSignal: receivers in connection order, keyword-only calls, failures logged and passed over."""
from __future__ import annotations

import pytest

import kestrum.modules.nlp.platform.tamberl as tamberl


def test_receivers_run_in_order_and_a_failure_is_logged_not_raised(dw_log):
    calls = []
    boom = ValueError("receiver B failed")

    def b(**kwargs):
        calls.append("B")
        raise boom

    signal = tamberl.SimpleSignal()
    assert signal.connect(lambda **kw: calls.append(("A", kw))) is None
    signal.connect(receiver=b)
    signal.connect(lambda **kw: calls.append(("C", kw)))

    assert signal.send("model", instance=1, event="before_add_entity") is None
    payload = {"sender": "model", "instance": 1, "event": "before_add_entity"}
    assert calls == [("A", payload), "B", ("C", payload)]
    assert dw_log.calls == [(1, "Signal receiver error:", boom)]


@pytest.mark.parametrize(
    "args, kwargs, sender",
    [((), {}, None), (("x",), {}, "x"), ((), {"sender": "x"}, "x"), ((None,), {"extra": 2}, None)],
)
def test_sender_by_position_or_keyword(args, kwargs, sender):
    received = []
    signal = tamberl.SimpleSignal()
    signal.connect(lambda **kw: received.append(kw))
    signal.send(*args, **kwargs)
    assert received == [{"sender": sender, **{k: v for k, v in kwargs.items() if k != "sender"}}]
    assert next(iter(received[0])) == "sender"


def test_same_receiver_twice_is_called_twice():
    hits = []
    signal = tamberl.SimpleSignal()
    receiver = lambda **kw: hits.append(1)  # noqa: E731
    signal.connect(receiver)
    signal.connect(receiver)
    signal.send()
    assert len(hits) == 2 and signal._receivers == [receiver, receiver]


@pytest.mark.parametrize("receiver", [lambda sender, /: None, lambda *a: None, 42], ids=["positional", "varargs", "not-callable"])
def test_receivers_that_cannot_take_keywords_are_logged_at_every_send(dw_log, receiver):
    after = []
    signal = tamberl.SimpleSignal()
    signal.connect(receiver)
    signal.connect(lambda **kw: after.append(kw))
    signal.send(1)
    signal.send(2)
    assert [c[:2] for c in dw_log.calls] == [(1, "Signal receiver error:")] * 2
    assert all(isinstance(c[2], TypeError) for c in dw_log.calls)
    assert after == [{"sender": 1}, {"sender": 2}]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interruptions_end_the_send(dw_log, exc):
    later = []
    signal = tamberl.SimpleSignal()

    def stop(**kw):
        raise exc()

    signal.connect(stop)
    signal.connect(lambda **kw: later.append(kw))
    with pytest.raises(exc):
        signal.send()
    assert later == [] and dw_log.calls == []


def test_receiver_connected_during_a_send_waits_for_the_next_send():
    order = []
    signal = tamberl.SimpleSignal()

    def late(**kw):
        order.append("late")

    def first(**kw):
        order.append("first")
        signal.connect(late)

    signal.connect(first)
    signal.send()
    assert order == ["first"]
    signal.send()
    assert order == ["first", "first", "late"]


def test_module_signals():
    assert isinstance(tamberl.pre_save, tamberl.SimpleSignal)
    assert tamberl.post_save(1, 2, a=3) is None
    assert not hasattr(tamberl.post_save, "connect")
    assert tamberl.SimpleSignal()._receivers == []
