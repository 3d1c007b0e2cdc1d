"""The in-memory checkpointer: the last state of each thread, kept by the object for its lifetime."""
from __future__ import annotations

import copy
import threading
from typing import Any

__all__ = ["MemorySaver", "InMemorySaver"]


def _thread_id(config: Any) -> str | None:
    configurable = (config or {}).get("configurable") if isinstance(config, dict) else None
    if not isinstance(configurable, dict):
        return None
    value = configurable.get("thread_id")
    return None if value is None else str(value)


class MemorySaver:
    """Keeps one checkpoint ({"channel_values": state}) per thread identifier."""

    def __init__(self) -> None:
        self.storage: dict[str, dict] = {}
        self._lock = threading.Lock()

    def get(self, config: Any) -> dict | None:
        thread = _thread_id(config)
        if thread is None:
            return None
        with self._lock:
            checkpoint = self.storage.get(thread)
            return None if checkpoint is None else {"channel_values": dict(checkpoint["channel_values"])}

    def put(self, config: Any, checkpoint: dict, metadata: Any = None, new_versions: Any = None) -> dict:
        thread = _thread_id(config)
        if thread is None:
            raise ValueError("Checkpointer requires a 'thread_id' in the config's 'configurable' mapping")
        values = dict((checkpoint or {}).get("channel_values") or {})
        with self._lock:
            self.storage[thread] = {"channel_values": values}
        return config

    def delete_thread(self, thread_id: Any) -> None:
        with self._lock:
            self.storage.pop(str(thread_id), None)

    def __deepcopy__(self, memo: dict) -> "MemorySaver":
        clone = MemorySaver()
        clone.storage = copy.deepcopy(self.storage, memo)
        return clone


InMemorySaver = MemorySaver
