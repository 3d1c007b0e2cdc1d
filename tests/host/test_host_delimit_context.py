"""Earlier sentences of a chat still being answered while later ones are asked (many people in one chat):
an answer's delimit context parses such a sentence once (per process, and once for the processes of one host
database through its table of parse outcomes) while nothing its parse read has changed, and every answer
stays what parsing it each time gives."""
from __future__ import annotations

import importlib
import json
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest
import sqlalchemy as sa
from test_host_concurrency import host_app
from test_host_databases import BACKENDS, host_database_url  # noqa: F401  (fixture)

EARLIER = ["list the customers in Paris", "restrict the customers to Germany", "count the invoices"]
LAST = "list the customers"


def quiet(workdir, level="0"):
    """The log level for the test's answers, in force at once: the host reads its level at most once a second,
    and an answer starting within that second would otherwise run under the level read before (the default,
    which prints the parse's lines, so that nothing is kept)."""
    (workdir / "dw_config.ini").write_text(f"[logging]\nlog_up_to_relevance = {level}\n", encoding="utf-8")
    importlib.import_module("corvane_framework.utils._log").refresh_log_level()


def new_chat(client, engine, texts):
    with engine.begin() as conn:
        chat = conn.execute(sa.text("INSERT INTO dw_nlchat (nl_chat_name, nl_chat_language) VALUES ('c', 'en') "
                                    "RETURNING eid")).scalar()
    eids = [client.post(f"/api/nlchat/{chat}/nlsentence", json={"nl_sentence": t}).json()["eid"] for t in texts]
    return chat, eids


def page(client, eid, eids):
    """The answer's HTML with what differs between two chats asked alike (their eids, random ids) named."""
    response = client.get(f"/api/nlsentence/{eid}/custom_content")
    assert response.status_code == 200
    return page_of(response.json()["html"], eids)


def page_of(html, eids):
    # The random ids first (the uuids and the widgets' numbered ids): an eid's digits can occur in one.
    html = re.sub(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", "<uuid>", html)
    html = re.sub(r"(dw_[a-z_]*_)[0-9]+", r"\1<n>", html)
    for n, other in enumerate(eids):
        html = html.replace(str(other), f"<sentence {n}>")
    return html


def as_another_process(quavel):
    """Empties what this process keeps of its parses: what they gave is then in the host database alone."""
    quavel._delimit_parse_outcomes.clear()
    quavel._delimit_parse_fingerprints.clear()


@pytest.fixture
def parses(monkeypatch):
    """The texts of the sentences parsed, in order (the parse itself runs), with the process's chat texts and
    kept parses started empty: another test's host database had chats and sentences of the same eids."""
    import collections

    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    quavel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
    monkeypatch.setattr(vinsk, "_reused_texts_by_chat", collections.OrderedDict())
    monkeypatch.setattr(quavel, "_delimit_parse_outcomes", collections.OrderedDict())
    monkeypatch.setattr(quavel, "_delimit_parse_fingerprints", {})
    # A pipeline of its own, as a new process loads it: the one this process holds may carry what earlier
    # tests added to it, and its outcomes then differ from another process's (the one held comes back after).
    monkeypatch.delattr(vinsk, "nlp", raising=False)
    monkeypatch.delattr(vinsk, "locale", raising=False)
    parse = vinsk.parse_NL_sentence_into_SVO_structures
    seen = []

    def recording(self, entity, text, *args, **kwargs):
        seen.append(text)
        return parse(self, entity, text, *args, **kwargs)

    monkeypatch.setattr(vinsk, "parse_NL_sentence_into_SVO_structures", recording)
    return seen


@pytest.mark.parametrize("host_database_url", BACKENDS, indirect=True)
def test_a_pending_sentence_is_parsed_once_and_answers_stay_the_same(workdir, host_database_url, auth_headers,
                                                                     parses, monkeypatch):
    quavel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    quiet(workdir)
    with host_app(host_database_url, auth_headers, monkeypatch, seed_chat=False) as (client, engine):
        runs = {}
        # Parsed each time; kept by the process; kept in the host database only, as for another process.
        for mode in ("off", "kept", "shared"):
            monkeypatch.setattr(quavel, "_delimit_parses_kept", mode != "off")
            chat, eids = new_chat(client, engine, EARLIER + [LAST])
            del parses[:]
            # The last sentence answered twice while the earlier ones are still unanswered.
            pages = [page(client, eids[-1], eids)]
            if mode == "shared":
                as_another_process(quavel)
            pages.append(page(client, eids[-1], eids))
            runs[mode] = (pages, list(parses), list(vinsk._reused_texts_by_chat[chat]))
        assert runs["kept"][0] == runs["off"][0] == runs["shared"][0]  # the same answers, delimit context included
        assert "Germany" in runs["kept"][0][0] and "Paris" not in runs["kept"][0][0]
        # the same texts for the chat's follow-ups, in order
        assert runs["kept"][2] == runs["off"][2] == runs["shared"][2]
        assert runs["off"][1] == (EARLIER + [LAST]) * 2
        # The delimit sentence is parsed at every answer; the others only the first time.
        assert runs["kept"][1] == runs["shared"][1] == EARLIER + [LAST] + [EARLIER[1], LAST]
        with engine.connect() as conn:  # kept in the host database: the sentences settled as no delimit
            shared = conn.execute(sa.text("SELECT eid, texts FROM dw_delimit_parse_outcomes WHERE eid IN "
                                          "(:a, :b, :c)"), {"a": eids[0], "b": eids[1], "c": eids[2]}).all()
        # the delimit sentence's row says that it is parsed at every answer, without waiting
        assert sorted(shared) == [(eids[0], json.dumps([EARLIER[0]])), (eids[1], "null"),
                                  (eids[2], json.dumps([EARLIER[2]]))]


def _link_delimit_answer(engine, eid, workdir):
    with engine.begin() as conn:
        answer = conn.execute(sa.text(
            "INSERT INTO dw_nlanswer (nl_answer_description, db_query_dialect, action_to_execute) "
            "VALUES (:text, 'SQL', '[\"delimit\"]') RETURNING eid"), {"text": EARLIER[0]}).scalar()
        conn.execute(sa.text("INSERT INTO is_interpreted_as (eid_from, eid_to) VALUES (:s, :a)"),
                     {"s": eid, "a": answer})


def _edit_text(engine, eid, workdir):
    with engine.begin() as conn:
        conn.execute(sa.text("UPDATE dw_nlsentence SET nl_sentence = :t WHERE eid = :e"),
                     {"t": EARLIER[0] + " and Lyon", "e": eid})


def _newer(path):
    """Stamped later than the settings reader last saw it (within a second its stamp may not move)."""
    stamp = time.time() + 5
    os.utime(path, (stamp, stamp))


def _change_settings(engine, eid, workdir):
    settings = workdir / "dw_config.ini"
    settings.write_text(settings.read_text(encoding="utf-8") + "\n[nlp]\nrow_limit_note = 1\n", encoding="utf-8")
    _newer(settings)


def _print_the_parse_lines(engine, eid, workdir):
    quiet(workdir, "1")
    _newer(workdir / "dw_config.ini")


# (case, change between two answers of the last sentence, whether the first earlier sentence is parsed again)
CHANGES = [
    ("nothing", lambda engine, eid, workdir: None, False),
    ("an answer linked to it", _link_delimit_answer, True),
    ("its text edited", _edit_text, True),
    ("the settings changed", _change_settings, True),
    ("the log level changed (a settings change)", _print_the_parse_lines, True),
]


@pytest.mark.parametrize("another_process", [False, True], ids=["this process", "another process"])
@pytest.mark.parametrize("change, parsed_again", [c[1:] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_a_kept_parse_is_left_once_what_it_read_changes(workdir, tmp_path, auth_headers, parses, change,
                                                         parsed_again, another_process, monkeypatch):
    quavel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
    quiet(workdir)
    with host_app(f"sqlite:///{tmp_path / 'host.db'}", auth_headers, monkeypatch, seed_chat=False) as (client, engine):
        _, eids = new_chat(client, engine, [EARLIER[0], LAST])
        client.get(f"/api/nlsentence/{eids[1]}/custom_content")
        change(engine, eids[0], workdir)
        if another_process:
            as_another_process(quavel)
        del parses[:]
        assert client.get(f"/api/nlsentence/{eids[1]}/custom_content").status_code == 200
        assert (len(parses) == 2) == parsed_again, parses


def test_the_chats_of_the_pending_sentences_are_read_once_per_answer(workdir, tmp_path, auth_headers, parses,
                                                                     monkeypatch):
    """Each pending sentence before an answer is asked for its chat (its texts go to that chat's reused texts):
    the sentences linked to this chat alone are given it from one statement, not by a lazy load each; one also
    linked to another chat still loads its own chats."""
    quiet(workdir)
    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    with host_app(f"sqlite:///{tmp_path / 'host.db'}", auth_headers, monkeypatch, seed_chat=False) as (client, engine):
        statements = []
        sa.event.listen(engine, "before_cursor_execute",
                        lambda conn, cursor, statement, *args: statements.append(statement))
        chats_read = {}
        for pending in (2, 6):
            chat, eids = new_chat(client, engine, [EARLIER[0], EARLIER[2]] * (pending // 2) + [LAST])
            client.get(f"/api/nlsentence/{eids[-1]}/custom_content")  # their parses kept
            del statements[:]
            assert client.get(f"/api/nlsentence/{eids[-1]}/custom_content").status_code == 200
            chats_read[pending] = sum("FROM dw_nlchat" in " ".join(s.split()) for s in statements)
            assert list(vinsk._reused_texts_by_chat[chat])[-pending - 1:] == [EARLIER[0], EARLIER[2]] * (pending // 2) + [LAST]
        assert chats_read[2] == chats_read[6], chats_read  # not one more per pending sentence
        # A sentence linked to a second chat too is left to its own lazy load.
        chat, eids = new_chat(client, engine, [EARLIER[0], LAST])
        with engine.begin() as conn:
            other = conn.execute(sa.text("INSERT INTO dw_nlchat (nl_chat_name, nl_chat_language) VALUES ('o', 'en') "
                                         "RETURNING eid")).scalar()
            conn.execute(sa.text("INSERT INTO has_nl_sentence (eid_from, eid_to) VALUES (:c, :s)"),
                         {"c": other, "s": eids[0]})
        del statements[:]
        assert client.get(f"/api/nlsentence/{eids[-1]}/custom_content").status_code == 200
        lazy = [s for s in statements if "FROM dw_nlchat, has_nl_sentence" in " ".join(s.split())]
        assert len(lazy) >= 1, statements


def test_a_kept_parse_is_taken_while_the_parse_lines_are_printed(workdir, tmp_path, auth_headers, parses,
                                                                 monkeypatch, capfd):
    """At the default level, which prints the parse's lines, an earlier sentence is still parsed once: a later
    answer prints one line saying what it took, not the earlier sentence's whole trace again."""
    quiet(workdir, "1")
    with host_app(f"sqlite:///{tmp_path / 'host.db'}", auth_headers, monkeypatch, seed_chat=False) as (client, engine):
        _, eids = new_chat(client, engine, [EARLIER[0], LAST])
        client.get(f"/api/nlsentence/{eids[1]}/custom_content")
        del parses[:]
        capfd.readouterr()
        assert client.get(f"/api/nlsentence/{eids[1]}/custom_content").status_code == 200
        assert parses == [LAST]
        printed = capfd.readouterr().err
        assert f"Delimit context: the earlier sentence {eids[0]} is no delimit sentence" in printed
        assert f"Original sentence is: {EARLIER[0]}" not in printed  # its trace, printed when it was parsed


@pytest.mark.parametrize("host_database_url", BACKENDS, indirect=True)
@pytest.mark.parametrize("ends", [True, False], ids=["the claim ends", "the claim is left"])
def test_an_answer_waits_for_the_parse_another_has_claimed(workdir, host_database_url, auth_headers, parses, ends,
                                                           monkeypatch):
    """A sentence whose parse another answer has claimed (its row of the digest without texts) is taken from
    that answer's outcome once it is written; a claim left past the wait is parsed here, and its row written."""
    quavel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
    monkeypatch.setattr(quavel, "_delimit_claim_wait", 1.0)
    quiet(workdir)
    with host_app(host_database_url, auth_headers, monkeypatch, seed_chat=False) as (client, engine):
        _, eids = new_chat(client, engine, [EARLIER[0], LAST])
        client.get(f"/api/nlsentence/{eids[1]}/custom_content")
        row = sa.text("SELECT texts FROM dw_delimit_parse_outcomes WHERE eid = :e")
        with engine.begin() as conn:
            texts = conn.execute(row, {"e": eids[0]}).scalar()
            conn.execute(sa.text("UPDATE dw_delimit_parse_outcomes SET texts = NULL WHERE eid = :e"), {"e": eids[0]})
        quavel._delimit_parse_outcomes.clear()

        def end_the_claim():
            time.sleep(0.3)
            with engine.begin() as conn:
                conn.execute(sa.text("UPDATE dw_delimit_parse_outcomes SET texts = :t WHERE eid = :e"),
                             {"t": texts, "e": eids[0]})

        ender = threading.Thread(target=end_the_claim)
        if ends:
            ender.start()
        del parses[:]
        started = time.monotonic()
        assert client.get(f"/api/nlsentence/{eids[1]}/custom_content").status_code == 200
        waited = time.monotonic() - started
        if ends:
            ender.join()
        assert parses == ([LAST] if ends else [EARLIER[0], LAST])
        assert waited >= (0.3 if ends else 1.0)
        with engine.connect() as conn:
            assert conn.execute(row, {"e": eids[0]}).scalar() == texts


ANOTHER_PROCESS = textwrap.dedent("""
    import json, sys
    from fastapi.testclient import TestClient
    from corvane_framework import auth
    from corvane_framework.app import create_app
    import kestrum.modules.nlp.nlp_chat_logic.quavel as quavel
    import kestrum.modules.nlp.nlp_chat_logic.vinsk as vinsk

    url, eid, warm, shared = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
    quavel._delimit_parses_shared = shared
    parse, seen = vinsk.parse_NL_sentence_into_SVO_structures, []
    def recording(self, entity, text, *args, **kwargs):
        seen.append(text)
        return parse(self, entity, text, *args, **kwargs)
    vinsk.parse_NL_sentence_into_SVO_structures = recording
    # the user the test's own app stored, at its token generation
    headers = {"Authorization": "Bearer " + auth.mint_token("tester", [auth.ADMIN_ROLE], generation=0)}
    with TestClient(create_app(url, seed_chat=False), headers=headers) as client:
        # a worker that has answered before: its pipeline is loaded
        assert client.get(f"/api/nlsentence/{warm}/custom_content").status_code == 200
        del seen[:]
        response = client.get(f"/api/nlsentence/{eid}/custom_content")
        print(json.dumps({"status": response.status_code, "html": response.json()["html"], "parses": seen}))
""")


def test_another_process_takes_the_parse_outcome_from_the_host_database(workdir, tmp_path, auth_headers, parses,
                                                                         monkeypatch):
    """A second process on the same host database (its own pipeline, settings and schema objects) works out
    the same digest and parses only the delimit sentence and its own; with sharing off it parses all."""
    quiet(workdir)
    url = f"sqlite:///{tmp_path / 'host.db'}"
    with host_app(url, auth_headers, monkeypatch, seed_chat=False) as (client, engine):
        _, eids = new_chat(client, engine, EARLIER + [LAST])
        assert "Germany" in page(client, eids[-1], eids)
        _, (warm,) = new_chat(client, engine, ["count the invoices"])
    env = dict(os.environ)  # the test's signing key included
    env.pop("CORVANE_AUTH_DISABLED", None)
    runs = {}
    for shared in ("1", "0"):
        done = subprocess.run([sys.executable, "-c", ANOTHER_PROCESS, url, str(eids[-1]), str(warm), shared], cwd=workdir,
                              env=env, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr[-3000:]
        runs[shared] = json.loads(done.stdout.strip().splitlines()[-1])
        assert runs[shared]["status"] == 200
    assert runs["1"]["parses"] == [EARLIER[1], LAST]
    assert runs["0"]["parses"] == EARLIER + [LAST]
    shared, parsed = (page_of(runs[s]["html"], eids) for s in ("1", "0"))
    assert shared == parsed and "Germany" in shared and "Paris" not in shared
