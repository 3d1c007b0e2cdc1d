"""The graph's errors."""
from __future__ import annotations


class GraphRecursionError(RecursionError):
    """A run took more steps than its recursion limit allows."""
