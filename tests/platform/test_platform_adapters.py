"""The host adapters: db, nostell, orrin, pethra and the package initialisers."""
import subprocess
from pathlib import Path
import sys

import pytest
from sqlalchemy import create_engine

import corvane_framework.db as host_db


def test_engine_follows_the_hosts_engine():
    from kestrum.modules.nlp.platform import db

    first, second = create_engine("sqlite://"), create_engine("sqlite://")
    previous = host_db._engine
    try:
        host_db.set_engine(first)
        assert db.engine is first
        assert db.engine is first  # read again: asks the host again
        host_db.set_engine(second)
        assert db.engine is second
    finally:
        host_db.set_engine(previous)


def test_engine_is_not_cached_in_the_module():
    from kestrum.modules.nlp.platform import db

    assert "engine" not in vars(db)
    assert db.get_engine is host_db.get_engine
    assert db.get_session is host_db.get_session


def test_unknown_attribute_message():
    from kestrum.modules.nlp.platform import db

    with pytest.raises(AttributeError) as info:
        db.Engine  # noqa: B018
    assert str(info.value) == "module 'kestrum.modules.nlp.platform.db' has no attribute 'Engine'"
    with pytest.raises(ImportError):
        exec("from kestrum.modules.nlp.platform.db import Engine", {})


def test_get_engine_failure_reaches_the_reader(monkeypatch):
    from kestrum.modules.nlp.platform import db

    def broken():
        raise RuntimeError("no engine yet")

    monkeypatch.setattr(db, "get_engine", broken)
    with pytest.raises(RuntimeError, match="no engine yet"):
        db.engine  # noqa: B018


def test_nostell_reexports_the_models_themselves():
    from kestrum.modules.nlp import models
    from kestrum.modules.nlp.platform import nostell

    assert nostell.DbConnector is models.DbConnector
    assert nostell.NLAnswer is models.NLAnswer
    assert nostell.connects_via_db_connection is models.connects_via_db_connection


def test_orrin_reexports_the_translation_function():
    import corvane_framework.utils.orrin as host_orrin
    from kestrum.modules.nlp.platform import orrin

    assert orrin._ is host_orrin._
    assert [n for n in vars(orrin) if not n.startswith("__")] == ["_"]


def test_native_data_access_dialect():
    import kestrum
    from kestrum.modules.nlp import nlp_chat_logic
    from kestrum.modules.nlp.nlp_chat_logic import pethra

    assert pethra.native_data_access_dialect == "ORM SQL"
    assert nlp_chat_logic.native_data_access_dialect == "ORM SQL"
    assert kestrum.native_data_access_dialect == "ORM SQL"


@pytest.mark.parametrize(
    "module",
    [
        "kestrum.modules.nlp.platform.db",
        "kestrum.modules.nlp.platform.nostell",
        "kestrum.modules.nlp.platform.orrin",
        "kestrum.modules.nlp.nlp_chat_logic.pethra",
        "kestrum.modules.nlp.faldor",
        "kestrum.modules.nlp.platform.tamberl",
    ],
)
def test_deliverables_are_extension_modules_importing_cheaply(module, tmp_path):
    """Each deliverable is a compiled module; importing it opens no database file and loads no
    data-frame library."""
    code = (
        "import importlib, sys, os\n"
        f"m = importlib.import_module({module!r})\n"
        "assert m.__file__.endswith('.so'), m.__file__\n"
        "assert 'pandas' not in sys.modules\n"
        "assert not os.path.exists('corvane.db')\n"
        "print(m.__spec__.origin)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert list(tmp_path.iterdir()) == []


def test_each_deliverable_exports_one_initialiser():
    import glob
    import shutil

    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    root = Path(__file__).resolve().parents[2] / "src" / "kestrum"
    modules = glob.glob(str(root / "**" / "*.so"), recursive=True)
    assert modules
    for path in modules:
        out = subprocess.run([nm, "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
        # Global and weak symbols are exported; a local one (gold keeps the thread-local ones its
        # relocations name) is not.
        exported = [line.split()[-1] for line in out.splitlines()
                    if len(line.split()) == 3 and line.split()[1].isupper() and line.split()[1] != "A"]
        name = Path(path).name.split(".")[0]
        assert exported == [f"PyInit_{name}"], (path, exported)


@pytest.mark.parametrize(
    "owner, name, adapter",
    [
        ("corvane_framework.db", "get_engine", "kestrum.modules.nlp.platform.db"),
        ("corvane_framework.db", "get_session", "kestrum.modules.nlp.platform.db"),
        ("corvane_framework.utils.orrin", "_", "kestrum.modules.nlp.platform.orrin"),
        ("kestrum.modules.nlp.models", "NLAnswer", "kestrum.modules.nlp.platform.nostell"),
    ],
)
def test_a_missing_name_fails_the_adapter_import(owner, name, adapter):
    """The adapter's import fails with the interpreter's import error naming what is missing."""
    code = (
        "import importlib\n"
        f"owner = importlib.import_module({owner!r})\n"
        f"delattr(owner, {name!r})\n"
        "try:\n"
        f"    importlib.import_module({adapter!r})\n"
        "except ImportError as e:\n"
        "    print(f'{type(e).__name__}: {e}')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == f"ImportError: cannot import name '{name}' from '{owner}'"
