"""The host's dw_log: a line above the configured relevance is dropped without its values ever being
turned into text, and the level follows the settings without being read on every call."""
import pytest

from corvane_framework.utils import _log


class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


@pytest.fixture
def clock(monkeypatch, workdir):
    """A clock the level memo reads; the memo starts afresh in the temporary working directory."""
    fake = Clock()
    monkeypatch.setattr(_log, "_clock", fake)
    _log.refresh_log_level()
    return fake


class Rendered:
    """A value that counts how often it is turned into text."""

    def __init__(self):
        self.count = 0

    def __str__(self):
        self.count += 1
        return "<rendered>"


def test_a_dropped_line_never_renders_its_values(clock, capsys):
    value = Rendered()
    _log.dw_log(2, "trace", value)
    assert value.count == 0 and capsys.readouterr().err == ""
    _log.dw_log(1, "error", value)
    assert value.count == 1 and capsys.readouterr().err == "[1] error <rendered>\n"


class Text(str):
    def __str__(self):
        return "<its own text>"


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("values, line", [
    (("texts", "as they are"), "texts as they are"),
    (("a number", 1.5, 2), "a number 1.5 2"),
    (("an error:", ValueError("bad value")), "an error: ValueError: bad value"),
    (("a text of its own kind", Text("raw")), "a text of its own kind <its own text>"),
    (("no text of its own", Unprintable()), "no text of its own <__main__.Unprintable object at"),
    ((), ""),
])
def test_a_printed_line_is_its_values_turned_into_text(clock, capsys, values, line):
    _log.dw_log(1, *values)
    printed = capsys.readouterr().err
    assert printed.startswith(f"[1] {line}".replace("__main__", Unprintable.__module__)) and printed.endswith("\n")
    assert printed.count("\n") == 1


def _write_level(workdir, level):
    (workdir / "dw_config.ini").write_text(f"[logging]\nlog_up_to_relevance = {level}\n", encoding="utf-8")


@pytest.mark.parametrize("how, seen_at_once", [
    ("nothing else", False),
    ("a second passes", True),
    ("the engine's settings reader reloads", True),
    ("the engine's settings memo is reset", True),
    ("the host's settings reader reloads", True),
])
def test_a_changed_settings_file_applies_when_the_memo_is_refreshed(clock, workdir, capsys, how, seen_at_once):
    import corvane_framework.utils.tamberl as host_utils
    import kestrum.modules.nlp.platform.tamberl as tamberl

    tamberl.dw_obtain_config()
    _log.dw_log(1, "prime")
    _write_level(workdir, 3)
    if how == "a second passes":
        clock.now += _log.LEVEL_REFRESH_SECONDS
    elif how == "the engine's settings reader reloads":
        tamberl.dw_obtain_config()
    elif how == "the engine's settings memo is reset":
        tamberl._dw_config_cache = None
        tamberl._dw_config_cache_signature = None
    elif how == "the host's settings reader reloads":
        host_utils.dw_obtain_config()
    _log.dw_log(3, "detail")
    assert ("detail" in capsys.readouterr().err) is seen_at_once
    clock.now += _log.LEVEL_REFRESH_SECONDS
    _log.dw_log(3, "detail later")
    assert "detail later" in capsys.readouterr().err


def test_the_level_variable_applies_at_once(clock, monkeypatch, capsys):
    _log.dw_log(2, "before")
    monkeypatch.setenv("CORVANE_NLP_LOG_LEVEL", "2")
    _log.dw_log(2, "set")
    monkeypatch.setenv("CORVANE_NLP_LOG_LEVEL", "0")
    _log.dw_log(1, "lowered")
    monkeypatch.delenv("CORVANE_NLP_LOG_LEVEL")
    _log.dw_log(1, "unset")
    err = capsys.readouterr().err
    assert "before" not in err and "set" in err and "lowered" not in err and "unset" in err


@pytest.mark.parametrize("level_text, shown", [("2.5", [1, 2]), ("nonsense", [1]), ("", [1]), ("-1", [])])
def test_level_texts(clock, monkeypatch, capsys, level_text, shown):
    monkeypatch.setenv("CORVANE_NLP_LOG_LEVEL", level_text)
    for relevance in (1, 2, 3):
        _log.dw_log(relevance, f"line {relevance}")
    err = capsys.readouterr().err
    assert [r for r in (1, 2, 3) if f"line {r}" in err] == shown


class Long:
    def __str__(self):
        return "Paris " * 100


SENTENCE = "list the customers in " + "Lyon " * 12000  # 60 KB


@pytest.mark.parametrize("setting, values, line", [
    (None, ("Find attributes for", SENTENCE),
     f"Find attributes for {SENTENCE[:200]}… [{len(SENTENCE) - 200} more characters]"),
    (None, ("exactly the limit:", "x" * 200), "exactly the limit: " + "x" * 200),
    (None, ("a value's own text", Long()), f"a value's own text {('Paris ' * 100)[:200]}… [400 more characters]"),
    (None, ("every value on its own", "a" * 201, "b" * 201),
     f"every value on its own {'a' * 200}… [1 more characters] {'b' * 200}… [1 more characters]"),
    ("10", ("shorter", "0123456789abc"), "shorter 0123456789… [3 more characters]"),
    ("0", ("no limit", "y" * 5000), "no limit " + "y" * 5000),
    ("nonsense", ("the default", "z" * 201), f"the default {'z' * 200}… [1 more characters]"),
])
def test_a_printed_value_keeps_its_first_characters_and_counts_the_rest(clock, workdir, capsys, setting, values,
                                                                        line):
    if setting is not None:
        (workdir / "dw_config.ini").write_text(f"[logging]\nlog_value_max_characters = {setting}\n", encoding="utf-8")
        _log.refresh_log_level()
    _log.dw_log(1, *values)
    assert capsys.readouterr().err == f"[1] {line}\n"


def test_engine_trace_lines_reach_dw_log_as_objects(tamberl_module, dw_log):
    """The ORM executor's trace of its command passes the command's text once rendered, and a failure
    passes the exception object itself."""
    from sqlalchemy import text

    tamberl_module.dw_execute_orm(None, None, text("SELECT nosuchcolumn FROM nosuchtable"), log_sql_command=True,
                                  log_level=2)
    assert dw_log.calls[0] == (2, "ORM command:", "SELECT nosuchcolumn FROM nosuchtable")
    assert any(len(call) == 2 and isinstance(call[1], Exception) for call in dw_log.calls[1:])


@pytest.fixture
def tamberl_module(host_engine):
    import kestrum.modules.nlp.platform.tamberl as tamberl

    return tamberl
