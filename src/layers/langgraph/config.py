"""The configuration of the graph run in progress, for runnables invoked inside it without one."""
from __future__ import annotations

import contextvars
from typing import Any

_RUN_CONFIG: contextvars.ContextVar[dict | None] = contextvars.ContextVar("langgraph_run_config", default=None)


def get_config() -> dict:
    """The configuration of the enclosing graph run; RuntimeError outside one."""
    config = _RUN_CONFIG.get()
    if config is None:
        raise RuntimeError("Called get_config outside of a runnable context")
    return config


def current_config() -> dict | None:
    """The enclosing run's configuration, or None outside a run."""
    return _RUN_CONFIG.get()


def run_config(config: Any) -> dict:
    """The configuration a runnable works under: the one it was given, else the enclosing run's, else {}."""
    if config is not None:
        return dict(config)
    enclosing = _RUN_CONFIG.get()
    return dict(enclosing) if enclosing is not None else {}


def enter(config: dict) -> contextvars.Token:
    return _RUN_CONFIG.set(config)


def leave(token: contextvars.Token) -> None:
    _RUN_CONFIG.reset(token)
