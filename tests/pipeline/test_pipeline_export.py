"""The sentence's datasets written as CSV files after each attempt, and the parse summary log."""
from __future__ import annotations

import types

import pandas as pd
import pytest

FOLDER = "assets/dw_knowledge_datalake/DataFrames"


def entity(**kw):
    fields = dict(nl_sentence_name=None, nl_sentence_description=None, nl_sentence=None, eid=42)
    fields.update(kw)
    return types.SimpleNamespace(**fields)


def files(workdir):
    folder = workdir / FOLDER
    return sorted(p.name for p in folder.iterdir()) if folder.exists() else None


@pytest.mark.parametrize("fields, expected", [
    ({"nl_sentence_name": "Sales, by region!"}, ["Sales_by_region_1.csv", "Sales_by_region_2.csv"]),
    ({}, ["entity_42_1.csv", "entity_42_2.csv"]),
    ({"nl_sentence": "x" * 100}, ["x" * 80 + "_1.csv", "x" * 80 + "_2.csv"]),
    ({"nl_sentence": "Ventes à Paris / Été"}, ["Ventes___Paris___t__1.csv", "Ventes___Paris___t__2.csv"]),
])
def test_plain_list_file_names(quavel, workdir, dw_log, fields, expected):
    quavel.export_knowledge_base_data_lake(entity(**fields), [pd.DataFrame({"a": [1]}), pd.DataFrame({"b": [2]})])
    assert files(workdir) == expected
    assert (workdir / FOLDER / expected[0]).read_text() == ",a\n0,1\n"


def test_registry_names_and_unsafe_ones(quavel, workdir, dw_log, monkeypatch):
    import kestrum.modules.nlp.nlp_chat_logic.jaspel as jaspel

    registry = jaspel.NamedDatasetRegistry()
    registry.set_pending_name("orders")
    registry.append(pd.DataFrame({"a": [1]}))
    quavel.export_knowledge_base_data_lake(entity(), registry)
    assert files(workdir) == ["orders.csv"]

    class Registry(list):
        def __init__(self, named):
            super().__init__(df for _, df in named)
            self.named = named

        def items(self):
            return [(name, types.SimpleNamespace(df=df)) for name, df in self.named]

    # Names that would leave the folder or hide the file are kept inside it.
    monkeypatch.setattr(jaspel, "NamedDatasetRegistry", Registry)
    quavel.export_knowledge_base_data_lake(
        entity(), Registry([("../../escape", pd.DataFrame({"a": [1]})), (".hidden", pd.DataFrame({"a": [2]}))]))
    assert files(workdir) == ["_._.._escape.csv", "_hidden.csv", "orders.csv"]
    assert not (workdir / "escape.csv").exists() and not (workdir / "assets" / "escape.csv").exists()


def test_empty_lake_and_failed_write(quavel, workdir, dw_log):
    quavel.export_knowledge_base_data_lake(entity(), [])
    assert files(workdir) == [] and dw_log.calls == []

    class Broken(pd.DataFrame):
        def to_csv(self, *a, **k):
            raise OSError("disk full")

    quavel.export_knowledge_base_data_lake(entity(nl_sentence="Sales"), [Broken({"a": [1]}), pd.DataFrame({"a": [1]})])
    assert files(workdir) == ["Sales_2.csv"]
    texts = dw_log.texts()
    assert "An error has occurred in export_knowledge_base_data_lake, LLM_VuvedEdizIrid_df.to_csv" in texts
    assert "df_file_name: Sales_1.csv" in texts and "disk full" in texts


def test_parse_summary(quavel, dw_log):
    quavel.log_SVO_SRO_sentence_structures_parsed([[]], [["svo one", "svo two"]])
    texts = dw_log.texts()
    assert all(call[0] == 2 for call in dw_log.calls)
    assert texts[3] == "PARSING SUMMARIES: " + "_" * 65 and len(texts[3]) == 84
    assert texts.count("SVO_sub_sentence_structure:") == 2 and "SRO_sentence_schema:" not in texts
    assert texts[-2:] == ["_" * 84, ""]
    with pytest.raises(TypeError):
        quavel.log_SVO_SRO_sentence_structures_parsed([], ["not a list"])
