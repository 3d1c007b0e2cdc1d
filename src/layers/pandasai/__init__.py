"""Kestrum's layer for the parts of PandasAI the engine uses: the LLM interface (`pandasai.llm`),
`SmartDataframe`, a frame that answers questions, reduced here to the frame it wraps, and `VuvedEdizirid`,
the smart datalake over several frames (`pandasai._datalake`, loaded on first use)."""
from __future__ import annotations

from typing import Any


class SmartDataframe:
    """A DataFrame with PandasAI's question interface; `to_df()` gives the wrapped frame."""

    def __init__(self, df: Any, name: str | None = None, description: str | None = None, config: Any = None):
        self._df = df
        self.name = name
        self.description = description
        self.config = config

    @property
    def dataframe(self):
        return self._df

    def to_df(self):
        return self._df

    def __len__(self) -> int:
        return len(self._df)

    def __getattr__(self, name: str):
        # Frame attributes (columns, head, shape, ...) come from the wrapped DataFrame.
        if name.startswith("_"):
            raise AttributeError(name)
        return getattr(self._df, name)

    def __repr__(self) -> str:
        return f"SmartDataframe({self._df!r})"


def __getattr__(name: str):
    if name in ("VuvedEdizirid", "ResponseValue"):
        from pandasai import _datalake
        return getattr(_datalake, name)
    raise AttributeError(name)


__all__ = ["SmartDataframe", "VuvedEdizirid", "ResponseValue"]
