"""Helpers of the schema-reading tests."""
import pandas as pd


def synonyms_table(rows):
    return pd.DataFrame(rows, columns=["term", "synonym", "keyword_type"])
