"""Helpers of the chat API tests: the stand-in answering pipeline, chats and answers in the host
database."""
from __future__ import annotations

import html
import types

PIPELINE = "kestrum.modules.nlp.nlp_chat_logic.quavel"
SECRET = "chat-api-tests-signing-key-long-enough-for-hs256"


class StandInPipeline:
    """Answers every sentence with a small HTML text; records each call. `fail` names the sentence
    texts that raise, `answer` may replace the answer function."""

    def __init__(self):
        self.calls: list[dict] = []
        self.fail: set[str] = set()
        self.delimit: dict[str, list] = {}
        self.answer = None
        self.module = types.ModuleType(PIPELINE)
        self.module.parse_and_execute_actions_for_all_sentences = self.parse_and_execute_actions_for_all_sentences
        self.module.collect_delimit_SVO_structures_of_sentences = self.collect_delimit

    def parse_and_execute_actions_for_all_sentences(self, self_record, entity, **kwargs):
        text = entity.nl_sentence or ""
        call = {"self": self_record, "entity": entity, "kwargs": kwargs,
                "delimit_before": list(kwargs["SVO_sub_sentences_structures_to_append_to_sentences"])}
        self.calls.append(call)
        if text in self.fail:
            raise RuntimeError(f"cannot answer {text}")
        if self.answer is not None:
            view = self.answer(entity)
        else:
            view = f'<p class="answer">answer to {html.escape(text)}</p>'
        sro = list(kwargs["SRO_sentence_schemas_in_all_ask_sentences"]) + [f"sro:{entity.eid}"]
        delimit = kwargs["SVO_sub_sentences_structures_to_append_to_sentences"]
        delimit.extend(self.delimit.get(text, []))
        registry = kwargs["LLM_VuvedEdizIrid"]
        registry.append(f"dataset:{entity.eid}")
        return [view, sro, [], sro, registry, "select", f"connector-after-{entity.eid}"]

    def collect_delimit(self, sentences, connector=None):
        out = []
        for sentence in sentences:
            out.extend(self.delimit.get(sentence.nl_sentence or "", []))
        return out


def make_chat(engine, texts, *, eids=None, language="en", name="Chat", asks=None):
    """A chat with sentences (optionally at given eids, linked in the order given); returns
    (chat eid, [sentence eids])."""
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLChat, NLSentence, has_nl_sentence

    with Session(engine) as session:
        chat = NLChat(nl_chat_name=name, nl_chat_language=language)
        session.add(chat)
        session.flush()
        sentence_eids = []
        for i, text in enumerate(texts):
            sentence = NLSentence(nl_sentence=text, nl_asks_sentence=(asks or {}).get(text))
            if eids is not None:
                sentence.eid = eids[i]
            session.add(sentence)
            session.flush()
            sentence_eids.append(sentence.eid)
        for eid in sentence_eids:
            session.add(has_nl_sentence(eid_from=chat.eid, eid_to=eid))
        session.commit()
        return chat.eid, sentence_eids


def load(engine, model, eid):
    from corvane_framework.orm import Session

    with Session(engine, expire_on_commit=False) as session:
        record = session.get(model, eid)
        if record is not None:
            session.expunge(record)
        return record


def add_answer(engine, sentence_eid, *, eid=None, confidence=None, connector_eid=None):
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLAnswer, connects_via_db_connection, is_interpreted_as

    with Session(engine) as session:
        answer = NLAnswer(nl_answer_name=f"answer of {sentence_eid}", answer_confidence=confidence)
        if eid is not None:
            answer.eid = eid
        session.add(answer)
        session.flush()
        session.add(is_interpreted_as(eid_from=sentence_eid, eid_to=answer.eid))
        if connector_eid is not None:
            session.add(connects_via_db_connection(eid_from=answer.eid, eid_to=connector_eid))
        session.commit()
        return answer.eid
