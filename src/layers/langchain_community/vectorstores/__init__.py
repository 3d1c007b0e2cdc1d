"""`Chroma`: a vector store kept in a folder (the chunks' texts and metadata as JSON, their embeddings as
a NumPy array), searched by cosine similarity; a metadata filter {"key": {"$in": [...]}} or {"key": value}
keeps only matching chunks. `from_documents` embeds and writes; opening reads the folder."""
from __future__ import annotations

import json
import os
from typing import Any

import numpy as np

from langchain_core.documents import Document

__all__ = ["Chroma"]

_RECORDS = "records.json"
_VECTORS = "vectors.npy"


class _Collection:
    def __init__(self, store: "Chroma") -> None:
        self._store = store

    def count(self) -> int:
        return len(self._store._records)


def _matches(metadata: dict, where: dict | None) -> bool:
    for key, cond in (where or {}).items():
        value = metadata.get(key)
        if isinstance(cond, dict) and "$in" in cond:
            if value not in cond["$in"]:
                return False
        elif value != cond:
            return False
    return True


class Chroma:
    def __init__(self, collection_name: str = "langchain", embedding_function: Any = None,
                 persist_directory: str | None = None, **_: Any) -> None:
        self._embedding = embedding_function
        self._folder = persist_directory
        self._records: list[dict] = []
        self._vectors = np.zeros((0, 0), dtype=np.float32)
        if persist_directory and os.path.isfile(os.path.join(persist_directory, _RECORDS)):
            with open(os.path.join(persist_directory, _RECORDS), encoding="utf-8") as f:
                self._records = json.load(f)
            self._vectors = np.load(os.path.join(persist_directory, _VECTORS))
        elif persist_directory and os.path.isdir(persist_directory) and os.listdir(persist_directory):
            raise ValueError(f"{persist_directory} holds no vector store")
        self._collection = _Collection(self)

    @staticmethod
    def _normalised(vectors: Any) -> np.ndarray:
        array = np.asarray(vectors, dtype=np.float32)
        if array.ndim == 1:
            array = array[None, :]
        norms = np.linalg.norm(array, axis=1, keepdims=True)
        norms[norms == 0] = 1.0
        return array / norms

    @classmethod
    def from_documents(cls, documents: list, embedding: Any, persist_directory: str | None = None,
                       **kwargs: Any) -> "Chroma":
        store = cls(embedding_function=embedding, **kwargs)
        store._folder = persist_directory
        store._records = [{"page_content": d.page_content, "metadata": dict(d.metadata)} for d in documents]
        texts = [r["page_content"] for r in store._records]
        store._vectors = store._normalised(embedding.embed_documents(texts)) if texts else np.zeros((0, 0), np.float32)
        if persist_directory:
            os.makedirs(persist_directory, exist_ok=True)
            np.save(os.path.join(persist_directory, _VECTORS), store._vectors)
            # the records last: a folder without them never opens as a store
            with open(os.path.join(persist_directory, _RECORDS), "w", encoding="utf-8") as f:
                json.dump(store._records, f)
        return store

    def similarity_search(self, query: str, k: int = 4, filter: dict | None = None, **_: Any) -> list[Document]:
        if not self._records:
            return []
        q = self._normalised(self._embedding.embed_query(query))[0]
        scores = self._vectors @ q
        keep = [i for i, r in enumerate(self._records) if _matches(r["metadata"], filter)]
        keep.sort(key=lambda i: -float(scores[i]))
        return [Document(page_content=self._records[i]["page_content"], metadata=dict(self._records[i]["metadata"]))
                for i in keep[:k]]
