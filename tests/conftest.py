"""Shared fixtures: a fresh host database, a recording dw_log, a temporary working directory."""
from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

# Session-wide database servers (PostgreSQL, MariaDB) and the Chinook copies.
pytest_plugins = ["db_servers", "fake_llm"]

REPO = Path(__file__).resolve().parent.parent
CHINOOK_DIR = REPO / "tests" / "data" / "chinook"


def pytest_addoption(parser):
    parser.addoption("--shuffle", metavar="SEED", default=None,
                     help="run the collected tests in an order shuffled by SEED (finds tests that lean on others)")


def pytest_configure(config):
    config.addinivalue_line("markers", "serial: measures time or load; runs alone, after the parallel pass")


# tools/run_tests.py names a file here for its parallel pass: the files of the serial tests that pass
# leaves out, so that the serial pass collects those files alone.
SERIAL_FILES_RECORD = "KESTRUM_SERIAL_FILES_RECORD"
_serial_files: set[str] = set()


def pytest_deselected(items):
    record = os.environ.get(SERIAL_FILES_RECORD)
    if not record:
        return
    files = {str(item.path) for item in items if item.get_closest_marker("serial") is not None}
    if not files - _serial_files:
        return
    _serial_files.update(files)
    # Every xdist worker collects alike and writes the same list; each write is whole (rename).
    part = f"{record}.{os.getpid()}"
    with open(part, "w", encoding="utf-8") as out:
        out.write("\n".join(sorted(_serial_files)) + "\n")
    os.replace(part, record)


def pytest_collection_modifyitems(config, items):
    seed = config.getoption("--shuffle")
    if seed is not None:
        import random

        # The same seed gives every xdist worker the same order, as the workers must collect alike.
        random.Random(seed).shuffle(items)


class LogRecorder:
    """Stands in for the host's dw_log and keeps every call."""

    def __init__(self):
        self.calls: list[tuple] = []

    def __call__(self, relevance, *values, **kwargs):
        self.calls.append((relevance, *values))

    def texts(self) -> list[str]:
        return [" ".join(str(v) for v in call[1:]) for call in self.calls]

    def contains(self, fragment: str) -> bool:
        return any(fragment in t for t in self.texts())


# The LLM clients the chat logic builds once per process from the settings (name of the client, name
# of its key flag): a fresh working directory has settings of its own, so none carries over.
CACHED_LLM_CLIENTS = ("chat_llm", "_chat_llm_got_api_key", "pandasai_llm", "_pandasai_llm_got_api_key")


def _drop_cached_llm_clients() -> None:
    import sys

    sorvik = sys.modules.get("kestrum.modules.nlp.nlp_chat_logic.sorvik")
    if sorvik is not None:
        for name in CACHED_LLM_CLIENTS:
            sorvik.__dict__.pop(name, None)


def _read_log_level_again() -> None:
    """The host log reads its level at most once a second: a fresh working directory's own level (none
    set: the default) applies at once, not the one of the folder a test just left."""
    import sys

    host_log = sys.modules.get("corvane_framework.utils._log")
    if host_log is not None:
        host_log.refresh_log_level()


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A temporary working directory (where the host keeps dw_config.ini and registry files), with no
    LLM client left from another test's settings and the default log level read."""
    cwd = tmp_path / "work"
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    for var in ("LLM_PROVIDER", "CORVANE_NLP_ANSWER_VIA_LLM", "CORVANE_NLP_RENDER_LOAD_TYPE", "CORVANE_NLP_LOG_LEVEL"):
        monkeypatch.delenv(var, raising=False)
    _drop_cached_llm_clients()
    _read_log_level_again()
    yield cwd
    _drop_cached_llm_clients()


# The deliverables whose bound dw_log the recorder replaces (loaded by the fixture when missing).
LOG_FIXTURE_MODULES = (
    "kestrum.modules.nlp.platform.tamberl", "kestrum.modules.nlp.platform.dremont",
    "kestrum.modules.nlp.nlp_chat_logic.grellin", "kestrum.modules.nlp.nlp_chat_logic.lurrow",
    "kestrum.modules.nlp.nlp_chat_logic.wendle", "kestrum.modules.nlp.nlp_chat_logic.sorvik",
    "kestrum.modules.nlp.nlp_chat_logic.zamper", "kestrum.modules.nlp.nlp_agentic_logic.calvet",
    "kestrum.modules.nlp.nlp_chat_logic.jaspel", "kestrum.modules.nlp.pelmar")


@pytest.fixture
def log_fixture_modules():
    """Loads the deliverables the log recorder patches (with whatever neighbours are real now)."""
    import importlib

    return [importlib.import_module(name) for name in LOG_FIXTURE_MODULES]


@pytest.fixture
def dw_log(monkeypatch):
    """Replaces the host's log function (and every deliverable's bound copy) with a recorder."""
    import importlib

    recorder = LogRecorder()
    real = importlib.import_module("corvane_framework.utils._log").dw_log
    # Loaded before the host's function is replaced, so that what they bind at load is the host's own.
    deliverables = [importlib.import_module(name) for name in LOG_FIXTURE_MODULES]
    for name in ("corvane_framework.utils.tamberl", "corvane_framework.utils.dremont", "corvane_framework.utils._log"):
        monkeypatch.setattr(importlib.import_module(name), "dw_log", recorder)
    for module in deliverables:
        monkeypatch.setattr(module, "dw_log", recorder)
    # Modules that bind dw_log at load and are heavy to import: patched once a test has loaded them.
    for name in ("kestrum.modules.nlp.nlp_chat_logic.oskarn", "kestrum.modules.nlp.nlp_chat_logic.rostane",
                 "kestrum.modules.nlp.platform.halvik", "kestrum.modules.nlp.platform.elbram",
                 "kestrum.modules.nlp.nlp_chat_logic.vinsk", "kestrum.modules.nlp.nlp_chat_logic.ostrin"):
        module = sys.modules.get(name)
        if module is not None and hasattr(module, "dw_log"):  # not a test's stand-in
            monkeypatch.setattr(module, "dw_log", recorder)
    yield recorder
    # A module first loaded during the test bound the recorder for good: give it the host's function.
    for name, module in list(sys.modules.items()):
        if name.startswith("kestrum.") and getattr(module, "dw_log", None) is recorder:
            setattr(module, "dw_log", real)


@pytest.fixture(scope="session", autouse=True)
def _signed_in_users():
    """The users tests sign in with `auth_support.bearer` are stored in the host databases they use."""
    import auth_support

    with pytest.MonkeyPatch.context() as mp:
        auth_support.checking_provisioned_users(mp)
        yield


@pytest.fixture
def host_engine(tmp_path):
    """A fresh SQLite host database with every model's table, set as the host's engine."""
    import corvane_framework.db as host_db
    import kestrum.modules.nlp.models  # noqa: F401  (registers the package's tables)
    from corvane_framework.orm import SQLModel

    engine = host_db.create_host_engine(f"sqlite:///{tmp_path / 'host.db'}")  # WAL, as the host runs it
    SQLModel.metadata.create_all(engine)
    previous = host_db._engine
    host_db.set_engine(engine)
    yield engine
    host_db.set_engine(previous)
    engine.dispose()


@pytest.fixture
def session(host_engine):
    from corvane_framework.orm import Session

    with Session(host_engine) as s:
        yield s


@pytest.fixture
def sample_host(host_engine, workdir):
    """The sample domain seeded on the host database (30 customers, 60 orders), matching by meaning off."""
    import corvane_framework.models  # noqa: F401
    from corvane_framework import sample_data
    from corvane_framework.orm import SQLModel

    SQLModel.metadata.create_all(host_engine)
    sample_data.seed(host_engine, customers=30, orders=60)
    (workdir / "dw_config.ini").write_text("[nlp]\nenable_nlp_using_external_libraries = false\n", encoding="utf-8")
    return host_engine


@pytest.fixture
def sentence(session):
    """An empty NL Sentence of one chat, stored."""
    from kestrum.modules.nlp.models import NLChat, NLSentence

    chat = NLChat(nl_chat_name="chat")
    record = NLSentence(nl_sentence="", nl_sentence_language="en")
    record.nlchat_parents = [chat]
    session.add(record)
    session.commit()
    return record
