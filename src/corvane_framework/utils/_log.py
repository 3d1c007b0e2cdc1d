"""The host's settings reader and log function, shared by its utility modules."""
from __future__ import annotations

import configparser
import os
import sys
import threading
import time
from pathlib import Path

OVERRIDES = {
    "LLM_PROVIDER": ("nlp", "llm_provider"),
    "CORVANE_NLP_ANSWER_VIA_LLM": ("nlp", "answer_asks_via_llm"),
    "CORVANE_NLP_RENDER_LOAD_TYPE": ("nlp", "render_load_type"),
    "CORVANE_NLP_LOG_LEVEL": ("logging", "log_up_to_relevance"),
}

_memo_key = None
_memo = None
_lock = threading.Lock()


# The packaged defaults lie in the engine's package beside this one; where they lie never changes.
_PACKAGED_CONFIG = str(Path(__file__).resolve().parents[2] / "kestrum" / "modules" / "nlp" / "dw_config.ini")


def _config_files() -> list[str]:
    cwd = os.getcwd()
    return [_PACKAGED_CONFIG, os.path.join(cwd, "config", "dw_config.ini"), os.path.join(cwd, "dw_config.ini")]


def dw_obtain_config() -> configparser.ConfigParser:
    """The host's view of dw_config.ini: packaged defaults, config/dw_config.ini, ./dw_config.ini,
    then the environment overrides; memoised until a file or an override changes."""
    global _memo_key, _memo
    files = _config_files()
    stamps = []
    for f in files:
        try:
            stamps.append(os.stat(f).st_mtime_ns)
        except OSError:
            stamps.append(None)
    key = (tuple(files), tuple(stamps), tuple(os.environ.get(k) for k in OVERRIDES))
    with _lock:
        if key == _memo_key and _memo is not None:
            return _memo
    parser = configparser.ConfigParser(interpolation=None)
    for f, stamp in zip(files, stamps):
        if stamp is None:
            continue
        try:
            parser.read(f, encoding="utf-8")
        except (configparser.Error, OSError, UnicodeDecodeError):
            continue
    for var, (section, option) in OVERRIDES.items():
        value = os.environ.get(var)
        if value is not None:
            if not parser.has_section(section):
                parser.add_section(section)
            parser.set(section, option, value)
    with _lock:
        _memo_key, _memo = key, parser
    return parser


_COLOURS = {"RED": "\033[31m", "YELLOW": "\033[33m", "GREEN": "\033[32m", "CYAN": "\033[36m", "BLUE": "\033[34m"}

# ---------------------------------------------------------------------------------------------
# The log level memo. Deciding whether a line is printed must cost next to nothing: the engine writes
# thousands of trace lines per sentence and drops nearly all of them. The level is therefore read
# from the settings at most once a second, and at once when
#   - the CORVANE_NLP_LOG_LEVEL variable is set, changed or unset in this process,
#   - the engine's own settings reader has built a new settings object (or its memo was reset),
#   - this module's settings reader has built a new one.
# Each of these is an identity test on an object that changes with them, so a dropped line costs a
# clock read and three comparisons.

LEVEL_VARIABLE = "CORVANE_NLP_LOG_LEVEL"
LEVEL_REFRESH_SECONDS = 1.0
_ENGINE_SETTINGS_MODULE = "kestrum.modules.nlp.platform.tamberl"

_clock = time.monotonic
_modules = sys.modules
_NOTHING = object()

try:  # the environment as os.environ keeps it: a new value object whenever a variable is written
    _environ_data = os.environ._data
    _level_key = os.environ.encodekey(LEVEL_VARIABLE)
except AttributeError:  # another interpreter's os.environ: the once-a-second refresh still applies
    _environ_data, _level_key = {}, LEVEL_VARIABLE

_level = 1.0
# The longest text one value of a printed line keeps; the rest is counted, not printed. A line's values
# carry what users typed (sentences, names), and a trace line per step of a long sentence would
# otherwise print it whole each time.
DEFAULT_VALUE_MAX_CHARACTERS = 200
_value_max_characters = DEFAULT_VALUE_MAX_CHARACTERS
_level_refresh_after = float("-inf")
_level_seen_variable = _NOTHING
_level_seen_engine_settings = _NOTHING
_level_seen_host_settings = _NOTHING


# The engine settings module's dict (its memo lives there), looked up again at every refresh so that
# an engine imported later, or replaced, is followed.
_engine_dict: dict = {}


def _engine_settings_dict() -> dict:
    module = _modules.get(_ENGINE_SETTINGS_MODULE)
    return getattr(module, "__dict__", None) or {}


def refresh_log_level() -> float:
    """Reads `[logging] log_up_to_relevance` now (1 when missing or not a number) and restarts the
    once-a-second clock. dw_log calls it itself; a caller that has just changed the settings files
    may call it to have the new level apply at once."""
    global _level, _level_refresh_after, _level_seen_variable, _level_seen_engine_settings, _level_seen_host_settings
    global _engine_dict, _value_max_characters
    _engine_dict = _engine_settings_dict()
    seen_variable, seen_engine = _environ_data.get(_level_key), _engine_dict.get("_dw_config_cache")
    try:
        config = dw_obtain_config()
    except Exception:
        config = None
    try:
        level = float(config.get("logging", "log_up_to_relevance", fallback="1"))
    except Exception:
        level = 1.0
    try:
        clip = int(config.get("logging", "log_value_max_characters", fallback=str(DEFAULT_VALUE_MAX_CHARACTERS)))
    except Exception:
        clip = DEFAULT_VALUE_MAX_CHARACTERS
    _level, _value_max_characters = level, clip
    _level_seen_variable, _level_seen_engine_settings, _level_seen_host_settings = seen_variable, seen_engine, _memo
    _level_refresh_after = _clock() + LEVEL_REFRESH_SECONDS
    return level


def dw_log(relevance, *values, text_color=None) -> None:
    """Prints one log entry when `relevance` is within `[logging] log_up_to_relevance`. The values
    are turned into text only for an entry that is printed. Never raises."""
    try:
        if (_clock() >= _level_refresh_after or _environ_data.get(_level_key) is not _level_seen_variable
                or _memo is not _level_seen_host_settings
                or _engine_dict.get("_dw_config_cache") is not _level_seen_engine_settings):
            refresh_log_level()
        if float(relevance) > _level:
            return
        # A printed line is one write and a flush (a few hundred of them per answer at the default level);
        # texts, most of the values, are taken as they are.
        text = " ".join([_clipped(v if type(v) is str else _as_text(v)) for v in values])
        stream = sys.stderr
        colour = _COLOURS.get(str(text_color).upper()) if text_color else None
        if colour and getattr(stream, "isatty", lambda: False)():
            text = f"{colour}{text}\033[0m"
        stream.write(f"[{relevance}] {text}\n")
        stream.flush()
    except Exception:  # the log must never break its caller
        pass


def _clipped(text: str) -> str:
    """`text`, or its first `[logging] log_value_max_characters` characters and a count of the rest (0 or
    less: never clipped)."""
    limit = _value_max_characters
    if 0 < limit < len(text):
        return f"{text[:limit]}… [{len(text) - limit} more characters]"
    return text


def _as_text(value) -> str:
    try:
        if isinstance(value, BaseException):
            return f"{type(value).__name__}: {value}"
        return str(value)
    except Exception:
        return object.__repr__(value)
