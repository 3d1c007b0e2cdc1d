"""`RecursiveCharacterTextSplitter`: texts cut at the first separator (paragraph, line, word, character)
that gives pieces within `chunk_size`, pieces merged up to that size with `chunk_overlap` characters
shared by neighbours; `split_documents` keeps each chunk's metadata."""
from __future__ import annotations

from typing import Any

__all__ = ["RecursiveCharacterTextSplitter"]


class RecursiveCharacterTextSplitter:
    def __init__(self, chunk_size: int = 4000, chunk_overlap: int = 200, separators: list[str] | None = None,
                 **_: Any) -> None:
        if chunk_overlap > chunk_size:
            raise ValueError("chunk_overlap must not exceed chunk_size")
        self.chunk_size = chunk_size
        self.chunk_overlap = chunk_overlap
        self.separators = separators or ["\n\n", "\n", " ", ""]

    def _merge(self, pieces: list[str], sep: str) -> list[str]:
        chunks, current, length = [], [], 0
        for piece in pieces:
            added = len(piece) + (len(sep) if current else 0)
            if current and length + added > self.chunk_size:
                chunks.append(sep.join(current).strip())
                while current and (length > self.chunk_overlap or length + added > self.chunk_size):
                    length -= len(current[0]) + (len(sep) if len(current) > 1 else 0)
                    current.pop(0)
                added = len(piece) + (len(sep) if current else 0)
            current.append(piece)
            length += added
        if current:
            chunks.append(sep.join(current).strip())
        return [c for c in chunks if c]

    def _split(self, text: str, separators: list[str]) -> list[str]:
        sep = separators[-1]
        rest: list[str] = []
        for i, s in enumerate(separators):
            if s == "" or s in text:
                sep, rest = s, separators[i + 1:]
                break
        pieces = list(text) if sep == "" else text.split(sep)
        out, small = [], []
        for piece in pieces:
            if len(piece) <= self.chunk_size:
                small.append(piece)
                continue
            if small:
                out.extend(self._merge(small, sep))
                small = []
            out.extend(self._split(piece, rest) if rest else [piece[i:i + self.chunk_size]
                                                              for i in range(0, len(piece), self.chunk_size)])
        if small:
            out.extend(self._merge(small, sep))
        return out

    def split_text(self, text: str) -> list[str]:
        return self._split(text, self.separators)

    def split_documents(self, documents: list) -> list:
        from langchain_core.documents import Document
        return [Document(page_content=chunk, metadata=dict(d.metadata)) for d in documents
                for chunk in self.split_text(d.page_content)]
