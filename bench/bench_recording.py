"""Cost of recording an answer and of the bookkeeping around it, each beside its reference measured in the
same run: a sentence's first answer stored directly (one connection, the confidence in the insert, one
commit) against the executor's steps with the stamp as its own update, and those statements on a pooled
DBAPI connection of the host's SQLite engine against the same statements on a Connection; the dataset export writing a
plain frame from its rows against pandas' to_csv (its text written directly against the csv writer's), and over the file of an earlier identical export against
a temporary file moved over it, its look at that file through the system calls against os; the retry loop's reads on a pooled DBAPI connection
against the same reads through a Connection (and the None best confidence of a sentence without answers), its
setting reads against the parser's own typed reads; a
recorded answer's query and JSON texts written directly against re.sub and json.dumps. Results are checked
equal first.

Not a test. Run with `.venv/bin/python bench/bench_recording.py [runs]` (default 300)."""
from __future__ import annotations

import importlib
import os
import stat
import statistics
import tempfile
import time
from pathlib import Path

import runner


def timed(fn, runs):
    samples = []
    for _ in range(runs):
        started = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - started)
    return statistics.median(samples)


def report(label, fast, reference):
    print(f"{label}: {fast * 1e6:.0f} us, reference {reference * 1e6:.0f} us, ratio {reference / fast:.2f}x")
    runner.record(label, f"{fast * 1e6:.0f} us", reference / fast)


def main(runs: int) -> int:
    work = Path(runner.work_folder(prefix="kestrum-bench-recording-"))
    os.chdir(work)
    (work / "dw_config.ini").write_text("[logging]\nlog_up_to_relevance = 0\n")
    import pandas as pd
    import sqlalchemy as sa

    import corvane_framework.db as host_db
    import kestrum.modules.nlp.models as models
    from corvane_framework.orm import Session, SQLModel

    engine = host_db.create_host_engine(f"sqlite:///{work / 'host.db'}")  # WAL, as the host runs it
    SQLModel.metadata.create_all(engine)
    host_db.set_engine(engine)
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    calvet = importlib.import_module("kestrum.modules.nlp.nlp_agentic_logic.calvet")
    quavel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
    calvet.ensure_confidence_columns()
    session = Session(engine, expire_on_commit=False)
    executor = ostrin.dw_execute_orm

    def new_sentence():
        sentence = models.NLSentence(nl_sentence="list the customers in Germany", nl_sentence_language="en")
        session.add(sentence)
        session.commit()
        return sentence

    def record(sentence):
        return ostrin.insert_nl_answer_and_associate_connector(
            None, sentence, "list the customers in Germany", "en",
            db_query_string="SELECT customer.name FROM customer WHERE customer.country = 'Germany'",
            db_query_dialect="SQL", nl_answer_labels=[], nl_answer_content_json='{"x": 1}',
            answer_confidence=0.9, answering_method_type="deterministic", answering_method="native_svo_sro")

    def stored(eid):
        with engine.connect() as conn:
            row = conn.execute(sa.select(models.NLAnswer.__table__).where(models.NLAnswer.__table__.c.eid == eid)).one()
        return {k: v for k, v in row._mapping.items() if k not in ("eid", "creation_date")}

    def steps(on):
        # A stand-in executor that passes every call on: the recording then runs the executor's steps.
        ostrin.dw_execute_orm = (lambda *a, **k: executor(*a, **k)) if on else executor

    # Recording: equal rows first.
    steps(False)
    direct_row = stored(record(new_sentence()).eid)
    steps(True)
    steps_row = stored(record(new_sentence()).eid)
    steps(False)
    assert direct_row == steps_row, (direct_row, steps_row)
    sentences = [new_sentence() for _ in range(2 * runs)]
    fast = timed(lambda: record(sentences.pop()), runs)
    steps(True)
    reference = timed(lambda: record(sentences.pop()), runs)
    steps(False)
    report("first answer recorded", fast, reference)

    # The same first answer's statements on a pooled DBAPI connection against the same statements on a
    # Connection (taken while a listener observes the engine): equal rows first, then interleaved.
    def observer(*args):
        pass

    def observed(on):
        if on:
            sa.event.listen(engine, "before_cursor_execute", observer)
        else:
            sa.event.remove(engine, "before_cursor_execute", observer)

    plain_row = stored(record(new_sentence()).eid)
    observed(True)
    connection_row = stored(record(new_sentence()).eid)
    observed(False)
    assert plain_row == connection_row == direct_row, (plain_row, connection_row)
    sentences = [new_sentence() for _ in range(2 * runs)]
    spent = {True: [], False: []}
    for i in range(2 * runs):
        on = bool(i % 2) if (i // 2) % 2 else not (i % 2)  # ABBA order
        if on:
            observed(True)
        sentence = sentences.pop()
        started = time.perf_counter()
        record(sentence)
        spent[on].append(time.perf_counter() - started)
        if on:
            observed(False)
    report("first answer recorded on the pool's DBAPI connection, against a Connection",
           statistics.median(spent[False]), statistics.median(spent[True]))

    # A new answer record made directly against the class's constructor (what the recording called
    # before): equal instance dicts and attribute states first, then interleaved.
    from sqlalchemy.orm import make_transient_to_detached

    fields = dict(nl_answer_name="list the customers in Germany", nl_sentence="list the customers in Germany",
                  nl_answer_description="list the customers in Germany", nl_sentence_language="en",
                  db_query_dialect="SQL", db_query_string="SELECT 1", action_to_execute='["query", []]',
                  nl_answer_labels="[]", nl_answer_content_json='{"x": 1}')

    def record_state(answer):
        answer.eid = 1
        make_transient_to_detached(answer)
        state = sa.inspect(answer)
        values = {k: v for k, v in answer.__dict__.items() if k not in ("_sa_instance_state", "creation_date")}
        return list(answer.__dict__), values, dict(state.committed_state), state.modified, state.key

    direct = ostrin._direct_record(models.NLAnswer, dict(fields))
    assert direct is not None and record_state(direct) == record_state(models.NLAnswer(**fields))
    spent = {True: [], False: []}
    for i in range(20 * runs):
        on = bool(i % 2) if (i // 2) % 2 else not (i % 2)  # ABBA order
        started = time.perf_counter()
        if on:
            models.NLAnswer(**fields)
        else:
            ostrin._direct_record(models.NLAnswer, fields)
        spent[on].append(time.perf_counter() - started)
    report("new answer record made directly, against NLAnswer(**fields)",
           statistics.median(spent[False]), statistics.median(spent[True]))

    # Export of a plain frame: equal bytes first.
    df = pd.DataFrame({"Customer": [f"Customer {i}" for i in range(50)], "country": ["Germany"] * 50,
                       "total": [i * 1.25 for i in range(50)]})
    assert quavel._plain_csv_text(df) == df.to_csv()
    fast = timed(lambda: quavel._plain_csv_text(df), runs)
    reference = timed(lambda: df.to_csv(), runs)
    report("plain frame as CSV text", fast, reference)

    # The same frame's CSV text written directly against the csv writer's (taken while csv.writer is a
    # stand-in holding the same function): equal first, then interleaved.
    import csv

    writer = csv.writer

    def through_writer(on):
        csv.writer = (lambda *a, **k: writer(*a, **k)) if on else writer

    direct_text = quavel._plain_csv_text(df)
    through_writer(True)
    writer_text = quavel._plain_csv_text(df)
    through_writer(False)
    assert direct_text == writer_text == df.to_csv()
    spent = {True: [], False: []}
    for i in range(2 * runs):
        on = bool(i % 2) if (i // 2) % 2 else not (i % 2)  # ABBA order
        through_writer(on)
        started = time.perf_counter()
        quavel._plain_csv_text(df)
        spent[on].append(time.perf_counter() - started)
    through_writer(False)
    report("plain frame's CSV text written directly, against the csv writer",
           statistics.median(spent[False]), statistics.median(spent[True]))

    # The export over the file an earlier export of the same frame left: equal bytes first, then the
    # export (which keeps a file that already holds these bytes) against writing a temporary file and
    # moving it over the target, as every export did before.
    import types

    entity = types.SimpleNamespace(nl_sentence_name=None, nl_sentence_description=None, nl_answer_name=None,
                                   nl_answer_description=None, nl_sentence="customers in Germany", eid=1)
    folder = work / "assets" / "dw_knowledge_datalake" / "DataFrames"
    target = folder / "customers_in_Germany_1.csv"

    def rewrite():
        data = quavel._plain_csv_text(df).encode()
        handle, temporary = tempfile.mkstemp(prefix=".export-", suffix=".csv.tmp", dir=folder)
        with open(handle, "wb") as file:
            file.write(data)
        os.replace(temporary, target)

    quavel.export_knowledge_base_data_lake(entity, [df])
    exported = target.read_bytes()
    rewrite()
    assert target.read_bytes() == exported == df.to_csv().encode()
    fast = timed(lambda: quavel.export_knowledge_base_data_lake(entity, [df]), runs)
    reference = timed(rewrite, runs)
    assert target.read_bytes() == exported
    report("export over an earlier identical file", fast, reference)

    # The same export's look at the folder and the earlier file through the system calls beside the same
    # steps through os (the folder's realpath, the file's lstat, its bytes read and compared), both
    # keeping the file.
    def kept_through_os():
        real_folder = os.path.realpath(str(folder) + "/")
        joined = os.path.join(real_folder, target.name)
        st = os.lstat(joined)
        if os.path.dirname(joined) != real_folder:
            return False
        data = quavel._plain_csv_text(df).encode()
        if not (stat.S_ISREG(st.st_mode) and st.st_mode & 0o7777 == 0o600 and st.st_nlink == 1
                and st.st_uid == os.geteuid() and st.st_size == len(data)):
            return False
        with open(joined, "rb") as file:
            return file.read() == data

    inode = target.stat().st_ino
    quavel.export_knowledge_base_data_lake(entity, [df])
    assert kept_through_os() and target.stat().st_ino == inode
    fast = timed(lambda: quavel.export_knowledge_base_data_lake(entity, [df]), runs)
    reference = timed(kept_through_os, runs)
    assert target.stat().st_ino == inode and target.read_bytes() == exported
    report("export keeping an earlier identical file, system calls against os", fast, reference)

    # The retry loop's reads: equal results first, then on the DBAPI connection against a Connection.
    sentence = new_sentence()
    record(sentence)

    def reads():
        return (calvet.nlsentence_has_nlanswers(sentence.eid), calvet.get_best_confidence_for_nlsentence(sentence.eid),
                calvet.get_nlanswer_eids_for_nlsentence(sentence.eid))

    def listener(*args):
        pass

    plain = reads()
    sa.event.listen(engine, "before_cursor_execute", listener)  # a listener: reads go through a Connection
    through = reads()
    sa.event.remove(engine, "before_cursor_execute", listener)
    assert plain == through, (plain, through)
    fast = timed(reads, runs)
    sa.event.listen(engine, "before_cursor_execute", listener)
    reference = timed(reads, runs)
    sa.event.remove(engine, "before_cursor_execute", listener)
    report("three retry-loop reads", fast, reference)

    # The retry loop's two setting reads (threshold, retries) read from the settings object directly
    # against the parser's own typed reads (taken while the parser holds its own bound optionxform, the
    # same function): equal first, then interleaved.
    config = calvet.dw_obtain_config()

    def own_reads(on):
        if on:
            config.optionxform = config.optionxform
        else:
            config.__dict__.pop("optionxform", None)

    def setting_reads():
        return calvet.get_too_low_answering_confidence_threshold(), calvet.get_too_low_answering_confidence_retries()

    direct_reads = setting_reads()
    own_reads(True)
    parser_reads = setting_reads()
    own_reads(False)
    assert direct_reads == parser_reads == (config.getfloat("nlp", "too_low_answering_confidence", fallback=0.55),
                                            config.getint("nlp", "too_low_answering_confidence_retries", fallback=1))
    spent = {True: [], False: []}
    for i in range(10 * runs):
        on = bool(i % 2) if (i // 2) % 2 else not (i % 2)  # ABBA order
        own_reads(on)
        started = time.perf_counter()
        setting_reads()
        spent[on].append(time.perf_counter() - started)
    own_reads(False)
    report("the retry loop's two setting reads, against the parser's typed reads",
           statistics.median(spent[False]), statistics.median(spent[True]))

    # The best confidence of a sentence without answers: its None read on the DBAPI connection alone
    # against the same read through a Connection (which every such read also took before: a None of the
    # plain read sent it there). Equal first.
    unanswered = new_sentence()
    plain = calvet.get_best_confidence_for_nlsentence(unanswered.eid)
    sa.event.listen(engine, "before_cursor_execute", listener)
    through = calvet.get_best_confidence_for_nlsentence(unanswered.eid)
    sa.event.remove(engine, "before_cursor_execute", listener)
    assert plain is None and through is None
    spent = {True: [], False: []}
    for i in range(2 * runs):
        on = bool(i % 2) if (i // 2) % 2 else not (i % 2)  # ABBA order
        if on:
            sa.event.listen(engine, "before_cursor_execute", listener)
        started = time.perf_counter()
        calvet.get_best_confidence_for_nlsentence(unanswered.eid)
        spent[on].append(time.perf_counter() - started)
        if on:
            sa.event.remove(engine, "before_cursor_execute", listener)
    report("best confidence of a sentence without answers, against a Connection",
           statistics.median(spent[False]), statistics.median(spent[True]))

    # A recorded answer's query text and JSON texts written directly against re.sub and json.dumps (the
    # module's re and json replaced by stand-ins holding the same functions: the module then calls them).
    import json
    import re
    import types

    def texts_reference(on):
        if on:
            ostrin.re = types.SimpleNamespace(sub=re.sub)
            ostrin.json = types.SimpleNamespace(dumps=json.dumps, loads=json.loads)
        else:
            ostrin.re, ostrin.json = re, json

    def record_texts(sentence):
        return ostrin.insert_nl_answer_and_associate_connector(
            None, sentence, "list the customers in Germany", "en",
            db_query_string="SELECT customer.name,\n       customer.country\nFROM   customer\n"
                            "WHERE  customer.country = 'Germany'\t\tORDER BY customer.name",
            db_query_dialect="SQL", action_specifics=[{"chart": "bar", "columns": ["name", "country"]}],
            nl_answer_labels=["Customer", "country"], nl_answer_content_json='{"x": 1}',
            answer_confidence=0.9, answering_method_type="deterministic", answering_method="native_svo_sro")

    direct_row = stored(record_texts(new_sentence()).eid)
    texts_reference(True)
    reference_row = stored(record_texts(new_sentence()).eid)
    texts_reference(False)
    assert direct_row == reference_row, (direct_row, reference_row)
    sentences = [new_sentence() for _ in range(2 * runs)]
    spent = {True: [], False: []}
    for i in range(2 * runs):
        on = bool(i % 2) if (i // 2) % 2 else not (i % 2)  # ABBA order
        texts_reference(on)
        sentence = sentences.pop()
        started = time.perf_counter()
        record_texts(sentence)
        spent[on].append(time.perf_counter() - started)
    texts_reference(False)
    report("first answer recorded, its texts written directly, against re.sub and json.dumps",
           statistics.median(spent[False]), statistics.median(spent[True]))
    return 0


if __name__ == "__main__":
    runner.main(main, 300)
