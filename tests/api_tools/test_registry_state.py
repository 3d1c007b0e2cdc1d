"""fennick's names of load time: the constants and tables with their values, the locks, the cache, the
request base URL variable, and what loading the module brings in."""
from __future__ import annotations

import contextvars
import re
import subprocess
import sys
import threading
import textwrap

from api_tools_support import FENNICK, REGISTRY


def test_constants_and_tables(fennick):
    assert fennick.TOOL_ERROR_MARKER == "[TOOL_ERROR" and len(fennick.TOOL_ERROR_MARKER) == 11
    for failure in ("[TOOL_ERROR] Error executing builtin tool 'x': boom", "[TOOL_ERROR 503] unavailable"):
        assert failure.startswith(fennick.TOOL_ERROR_MARKER)
    assert fennick._METHOD_DEFAULTS == {
        "GET": (True, ["*"]), "POST": (True, ["Admin"]), "PUT": (True, ["Admin"]),
        "PATCH": (True, ["Admin"]), "DELETE": (False, ["Admin"])}
    assert list(fennick._METHOD_DEFAULTS) == ["GET", "POST", "PUT", "PATCH", "DELETE"]
    assert fennick._CRUD_DESC_SKIPPED_FIELDS == {
        "id", "eid", "created_at", "updated_at", "creation_date", "modification_date", "cwuri"}
    assert isinstance(fennick._CRUD_DESC_SKIPPED_FIELDS, set)
    assert (fennick._CRUD_DESC_MAX_FIELDS, fennick._CRUD_DESC_MAX_DOC_CHARS) == (8, 120)


def test_output_field_pattern_is_multiline():
    from kestrum.modules.nlp.nlp_agentic_logic import fennick

    pattern = fennick._OUTPUT_FIELD_LINE_RE
    assert pattern.flags & re.MULTILINE
    text = "Lists orders.\nOutput:\n  order_id (int): the id\n  total (float) : sum\nnot_a_field: x\n_x (str):"
    assert pattern.findall(text) == ["order_id", "total", "_x"]


def test_locks_and_base_url_variable(fennick):
    from kestrum.modules.nlp.platform import file_locks

    lock_type = type(threading.Lock())
    assert type(fennick._API_TOOLS_CACHE_LOCK) is lock_type
    assert fennick._REGISTRY_LOCK is file_locks.lock_for(REGISTRY)
    assert type(fennick._REGISTRY_LOCK) is lock_type
    assert fennick._REGISTRY_LOCK is not fennick._API_TOOLS_CACHE_LOCK
    var = fennick._current_request_base_url
    assert isinstance(var, contextvars.ContextVar)
    assert var.name == "kestrum_current_request_base_url"
    assert var.get() is None
    # Each context has its own value; outside a request (another thread) it stays None.
    token = var.set("http://a:1")
    seen = []
    thread = threading.Thread(target=lambda: seen.append(var.get()))
    thread.start()
    thread.join()
    var.reset(token)
    assert seen == [None] and var.get() is None


def test_loading_reads_no_file_and_imports_only_the_log_and_the_lock_registry(tmp_path):
    # A fresh interpreter in an empty folder: beyond tamberl (with what it loads) and the lock registry,
    # loading brings in nothing but the module itself and makes no config/ folder.
    script = textwrap.dedent(f"""
        import sys, os
        import kestrum.modules.nlp.platform.tamberl, kestrum.modules.nlp.platform.file_locks
        before = set(sys.modules)
        import {FENNICK} as f
        new = sorted(set(sys.modules) - before)
        print(new, os.path.exists('config'), f._current_request_base_url.get(), f._API_TOOLS_CACHE,
              f._TABLENAME_TO_MODEL_CACHE)
    """)
    out = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, check=True)
    assert out.stdout.split("\n")[0] == f"[{FENNICK.rsplit('.', 1)[0]!r}, {FENNICK!r}] False None None None"
