"""What a sentence's length costs its answer, and what long answers cost other users: the host app served by
uvicorn on 127.0.0.1 (as `make run` serves it) on the seeded sample host database, each answer a sentence
created (POST /api/nlchat/{eid}/nlsentence) and its content fetched (GET /api/nlsentence/{eid}/custom_content),
stored answers not replayed.

- The answer time of a 2,000-character sentence against a 200-character one, both a list question followed
  by a run of words that name nothing ("list the customers in Lyon Lyon ..."), asked in turn (ABBA) by one
  user; goal <= 15x (an answer's time grows at most linearly with its sentence's length).
- The answer time of a short question ("count the invoices") of another user while one user's long answers
  run (two at once, one after the other), against the same question on the idle server; goal <= 2x. For
  reference, the same while that user asks an ordinary question ("list the customers in Paris") instead.
- A sentence one character over the limit is refused (422) and nothing is stored.

Both ways' answers are checked first: every answer rendered without an error card, and the short question's
answer the same on the idle and on the busy server.

A measurement, not a test. Run with `.venv/bin/python bench/bench_sentence_length.py` (`--rounds N`,
`--short N`)."""
from __future__ import annotations

import argparse
import os
import re
import statistics
import sys
import threading
import time
from pathlib import Path

import runner
from sample_host import serve_host_app, stop_host_app

REPO = Path(__file__).resolve().parent.parent
ERROR_CARD = "dw-sentence-error-card"
SECRET = "bench-sentence-length-signing-key-of-32-bytes"
SHORT_QUESTION = "count the invoices"
ORDINARY_QUESTION = "list the customers in Paris"
LIMIT = 2000
LONG_WORD = os.environ.get("BENCH_LONG_WORD", "Paris")


def sentence(length: int, word: str = "Lyon") -> str:
    """A list question followed by `word` again and again: `length` characters."""
    text = "list the customers in "
    while len(text) < length:
        text += word + " "
    return text[:length]


def prepare(work: Path) -> tuple[str, dict[str, dict]]:
    """The seeded sample host in `work`, two users (the one who asks long sentences and another); its URL
    and each user's Bearer header."""
    import corvane_framework.db as host_db
    from corvane_framework import auth
    from corvane_framework.app import _setup_database

    url = f"sqlite:///{work / 'host.db'}"
    _setup_database(url, seed=True)
    os.environ["AUTH_SECRET"] = SECRET
    headers = {}
    for user in ("long-asker", "other-user"):
        auth.create_users_table(host_db.get_engine())
        auth.create_user(host_db.get_engine(), user, "a password of the bench", [auth.ADMIN_ROLE])
        headers[user] = {"Authorization": "Bearer " + auth.issue_token(host_db.get_engine(), user)}
    host_db.get_engine().dispose()
    return url, headers


def serve(work: Path, url: str):
    """The host app over `url`, logins checked; (process, base URL)."""
    return serve_host_app(work, {"CORVANE_DATABASE_URL": url, "AUTH_SECRET": SECRET, "CORVANE_AUTH_DISABLED": None})


def new_chat() -> int:
    import corvane_framework.db as host_db
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLChat

    with Session(host_db.get_engine(), expire_on_commit=False) as session:
        chat = NLChat(nl_chat_name="bench")
        session.add(chat)
        session.commit()
    return chat.eid


def answer(http, headers, chat: int, text: str) -> tuple[float, str]:
    """(seconds, the answer's HTML without its ids and numbers) of one sentence created and answered."""
    started = time.perf_counter()
    created = http.post(f"/api/nlchat/{chat}/nlsentence", json={"nl_sentence": text}, headers=headers)
    created.raise_for_status()
    content = http.get(f"/api/nlsentence/{created.json()['eid']}/custom_content", headers=headers)
    elapsed = time.perf_counter() - started
    content.raise_for_status()
    html = content.json().get("html", "")
    if ERROR_CARD in html:
        raise SystemExit(f"an answer ended in its error card: {text[:60]!r}")
    # Element ids (UUIDs) and numbers (eids, times) differ from answer to answer.
    return elapsed, re.sub(r"\d+", "#", re.sub(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", "ID", html))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=4, help="ABBA rounds of the 200- and 2,000-character sentences")
    parser.add_argument("--short", type=int, default=12, help="short questions asked idle and while long answers run")
    args = parser.parse_args()
    import httpx

    import corvane_framework.db as host_db

    work = Path(runner.work_folder(prefix="kestrum-sentence-length-"))
    # Quiet log; every sentence answered anew (a stored answer would be replayed).
    (work / "dw_config.ini").write_text("[logging]\nlog_up_to_relevance = 0\n[nlp]\n"
                                        "use_db_query_in_nlp_if_available = false\n")
    os.chdir(work)
    url, headers = prepare(work)
    host_db.set_engine(host_db.create_host_engine(url))
    asker, other = headers["long-asker"], headers["other-user"]
    process, base = serve(work, url)
    try:
        with httpx.Client(base_url=base, timeout=600) as http:
            chat = new_chat()
            other_chat = new_chat()
            # Models loaded and both ways checked before timing.
            short_html = answer(http, other, other_chat, SHORT_QUESTION)[1]
            for length in (200, LIMIT):
                answer(http, asker, chat, sentence(length))
            refused = http.post(f"/api/nlchat/{chat}/nlsentence", json={"nl_sentence": sentence(LIMIT + 1)},
                                headers=asker)
            print(f"a sentence of {LIMIT + 1} characters: {refused.status_code} {refused.json().get('detail')!r}")
            runner.record_figure(f"status of a sentence of {LIMIT + 1} characters", refused.status_code, "",
                                 runner.Goal(at_least=422, at_most=422, on="figure"))

            times = {200: [], LIMIT: []}
            for r in range(args.rounds):
                for length in ((200, LIMIT, LIMIT, 200) if r % 2 == 0 else (LIMIT, 200, 200, LIMIT)):
                    times[length].append(answer(http, asker, chat, sentence(length))[0])
            short, long_ = statistics.median(times[200]), statistics.median(times[LIMIT])
            ratio = long_ / short
            print(f"answer of a {LIMIT}-character sentence {long_ * 1e3:.0f} ms, of a 200-character one "
                  f"{short * 1e3:.0f} ms (medians of {2 * args.rounds}): {ratio:.1f}x (goal <= 15x)", flush=True)
            runner.record_figure(f"answer time of a {LIMIT}-character sentence over a 200-character one", ratio, "x",
                                 runner.Goal(at_most=15, on="figure"))

            def while_asked(load: str) -> tuple[list, int]:
                """The short question's answers of the other user while the asker asks `load` again and
                again, two at once; (answers, how many of `load` were answered meanwhile)."""
                stop = threading.Event()
                loads = [0]

                def keep_asking():
                    with httpx.Client(base_url=base, timeout=600) as own:
                        own_chat = new_chat()
                        while not stop.is_set():
                            answer(own, asker, own_chat, load)
                            loads[0] += 1

                askers = [threading.Thread(target=keep_asking) for _ in range(2)]
                for t in askers:
                    t.start()
                time.sleep(max(1.0, long_))  # both under way
                busy = [answer(http, other, other_chat, SHORT_QUESTION) for _ in range(args.short)]
                stop.set()
                for t in askers:
                    t.join()
                return busy, loads[0]

            idle = [answer(http, other, other_chat, SHORT_QUESTION) for _ in range(args.short)]
            busy, long_answers = while_asked(sentence(LIMIT, LONG_WORD))
            # The same with the asker's ordinary questions: what any two answers at once cost the short one.
            ordinary, ordinary_answers = while_asked(ORDINARY_QUESTION)
            for _, html in idle + busy + ordinary:
                if html != short_html:
                    raise SystemExit("the short question's answer differs between the idle and the busy server")
            idle_s = statistics.median(t for t, _ in idle)
            busy_s, ordinary_s = (statistics.median(t for t, _ in way) for way in (busy, ordinary))
            slow = busy_s / idle_s
            print(f"'{SHORT_QUESTION}' of another user while {LIMIT}-character sentences are answered "
                  f"{busy_s * 1e3:.0f} ms, on the idle server {idle_s * 1e3:.0f} ms (medians of {args.short}; "
                  f"{long_answers} long answers meanwhile): {slow:.2f}x (goal <= 2x)", flush=True)
            print(f"  for reference, while '{ORDINARY_QUESTION}' is answered: {ordinary_s * 1e3:.0f} ms "
                  f"({ordinary_s / idle_s:.2f}x; {ordinary_answers} answers meanwhile)", flush=True)
            runner.record_figure("short question of another user while long answers run over the idle server", slow,
                                 "x", runner.Goal(at_most=2, on="figure"))
            runner.record(f"short question of another user while '{ORDINARY_QUESTION}' is answered over the idle "
                          "server", f"{ordinary_s * 1e3:.0f} ms", idle_s / ordinary_s, goal=None)
    finally:
        stop_host_app(process)
        os.chdir(REPO)
    return 0


if __name__ == "__main__":
    sys.exit(main())
