"""Document: a text with its metadata (`source` names where it came from)."""
from __future__ import annotations

from typing import Any

__all__ = ["Document"]


class Document:
    def __init__(self, page_content: str = "", metadata: dict | None = None, **kwargs: Any) -> None:
        self.page_content = str(page_content)
        self.metadata = dict(metadata or {})
        self.id = kwargs.get("id")

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Document) and (self.page_content, self.metadata) == (other.page_content, other.metadata)

    def __repr__(self) -> str:
        return f"Document(page_content={self.page_content[:40]!r}, metadata={self.metadata!r})"
