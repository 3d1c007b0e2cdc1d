"""What the process keeps of a chat between answers goes when the chat is deleted, and only that chat's."""
import importlib

import pytest


@pytest.fixture
def kept_state(monkeypatch):
    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    quavel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
    import collections

    quillet = importlib.import_module("kestrum.modules.nlp.views.quillet")
    texts = collections.OrderedDict()
    memories = {}
    verdicts = collections.OrderedDict()
    monkeypatch.setattr(vinsk, "_reused_texts_by_chat", texts)
    monkeypatch.setattr(quavel, "langchain_agent_memories", memories)
    monkeypatch.setattr(quillet, "_chat_unsettled_sentences", verdicts)
    return texts, memories, verdicts


def test_a_deleted_chat_drops_its_follow_up_texts_kept_verdicts_and_memories(session, kept_state):
    from kestrum.modules.nlp.models import NLChat

    texts, memories, verdicts = kept_state
    gone, kept = NLChat(nl_chat_name="gone"), NLChat(nl_chat_name="kept")
    session.add_all([gone, kept])
    session.commit()
    for chat in (gone, kept):
        texts[chat.eid] = [f"list the customers of {chat.nl_chat_name}"]
        memories[(f"chat:{chat.eid}", None)] = object()
        memories[(f"chat:{chat.eid}", "ana")] = object()
        verdicts[(chat.eid, None)] = ("token", 0, 0, 0, 0, ())
        verdicts[(chat.eid, (5,))] = ("token", 0, 0, 0, 0, ())
    memories[(gone.eid, None)] = object()  # a sentence outside any chat, keyed by its own eid
    gone_eid, kept_eid = gone.eid, kept.eid

    session.delete(gone)
    session.commit()

    assert list(texts) == [kept_eid]
    assert list(verdicts) == [(kept_eid, None), (kept_eid, (5,))]
    assert sorted(memories, key=repr) == sorted([(f"chat:{kept_eid}", None), (f"chat:{kept_eid}", "ana"),
                                                 (gone_eid, None)], key=repr)
