"""The parse entry's runs of log lines with the host's own dw_log at each level: the printed lines and
the items of every line decided by itself, and none at level 0."""
from __future__ import annotations

import importlib
import re
import uuid

import pytest


@pytest.mark.parametrize("level", ["0", "1", "2"])
@pytest.mark.parametrize("text", ["Show the orders.", "Show the orders.\nCount the items!", ""])
def test_entry_log_runs_print_what_lines_decided_one_by_one_print(vinsk, nlp, session, workdir, monkeypatch,
                                                                    capsys, level, text):
    from pandas.io.formats import style_render

    from kestrum.modules.nlp import models as m

    host_log = importlib.import_module("corvane_framework.utils._log")
    (workdir / "dw_config.ini").write_text(f"[logging]\nlog_up_to_relevance = {level}\n")
    host_log.refresh_log_level()
    monkeypatch.setattr(vinsk, "dw_log", host_log.dw_log)
    monkeypatch.setattr(vinsk, "initialize_nlp", lambda *args: (nlp, "en"))

    def run(direct):
        monkeypatch.setattr(vinsk, "_log_runs_direct", direct)
        counter = iter(range(1, 1 << 30))
        monkeypatch.setattr(uuid, "uuid4", lambda: uuid.UUID(int=next(counter)))
        monkeypatch.setattr(style_render, "uuid4", uuid.uuid4)
        sentence = m.NLSentence(nl_sentence=text, nl_sentence_language="en")
        session.add(sentence)
        session.commit()
        capsys.readouterr()
        items, _, _ = vinsk.parse_NL_sentence_into_SVO_structures(None, sentence, text, None, None, False)
        printed = capsys.readouterr().err.replace(f"eid={sentence.eid}", "eid=<sentence>")
        # The styled table's colour codes come from the tokens' hashes, which name their (new) document.
        return [(i["sentence_text"], re.sub(r"color: #[0-9a-f]{6}", "color: #", i["sentence_doc_as_html"]),
                 [str(r) for r in i["SVO_sub_sentences_structures_in_a_sentence"]]) for i in items], printed

    # A first parse in a fresh process loads the synonyms and logs that it does: both runs after it find them loaded.
    run(False)
    direct, one_by_one = run(True), run(False)
    assert direct == one_by_one
    assert level != "0" or direct[1] == ""
    assert level == "0" or not text or "Sentences that will be parsed and executed" in direct[1]
    assert level != "2" or not text or "[2] SVO_sub_sentences_structures :" in direct[1]
