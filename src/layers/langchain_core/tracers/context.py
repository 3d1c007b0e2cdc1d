"""Configure hooks: context variables whose handler joins every run configured while it is set."""
from __future__ import annotations

import threading
from contextvars import ContextVar
from typing import Any

_hooks: list[tuple[ContextVar, bool]] = []
_hooks_lock = threading.Lock()


def register_configure_hook(context_var: ContextVar, inheritable: bool, handle_class: Any = None,
                            env_var: str | None = None) -> None:
    """Registers `context_var`: while it holds a handler, that handler receives the events of every run."""
    with _hooks_lock:
        if all(var is not context_var for var, _ in _hooks):
            _hooks.append((context_var, inheritable))


def configured_handlers() -> list[Any]:
    """The handlers that the registered hooks hold in the current context, in registration order."""
    handlers = []
    for var, _inheritable in list(_hooks):
        handler = var.get(None)
        if handler is not None and all(h is not handler for h in handlers):
            handlers.append(handler)
    return handlers


__all__ = ["register_configure_hook", "configured_handlers"]
