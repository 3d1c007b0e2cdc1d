import copy

import pytest


def test_type_only_record_text_form_and_defaults(vinsk):
    record = vinsk.SVO_sub_sentence_class(type="Sentence_0.1")
    assert record.verbs == [""] and record.subjects == [] and record.nl_sentence_text == ""
    assert str(record) == (
        "\n\ntype: Sentence_0.1 ||  \n\nnl_sub_sentence_text: \n\n ||| subjects: []|| subject_tokens: []\n\n ||| "
        "verbs: [''] || verb_tokens: []\n\n ||| objects: []|| object_tokens: []\n\n ||| subject_modifiers:[]\n\n ||| "
        "object_modifiers: []\n\n ||| ")
    assert repr(record).startswith("SVO_sub_sentence_class(type='Sentence_0.1', nl_sentence_text=''")
    other = vinsk.SVO_sub_sentence_class(type="x")
    record.subjects.append("a")
    record.verbs.append("b")
    assert other.subjects == [] and other.verbs == [""]


def test_copies_share_lists_and_deep_copies_keep_tokens(vinsk, nlp):
    doc = nlp("Show customers.")
    record = vinsk.SVO_sub_sentence_class(type="T", subject_tokens=[doc[1]], subjects=["customers"],
                                          object_modifiers=[[["first"]]])
    shallow = record.my_copy()
    assert shallow == record and shallow.subjects is record.subjects
    shallow.subject_tokens = []
    assert record.subject_tokens == [doc[1]] and shallow != record
    deep = copy.deepcopy(record)
    assert deep == record
    assert deep.subject_tokens is not record.subject_tokens and deep.subject_tokens[0] is record.subject_tokens[0]
    assert deep.object_modifiers is not record.object_modifiers
    assert "customers" in str(record) and "[customers]" in str(record)
