"""The document corpus: sources from the settings, the loader by ending, the persisted store built once
(into a fresh folder renamed into place) and opened after, the scope filter and the document tool."""
from __future__ import annotations

import logging
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from documents_support import PageServer, text_pdf
from rungs_support import quavel, write_settings

REFUND = "Refunds are paid back within thirty days of the return."
SHIPPING = "Parcels ship from the warehouse on weekdays."


@pytest.fixture
def pages():
    server = PageServer({
        "/policy.pdf": ("application/pdf", text_pdf(REFUND)),
        "/shipping": ("text/html", f"<html><body><script>x()</script><p>{SHIPPING}</p></body></html>".encode()),
        "/faq.pdf?x": ("text/html", b"<p>Frequently asked: opening hours are nine to five.</p>"),
    })
    yield server
    server.close()


@pytest.fixture
def corpus(workdir, dw_log, pages, monkeypatch, tmp_path):
    q = quavel()
    monkeypatch.setattr(q, "dw_log", dw_log)
    docs = tmp_path / "docs"
    (docs / "sub").mkdir(parents=True)
    (docs / "sub" / "GUIDE.PDF").write_bytes(text_pdf("The guide explains the dashboard."))
    (docs / "notes.md").write_text("# Notes\nOur office cat is called Pixel.\n", encoding="utf-8")
    (docs / "skip.txt").write_text("never loaded", encoding="utf-8")
    persist = tmp_path / "store"
    urls = f"{pages.url}/policy.pdf, {pages.url}/shipping\n {pages.url}/faq.pdf?x"
    write_settings(workdir, documents={"document_source_urls": urls, "documents_dir": str(docs),
                                       "chroma_persist_dir": f"  {persist}  "})
    return q, persist, pages


def test_capability(corpus):
    q, _, _ = corpus
    assert q.documents_capability_is_available() is True


def test_build_then_open_and_search(corpus, dw_log, caplog):
    q, persist, pages = corpus
    with caplog.at_level(logging.INFO):
        first = q._retrieve_document_chunks("how long do refunds take", k=1)
    assert first == REFUND
    assert dw_log.contains("Chroma DB does not exist. Creating a new one...")
    assert any(t.startswith("Document sources \u2014 local dirs: [") and t.endswith("; URLs: 3") for t in dw_log.texts())
    messages = [r.getMessage() for r in caplog.records]
    assert any(m.startswith("Skipping unsupported file type: ") and m.endswith("skip.txt") for m in messages)
    assert any(m.startswith("Loaded 1 pages from PyPDFLoader") for m in messages)
    assert any(m == "Loaded 2 docs from 2 web page URL(s)" for m in messages)
    assert sorted(p for p in pages.asked) == ["/faq.pdf?x", "/policy.pdf", "/shipping"]
    assert not [p for p in persist.parent.iterdir() if ".building-" in p.name]
    dw_log.calls.clear()
    two = q._retrieve_document_chunks("office cat name", k=2)
    assert dw_log.contains("Chroma DB already exists. Loading the existing vector store...")
    assert two.startswith("# Notes\nOur office cat is called Pixel.") and " " in two


def test_scope_filter(corpus):
    q, _, pages = corpus
    assert q._retrieve_document_chunks("refunds", source_urls_filter={f"{pages.url}/policy.pdf"}, k=5) == REFUND
    assert q._retrieve_document_chunks("refunds", source_urls_filter={f"{pages.url}/policy.pdf/"}) == \
        "Sorry, I couldn't find a relevant answer in the documents."
    q._document_scope_urls_var.set({f"{pages.url}/shipping"})
    assert q.ask_asks_about_documents_to_llm.invoke({"llm_request": "refunds"}) == SHIPPING
    q._document_scope_urls_var.set(None)


def test_empty_settings_values(workdir, dw_log, monkeypatch, tmp_path):
    q = quavel()
    monkeypatch.setattr(q, "dw_log", dw_log)
    write_settings(workdir, documents={"document_source_urls": " , ,", "documents_dir": "", "chroma_persist_dir": "  "})
    q._retrieve_document_chunks("anything")
    assert (workdir / "chroma_db").is_dir()
    assert any(t.endswith("; URLs: 0") for t in dw_log.texts())


def test_a_killed_build_leaves_no_store_that_opens(corpus, tmp_path):
    q, persist, _ = corpus
    script = textwrap.dedent(f"""
        import os, sys, time
        from kestrum.modules.nlp.nlp_chat_logic import quavel
        from langchain_community import vectorstores
        real = vectorstores.Chroma.from_documents.__func__
        def slow(cls, documents, embedding, persist_directory=None, **kw):
            os.makedirs(persist_directory, exist_ok=True)
            open(os.path.join(persist_directory, "vectors.npy"), "wb").write(b"partial")
            print("building", flush=True)
            time.sleep(60)
        vectorstores.Chroma.from_documents = classmethod(slow)
        quavel._retrieve_document_chunks("refunds")
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", script], cwd=os.getcwd(), env=env, stdout=subprocess.PIPE)
    try:
        assert child.stdout.readline().strip() == b"building"
        os.kill(child.pid, signal.SIGKILL)
        child.wait(10)
    finally:
        if child.poll() is None:
            child.kill()
    assert not persist.exists()
    assert q._retrieve_document_chunks("refunds", k=1) == REFUND
