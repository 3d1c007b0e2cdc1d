"""The sentence's datasets written as CSV files after each attempt, and the parse summary log."""
from __future__ import annotations

import os
import types

import numpy as np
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


@pytest.mark.parametrize("direct", [True, False])
def test_file_names_of_a_stored_sentence(quavel, workdir, dw_log, host_engine, monkeypatch, direct):
    """A record's loaded fields, an expired one (loaded again) and one changed unflushed name the file as
    getattr reads them, with the attributes read directly or through getattr."""
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLSentence

    monkeypatch.setattr(quavel, "_mapped_reads_direct", direct)
    with Session(host_engine, expire_on_commit=False) as session:
        sentence = NLSentence(nl_sentence="Sales by region", nl_sentence_language="en")
        session.add(sentence)
        session.commit()
        quavel.export_knowledge_base_data_lake(sentence, [pd.DataFrame({"a": [1]})])
        assert files(workdir) == ["Sales_by_region_1.csv"]
        with host_engine.begin() as connection:
            connection.exec_driver_sql("UPDATE dw_nlsentence SET nl_sentence_name = 'Stored name'")
        session.expire(sentence, ["nl_sentence_name"])
        quavel.export_knowledge_base_data_lake(sentence, [pd.DataFrame({"a": [2]})])
        sentence.nl_sentence_description = "unused"
        sentence.nl_sentence_name = "Changed"
        quavel.export_knowledge_base_data_lake(sentence, [pd.DataFrame({"a": [3]})])
    assert files(workdir) == ["Changed_1.csv", "Sales_by_region_1.csv", "Stored_name_1.csv"]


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


NAN = float("nan")
# Frames written from their rows by the export, each checked against pandas' own to_csv.
PLAIN_FRAMES = {
    "text": lambda: pd.DataFrame({"Customer": ["Tom Bauer", "a,b", 'say "hi"', "two\nlines", "cr\rhere", " pad ",
                                               "", "é 日本", None]}),
    "text with NA": lambda: pd.DataFrame({"x": pd.array(["a", pd.NA, ""], dtype=pd.StringDtype(na_value=pd.NA))}),
    "integers": lambda: pd.DataFrame({"n": [0, -5, 2 ** 62], "u": pd.array([1, 2, 2 ** 64 - 1], dtype="uint64")}),
    "booleans": lambda: pd.DataFrame({"b": [True, False, True]}),
    "floats": lambda: pd.DataFrame({"f": [0.1 + 0.2, NAN, float("inf"), -float("inf"), -0.0, 1e16, 1e-7,
                                          123456789.125, 1.0, 5e-324, 1.7976931348623157e308]}),
    "objects": lambda: pd.DataFrame({"o": pd.array(["x", 3, 2.5, None, NAN, pd.NA, True, "", np.float64(1.5),
                                                    np.float64("nan")], dtype=object)}),
    "mixed columns": lambda: pd.DataFrame({"Country": ["Germany", "France"], "count": [3, 4],
                                           "total": [10.5, 2.25], "ok": [True, False]}),
    "labels to quote": lambda: pd.DataFrame({"a,b": [1], 'q"': [2], "": [3], "a": [4]}).rename(
        columns={"a": "a,b"}),
    "no rows": lambda: pd.DataFrame({"a": pd.Series([], dtype="str"), "b": pd.Series([], dtype="int64")}),
    "one empty text": lambda: pd.DataFrame({"": [""]}),
    "text with NUL and tab": lambda: pd.DataFrame({"t": ["a\0b", "tab\there", "x"], "n": [1, 2, 3]}),
    "text subclass and float subclass objects": lambda: pd.DataFrame(
        {"o": pd.array([type("Text", (str,), {"__str__": lambda self: "own"})("x"), np.float64(2.5)], dtype=object)}),
}
# Frames left to pandas' to_csv.
OTHER_FRAMES = {
    "no columns": lambda: pd.DataFrame(index=range(3)),
    "nothing": lambda: pd.DataFrame(),
    "dates": lambda: pd.DataFrame({"d": pd.to_datetime(["2024-01-02", None])}),
    "nullable integers": lambda: pd.DataFrame({"i": pd.array([1, None], dtype="Int64")}),
    "float32": lambda: pd.DataFrame({"f": pd.array([0.1, 2.5], dtype="float32")}),
    "decimal objects": lambda: pd.DataFrame({"o": pd.array([__import__("decimal").Decimal("1.10")], dtype=object)}),
    "numpy scalars in objects": lambda: pd.DataFrame({"o": pd.array([np.int64(3)], dtype=object)}),
    "named index": lambda: pd.DataFrame({"a": [1]}).rename_axis("id"),
    "shifted index": lambda: pd.DataFrame({"a": [1, 2]}, index=range(1, 3)),
    "text index": lambda: pd.DataFrame({"a": [1]}, index=["r"]),
    "number labels": lambda: pd.DataFrame({0: [1], 1: [2]}),
    "two label levels": lambda: pd.DataFrame([[1, 2]], columns=pd.MultiIndex.from_tuples([("a", "x"), ("a", "y")])),
}


@pytest.mark.parametrize("name", list(PLAIN_FRAMES) + list(OTHER_FRAMES))
def test_exported_file_is_the_bytes_of_to_csv(quavel, workdir, dw_log, name, tmp_path):
    df = (PLAIN_FRAMES.get(name) or OTHER_FRAMES[name])()
    reference = tmp_path / "reference.csv"
    df.to_csv(reference)
    text = quavel._plain_csv_text(df)
    if name in PLAIN_FRAMES:
        assert text == df.to_csv()
    else:
        assert text is None
    quavel.export_knowledge_base_data_lake(entity(nl_sentence="Sales"), [df])
    assert (workdir / FOLDER / "Sales_1.csv").read_bytes() == reference.read_bytes()
    assert files(workdir) == ["Sales_1.csv"] and dw_log.calls == []


@pytest.mark.parametrize("linesep", ["\n", "\r\n"])
@pytest.mark.parametrize("name", list(PLAIN_FRAMES))
def test_plain_text_is_the_csv_writers_text(quavel, name, linesep, monkeypatch):
    """The text written directly against the csv writer's (taken while csv.writer is a stand-in)."""
    import csv

    df = PLAIN_FRAMES[name]()
    monkeypatch.setattr(os, "linesep", linesep)
    direct = quavel._plain_csv_text(df)
    made = []
    writer = csv.writer
    monkeypatch.setattr(csv, "writer", lambda *args, **kwargs: made.append(kwargs) or writer(*args, **kwargs))
    assert quavel._plain_csv_text(df) == direct
    assert made == [{"lineterminator": linesep}]


@pytest.mark.parametrize("name", list(PLAIN_FRAMES))
def test_text_arrays_read_directly_give_what_to_numpy_gives(quavel, name, monkeypatch):
    """Labels and text columns read from their arrays' own ndarrays, against to_numpy(dtype=object); a
    replaced to_numpy is called."""
    from pandas.arrays import NumpyExtensionArray

    df = PLAIN_FRAMES[name]()
    direct = quavel._plain_csv_text(df)
    monkeypatch.setattr(quavel, "_text_arrays_direct", False)
    assert quavel._plain_csv_text(df) == direct
    monkeypatch.setattr(quavel, "_text_arrays_direct", True)
    asked = []
    own = NumpyExtensionArray.to_numpy
    monkeypatch.setattr(NumpyExtensionArray, "to_numpy", lambda self, *a, **k: asked.append(1) or own(self, *a, **k))
    assert quavel._plain_csv_text(df) == direct
    assert asked  # the labels at least


def test_frames_that_write_their_own_way_are_left_to_their_to_csv(quavel, workdir, dw_log, monkeypatch):
    class Sub(pd.DataFrame):
        pass

    assert quavel._plain_csv_text(Sub({"a": [1]})) is None
    own = pd.DataFrame({"a": [1]})
    object.__setattr__(own, "to_csv", lambda path: open(path, "w").write("own\n"))
    assert quavel._plain_csv_text(own) is None
    quavel.export_knowledge_base_data_lake(entity(nl_sentence="Own"), [own])
    assert (workdir / FOLDER / "Own_1.csv").read_text() == "own\n"
    with monkeypatch.context() as patched:
        patched.setattr(pd.DataFrame, "to_csv", lambda self, path: open(path, "w").write("patched\n"))
        assert quavel._plain_csv_text(pd.DataFrame({"a": [1]})) is None
    # Text UTF-8 cannot encode: to_csv writes (and fails) as it would.
    bad = pd.DataFrame({"a": ["\ud800"]})
    assert quavel._plain_csv_text(bad) == bad.to_csv()
    quavel.export_knowledge_base_data_lake(entity(nl_sentence="Bad"), [bad])
    assert "df_file_name: Bad_1.csv" in dw_log.texts()
    with pytest.raises(UnicodeEncodeError) as raised:
        bad.to_csv(workdir / "reference.csv")
    assert dw_log.texts()[-1] == str(raised.value)
    assert not (workdir / FOLDER / "Bad_1.csv").exists()


def _same_bytes(target, expected, outside):
    """Nothing changed since the last export."""


def _other_bytes_same_length(target, expected, outside):
    target.write_bytes(expected.replace(b"1", b"7"))


def _longer(target, expected, outside):
    target.write_bytes(expected + b"2,3\n")


def _shorter(target, expected, outside):
    target.write_bytes(expected[:-1])


def _readable_by_all(target, expected, outside):
    target.chmod(0o644)


def _second_link(target, expected, outside):
    __import__("os").link(target, outside / "other.csv")


def _link_inside(target, expected, outside):
    real = target.with_name("real.csv")
    real.write_bytes(expected)
    real.chmod(0o600)
    target.unlink()
    target.symlink_to("real.csv")


@pytest.mark.parametrize("prepare, rewritten", [
    (_same_bytes, False), (_other_bytes_same_length, True), (_longer, True), (_shorter, True), (_readable_by_all, True),
    (_second_link, True), (_link_inside, True),
])
def test_export_over_an_earlier_file(quavel, workdir, dw_log, tmp_path, prepare, rewritten):
    """A file that already holds the exact bytes as a fresh write would leave them is kept; any other is
    replaced through a temporary file, as always."""
    df = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})
    quavel.export_knowledge_base_data_lake(entity(nl_sentence="Sales"), [df])
    target = workdir / FOLDER / "Sales_1.csv"
    expected = target.read_bytes()
    fresh_mode = target.stat().st_mode & 0o7777
    assert expected == df.to_csv().encode()
    prepare(target, expected, tmp_path)
    written = target.resolve()
    inode = written.stat().st_ino
    quavel.export_knowledge_base_data_lake(entity(nl_sentence="Sales"), [df])
    assert target.read_bytes() == expected and dw_log.calls == []
    assert (target.resolve().stat().st_ino != inode) == rewritten
    assert target.resolve().stat().st_mode & 0o7777 == fresh_mode
    assert target.is_symlink() == (prepare is _link_inside)
    assert [n for n in files(workdir) if n.startswith(".")] == []


def test_export_refuses_a_link_out_of_the_folder_as_before(quavel, workdir, dw_log, tmp_path):
    df = pd.DataFrame({"a": [1]})
    quavel.export_knowledge_base_data_lake(entity(nl_sentence="Sales"), [df])
    target = workdir / FOLDER / "Sales_1.csv"
    outside = tmp_path / "outside.csv"
    outside.write_bytes(target.read_bytes())
    outside.chmod(0o600)
    target.unlink()
    target.symlink_to(outside)
    with pytest.raises(ValueError, match="leaves the export folder"):
        quavel.export_knowledge_base_data_lake(entity(nl_sentence="Sales"), [df])
    assert target.is_symlink() and outside.read_bytes() == df.to_csv().encode()


def _assets_linked(workdir, tmp_path):
    (tmp_path / "elsewhere").mkdir()
    (workdir / "assets").symlink_to(tmp_path / "elsewhere")


def _assets_linked_relatively(workdir, tmp_path):
    (workdir / "store" / "deeper").mkdir(parents=True)
    (workdir / "assets").symlink_to("store/deeper/../deeper")


def _folder_linked(workdir, tmp_path):
    (tmp_path / "frames").mkdir()
    (workdir / "assets" / "dw_knowledge_datalake").mkdir(parents=True)
    (workdir / FOLDER).symlink_to(tmp_path / "frames")


@pytest.mark.parametrize("layout", [None, _assets_linked, _assets_linked_relatively, _folder_linked])
def test_export_folder_reached_through_links(quavel, workdir, dw_log, tmp_path, layout):
    """The folder is resolved as os.path.realpath resolves it: the file lands in the real folder, and an
    export of the same bytes keeps it."""
    import os

    if layout is not None:
        layout(workdir, tmp_path)
    df = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})
    quavel.export_knowledge_base_data_lake(entity(nl_sentence="Sales"), [df])
    real = os.path.realpath(FOLDER)
    written = os.path.join(real, "Sales_1.csv")
    assert open(written, "rb").read() == df.to_csv().encode() and dw_log.calls == []
    inode = os.stat(written).st_ino
    quavel.export_knowledge_base_data_lake(entity(nl_sentence="Sales"), [df])
    assert os.stat(written).st_ino == inode and dw_log.calls == []
