"""Module state of tamberl: what importing binds, what it must not touch, colours with and without colorama."""
from __future__ import annotations

import json

import pytest

import kestrum.modules.nlp.platform.tamberl as tamberl
from settings_support import run_python, write_ini

COLOURS = ["RED", "GREEN", "BLUE", "YELLOW", "CYAN", "MAGENTA", "WHITE", "BLACK"]


def test_import_touches_no_settings_database_or_heavy_library(tmp_path):
    # Settings that would break any read, and a host database nobody can reach.
    write_ini(tmp_path / "dw_config.ini", "no section header\n")
    write_ini(tmp_path / "config" / "dw_config.ini", "[nlp]\n[nlp]\n")
    result = run_python(
        """
        import json, sys
        import kestrum.modules.nlp.platform.tamberl as t
        state = {
            "heavy": sorted(m for m in ("sqlalchemy", "pandas", "numpy", "kestrum.modules.nlp.models") if m in sys.modules),
            "memo": [t._dw_config_cache is None, t._dw_config_cache_signature is None],
            "pre_save": t.pre_save._receivers,
            "send": t.pre_save.send(None),
        }
        try:
            t.dw_obtain_config()
        except Exception as exc:
            state["first_read"] = type(exc).__name__
        print(json.dumps(state))
        """,
        cwd=tmp_path,
        env={"CORVANE_DATABASE_URL": "postgresql://nobody@127.0.0.1:1/none", "LLM_PROVIDER": "50%"},
    )
    assert result.returncode == 0, result.stderr
    state = json.loads(result.stdout)
    assert state == {"heavy": [], "memo": [True, True], "pre_save": [], "send": None,
                     "first_read": "DuplicateSectionError"}  # config/ is read first


def test_host_services_are_the_host_functions_in_a_fresh_process(tmp_path):
    result = run_python(
        """
        import corvane_framework.db, corvane_framework.utils.orrin, corvane_framework.utils.tamberl
        import kestrum.modules.nlp.platform.tamberl as t
        print(t.dw_log is corvane_framework.utils.tamberl.dw_log,
              t._ is corvane_framework.utils.orrin._,
              t.get_engine is corvane_framework.db.get_engine,
              t._configparser is __import__("configparser"))
        """,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True"] * 4


def test_replaced_dw_log_is_used_at_call_time(monkeypatch):
    seen = []
    monkeypatch.setattr(tamberl, "dw_log", lambda *values: seen.append(values))
    signal = tamberl.SimpleSignal()
    signal.connect(lambda **kw: 1 / 0)
    signal.send()
    assert len(seen) == 1 and seen[0][:2] == (1, "Signal receiver error:")


def test_fallback_texts_and_constants():
    assert tamberl.NLP_NO_ANSWER_FALLBACK == (
        "I could not answer your request with the information provided. "
        "Could you rephrase it or provide more context?")
    assert tamberl.NLP_NO_LLM_CONFIGURED_FALLBACK == (
        "This request needs an AI language model (LLM) to answer, but none is configured for this "
        "installation. Ask an administrator to set an LLM provider and API key (see the AI Management Console).")
    assert tamberl.dw_action_db_query_prefix == "dw_action: "


def test_names_backed_by_the_orm_and_pandas_are_produced_on_first_read(monkeypatch):
    import corvane_framework.orm
    import kestrum.modules.nlp.models as models

    assert tamberl.DbConnector is models.DbConnector
    assert tamberl.NLAnswer is models.NLAnswer
    assert tamberl.connects_via_db_connection is models.connects_via_db_connection
    assert tamberl.StandardModel is corvane_framework.orm.SQLModel
    frame = tamberl.dw_rql_executions
    assert len(frame) == 0
    assert list(frame.columns) == ["entity_eid", "dw_action", "start_time", "end_time", "duration"]
    assert tamberl.dw_rql_executions is frame
    # Once read, they are ordinary module attributes that callers may replace.
    monkeypatch.setattr(tamberl, "DbConnector", "stand-in")
    assert tamberl.DbConnector == "stand-in"


def test_unknown_attribute_message():
    with pytest.raises(AttributeError) as info:
        tamberl.no_such_name
    assert str(info.value) == "module 'kestrum.modules.nlp.platform.tamberl' has no attribute 'no_such_name'"
    assert not hasattr(tamberl, "no_such_name")


COLOUR_PROBE = """
    import json, sys
    {setup}
    import kestrum.modules.nlp.platform.tamberl as t
    print(json.dumps({{
        "map": list(t.COLOR_MAP.items()),
        "same": t.Fore is t.Style,
        "any": [t.Fore.RED, t.Fore.NOT_A_COLOUR, t.Style.BRIGHT, t.Style.RESET_ALL],
        "init": [t.init(), t.init(autoreset=True)],
        "nocolor": hasattr(t, "_NoColor"),
    }}))
"""


def test_without_colorama_every_colour_is_the_empty_text(tmp_path):
    result = run_python(COLOUR_PROBE.format(setup="sys.modules['colorama'] = None"), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    state = json.loads(result.stdout)
    assert state == {"map": [[c, ""] for c in COLOURS], "same": True, "any": ["", "", "", ""],
                     "init": [None, None], "nocolor": True}


def test_with_colorama_the_map_holds_its_sequences(tmp_path):
    fake = tmp_path / "lib" / "colorama"
    codes = {"RED": 31, "GREEN": 32, "BLUE": 34, "YELLOW": 33, "CYAN": 36, "MAGENTA": 35, "WHITE": 37, "BLACK": 30}
    write_ini(fake / "__init__.py", "class Fore:\n" + "".join(f"    {n} = '\\x1b[{c}m'\n" for n, c in codes.items())
              + "class Style:\n    BRIGHT = '\\x1b[1m'\n    RESET_ALL = '\\x1b[0m'\n"
              + "def init(*a, **k):\n    return 'colorama-init'\n")
    result = run_python(COLOUR_PROBE.format(setup="").replace("t.Fore.NOT_A_COLOUR", "t.Fore.RED"), cwd=tmp_path,
                        extra_path=(tmp_path / "lib",))
    assert result.returncode == 0, result.stderr
    state = json.loads(result.stdout)
    assert state["map"] == [[c, f"\x1b[{codes[c]}m"] for c in COLOURS]
    assert state["same"] is False and state["nocolor"] is False
    assert state["init"] == ["colorama-init", "colorama-init"]


def test_lazy_names_survive_a_module_level_attribute_hook(tmp_path):
    # The ORM execution code defines the module's own __getattr__ (for `engine`); the lazy names
    # must still be found behind it.
    result = run_python(
        """
        import kestrum.modules.nlp.platform.tamberl as t
        def hook(name):
            if name == "engine":
                return "ENGINE"
            raise AttributeError(name)
        t.__getattr__ = hook
        print(t.engine, t.NLAnswer.__name__, hasattr(t, "no_such_name"))
        """,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ENGINE", "NLAnswer", "False"]
