"""Where the classification lists are read from. While the lookup functions are the ones bound at load the
file is looked for directly (one stat of the host copy, the packaged path and absolute path kept), and inside
an answer only once: these tests hold that way against the functions' own steps (any of them replaced makes
every load take them) on a table of file states, at each log level (the lines printed equal those of a log
function handed every line), and across answers."""
from __future__ import annotations

import importlib
import os

import pytest

TAMBERL = "kestrum.modules.nlp.platform.tamberl"
LISTS = [("initialize_entity_types_classification", "entity_types_classification", "_entity_types_classification_cache"),
         ("initialize_attribute_types_classification", "attribute_types_classification",
          "_attribute_types_classification_cache")]


@pytest.fixture
def tamberl():
    return importlib.import_module(TAMBERL)


@pytest.fixture
def host_log(vinsk, monkeypatch):
    own = importlib.import_module("corvane_framework.utils._log").dw_log
    monkeypatch.setattr(vinsk, "dw_log", own)
    return own


@pytest.fixture
def clean_caches(vinsk, monkeypatch):
    for _, _, cache in LISTS:
        monkeypatch.setattr(vinsk, cache, {})


def host_file(workdir, stem):
    return workdir.parent / "config" / "entity_types_classification" / f"{stem}.csv"


def by_functions(vinsk, monkeypatch):
    """Makes every load take the functions' steps: our mtime function replaced by an equal one."""
    own = vinsk._safe_mtime
    monkeypatch.setattr(vinsk, "_safe_mtime", lambda path: own(path))


def snapshot(vinsk, capsys, caching=True):
    """What the loads give and print, and what their caches hold (times as exact float texts)."""
    capsys.readouterr()
    tables = []
    for function, _, _ in LISTS:
        table = getattr(vinsk, function)(None, **{f"cache_{function.split('initialize_')[1]}": caching})
        tables.append((list(table.columns), table.iloc[:, 0].tolist()))
    caches = []
    for _, _, cache in LISTS:
        held = getattr(vinsk, cache)
        caches.append(sorted((path, None if entry[0] is None else float.hex(entry[0]), type(entry[0]).__name__)
                             for path, entry in held.items()))
    return tables, caches, capsys.readouterr().err


def make_state(workdir, state):
    for _, stem, _ in LISTS:
        path = host_file(workdir, stem)
        path.parent.mkdir(parents=True, exist_ok=True)
        if state == "absent":
            continue
        if state == "directory":
            path.mkdir()
            continue
        if state in ("symlink", "dangling symlink"):
            target = workdir.parent / f"{stem}-target.csv"
            if state == "symlink":
                target.write_text("name\nTarget\n", encoding="utf-8")
            path.symlink_to(target)
            continue
        ns = state
        path.write_text(f"name\nRow{ns % 1000}\n", encoding="utf-8")
        os.utime(path, ns=(ns, ns))


STATES = ["absent", "directory", "symlink", "dangling symlink", 1_700_000_000_123_456_789, 5, 999_999_999,
          2**33 * 10**9 + 999_999_999, 1_234_567_890_000_000_001,
          747_144_854, 1_507_069_464]  # the last two: times near 1970 where the float's rounding shows


@pytest.mark.parametrize("level", ["0", "1", "2"])
@pytest.mark.parametrize("state", STATES, ids=str)
def test_direct_lookup_equals_the_functions_steps(vinsk, workdir, host_log, clean_caches, capsys, monkeypatch,
                                                  tamberl, state, level):
    monkeypatch.setenv("CORVANE_NLP_LOG_LEVEL", level)
    make_state(workdir, state)
    got = []
    for way in ("direct", "functions", "every line"):
        with monkeypatch.context() as m:
            for _, _, cache in LISTS:
                m.setattr(vinsk, cache, {})
            if way == "functions":
                by_functions(vinsk, m)
            if way == "every line":  # not the host's function: handed every line, prints by the host's level
                m.setattr(vinsk, "dw_log", lambda *values, **options: host_log(*values, **options))
            token = tamberl._begin_settings_answer()
            try:
                # first load (nothing kept), a second in the same answer, an uncached one
                got.append((snapshot(vinsk, capsys), snapshot(vinsk, capsys), snapshot(vinsk, capsys, caching=False)))
            finally:
                tamberl._dw_config_answer_var.reset(token)
            got[-1] += (snapshot(vinsk, capsys),)  # outside an answer
    assert got[0] == got[1] == got[2]
    printed = got[0][0][2]
    assert (printed == "") == (level == "0")
    # the times kept are those os.path.getmtime gives for the file read
    for (_, _, cache), held in zip(LISTS, got[0][3][1]):
        for path, mtime_hex, _ in held:
            expected = os.path.getmtime(path) if os.path.exists(path) else None
            assert mtime_hex == (None if expected is None else float.hex(expected))


def test_a_file_changed_added_or_removed_is_seen_by_the_next_answer(vinsk, workdir, dw_log, clean_caches, tamberl,
                                                                      monkeypatch):
    packaged = vinsk.initialize_entity_types_classification(None)["entity_type_name"].tolist()
    path = host_file(workdir, "entity_types_classification")
    path.parent.mkdir(parents=True, exist_ok=True)
    other = workdir.parent / "elsewhere"
    (other / "x").mkdir(parents=True)
    other_host = other / "config" / "entity_types_classification" / "entity_types_classification.csv"
    other_host.parent.mkdir(parents=True)
    other_host.write_text("name\nOther\n", encoding="utf-8")
    stamp = [1_800_000_000]

    def write(rows):
        path.write_text("name\n" + "".join(r + "\n" for r in rows), encoding="utf-8")
        stamp[0] += 7
        os.utime(path, (stamp[0], stamp[0]))

    steps = [  # (change made during the answer, what the answer reads, what the next answer reads)
        (lambda: write(["Added"]), packaged, ["Added"]),
        (lambda: write(["Changed"]), ["Added"], ["Changed"]),
        (lambda: path.unlink(), ["Changed"], packaged),
        (lambda: write(["Back"]), packaged, ["Back"]),
        # another working directory is another host copy, looked for at once
        (lambda: monkeypatch.chdir(other / "x"), ["Other"], ["Other"]),
    ]
    previous = packaged
    for change, during, after in steps:
        token = tamberl._begin_settings_answer()
        try:
            before = vinsk.initialize_entity_types_classification(None)["entity_type_name"].tolist()
            change()
            # within one answer the first look holds
            assert vinsk.initialize_entity_types_classification(None)["entity_type_name"].tolist() == during
        finally:
            tamberl._dw_config_answer_var.reset(token)
        assert before == previous
        assert vinsk.initialize_entity_types_classification(None)["entity_type_name"].tolist() == after
        previous = after
    # outside an answer every load looks again
    monkeypatch.chdir(workdir)
    write(["One"])
    assert vinsk.initialize_entity_types_classification(None)["entity_type_name"].tolist() == ["One"]
    write(["Two"])
    assert vinsk.initialize_entity_types_classification(None)["entity_type_name"].tolist() == ["Two"]


@pytest.mark.parametrize("replaced", ["host_classification_file_path", "_safe_mtime", "dw_resolve_nlp_config_file",
                                      "os.path.exists", "os.path.getmtime", "os.path.abspath", "os.getcwd"])
def test_a_replaced_lookup_function_is_called_at_every_load(vinsk, workdir, dw_log, clean_caches, tamberl,
                                                             monkeypatch, replaced):
    calls = []
    owner, name = {"dw_resolve_nlp_config_file": (tamberl, replaced),
                   "os.path.exists": (os.path, "exists"), "os.path.getmtime": (os.path, "getmtime"),
                   "os.path.abspath": (os.path, "abspath"), "os.getcwd": (os, "getcwd")}.get(replaced, (vinsk, replaced))
    original = getattr(owner, name)

    def counted(*args):
        calls.append(args)
        return original(*args)

    path = host_file(workdir, "attribute_types_classification")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("name\nHost\n", encoding="utf-8")
    monkeypatch.setattr(owner, name, counted)
    token = tamberl._begin_settings_answer()
    try:
        first = vinsk.initialize_attribute_types_classification(None)
        seen = len(calls)
        second = vinsk.initialize_attribute_types_classification(None)
    finally:
        tamberl._dw_config_answer_var.reset(token)
    assert seen > 0 and len(calls) == 2 * seen
    assert second is first and first["attribute_type_name"].tolist() == ["Host"]


RULE = "[1] " + "_" * 62
STEM = "attribute_types_classification"
HEAD = [RULE, "[1] ", f"[1] Loading {STEM}", "[1] "]
TAIL = [RULE, "[1] Will only consider the following Attribute Types in Entity Attribute Types classification:",
        f"[1] {STEM}_df:"]
CREATING = [f"[1] Creating the {STEM} DataFrame in cache for the first time, to be loaded from file: {{path}}"]
CREATED = [f"[1] Created the {STEM} DataFrame in cache for the first time, loaded from file: {{path}}"]
FAILED = [f"[1] An error has occurred in initialize_{STEM}, no {STEM} file found", "[1] no file found named: {path}"]
RETRIEVED = [f"[1] Retrieving the existing {STEM} DataFrame in memory.",
             f"[1] Retrieved the existing {STEM} DataFrame in memory."]


@pytest.mark.parametrize("content, caching, loads", [
    ("name\nHost\n", True, [CREATING + CREATED, RETRIEVED]),
    ("name\nHost\n", False, [CREATING, CREATING]),
    ("a,b\n1,2\n", True, [CREATING + FAILED + CREATED, RETRIEVED]),
    (None, False, [CREATING + FAILED, CREATING + FAILED]),  # a directory where the host copy would be
])
@pytest.mark.parametrize("level", ["0", "1"])
def test_the_lines_printed_at_each_log_level(vinsk, workdir, host_log, clean_caches, capsys, monkeypatch, tamberl,
                                             content, caching, loads, level):
    monkeypatch.setenv("CORVANE_NLP_LOG_LEVEL", level)
    path = host_file(workdir, STEM)
    path.parent.mkdir(parents=True, exist_ok=True)
    if content is None:
        path.mkdir()
    else:
        path.write_text(content, encoding="utf-8")
    for middle in loads:
        capsys.readouterr()
        table = vinsk.initialize_attribute_types_classification(None, cache_attribute_types_classification=caching)
        printed = capsys.readouterr().err
        if level == "0":
            assert printed == ""
            continue
        expected = HEAD + [line.format(path=path) for line in middle] + TAIL
        shown = str(table).splitlines()
        expected += ["[1] " + shown[0]] + shown[1:] + [RULE]
        assert printed.splitlines() == expected
