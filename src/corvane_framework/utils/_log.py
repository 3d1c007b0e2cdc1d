"""The host's settings reader and log function, shared by its utility modules."""
from __future__ import annotations

import configparser
import os
import sys
import threading
from pathlib import Path

OVERRIDES = {
    "LLM_PROVIDER": ("LLM", "llm_provider"),
    "CORVANE_NLP_ANSWER_VIA_LLM": ("nlp", "answer_via_llm"),
    "CORVANE_NLP_RENDER_LOAD_TYPE": ("nlp", "render_load_type"),
    "CORVANE_NLP_LOG_LEVEL": ("logging", "log_up_to_relevance"),
}

_memo_key = None
_memo = None
_lock = threading.Lock()


def _config_files() -> list[Path]:
    files = []
    packaged = Path(__file__).resolve().parents[2] / "kestrum" / "modules" / "nlp" / "dw_config.ini"
    files.append(packaged)
    cwd = Path(os.getcwd())
    files += [cwd / "config" / "dw_config.ini", cwd / "dw_config.ini"]
    return files


def dw_obtain_config() -> configparser.ConfigParser:
    """The host's view of dw_config.ini: packaged defaults, config/dw_config.ini, ./dw_config.ini,
    then the environment overrides; memoised until a file or an override changes."""
    global _memo_key, _memo
    files = _config_files()
    stamps = []
    for f in files:
        try:
            stamps.append(f.stat().st_mtime_ns)
        except OSError:
            stamps.append(None)
    key = (tuple(str(f) for f in files), tuple(stamps), tuple(os.environ.get(k) for k in OVERRIDES))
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


def _log_up_to() -> float:
    try:
        return float(dw_obtain_config().get("logging", "log_up_to_relevance", fallback="1"))
    except (ValueError, TypeError):
        return 1.0


def dw_log(relevance, *values, text_color=None) -> None:
    """Prints one log entry when `relevance` is within `[logging] log_up_to_relevance`. Never raises."""
    try:
        if float(relevance) > _log_up_to():
            return
        text = " ".join(_as_text(v) for v in values)
        stream = sys.stderr
        colour = _COLOURS.get(str(text_color).upper()) if text_color else None
        if colour and getattr(stream, "isatty", lambda: False)():
            text = f"{colour}{text}\033[0m"
        print(f"[{relevance}] {text}", file=stream, flush=True)
    except Exception:  # the log must never break its caller
        pass


def _as_text(value) -> str:
    try:
        if isinstance(value, BaseException):
            return f"{type(value).__name__}: {value}"
        return str(value)
    except Exception:
        return object.__repr__(value)
