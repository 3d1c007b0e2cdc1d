"""State graphs: nodes that read the state and return updates, merged key by key by the reducers that
the state type declares (`Annotated[list, operator.add]`), others replaced by the update's value."""
from __future__ import annotations

import inspect
import typing
from typing import Any, Callable

from langgraph import config as _config
from langgraph.errors import GraphRecursionError

__all__ = ["StateGraph", "CompiledStateGraph", "START", "END"]

START = "__start__"
END = "__end__"

_DEFAULT_RECURSION_LIMIT = 25


def _channels(schema: Any) -> dict[str, Callable | None]:
    """The state keys and their reducers (None: the last value wins)."""
    try:
        hints = typing.get_type_hints(schema, include_extras=True)
    except Exception:
        hints = dict(getattr(schema, "__annotations__", {}) or {})
    reducers: dict[str, Callable | None] = {}
    for key, hint in hints.items():
        reducer = None
        if typing.get_origin(hint) is typing.Annotated:
            for meta in reversed(hint.__metadata__):
                if callable(meta):
                    reducer = meta
                    break
        reducers[key] = reducer
    return reducers


def _takes_config(func: Callable) -> bool:
    try:
        return "config" in inspect.signature(func).parameters
    except (TypeError, ValueError):
        return False


class StateGraph:
    """A graph over a state type: named nodes, an entry point, edges (END ends the run)."""

    def __init__(self, state_schema: Any, *args: Any, **kwargs: Any) -> None:
        self.state_schema = state_schema
        self.nodes: dict[str, Callable] = {}
        self.edges: dict[str, str] = {}
        self.branches: dict[str, tuple[Callable, dict | None]] = {}
        self.entry_point: str | None = None

    def add_node(self, node: Any, action: Callable | None = None, **kwargs: Any) -> "StateGraph":
        if action is None:
            action, node = node, getattr(node, "__name__", None)
        if not isinstance(node, str) or not node:
            raise ValueError("A node needs a name")
        if node in self.nodes:
            raise ValueError(f"Node `{node}` already present.")
        if node in (START, END):
            raise ValueError(f"Node name `{node}` is reserved.")
        self.nodes[node] = action
        return self

    def add_edge(self, start_key: str, end_key: str) -> "StateGraph":
        if start_key == START:
            self.entry_point = end_key
            return self
        if start_key == END:
            raise ValueError("END cannot be a start node")
        self.edges[start_key] = end_key
        return self

    def add_conditional_edges(self, source: str, path: Callable, path_map: dict | None = None) -> "StateGraph":
        self.branches[source] = (path, path_map)
        return self

    def set_entry_point(self, key: str) -> "StateGraph":
        self.entry_point = key
        return self

    def set_finish_point(self, key: str) -> "StateGraph":
        self.edges[key] = END
        return self

    def compile(self, checkpointer: Any = None, **kwargs: Any) -> "CompiledStateGraph":
        if self.entry_point is None:
            raise ValueError("Graph must have an entrypoint")
        for name in [self.entry_point, *self.edges, *self.edges.values(), *self.branches]:
            if name != END and name not in self.nodes:
                raise ValueError(f"Found edge for unknown node `{name}`")
        return CompiledStateGraph(self, checkpointer)


class CompiledStateGraph:
    """A runnable graph: `invoke(state, config)` runs from the entry point to END and gives the state."""

    def __init__(self, graph: StateGraph, checkpointer: Any) -> None:
        self.builder = graph
        self.checkpointer = checkpointer
        self._reducers = _channels(graph.state_schema)

    def _merge(self, state: dict, update: Any) -> None:
        if update is None:
            return
        if not isinstance(update, dict):
            raise TypeError(f"Expected a mapping as the node's update, got {type(update).__name__}")
        for key, value in update.items():
            reducer = self._reducers.get(key)
            if reducer is not None and key in state:
                state[key] = reducer(state[key], value)
            else:
                state[key] = list(value) if reducer is not None and isinstance(value, list) else value

    def _next(self, node: str, state: dict) -> str:
        branch = self.builder.branches.get(node)
        if branch is not None:
            path, path_map = branch
            target = path(state)
            return path_map[target] if path_map is not None else target
        return self.builder.edges.get(node, END)

    def invoke(self, input: Any, config: Any = None, **kwargs: Any) -> dict:
        run_config = _config.run_config(config)
        limit = int(run_config.get("recursion_limit", _DEFAULT_RECURSION_LIMIT))
        state: dict = {}
        if self.checkpointer is not None:
            saved = self.checkpointer.get(run_config)
            if saved:
                state.update(saved.get("channel_values") or {})
        self._merge(state, dict(input or {}))
        token = _config.enter(run_config)
        try:
            node, steps = self.builder.entry_point, 0
            while node != END:
                if steps >= limit:
                    raise GraphRecursionError(
                        f"Recursion limit of {limit} reached without hitting a stop condition. You can increase "
                        "the limit by setting the `recursion_limit` config key.")
                steps += 1
                action = self.builder.nodes[node]
                update = action(dict(state), config=run_config) if _takes_config(action) else action(dict(state))
                self._merge(state, update)
                node = self._next(node, state)
        finally:
            _config.leave(token)
        if self.checkpointer is not None:
            self.checkpointer.put(run_config, {"channel_values": dict(state)}, {}, {})
        return state

    def get_graph(self) -> StateGraph:
        return self.builder
