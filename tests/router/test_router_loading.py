"""Loading pelmar: what it binds, the guarded zentar validator, the neighbours reached at first
use, the per-file locks, and an import that touches no file, database or network."""
import subprocess
import sys
import textwrap
import threading
import types

import pytest


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)


def test_bound_names(pelmar):
    import fastapi
    import pydantic

    from corvane_framework import crud, db, orm
    from corvane_framework.utils import dremont, orrin
    from kestrum.modules.nlp import faldor, models
    from kestrum.modules.nlp.platform import tamberl

    assert pelmar.APIRouter is fastapi.APIRouter and pelmar.Query is fastapi.Query
    assert pelmar.BaseModel is pydantic.BaseModel
    assert pelmar.Session is orm.Session and pelmar.select is orm.select
    assert pelmar.create_crud_router is crud.create_crud_router and pelmar.get_session is db.get_session
    assert pelmar._ is orrin._ and pelmar.set_request_locale is orrin.set_request_locale
    assert pelmar.dw_log is dremont.dw_log
    assert pelmar.NLChat is models.NLChat and pelmar.nlsentence_is_limited_to is models.nlsentence_is_limited_to
    assert pelmar.dw_obtain_config is tamberl.dw_obtain_config
    assert pelmar.get_nlchat_custom_view_content is faldor.get_nlchat_custom_view_content
    assert pelmar.json.dumps and pelmar.tempfile.mkstemp and pelmar.threading.Lock and pelmar.Path("x")


@pytest.mark.parametrize("setup, validator", [
    ("pass", "real"),
    ("sys.modules['zentar.modules.business_rules.expressions'] = None", "none"),
    ("m = types.ModuleType('zentar.modules.business_rules.expressions'); m.validate_expression = len; "
     "sys.modules[m.__name__] = m", "none"),
])
def test_zentar_is_optional(setup, validator):
    result = run_python(f"""
        import sys, types
        {setup}
        import kestrum.modules.nlp.pelmar as p
        print(p.validate_expression is None, p.ExpressionError is Exception, len(p.router.routes))
    """)
    assert result.returncode == 0, result.stderr
    expected = "False False 109" if validator == "real" else "True True 109"
    assert result.stdout.split("\n")[0] == expected


@pytest.mark.parametrize("error", ["RuntimeError('broken validator')", "AttributeError('broken validator')"])
def test_other_errors_of_zentar_fail_the_load(error):
    result = run_python(f"""
        import importlib.abc, sys
        class Broken(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path, target=None):
                if name == 'zentar.modules.business_rules.expressions':
                    raise {error}
        sys.meta_path.insert(0, Broken())
        import kestrum.modules.nlp.pelmar
    """)
    assert result.returncode != 0 and "broken validator" in result.stderr


def test_import_touches_no_file_database_or_network():
    result = run_python("""
        import sys
        import fastapi, fastapi.responses, pydantic, python_multipart, multipart
        import fastapi.dependencies.utils
        import corvane_framework.crud, corvane_framework.auth, corvane_framework.db, corvane_framework.utils.orrin
        import kestrum.modules.nlp.models, kestrum.modules.nlp.platform.tamberl, kestrum.modules.nlp.faldor
        import zentar.modules.business_rules.expressions
        import csv, json, os, re, tempfile, threading, pathlib, collections, inspect, typing
        events = []
        def hook(event, args):
            if event == 'open':
                events.append(('open', str(args[0])))
            elif event.startswith(('socket.', 'sqlite3.', 'subprocess.', 'os.system')):
                events.append((event, ''))
        sys.addaudithook(hook)
        import kestrum.modules.nlp.pelmar
        code = ('.py', '.pyc', '.so')
        bad = [e for e in events if e[0] != 'open' or not (e[1].endswith(code) or e[1].endswith('__pycache__'))]
        print(bad)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


def test_neighbours_not_built_yet_come_at_first_use(pelmar, monkeypatch):
    nodrin = types.ModuleType("kestrum.modules.nlp.nlp_agentic_logic.nodrin")
    ostrin = types.ModuleType("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    ostrin.best_text_match = lambda text, candidates: candidates[0]
    monkeypatch.setitem(sys.modules, nodrin.__name__, nodrin)
    monkeypatch.setitem(sys.modules, ostrin.__name__, ostrin)
    assert pelmar.nodrin is nodrin
    assert pelmar.best_text_match("x", ["a", "b"]) == "a"
    replaced = types.ModuleType(nodrin.__name__)
    monkeypatch.setitem(sys.modules, nodrin.__name__, replaced)
    assert pelmar.nodrin is replaced  # never cached: what is installed now
    with pytest.raises(AttributeError, match="no attribute 'no_such_name'"):
        pelmar.no_such_name
    assert getattr(pelmar, "__wrapped__", None) is None


def test_the_built_savings_module_is_reached_uncached(pelmar, monkeypatch):
    import importlib

    nodrin = importlib.import_module("kestrum.modules.nlp.nlp_agentic_logic.nodrin")
    assert pelmar.nodrin is nodrin and pelmar.nodrin.load_registry is nodrin.load_registry
    monkeypatch.setitem(sys.modules, nodrin.__name__, None)  # taken away again: pelmar says so at once
    with pytest.raises(ModuleNotFoundError, match="nodrin"):
        pelmar.nodrin
    monkeypatch.setitem(sys.modules, nodrin.__name__, nodrin)
    assert pelmar.nodrin is nodrin


def test_one_lock_per_plan_file_shared_by_every_writer(pelmar):
    from kestrum.modules.nlp.platform import file_locks

    assert pelmar._REGISTRY_LOCK is file_locks.lock_for("deterministic_plan_registry.json")
    assert pelmar._POTENTIAL_LOCK is file_locks.lock_for("potential_deterministic_plans.txt")
    assert pelmar._REGISTRY_LOCK is not pelmar._POTENTIAL_LOCK
    assert type(pelmar._POTENTIAL_LOCK) is type(threading.Lock())
    with pelmar._POTENTIAL_LOCK:
        assert not file_locks.lock_for("potential_deterministic_plans.txt").acquire(blocking=False)
    with pytest.raises(ValueError):
        file_locks.lock_for("")


def test_the_lock_registry_hands_one_lock_to_racing_threads():
    from kestrum.modules.nlp.platform import file_locks

    seen, barrier = [], threading.Barrier(8)

    def take():
        barrier.wait()
        seen.append(file_locks.lock_for("racing-file.json"))

    threads = [threading.Thread(target=take) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len({id(lock) for lock in seen}) == 1
