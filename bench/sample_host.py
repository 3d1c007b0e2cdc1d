"""The seeded sample host the answering benchmarks run on: a working folder of their own (its dw_config.ini
keeps the log quiet), the host's SQLite engine in WAL as the host runs it, every model's table, the sample
rows. Imported by the benchmarks beside it; not a benchmark itself."""
from __future__ import annotations

import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import runner


def seeded_sample_host(prefix: str):
    """Makes the folder its working directory and returns (folder, engine), the engine set as the host's."""
    work = Path(runner.work_folder(prefix=prefix))
    os.chdir(work)
    (work / "dw_config.ini").write_text("[logging]\nlog_up_to_relevance = 0\n")
    import corvane_framework.db as host_db
    import corvane_framework.models  # noqa: F401  (the sample host's models)
    import kestrum.modules.nlp.models  # noqa: F401  (the NL tables)
    from corvane_framework import sample_data
    from corvane_framework.orm import SQLModel

    engine = host_db.create_host_engine(f"sqlite:///{work / 'host.db'}")
    SQLModel.metadata.create_all(engine)
    host_db.set_engine(engine)
    sample_data.seed(engine)
    # What the host does at start-up, before it serves.
    import kestrum.modules.nlp.platform.tamberl as tamberl

    tamberl.dw_warm_up_date_parsing()
    return work, engine


def calls_during(module, name: str, run):
    """The (args, kwargs) of every call of `module.<name>` made while `run()` runs, each call going on to
    the function bound there before (which is bound there again afterwards)."""
    own = getattr(module, name)
    calls = []

    def capture(*args, **kwargs):
        calls.append((args, kwargs))
        return own(*args, **kwargs)
    setattr(module, name, capture)
    try:
        run()
    finally:
        setattr(module, name, own)
    return calls


def stored_sentence(session, text: str):
    """A new English NL Sentence for `text`, added and committed on `session`, as the host stores a
    question before it calls the pipeline."""
    import kestrum.modules.nlp.models as models

    sentence = models.NLSentence(nl_sentence=text, nl_sentence_language="en")
    session.add(sentence)
    session.commit()
    return sentence


def answer_afresh(session, text: str):
    """Stores `text` as a new sentence and answers it with stored-answer reuse off; the pipeline's result."""
    import importlib

    quavel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
    return quavel.parse_and_execute_actions_for_all_sentences(
        None, stored_sentence(session, text), reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=[])


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve_host_app(work: Path, env: dict, workers: int = 1):
    """The host app (`python -m corvane_framework.app`) in a uvicorn process of its own on 127.0.0.1, run in
    `work` with `env` over this environment; (process, base URL) once its health check answers. The modules
    measured come first on the path (`make bench` puts its Release build there), then the sources."""
    import httpx

    repo = Path(__file__).resolve().parent.parent
    port = free_port()
    env = dict(os.environ, **env,
               PYTHONPATH=os.pathsep.join([p for p in (os.environ.get("PYTHONPATH", ""), str(repo / "src"),
                                                       str(repo / "src" / "layers")) if p]))
    env = {k: v for k, v in env.items() if v is not None}
    process = subprocess.Popen([sys.executable, "-m", "corvane_framework.app", "--host", "127.0.0.1", "--port",
                                str(port), "--workers", str(workers)], cwd=work, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"
    deadline = time.monotonic() + 180
    while time.monotonic() < deadline:
        try:
            if httpx.get(base + "/health", timeout=2).status_code == 200:
                return process, base
        except httpx.HTTPError:
            pass
        if process.poll() is not None:
            break
        time.sleep(0.2)
    process.kill()
    raise SystemExit("the host app did not start")


def stop_host_app(process) -> None:
    """Ends a process of serve_host_app: asked to stop, killed after 30 s."""
    process.terminate()
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
