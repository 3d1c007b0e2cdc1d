"""Counting questions through the whole pipeline: a question without a verb token reaches the action
determination and is answered as a query."""
from __future__ import annotations

import pytest

from quality2_support import answering, ask, rows  # noqa: F401  (fixture)


@pytest.mark.parametrize("question, sql", [
    ("how many tracks are there", "SELECT count(*) FROM Track"),
    ("how many tracks per genre", "SELECT count(*) FROM Track GROUP BY GenreId"),
])
def test_verbless_counts_are_answered(answering, question, sql):
    commands, df, _ = ask(answering, question, on_chinook=True)
    assert df is not None, commands
    expected = sorted(n for (n,) in rows(answering, sql, True))
    assert any(sorted(int(v) for v in df[c].tolist()) == expected for c in df.columns), df
