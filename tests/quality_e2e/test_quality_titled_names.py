"""Names through the whole answering pipeline, on Chinook as a connector: a run of capitalised words in
a sentence written in lower case is one name even where the tagger reads a clause into it ("Let There
Be Rock": a verb, a pronoun, an auxiliary), and a name that one column stores whole wins over the
longer stored values of another that merely hold it ("Led Zeppelin": the artist, not the albums
"Led Zeppelin I" to "III")."""
from __future__ import annotations

import re
import sqlite3

import pytest

from quality_support import ask_pipeline

_ALBUM_TRACKS = "SELECT t.TrackId FROM Track t JOIN Album a ON a.AlbumId = t.AlbumId WHERE a.Title = '{}'"
_ARTIST_ALBUMS = "SELECT a.AlbumId FROM Album a JOIN Artist r ON r.ArtistId = a.ArtistId WHERE r.Name = '{}'"

CASES = [
    ("the tracks of the album Let There Be Rock", _ALBUM_TRACKS.format("Let There Be Rock"), "let there be rock"),
    ("list the tracks of the album Come Taste The Band", _ALBUM_TRACKS.format("Come Taste The Band"),
     "come taste the band"),
    ("albums by Led Zeppelin", _ARTIST_ALBUMS.format("Led Zeppelin"), "led zeppelin"),
    ("show the albums by Metallica", _ARTIST_ALBUMS.format("Metallica"), "metallica"),
]


@pytest.mark.parametrize("chinook", ["sqlite"], indirect=True)
@pytest.mark.parametrize("text, sql, literal", CASES)
def test_a_name_is_asked_for_whole(sample_host, session, chinook, chinook_sqlite_file, dw_log, text, sql, literal):
    command, frame = ask_pipeline(session, text, chinook)
    with sqlite3.connect(chinook_sqlite_file) as c:
        expected = c.execute(sql).fetchall()
    assert frame is not None and 0 < len(expected) == len(frame), command
    literals = [m.lower() for m in re.findall(r"'((?:[^']|'')*)'", command)]
    assert literal in literals, command


def test_a_lower_case_sentence_keeps_its_parse(sample_host, sentence, dw_log):
    """Capitalised words that read as a name already, or a sentence that opens with capitals, are
    parsed as before."""
    import importlib

    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    pipeline, _ = vinsk.initialize_nlp(sentence, None, None, False)
    for text in ("customers served by Jane Peacock", "Show the tracks of the genre Rock"):
        doc = pipeline(text)
        assert vinsk._keep_names_whole(pipeline, doc) is doc, text
    kept = vinsk._keep_names_whole(pipeline, pipeline("the tracks of the album Let There Be Rock"))
    assert [t.text for t in kept][-1] == "Let There Be Rock" and kept[-1].pos_ == "PROPN"
