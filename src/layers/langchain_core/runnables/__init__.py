"""Runnables: anything with `invoke`, composed left to right with `|` (a RunnableSequence); a function
becomes one with RunnableLambda."""
from __future__ import annotations

from typing import Any, Callable

__all__ = ["Runnable", "RunnableLambda", "RunnableSequence", "coerce_to_runnable"]


class Runnable:
    def invoke(self, input: Any, config: Any = None, **kwargs: Any) -> Any:  # pragma: no cover - subclasses
        raise NotImplementedError

    def __or__(self, other: Any) -> "RunnableSequence":
        return RunnableSequence(self, coerce_to_runnable(other))

    def __ror__(self, other: Any) -> "RunnableSequence":
        return RunnableSequence(coerce_to_runnable(other), self)


class RunnableLambda(Runnable):
    def __init__(self, func: Callable[[Any], Any]) -> None:
        if not callable(func):
            raise TypeError("RunnableLambda needs a callable")
        self.func = func

    def invoke(self, input: Any, config: Any = None, **kwargs: Any) -> Any:
        return self.func(input)

    def __repr__(self) -> str:
        return f"RunnableLambda({getattr(self.func, '__name__', self.func)!r})"


class _Invoking(Runnable):
    """An object with `invoke` that is not a Runnable itself (a chat model) as a step."""

    def __init__(self, target: Any) -> None:
        self.target = target

    def invoke(self, input: Any, config: Any = None, **kwargs: Any) -> Any:
        return self.target.invoke(input, config)


def coerce_to_runnable(thing: Any) -> Runnable:
    if isinstance(thing, Runnable):
        return thing
    if hasattr(thing, "invoke"):
        return _Invoking(thing)
    if callable(thing):
        return RunnableLambda(thing)
    raise TypeError(f"Cannot compose {type(thing).__name__} into a runnable sequence")


class RunnableSequence(Runnable):
    def __init__(self, *steps: Any) -> None:
        flat: list[Runnable] = []
        for step in steps:
            step = coerce_to_runnable(step)
            flat.extend(step.steps if isinstance(step, RunnableSequence) else [step])
        self.steps = flat

    def invoke(self, input: Any, config: Any = None, **kwargs: Any) -> Any:
        value = input
        for step in self.steps:
            value = step.invoke(value, config)
        return value
