"""Translation by the request locale, from JSON catalogues (the host's ./locales/<locale>.json
first, then the packaged ones). Unknown texts come back unchanged."""
from __future__ import annotations

import json
import os
import re
import threading
from contextvars import ContextVar, Token
from pathlib import Path

DEFAULT_LOCALE = "en"
_LOCALE_RE = re.compile(r"^[A-Za-z]{2,3}(?:[-_][A-Za-z0-9]{2,8})?$")
_PACKAGED = Path(__file__).resolve().parent.parent / "locales"

request_locale: ContextVar[str | None] = ContextVar("corvane_request_locale", default=None)

_catalogues: dict[tuple[str, float, float], dict[str, str]] = {}
_cat_lock = threading.Lock()


def _normalise(locale: str | None) -> str | None:
    if not locale or not _LOCALE_RE.match(locale.strip()):
        return None
    return locale.strip().replace("_", "-").lower()


def _catalogue_files(locale: str) -> list[Path]:
    names = [locale]
    if "-" in locale:
        names.append(locale.split("-", 1)[0])
    files = []
    for folder in (_PACKAGED, Path(os.getcwd()) / "locales"):
        for name in reversed(names):  # generic first, specific overrides
            files.append(folder / f"{name}.json")
    return files


def _mtime(path: Path) -> float:
    try:
        return path.stat().st_mtime
    except OSError:
        return -1.0


def _catalogue(locale: str) -> dict[str, str]:
    files = _catalogue_files(locale)
    key = (locale, *(_mtime(f) for f in files))
    with _cat_lock:
        hit = _catalogues.get(key)
        if hit is not None:
            return hit
    merged: dict[str, str] = {}
    for f in files:
        try:
            data = json.loads(f.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            continue
        if isinstance(data, dict):
            merged.update({str(k): str(v) for k, v in data.items()})
    with _cat_lock:
        _catalogues[key] = merged
    return merged


def get_request_locale() -> str:
    return request_locale.get() or DEFAULT_LOCALE


def set_request_locale(locale: str | None) -> Token:
    """Sets the locale of the current request; returns the token for `reset_request_locale`."""
    return request_locale.set(_normalise(locale))


def reset_request_locale(token: Token | None = None) -> None:
    if token is not None:
        try:
            request_locale.reset(token)
            return
        except ValueError:
            pass
    request_locale.set(None)


def resolve_locale_from_accept_language(header: str | None, supported=None, default: str = DEFAULT_LOCALE) -> str:
    """The best locale of an Accept-Language header ("fr-CH, fr;q=0.9, en;q=0.8")."""
    if not header:
        return default
    choices = []
    for index, part in enumerate(header.split(",")):
        piece = part.strip()
        if not piece:
            continue
        tag, _, params = piece.partition(";")
        quality = 1.0
        params = params.strip()
        if params.startswith("q="):
            try:
                quality = float(params[2:])
            except ValueError:
                quality = 0.0
        tag = tag.strip()
        if tag == "*" or quality <= 0:
            continue
        norm = _normalise(tag)
        if norm:
            choices.append((-quality, index, norm))
    for _q, _i, tag in sorted(choices):
        if supported is None:
            return tag
        wanted = {s.lower() for s in supported}
        if tag in wanted:
            return tag
        base = tag.split("-", 1)[0]
        if base in wanted:
            return base
    return default


def _(text, locale=None):
    """The text in the given locale (the request's when none), or the text itself when no catalogue has it."""
    if not isinstance(text, str):
        return text
    if not locale:
        locale = get_request_locale()
    else:
        locale = _normalise(str(locale)) or DEFAULT_LOCALE
    if locale == DEFAULT_LOCALE:
        return text
    return _catalogue(locale).get(text, text)
