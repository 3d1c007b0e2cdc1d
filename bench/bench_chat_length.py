"""An answer costs the same late in a long chat as early in a short one: the host app served by uvicorn on
127.0.0.1 (as `make run` serves it) over a host database that holds, besides the sample data, 20,000 answered
sentences of other chats and four chats of 1, 100, 500 and 2,000 earlier answered sentences (all seeded
directly through the models, as the host records them). Some of the other chats' sentences are the questions
asked here, as other users would have asked them. Round by round each chat is asked the round's question
(a sentence created, POST /api/nlchat/{eid}/nlsentence, then its answer fetched, GET
/api/nlsentence/{eid}/custom_content, the time measured), the chats in a shuffled order each round, after
every question was asked once in a warm-up chat.

Prints the median and p90 of the answer's time per chat length and the ratio of the median at 2,000 earlier
sentences to the median at 1, on SQLite (WAL) and on PostgreSQL (a throwaway server on loopback, started
as the tests start theirs). Goal: ratio <= 1.1 on both.

A measurement, not a test. Run with `.venv/bin/python bench/bench_chat_length.py` (`--rounds N`,
`--backends sqlite,postgres`, `--other N` answers of other chats)."""
from __future__ import annotations

import argparse
import os
import random
import shutil
import statistics
import sys
import time
from pathlib import Path

import runner
from bench_concurrent_answers import ERROR_CARD, percentile, serve

REPO = Path(__file__).resolve().parent.parent
LENGTHS = (1, 100, 500, 2000)
OTHER_CHATS = 20
GOAL_RATIO = 1.1


def _host_questions() -> list[str]:
    sys.path.insert(0, str(REPO / "bench"))
    from eval_questions import QUESTIONS

    return [question for _kind, database, question, _sql in QUESTIONS if database == "host"]


def _earlier_text(rng: random.Random, questions: list[str], i: int) -> str:
    """The text of a seeded earlier sentence: mostly one of its own, now and then a question asked here."""
    if rng.random() < 0.05:
        return rng.choice(questions)
    subjects = ["customers", "orders", "products", "employees", "invoices", "suppliers", "payments"]
    return f"list the {rng.choice(subjects)} of batch {i}"


def seed_chat(session, models, name: str, texts: list[str]):
    """One NL Chat with an answered NL Sentence per text (its answer linked to it); the chat."""
    chat = models.NLChat(nl_chat_name=name, nl_chat_language="en")
    session.add(chat)
    session.flush()
    sentences = [models.NLSentence(nl_sentence=t, nl_sentence_language="en", nl_sentence_view_type="table")
                 for t in texts]
    answers = [models.NLAnswer(nl_answer_name=t, nl_answer_description=t, nl_sentence=t, nl_sentence_language="en",
                               db_query_dialect="SQL", db_query_string="SELECT * FROM customer",
                               action_to_execute='["list"]', nl_answer_labels="[]",
                               nl_answer_content_json="") for t in texts]
    session.add_all(sentences)
    session.add_all(answers)
    session.flush()
    session.add_all([models.has_nl_sentence(eid_from=chat.eid, eid_to=s.eid) for s in sentences])
    session.add_all([models.is_interpreted_as(eid_from=s.eid, eid_to=a.eid) for s, a in zip(sentences, answers)])
    session.flush()
    return chat


def prepare(url: str, other: int, questions: list[str]) -> dict[int, int]:
    """The host database at `url` made and seeded; {earlier sentences: chat eid}."""
    import corvane_framework.db as host_db
    import kestrum.modules.nlp.models as models
    from corvane_framework.app import _setup_database
    from corvane_framework.orm import Session

    _setup_database(url, seed=True, seed_chat=False)
    rng = random.Random(11)
    chats = {}
    with Session(host_db.get_engine()) as session:
        per_chat = max(1, other // OTHER_CHATS)
        made = 0
        for c in range(OTHER_CHATS):
            count = min(per_chat, other - made)
            if count <= 0:
                break
            seed_chat(session, models, f"other {c}", [_earlier_text(rng, questions, made + i) for i in range(count)])
            made += count
            session.commit()
        for length in LENGTHS:
            chat = seed_chat(session, models, f"{length} earlier",
                             [_earlier_text(rng, questions, 10_000_000 + length * 10_000 + i) for i in range(length)])
            chats[length] = chat.eid
            session.commit()
    host_db.get_engine().dispose()
    return chats


def new_chat(url: str, name: str) -> int:
    import corvane_framework.db as host_db
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLChat

    engine = host_db.create_host_engine(url)
    with Session(engine, expire_on_commit=False) as session:
        chat = NLChat(nl_chat_name=name, nl_chat_language="en")
        session.add(chat)
        session.commit()
    engine.dispose()
    return chat.eid


def ask(http, chat: int, text: str) -> tuple[float, bool]:
    """One question in a chat: (seconds of the answer's GET, whether it answered without an error card)."""
    created = http.post(f"/api/nlchat/{chat}/nlsentence", json={"nl_sentence": text})
    if created.status_code != 200:
        return float("nan"), False
    started = time.perf_counter()
    content = http.get(f"/api/nlsentence/{created.json()['eid']}/custom_content")
    seconds = time.perf_counter() - started
    return seconds, content.status_code == 200 and ERROR_CARD not in content.json().get("html", "")


def measure(work: Path, url: str, chats: dict[int, int], questions: list[str], rounds: int):
    """{length: [seconds]} and the count of errors."""
    import httpx

    process, base = serve(work, url, 1)
    times = {length: [] for length in LENGTHS}
    errors = 0
    try:
        with httpx.Client(base_url=base, timeout=300) as http:
            # Every question once in a chat of its own first: what the process keeps of a question (its
            # words' embeddings, the values searched) is then kept for all the chats, and no chat's answer
            # pays for it because the shuffled order happened to ask it there first.
            warm = new_chat(url, "warm-up")
            for text in questions:
                ask(http, warm, text)
            rng = random.Random(5)
            for r in range(rounds):
                text = questions[r % len(questions)]
                order = list(LENGTHS)
                rng.shuffle(order)
                for length in order:
                    seconds, ok = ask(http, chats[length], text)
                    errors += 0 if ok else 1
                    if ok:
                        times[length].append(seconds)
    finally:
        process.terminate()
        try:
            process.wait(timeout=30)
        except Exception:
            process.kill()
    return times, errors


def report(backend: str, times: dict[int, list[float]], errors: int) -> None:
    for length in LENGTHS:
        values = times[length]
        if not values:
            print(f"{backend}: {length:5d} earlier sentences: no answers", flush=True)
            continue
        print(f"{backend}: {length:5d} earlier sentences: median {statistics.median(values) * 1e3:7.1f} ms, "
              f"p90 {percentile(values, 0.9) * 1e3:7.1f} ms ({len(values)} answers)", flush=True)
    if times[LENGTHS[0]] and times[LENGTHS[-1]]:
        ratio = statistics.median(times[LENGTHS[-1]]) / statistics.median(times[LENGTHS[0]])
        print(f"{backend}: median at {LENGTHS[-1]} earlier sentences {ratio:.2f}x the median at {LENGTHS[0]} "
              f"(goal <= {GOAL_RATIO}x); {errors} errors", flush=True)
        runner.record_figure(f"{backend}: median answer at {LENGTHS[-1]} earlier sentences over {LENGTHS[0]}",
                             ratio, "x", runner.Goal(at_most=GOAL_RATIO, on="figure"))
    runner.record_figure(f"{backend}: errors", errors, "", runner.Goal(at_most=0, on="figure"))


def _postgres():
    """A throwaway PostgreSQL server (the tests' own start-up) and an empty host database on it."""
    sys.path.insert(0, str(REPO / "tests"))
    import db_servers

    server = db_servers._start_postgres()
    try:
        return server, server.create_database("kestrum_chat_length"), lambda: db_servers._stop_postgres(server)
    except Exception:
        db_servers._stop_postgres(server)
        raise


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=12, help="questions asked in each chat")
    parser.add_argument("--backends", default="sqlite,postgres")
    parser.add_argument("--other", type=int, default=20_000, help="answers of other chats")
    args = parser.parse_args()
    questions = _host_questions()
    for backend in args.backends.split(","):
        work = Path(runner.work_folder(prefix="kestrum-chat-length-"))
        (work / "dw_config.ini").write_text("[logging]\nlog_up_to_relevance = 0\n")
        os.chdir(work)
        stop = None
        try:
            if backend == "sqlite":
                url = f"sqlite:///{work / 'host.db'}"
            elif backend == "postgres":
                _server, url, stop = _postgres()
            else:
                raise SystemExit(f"unknown backend {backend!r}")
            started = time.perf_counter()
            chats = prepare(url, args.other, questions)
            print(f"{backend}: seeded in {time.perf_counter() - started:.0f} s", flush=True)
            times, errors = measure(work, url, chats, questions, args.rounds)
            report(backend, times, errors)
        finally:
            os.chdir(REPO)
            if stop is not None:
                stop()
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
