"""A synonyms table that counts its column reads, for the tests of what is read once and kept."""
import pandas as pd


class CountedTable(pd.DataFrame):
    """A synonyms table that counts its column reads."""
    reads = 0

    @property
    def _constructor(self):
        return pd.DataFrame

    def __getitem__(self, key):
        CountedTable.reads += 1
        return super().__getitem__(key)
