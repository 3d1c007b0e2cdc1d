"""Memory of one server process over many answers: the host app served by uvicorn on 127.0.0.1 (one
process, as `make run` serves it) on the sample host database (SQLite, WAL) with Chinook and the logistics
database registered as connectors. 5,000 answers are asked over 50 NL Chats (answer k in chat k mod 50), each
a sentence created (POST /api/nlchat/{eid}/nlsentence) and its content fetched (GET
/api/nlsentence/{eid}/custom_content); the questions are those of both visible evaluation sets and distinct
generated ones (values read from the data), taken in turn, so that caches keyed by text meet new keys all
along. Prints the server's resident set size (VmRSS) at start, after the first answer, after 200 and then
every 1,000 answers, and the goal: RSS after the last answer <= RSS after 200 + 50 MB.

A measurement, not a test. Run with `.venv/bin/python bench/bench_memory.py` (`--answers N`, `--chats N`,
`--clients N` asking at once, default 2: the server works on two answers at a time)."""
from __future__ import annotations

import argparse
import os
import sys
import threading
import time
from pathlib import Path

import runner
from bench_concurrent_answers import ERROR_CARD, _questions, new_chats, prepare, serve

REPO = Path(__file__).resolve().parent.parent
GOAL_GROWTH_MB = 50.0
GENERATED = 200


def rss_mb(pid: int) -> float:
    """The process's resident set size in MB (VmRSS of /proc/<pid>/status)."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError(f"no VmRSS for process {pid}")


def questions(work: Path) -> list[str]:
    """Both visible evaluation sets, then distinct generated questions over the host and Chinook."""
    import sqlalchemy as sa

    import corvane_framework.db as host_db
    from bench_distinct_questions import generated_questions

    texts = _questions()
    engines = {"host": host_db.create_host_engine(f"sqlite:///{work / 'host.db'}"),
               "chinook": sa.create_engine(f"sqlite:///{work / 'chinook.sqlite'}")}
    try:
        made = generated_questions(engines, set(), n=GENERATED)
    finally:
        for engine in engines.values():
            engine.dispose()
    seen = set(texts)
    return texts + [text for _origin, _db, text in made if text not in seen]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--answers", type=int, default=5000)
    parser.add_argument("--chats", type=int, default=50)
    parser.add_argument("--clients", type=int, default=2)
    args = parser.parse_args()
    import httpx

    work = Path(runner.work_folder(prefix="kestrum-memory-"))
    (work / "dw_config.ini").write_text("[logging]\nlog_up_to_relevance = 0\n")
    os.chdir(work)
    url = prepare(work)
    texts = questions(work)
    process, base = serve(work, url, 1)
    marks = sorted({1, 200, args.answers} | set(range(1000, args.answers, 1000)))
    seen: dict[int, float] = {}
    errors = [0]
    done = [0]
    lock = threading.Lock()
    started = time.perf_counter()
    try:
        chats = new_chats(url, args.chats)
        print(f"{len(texts)} questions in turn over {args.chats} chats, {args.clients} clients; "
              f"RSS at start {rss_mb(process.pid):.1f} MB", flush=True)
        following = iter([0])  # one answer first, alone: the models' loading is in the RSS after it

        def client():
            with httpx.Client(base_url=base, timeout=300) as http:
                while True:
                    with lock:
                        k = next(following, None)
                    if k is None:
                        return
                    ok = False
                    try:
                        created = http.post(f"/api/nlchat/{chats[k % len(chats)]}/nlsentence",
                                            json={"nl_sentence": texts[k % len(texts)]})
                        if created.status_code == 200:
                            content = http.get(f"/api/nlsentence/{created.json()['eid']}/custom_content")
                            ok = content.status_code == 200 and ERROR_CARD not in content.json().get("html", "")
                    except httpx.HTTPError:
                        ok = False
                    with lock:
                        done[0] += 1
                        errors[0] += not ok
                        if done[0] in marks:
                            seen[done[0]] = rss_mb(process.pid)
                            print(f"after {done[0]:5d} answers: RSS {seen[done[0]]:7.1f} MB "
                                  f"({time.perf_counter() - started:6.0f} s, {errors[0]} error cards)", flush=True)

        client()
        following = iter(range(1, args.answers))
        threads = [threading.Thread(target=client) for _ in range(args.clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        process.terminate()
        try:
            process.wait(30)
        except Exception:  # noqa: BLE001
            process.kill()
    last = args.answers
    if 200 not in seen or last not in seen:
        print("the run ended before its marks", file=sys.stderr)
        return 1
    growth = seen[last] - seen[200]
    print(f"RSS after the first answer {seen[1]:.1f} MB, after 200 {seen[200]:.1f} MB, after {last} "
          f"{seen[last]:.1f} MB: {growth:+.1f} MB since 200 (goal <= +{GOAL_GROWTH_MB:.0f} MB: "
          f"{'met' if growth <= GOAL_GROWTH_MB else 'not met'}); {errors[0]} error cards of {last}")
    runner.record_figure(f"RSS growth from 200 to {last} answers", growth, "MB",
                         runner.Goal(at_most=GOAL_GROWTH_MB, on="figure"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
