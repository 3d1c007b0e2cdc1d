"""Answers per second under concurrent users: the host app served by uvicorn on 127.0.0.1 (as `make run`
serves it) on the sample host database (SQLite, WAL) with Chinook and the logistics database registered as
connectors, asked by 1, 4,
16 and 64 clients at once, each client asking distinct questions of both visible evaluation sets (the
host's, Chinook's and the logistics schema's) one after the other: a sentence created (POST /api/nlchat/{eid}/nlsentence), then its content
fetched (GET /api/nlsentence/{eid}/custom_content). Each level runs for the same count of answers; it
prints answers per second, p50 and p99 latency and errors per level, then the goals as ratios measured in
this run: no errors, answers per second at 16 clients against 1 client (no collapse), p99 at 16 clients
against the p50 of 1 client. Then 16 and 64 clients all asking in one chat (an answer reads its chat's earlier
sentences): answers per second of 16 clients in one chat against 16 clients in 16 chats (measured over
alternating pairs of the two levels, as a single level of each swings with the machine's load), and no
errors. The same with 4 uvicorn workers.

A measurement, not a test. Run with `.venv/bin/python bench/bench_concurrent_answers.py`
(`--answers N` per level, `--workers 1,4`, `--pairs N`)."""
from __future__ import annotations

import argparse
import os
import shutil
import statistics
import sys
import threading
import time
from pathlib import Path

import runner
from sample_host import serve_host_app, stop_host_app

REPO = Path(__file__).resolve().parent.parent
LEVELS = (1, 4, 16, 64)
ONE_CHAT_LEVELS = (16, 64)  # every client in the same chat
ERROR_CARD = "dw-sentence-error-card"


def _questions() -> list[str]:
    """The questions of both visible evaluation sets (the host's, Chinook's and the logistics schema's)."""
    sys.path.insert(0, str(REPO / "bench"))
    from eval_questions import QUESTIONS
    from eval_questions_unseen import QUESTIONS as UNSEEN

    return [question for _kind, _database, question, _sql in [*QUESTIONS, *UNSEEN]]


def prepare(work: Path) -> str:
    """The seeded sample host in `work` with Chinook and the logistics database (copies) registered as
    DbConnectors; its URL."""
    import corvane_framework.db as host_db
    from corvane_framework.app import _setup_database
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import DbConnector

    url = f"sqlite:///{work / 'host.db'}"
    _setup_database(url, seed=True, seed_chat=True)
    sources = {"chinook": REPO / "tests" / "data" / "chinook" / "Chinook_Sqlite.sqlite",
               "logistics": REPO / "tests" / "data" / "logistics" / "logistics.sqlite"}
    with Session(host_db.get_engine()) as session:
        for alias, source in sources.items():
            copy = work / f"{alias}.sqlite"
            shutil.copy(source, copy)
            session.add(DbConnector(database_alias=alias, database_server_type="Sqlite", database_name=str(copy),
                                    database_priority=0.0))
        session.commit()
    host_db.get_engine().dispose()
    return url


def serve(work: Path, url: str, workers: int):
    """The host app in a uvicorn process of its own (`workers` workers); (process, base URL)."""
    return serve_host_app(work, {"CORVANE_DATABASE_URL": url, "CORVANE_AUTH_DISABLED": "1"}, workers)


def new_chats(url: str, count: int) -> list[int]:
    """`count` new NL Chats, one per client (an answer reads the sentences before it in its chat)."""
    import corvane_framework.db as host_db
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLChat

    engine = host_db.create_host_engine(url)
    with Session(engine, expire_on_commit=False) as session:
        chats = [NLChat(nl_chat_name=f"client {i}") for i in range(count)]
        session.add_all(chats)
        session.commit()
    engine.dispose()
    return [chat.eid for chat in chats]


def run_level(base: str, chats: list[int], questions: list[str], clients: int, answers: int):
    """`answers` answers asked by `clients` clients at once, client i in chats[i]; (seconds, latencies,
    errors)."""
    import httpx

    per_client = [answers // clients + (1 if i < answers % clients else 0) for i in range(clients)]
    latencies: list[float] = []
    errors = [0]
    lock = threading.Lock()
    barrier = threading.Barrier(clients + 1)

    def client(i):
        with httpx.Client(base_url=base, timeout=120) as http:
            barrier.wait()
            for k in range(per_client[i]):
                text = questions[(i * 7 + k) % len(questions)]
                started = time.perf_counter()
                ok = False
                try:
                    created = http.post(f"/api/nlchat/{chats[i]}/nlsentence", json={"nl_sentence": text})
                    if created.status_code == 200:
                        content = http.get(f"/api/nlsentence/{created.json()['eid']}/custom_content")
                        ok = content.status_code == 200 and ERROR_CARD not in content.json().get("html", "")
                except httpx.HTTPError:
                    ok = False
                with lock:
                    latencies.append(time.perf_counter() - started)
                    if not ok:
                        errors[0] += 1

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    barrier.wait()
    started = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - started, latencies, errors[0]


def compared_one_chat(base: str, url: str, questions: list[str], answers: int, pairs: int):
    """16 clients in one chat against 16 clients in 16 chats, as `pairs` pairs of levels run one after the
    other, the order turned in every other pair (a level lasts a few seconds, and the machine's load drifts
    over that time); (answers/s in one chat, answers/s in 16 chats, errors), each rate over all its
    levels' answers and seconds."""
    totals = {"one chat": [0, 0.0], "16 chats": [0, 0.0]}
    errors = 0
    for pair in range(pairs):
        order = ("16 chats", "one chat") if pair % 2 == 0 else ("one chat", "16 chats")
        rates = {}
        for kind in order:
            chats = new_chats(url, 1) * 16 if kind == "one chat" else new_chats(url, 16)
            seconds, latencies, level_errors = run_level(base, chats, questions, 16, answers)
            totals[kind][0] += len(latencies)
            totals[kind][1] += seconds
            errors += level_errors
            rates[kind] = len(latencies) / seconds
        print(f"    pair {pair + 1}: 16 clients in one chat {rates['one chat']:6.2f} answers/s, in 16 chats "
              f"{rates['16 chats']:6.2f} answers/s ({rates['one chat'] / rates['16 chats']:.2f}x)", flush=True)
    return (totals["one chat"][0] / totals["one chat"][1], totals["16 chats"][0] / totals["16 chats"][1], errors)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--answers", type=int, default=64, help="answers per level")
    parser.add_argument("--workers", default="1,4", help="uvicorn worker counts to measure")
    parser.add_argument("--pairs", type=int, default=3,
                        help="alternating pairs of levels for the one-chat against 16-chats ratio")
    args = parser.parse_args()
    import httpx

    work = Path(runner.work_folder(prefix="kestrum-concurrent-"))
    (work / "dw_config.ini").write_text("[logging]\nlog_up_to_relevance = 0\n")
    os.chdir(work)
    url = prepare(work)
    questions = _questions()
    status = 0
    try:
        for workers in (int(w) for w in args.workers.split(",")):
            process, base = serve(work, url, workers)
            try:
                # Every worker's models loaded before the levels: as many clients as the widest level, once.
                run_level(base, new_chats(url, LEVELS[-1]), questions, LEVELS[-1], LEVELS[-1])
                figures = {}
                for clients in LEVELS:
                    seconds, latencies, errors = run_level(base, new_chats(url, clients), questions, clients,
                                                           args.answers)
                    rate = len(latencies) / seconds
                    figures[clients] = (rate, statistics.median(latencies), percentile(latencies, 0.99), errors)
                    print(f"{workers} worker(s), {clients:2d} clients: {rate:6.2f} answers/s, p50 "
                          f"{figures[clients][1] * 1e3:7.0f} ms, p99 {figures[clients][2] * 1e3:7.0f} ms, "
                          f"{errors} errors of {len(latencies)}", flush=True)
                one_chat = {}
                for clients in ONE_CHAT_LEVELS:
                    seconds, latencies, errors = run_level(base, new_chats(url, 1) * clients, questions, clients,
                                                           args.answers)
                    rate = len(latencies) / seconds
                    one_chat[clients] = (rate, statistics.median(latencies), percentile(latencies, 0.99), errors)
                    print(f"{workers} worker(s), {clients:2d} clients in one chat: {rate:6.2f} answers/s, p50 "
                          f"{one_chat[clients][1] * 1e3:7.0f} ms, p99 {one_chat[clients][2] * 1e3:7.0f} ms, "
                          f"{errors} errors of {len(latencies)}", flush=True)
                one_chat_rate, chats_rate, pair_errors = compared_one_chat(base, url, questions, args.answers,
                                                                           args.pairs)
                one_chat_ratio = one_chat_rate / chats_rate
                one_chat_errors = sum(f[3] for f in one_chat.values()) + pair_errors
                print(f"{workers} worker(s): answers/s of 16 clients in one chat {one_chat_ratio:.2f}x 16 clients in "
                      f"16 chats over {args.pairs} alternating pairs ({one_chat_rate:.2f} against {chats_rate:.2f} "
                      f"answers/s; goal >= 0.8x); errors in one chat {one_chat_errors} (goal 0)", flush=True)
                runner.record(f"{workers} worker(s): answers/s of 16 clients in one chat over 16 chats",
                              f"{one_chat_rate:.2f} answers/s", one_chat_ratio, runner.Goal(at_least=0.8))
                runner.record_figure(f"{workers} worker(s): errors of 16 and 64 clients in one chat", one_chat_errors,
                                     "", runner.Goal(at_most=0, on="figure"))
                errors = sum(f[3] for f in figures.values())
                rate_ratio = figures[16][0] / figures[1][0]
                tail_ratio = figures[16][2] / figures[1][1]
                print(f"{workers} worker(s): errors {errors} (goal 0); answers/s at 16 clients "
                      f"{rate_ratio:.2f}x the 1-client figure (goal >= 1.0x); p99 at 16 clients "
                      f"{tail_ratio:.1f}x the 1-client p50 (goal <= 16x)", flush=True)
                runner.record_figure(f"{workers} worker(s): errors over the levels", errors, "",
                                     runner.Goal(at_most=0, on="figure"))
                runner.record(f"{workers} worker(s): answers/s at 16 clients over 1 client",
                              f"{figures[16][0]:.2f} answers/s", rate_ratio, runner.Goal(at_least=1.0))
                runner.record_figure(f"{workers} worker(s): p99 at 16 clients over the 1-client p50", tail_ratio,
                                     "x", runner.Goal(at_most=16, on="figure"))
            finally:
                stop_host_app(process)
    finally:
        os.chdir(REPO)
        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
