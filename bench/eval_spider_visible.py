"""How many questions written by other people, over schemas nobody here designed, the answering pipeline
answers right: the visible part of the Spider benchmark's dev split (493 questions over 10 SQLite
databases, kept in ../shared/data/spider-visible/ with their authors' gold SQL; never copied here).

Each question is asked through the answering entry with its database registered as a DB connector, in
a chat whose scope is that connector alone (its module scope names no host module, so the host's sample
tables are no candidates). The SQL recorded on the NL Answer is then run on a copy of the same file and
its rows are compared with the gold query's rows:
- "exact": the same rows, as multisets (in order where the gold query orders), with as many columns,
  in any column order;
- "covers": as many rows, and every gold column's values (as a multiset) are one of the answer's
  columns (an answer may show more columns than asked, such as a name beside an id).

Prints exact and covers overall, per database and per kind of gold query (plain, where, agg, group,
order, join, nested or set), the count of recorded statements that fail to run, and the median time
per question. A measurement, not a test. Run with `.venv/bin/python bench/eval_spider_visible.py`
(add -v for every question, --db NAME to ask one database's questions, --limit N for the first N)."""
from __future__ import annotations

import argparse
import itertools
import json
import os
import re
import shutil
import sqlite3
import statistics
import sys
import time
from collections import Counter, defaultdict
from pathlib import Path

import runner
from sample_host import seeded_sample_host
from eval_questions import _norm

REPO = Path(__file__).resolve().parent.parent
SPIDER = Path(os.environ.get("KESTRUM_SPIDER_VISIBLE", REPO.parent / "shared" / "data" / "spider-visible"))
KINDS = ("plain", "where", "agg", "group", "order", "join", "nested", "set")
_AGG = re.compile(r"\b(count|sum|avg|min|max)\s*\(", re.I)


def gold_kind(sql: str) -> str:
    """The kind of a gold query, the most demanding construct it uses first."""
    text = re.sub(r"'[^']*'|\"[^\"]*\"", "''", sql)
    upper = text.upper()
    if re.search(r"\b(INTERSECT|UNION|EXCEPT)\b", upper):
        return "set"
    if upper.count("SELECT") > 1:
        return "nested"
    if re.search(r"\bJOIN\b", upper):
        return "join"
    if "GROUP BY" in upper:
        return "group"
    if "ORDER BY" in upper:
        return "order"
    if _AGG.search(text):
        return "agg"
    if re.search(r"\bWHERE\b", upper):
        return "where"
    return "plain"


def _ordered(sql: str) -> bool:
    """True when the gold query's outermost statement orders its rows."""
    depth, outer = 0, []
    for ch in re.sub(r"'[^']*'|\"[^\"]*\"", "''", sql):
        depth += ch == "("
        depth -= ch == ")"
        outer.append(ch if depth == 0 else " ")
    return "ORDER BY" in re.sub(r"\s+", " ", "".join(outer).upper())


def _rows(conn: sqlite3.Connection, sql: str) -> list[tuple]:
    return [tuple(_norm(v) for v in row) for row in conn.execute(sql).fetchall()]


def judge(gold: list[tuple], got: list[tuple], ordered: bool) -> tuple[bool, bool]:
    """(exact, covers) of an answer's rows against the gold rows."""
    if len(got) != len(gold):
        return False, False
    if not gold:
        return True, True
    width = len(gold[0])
    got_width = len(got[0]) if got else 0
    columns = [Counter(row[i] for row in got) for i in range(got_width)]
    wanted = [Counter(row[i] for row in gold) for i in range(width)]
    covers = all(w in columns for w in wanted)
    if not covers or got_width != width:
        return False, covers
    # Every column order whose columns hold the gold columns' values, tried until one gives the rows.
    choices = [[j for j in range(width) if columns[j] == wanted[i]] for i in range(width)]
    for mapping in itertools.islice(itertools.product(*choices), 200):
        if len(set(mapping)) != width:
            continue
        projected = [tuple(row[j] for j in mapping) for row in got]
        if (projected == gold) if ordered else (Counter(projected) == Counter(gold)):
            return True, True
    return False, covers


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("-v", action="store_true", dest="verbose")
    parser.add_argument("--db", action="append", default=[])
    parser.add_argument("--limit", type=int, default=0)
    args = parser.parse_args()
    if not (SPIDER / "questions.json").exists():
        print(f"no Spider questions at {SPIDER}")
        return 1
    questions = json.loads((SPIDER / "questions.json").read_text(encoding="utf-8"))
    if args.db:
        questions = [q for q in questions if q["db_id"] in args.db]
    if args.limit:
        questions = questions[:args.limit]

    # A composed command without its join conditions can ask for a cross product of several tables:
    # cap the address space so that it ends as a MemoryError (a wrong answer), not the machine's memory.
    import resource

    cap = 6 << 30
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    work, engine = seeded_sample_host("kestrum-spider-")
    import kestrum.modules.nlp.models as models
    from corvane_framework.orm import Session

    import kestrum.modules.nlp.nlp_chat_logic.quavel as quavel

    session = Session(engine, expire_on_commit=False)
    chats: dict[str, tuple] = {}
    counts = {key: Counter() for key in ("exact", "covers", "asked")}
    by_db = defaultdict(Counter)
    by_kind = defaultdict(Counter)
    failed_to_run, no_sql, times = 0, 0, []
    devnull = open(os.devnull, "w")
    for q in questions:
        db_id, question, gold_sql = q["db_id"], q["question"], q["query"]
        if db_id not in chats:
            copy = work / f"{db_id}.sqlite"
            shutil.copyfile(SPIDER / "database" / db_id / f"{db_id}.sqlite", copy)
            connector = models.DbConnector(database_alias=db_id, database_server_type="Sqlite",
                                           database_name=str(copy))
            session.add(connector)
            session.commit()
            chat = models.NLChat(nl_chat_name=f"spider {db_id}", scope_db_connector_eids=json.dumps([connector.eid]),
                                 scope_modules=json.dumps(["spider.no_host_module"]))
            session.add(chat)
            session.commit()
            reader = sqlite3.connect(f"file:{copy}?mode=ro", uri=True)
            reader.text_factory = lambda b: b.decode("utf-8", "replace")
            chats[db_id] = (connector, chat, reader)
        connector, chat, reader = chats[db_id]
        gold = _rows(reader, gold_sql)
        sentence = models.NLSentence(nl_sentence=question, nl_sentence_language="en")
        sentence.nlchat_parents = [chat]
        session.add(sentence)
        session.commit()
        stderr, sys.stderr = sys.stderr, devnull
        started = time.perf_counter()
        error = None
        try:
            quavel.parse_and_execute_actions_for_all_sentences(
                None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=[],
                DbConnector_entity=connector)
        except Exception as exc:  # a measurement: an error is a wrong answer
            error = exc
        finally:
            times.append(time.perf_counter() - started)
            sys.stderr = stderr
        session.expire_all()
        answers = [a for a in sentence.nl_answers if (a.db_query_dialect or "") == "SQL" and a.db_query_string]
        sql = answers[-1].db_query_string if answers else None
        exact = covers = False
        shape = "error " + type(error).__name__ if error else "no SQL"
        if sql:
            try:
                got = _rows(reader, sql)
                exact, covers = judge(gold, got, _ordered(gold_sql))
                shape = f"{len(got)} rows"
            except Exception as exc:  # the recorded statement does not run on its own database
                failed_to_run += 1
                shape = f"fails to run: {exc}"
        else:
            no_sql += 1
        kind = gold_kind(gold_sql)
        counts["asked"][0] += 1
        counts["exact"][0] += exact
        counts["covers"][0] += covers
        by_db[db_id].update(asked=1, exact=exact, covers=covers)
        by_kind[kind].update(asked=1, exact=exact, covers=covers)
        if args.verbose:
            verdict = "EXACT " if exact else "covers" if covers else "wrong "
            print(f"{verdict} {db_id:24s} {kind:6s} {question!r}: {shape}, gold {len(gold)} rows\n"
                  f"        ours: {sql}\n        gold: {gold_sql}")
    session.close()
    asked = counts["asked"][0]
    exact, covers = counts["exact"][0], counts["covers"][0]

    def share(n, of):
        return f"{n}/{of} ({100 * n / of:.1f}%)" if of else "0/0"

    print(f"{asked} questions: exact {share(exact, asked)}, covers {share(covers, asked)}")
    print(f"recorded statements that fail to run: {failed_to_run}; answers with no SQL recorded: {no_sql}")
    print("per database:")
    for db_id, c in sorted(by_db.items()):
        print(f"  {db_id:26s} exact {share(c['exact'], c['asked']):16s} covers {share(c['covers'], c['asked'])}")
    print("per kind of gold query:")
    for kind in KINDS:
        c = by_kind.get(kind)
        if c:
            print(f"  {kind:8s} exact {share(c['exact'], c['asked']):16s} covers {share(c['covers'], c['asked'])}")
    median = statistics.median(times) * 1000 if times else 0.0
    print(f"median time per question: {median:.0f} ms")
    runner.record("exact", share(exact, asked), goal="30%",
                  met=asked > 0 and exact / asked >= 0.30)
    runner.record("covers", share(covers, asked), goal="55%",
                  met=asked > 0 and covers / asked >= 0.55)
    runner.record("statements that fail to run", str(failed_to_run), goal="0", met=failed_to_run == 0)
    runner.record("median time per question", f"{median:.0f} ms", goal=None)
    return 0


if __name__ == "__main__":
    sys.exit(main())
