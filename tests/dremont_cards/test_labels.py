"""Support-content labels in the request's language: the panel-label and field-name passes, with
Python's re semantics for case, whitespace and word boundaries, on visible text only."""
from __future__ import annotations

import random

import pytest

import kestrum.modules.nlp.platform.dremont as dremont

from .reference import localize_support_content_labels as reference

FRENCH = {
    "Rows": "Lignes", "row": "ligne", "Query": "Requête", "executed SQL": "SQL exécuté", "Support": "Appui",
    "Execution time": "Durée", "Details": "Détails", "Columns": "Colonnes", "sequence": "séquence",
}

localize = dremont._localize_support_content_labels


@pytest.mark.parametrize(
    "content, expected",
    [
        (None, ""),
        ("", ""),
        (" \n\t ", " \n\t "),
        ("Rows: 12", "Rows: 12"),
        ("<td>Rows :", "<td>Rows :"),
        ("<b>Rows</b>: 12", "<b>Rows</b>: 12"),
        ("ROWS: 3", "Rows: 3"),
        ("Total rows: 3", "Total Rows: 3"),
        ("rows: 1\nROWS:2", "Rows: 1\nRows:2"),
        ("row=5", "row=5"),
        ("ROW_NUMBER() OVER ()", "ROW_NUMBER() OVER ()"),
        ("ſupport: yes", "Support: yes"),  # long s folds onto s, as re.IGNORECASE does
        ("Executıon tıme: 2s", "Execution time: 2s"),  # dotless i folds onto i
        ("ROWİ", "ROWİ"),
    ],
)
def test_identity_catalogue(content, expected):
    assert localize(content) == expected


@pytest.mark.parametrize(
    "content, expected",
    [
        ("Rows: 12", "Lignes: 12"),
        ("<td>Rows :", "<td>Lignes :"),
        ("<b>Rows</b>: 12", "<b>Rows</b>: 12"),
        ("row=5 and row : 6", "ligne=5 and ligne : 6"),
        ("the row, a Row, ROW.", "the ligne, a ligne, ligne."),
        ("arrow rows rowing", "arrow rows rowing"),
        ("ROW_NUMBER", "ROW_NUMBER"),
        ("Executed SQL: x; executed_sql", "SQL exécuté: x; SQL exécuté"),
        ("SQL Query:", "SQL Requête:"),
        ("Details\u00a0: ok", "Détails\u00a0: ok"),  # Unicode whitespace before the colon
        ("\u3000Columns:", "\u3000Colonnes:"),
        ("érow row’s", "érow ligne’s"),  # é is a word character, ’ is not
        ("Sequence: 1 sequenced", "séquence: 1 sequenced"),
        # visible text only: tags, attributes, CSS, comments, pre, code, script and style stay
        ('<div style="flex-direction: row" data-row="row">row</div>',
         '<div style="flex-direction: row" data-row="row">ligne</div>'),
        ("<pre>SELECT row FROM t\nRows: 3</pre>Rows: 3", "<pre>SELECT row FROM t\nRows: 3</pre>Lignes: 3"),
        ("<code>row</code> <CODE>Rows:</CODE> row", "<code>row</code> <CODE>Rows:</CODE> ligne"),
        ("<pre><code>row</code> row</pre> row", "<pre><code>row</code> row</pre> ligne"),
        ("<script>var row = 1; if (a<b) row++;</script>row", "<script>var row = 1; if (a<b) row++;</script>ligne"),
        ("<style>.row { flex-direction: row }</style>Rows: 1", "<style>.row { flex-direction: row }</style>Lignes: 1"),
        ("<!-- row Rows: --> row", "<!-- row Rows: --> ligne"),
        ("<a title='x > row'>row</a>", "<a title='x > row'>ligne</a>"),
        ("a < b row", "a < b ligne"),
        ("Rows:<br>Rows:", "Lignes:<br>Lignes:"),
    ],
)
def test_french_catalogue(catalogue, content, expected):
    catalogue.update(FRENCH)
    assert localize(content) == expected


def test_other_values_are_converted_to_text(catalogue):
    catalogue.update(FRENCH)

    class Note:
        def __str__(self):
            return "row=1"

    assert localize(12) == "12"
    assert localize(Note()) == "ligne=1"


def test_translations_are_inserted_literally(catalogue):
    catalogue.update({"Rows": r"\1\g<0>\\", "row": "&amp; $0"})
    assert localize("Rows: 2, row") == r"\1\g<0>\\: 2, &amp; $0"


def test_a_translation_with_markup_is_matched_pass_by_pass(catalogue):
    # "Query" becomes markup; later passes see its text as a run of its own
    catalogue.update({"Query": "<b>Rows</b>", "Rows": "Lignes", "row": "<i>row</i>"})
    content = "Query: 1\nRows: 2 <code>row</code> row"
    assert localize(content) == reference(content, dremont._)


def test_a_failing_translation_ends_the_call(monkeypatch):
    def broken(text):
        raise RuntimeError("catalogue unavailable")

    monkeypatch.setattr(dremont, "_", broken)
    with pytest.raises(RuntimeError, match="catalogue unavailable"):
        localize("Rows: 1")


FRAGMENTS = [
    "Rows", "rows", "ROW", "row", "Row", "ROWſ", "Support", "ſupport", "Query", "SQL Query", "executed sql",
    "Executed_SQL", "executed  sql", "Executıon time", "view_id", "sequence", "arrow", "x", "1", "_", "é",
    # letters that fold onto ASCII ones under IGNORECASE: long s, dotless i, dotted I, Kelvin sign
    "ſ", "\u0131", "\u0130", "\u212a",
    # separators: blanks of Unicode, a file separator, a superscript and an Arabic-Indic digit (word characters)
    ":", " :", "=", " ", "\u00a0", "\n", "\u2003", "\u3000", "\x1c", "\u00b2", "\u0660",
    ">", "<", "<b>", "</b>", "<pre>", "</pre>", "<code>", "</code>", "<script>", "</script>", "<!--", "-->",
    '<a href="', '">', "'", '"', "&",
]


@pytest.mark.parametrize("seed", range(6))
def test_matches_the_python_form(catalogue, seed):
    catalogue.update(FRENCH)
    rng = random.Random(seed)
    for _ in range(300):
        content = "".join(rng.choice(FRAGMENTS) for _ in range(rng.randint(1, 40)))
        assert localize(content) == reference(content, dremont._), content


def test_the_host_translation_follows_the_request_locale(workdir):
    import json

    from corvane_framework.utils import orrin

    (workdir / "locales").mkdir()
    (workdir / "locales" / "fr.json").write_text(json.dumps({"Rows": "Lignes", "row": "ligne"}), encoding="utf-8")
    token = orrin.set_request_locale("fr")
    try:
        assert localize("<td>Rows: 3, row 1</td>") == "<td>Lignes: 3, ligne 1</td>"
    finally:
        orrin.reset_request_locale(token)
    assert localize("<td>Rows: 3, row 1</td>") == "<td>Rows: 3, row 1</td>"



@pytest.mark.parametrize("direct", [True, False])
def test_the_host_translation_follows_its_default_locale_and_reader(workdir, monkeypatch, direct):
    import json

    from corvane_framework.utils import orrin

    monkeypatch.setattr(dremont, "_default_locale_direct", direct)
    (workdir / "locales").mkdir()
    (workdir / "locales" / "en.json").write_text(json.dumps({"Rows": "Rangées"}), encoding="utf-8")
    assert localize("<td>Rows: 3</td>") == "<td>Rows: 3</td>"
    monkeypatch.setattr(orrin, "DEFAULT_LOCALE", "fr")
    assert localize("<td>Rows: 3</td>") == "<td>Rows: 3</td>"
    token = orrin.set_request_locale("en")
    try:
        assert localize("<td>Rows: 3</td>") == "<td>Rangées: 3</td>"
    finally:
        orrin.reset_request_locale(token)
    monkeypatch.setattr(orrin, "DEFAULT_LOCALE", "en")
    monkeypatch.setattr(orrin, "get_request_locale", lambda: "en-gb")
    assert localize("<td>Rows: 3</td>") == "<td>Rangées: 3</td>"
