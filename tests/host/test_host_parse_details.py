"""The parse details (dependency diagrams, tokens table, semantic context, structure tables) are written only
for a sentence that shows its composition, or while the tokens table's log lines are printed: the pages stay
what writing them every time gives."""
from __future__ import annotations

import importlib
import re

import pytest
import sqlalchemy as sa
from test_host_concurrency import host_app
from test_host_delimit_context import new_chat, page, quiet

COMPOSITION = "Obtained using this Syntactic and Semantic analysis"


@pytest.fixture
def details(monkeypatch):
    """(shown, [sentence_doc_as_html of each item]) of each parse, the parse itself run."""
    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    parse, seen = vinsk.parse_NL_sentence_into_SVO_structures, []

    def recording(*args, **kwargs):
        result = parse(*args, **kwargs)
        seen.append((vinsk._parse_details_shown.get(), [item["sentence_doc_as_html"] for item in result[0]]))
        return result

    monkeypatch.setattr(vinsk, "parse_NL_sentence_into_SVO_structures", recording)
    return seen


@pytest.mark.parametrize("composition, level, written", [
    (False, "0", False),   # nobody reads them
    (True, "0", True),     # the composition card shows them
    (False, "2", True),    # the tokens table's lines are logged
])
def test_parse_details_are_written_only_when_read(workdir, tmp_path, auth_headers, details, monkeypatch,
                                                  composition, level, written):
    quavel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
    quiet(workdir, level)
    with host_app(f"sqlite:///{tmp_path / 'host.db'}", auth_headers, monkeypatch, seed_chat=False) as (client, engine):
        pages = {}
        for always in (False, True):
            monkeypatch.setattr(quavel, "_parse_details_when_shown", not always)
            _, eids = new_chat(client, engine, ["list the customers in Germany"])
            with engine.begin() as conn:
                conn.execute(sa.text("UPDATE dw_nlsentence SET show_nl_sentence_composition = :c WHERE eid = :e"),
                             {"c": composition, "e": eids[0]})
            del details[:]
            # the styled tables' and the diagrams' ids name their render, a token column's colours its document
            pages[always] = re.sub(r"T_[0-9a-f]{5}|[0-9a-f]{32}|(?<=color: #)[0-9a-f]{6}", "<id>",
                                   page(client, eids[0], eids))
            (shown, htmls), = details
            assert shown is (always or composition)
            assert all(htmls) if (always or written) else htmls == [""]
            if always or written:
                assert "Syntactic Structure" in htmls[0] and "<svg" in htmls[0]
        assert pages[False] == pages[True] and "Germany" in pages[False]
        assert (COMPOSITION in pages[False]) is composition
        if composition:
            assert "Syntactic Structure" in pages[False]
